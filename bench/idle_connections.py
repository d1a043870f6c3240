#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to HOST:PORT, each after one "GET /healthz" answered,
holds them idle for HOLD seconds, then closes them all.

  bench/idle_connections.py HOST PORT COUNT HOLD

Prints "open <n> <seconds>" once every connection is open (n may fall short of COUNT when
connections were refused) and "closed" at the end, so a driver script can take its readings
at those points. Needs COUNT file descriptors (ulimit -n).
"""

import asyncio
import sys
import time

CONNECT_AT_ONCE = 256  # below the listen backlog, so no connect waits on SYN retries


async def open_one(host, port, gate):
    async with gate:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 10)
            writer.write(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            length = 0
            for line in head.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            await asyncio.wait_for(reader.readexactly(length), 10)
            if not head.startswith(b"HTTP/1.1 200"):
                writer.close()
                return None
            return writer
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return None


async def main():
    host, port, count, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    gate = asyncio.Semaphore(CONNECT_AT_ONCE)
    start = time.monotonic()
    writers = await asyncio.gather(*(open_one(host, port, gate) for _ in range(count)))
    writers = [w for w in writers if w is not None]
    print(f"open {len(writers)} {time.monotonic() - start:.1f}", flush=True)
    await asyncio.sleep(hold)
    for w in writers:
        w.close()
    await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)
    print("closed", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
