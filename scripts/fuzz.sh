#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 and runs each for a bounded time (seconds, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
. scripts/jobs.sh
cmake --preset fuzz >/dev/null
# Only the fuzzers and what they link.
mapfile -t targets < <(ninja -C build/fuzz -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | grep -v '^cmake_' | sort -u)
((${#targets[@]})) || { echo "fuzz: no fuzz targets defined"; exit 1; }
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}"
found=0
while IFS= read -r fuzzer; do
  found=1
  name=$(basename "$fuzzer")
  seeds=()
  [ -f "$fuzzer.corpus" ] && seeds=("$(cat "$fuzzer.corpus")")
  work=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$work.log" || true
  rm -rf "$work" "$work.log"
done < <(find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
[ "$found" = 1 ] || { echo "fuzz: no fuzz targets built"; exit 1; }
