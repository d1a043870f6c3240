#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/platform/web/response.h"

namespace kavel::platform::web {

// What ListenAndServe and Serve return once Shutdown has begun.
// The stack a handler's coroutine gets unless told otherwise.
inline constexpr std::size_t kDefaultStackBytes = 256 * 1024;

inline const core::Error ErrServerClosed = core::Error::New("http: Server closed");

struct ServerOptions {
  // "host:port"; an empty host listens on every address, port 0 on an ephemeral port.
  std::string addr = ":8080";
  Handler handler;
  // From the first byte of a request (for a new connection: from accept) to the end of its
  // header.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(5);
  // From the first byte of a request to the end of its body.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  // From the end of the request header to the end of the response.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // Request line plus header fields plus the blank line; more is answered with 431.
  std::size_t max_header_bytes = 16384;
  // True for a request whose handler answers at once, never waiting (no outbound call, no
  // lock held long): it runs on the event loop itself, with no coroutine of its own. Asked
  // only when the whole body is already here. Unset, or false: the handler runs as a
  // coroutine of the loop that read its header, suspended while it waits.
  std::function<bool(const Request&)> runs_inline;
  // Event loops, each with a thread of its own. Connections are spread over them; one more
  // loop and thread accept them.
  int io_threads = 4;
  // The stack of each handler's coroutine, in bytes, rounded up to whole pages; a guard page
  // below it turns an overflow into a crash instead of a write over another stack.
  std::size_t stack_bytes = kDefaultStackBytes;
};

// An HTTP/1.1 server. A handler is plain sequential code run as a coroutine of the event loop
// that read its header: a wait through core::fiber (a socket, a condition, a body read, the
// request's context) suspends the coroutine and the loop serves its other connections;
// handlers marked as answering at once run on the loop itself. Each answer is buffered and sent
// when the handler returns, with Content-Length and Date set. A body that arrived with its header
// is handed to the handler as it is.
//
// A request body is delimited by Content-Length or by chunked alone; any other framing, and a
// header line ended by a bare LF, is refused and the connection closed, so that no proxy in
// front can read the connection's bytes differently.
//
// Destroying a Server that has not shut down cleanly closes every connection at once, cancels
// every request context and ends every wait of its handlers, which run to their end with their
// answers dropped. A handler that keeps waiting regardless is left suspended for good.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen, then Serve.
  core::Error ListenAndServe();
  // Opens the listening socket. Errors read like "listen tcp :8080: bind: address already in
  // use".
  core::Error Listen();
  // Serves connections until Shutdown begins, then returns ErrServerClosed at once (requests in
  // progress go on). Call once, after Listen.
  core::Error Serve();
  // The bound port after Listen, else 0.
  int Port() const;

  // Stops accepting at once, closes idle connections at once, lets requests in progress
  // finish (their connections close after the answer) and returns once every connection is
  // gone, or with the context's error when it ends first.
  core::Error Shutdown(const core::Context& ctx);

 private:
  struct Core;
  friend class Session;
  std::shared_ptr<Core> core_;
};

}  // namespace kavel::platform::web
