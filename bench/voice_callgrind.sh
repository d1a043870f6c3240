#!/usr/bin/env bash
# Instructions per voice request of the whole service process, counted by callgrind: the real
# binary runs under valgrind against the nginx fakes of voice_wrk.sh, serves WARMUP requests
# uncounted (the platform token fetch, connection set-up), then N counted ones in sequence on
# one keep-alive connection. Instruction counts do not depend on the machine's load, so they
# compare builds where timings on a shared machine cannot.
#
#   bench/voice_callgrind.sh [path/to/kavel-api] [requests per path]
#
# PATHS (environment, default "discovery action") picks the paths; OUT=dir keeps the
# callgrind files there (callgrind_annotate OUT/discovery.out) instead of throwing them away,
# with the body of each path's first answer (OUT/discovery.answer), to compare builds by;
# KEEP=1 keeps the temporary files (the service's log among them).
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

BIN=${1:-build/release/cmd/api/kavel-api}
N=${2:-200}
WARMUP=${WARMUP:-20}
PATHS=${PATHS:-discovery action}

need_tools valgrind callgrind_control nginx curl openssl
[[ -x "$BIN" ]] || { echo "no binary at $BIN" >&2; exit 1; }

TMP=$(mktemp -d)
[[ -n "${KEEP:-}" ]] && echo "temporary files in $TMP"
OUT=${OUT:-$TMP/out}
mkdir -p "$OUT"
API_PID=""
NGINX_PID=""
cleanup() {
  [[ -n "$API_PID" ]] && kill "$API_PID" 2>/dev/null || true
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  [[ -n "${KEEP:-}" ]] || rm -rf "$TMP"
}
trap cleanup EXIT

API_PORT=$(free_port)
BACKEND_PORT=$(free_port)
PLATFORM_PORT=$(free_port)
API="http://127.0.0.1:$API_PORT"

# shellcheck source=bench/voice_fakes.sh
source "$(dirname "$0")/voice_fakes.sh"
start_fakes 0

# A curl config of COUNT requests of one path on one connection; action request ids start
# at FIRST so every action is fresh. The first answer's body goes to ANSWER when given.
write_requests() {
  local path=$1 count=$2 first=$3 answer=${4:-} i
  for ((i = first; i < first + count; i++)); do
    ((i > first)) && echo next
    echo "url = \"$API$( [[ $path == discovery ]] && echo /iot/XiaoDu || echo /internal/api/v1/voice/actions)\""
    echo 'header = "Content-Type: application/json"'
    if [[ -n "$answer" && $i == "$first" ]]; then
      echo "output = \"$answer\""
    else
      echo 'output = "/dev/null"'
    fi
    echo 'write-out = "%{http_code}\n"'
    if [[ $path == discovery ]]; then
      printf 'data-binary = "%s"\n' "${DISCOVERY//\"/\\\"}"
    else
      echo "header = \"Authorization: Bearer $INTERNAL_TOKEN\""
      printf 'data-binary = "%s"\n' "$(printf '{"request_id":"cg-%d","hotel_id":"h1","device_id":"d1","provider":"xiaodu","operation":"welcome","parameters":{"text":"Welcome to your room"}}' "$i" | sed 's/"/\\"/g')"
    fi
  done
}

# Fails unless every answer of a curl run was a 200.
all_ok() {
  local label=$1 statuses
  statuses=$(sort | uniq -c | tr -s ' ' | sed 's/^ //' | paste -sd, -)
  [[ "$statuses" =~ ^[0-9]+\ 200$ ]] || { echo "FAIL $label: answers $statuses" >&2; exit 1; }
}

total_ir() { awk '$1 == "totals:" { print $2 }' "$1"; }

# The service as start_voice_api starts it, under callgrind with instrumentation off until asked.
cat >"$TMP/under_callgrind" <<SH
#!/bin/sh
exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$OUT/callgrind.%p \
  "$(realpath "$BIN")"
SH
chmod +x "$TMP/under_callgrind"
VOICE_ACTION_MAX_RECORDS=1000000 VOICE_ACTION_HOTEL_SHARE=1000000 \
  start_voice_api "$TMP/under_callgrind" "$API_PORT" "http://127.0.0.1:$BACKEND_PORT" \
  "$KAVEL_TOKEN" "$KAVEL_SOURCE" "https://127.0.0.1:$PLATFORM_PORT" "$TMP/tls/ca.pem" "$BOT_ID" \
  "$TMP/api.log"
API_PID=$!
for _ in 1 2 3; do wait_port "$API_PORT" 2>/dev/null && break; done  # valgrind starts slowly
wait_port "$API_PORT"

echo "callgrind, $N counted requests per path after $WARMUP uncounted; $BIN"
first=0
for path in $PATHS; do
  write_requests "$path" "$WARMUP" "$first" "$OUT/$path.answer" >"$TMP/warm.cfg"
  first=$((first + WARMUP))
  write_requests "$path" "$N" "$first" >"$TMP/counted.cfg"
  first=$((first + N))
  curl -s -K "$TMP/warm.cfg" | all_ok "$path warm-up"
  callgrind_control -i on "$API_PID" >/dev/null 2>&1
  callgrind_control -z "$API_PID" >/dev/null 2>&1
  curl -s -K "$TMP/counted.cfg" | all_ok "$path"
  callgrind_control -i off "$API_PID" >/dev/null 2>&1
  callgrind_control -d "$path" "$API_PID" >/dev/null 2>&1
  dump=$(ls -t "$OUT"/callgrind.* | head -n 1)
  mv "$dump" "$OUT/$path.out"
  ir=$(total_ir "$OUT/$path.out")
  # The summary of a dump after zeroing is off; the totals are right, and annotate wants both.
  sed -i "s/^summary: .*/summary: $ir/" "$OUT/$path.out"
  printf '%-10s %12s instructions in all, %10s per request\n' "$path" "$ir" "$((ir / N))"
done
