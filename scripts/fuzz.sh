#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 and runs each for a bounded time (seconds, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
found=0
while IFS= read -r fuzzer; do
  found=1
  name=$(basename "$fuzzer")
  work=$(mktemp -d)
  seeds=$(find internal -type d -name "${name}_corpus" | head -n 1)
  echo "fuzz: $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$work" ${seeds:+"$seeds"} 2>"$work.log" || { tail -n 60 "$work.log"; exit 1; }
  rm -rf "$work" "$work.log"
done < <(find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
[ "$found" = 1 ] || echo "fuzz: no fuzz targets built"
