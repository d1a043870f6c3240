#!/usr/bin/env bash
# "GET /healthz" under wrk, kavel-api beside nginx (two workers) answering the same JSON body
# and headers on this machine in the same run, both writing an access line per request to a
# file (kavel-api with ACCESS_LOG=all, so probes are logged too). Prints requests per second,
# p50/p99 latency and peak resident memory with ratios (kavel-api / nginx), and the share of
# 503 answers at 256 connections, where the gate of 32 refuses what it cannot take.
#
# Then the access log's own cost: a second kavel-api with ACCESS_LOG=off, the two run in turns
# (on, off, on, off, ...) at 32 connections, with the CPU time each process used per request
# (from /proc/PID/stat) beside the throughput.
#
#   bench/healthz_wrk.sh [path/to/kavel-api] [seconds per run]
#
# The binary defaults to the release build (cmake --preset release && cmake --build --preset
# release --target kavel-api).
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

BIN=${1:-build/release/cmd/api/kavel-api}
DURATION=${2:-10}
CONNECTIONS=(1 8 32)
THREADS_MAX=4

need_tools wrk nginx
[[ -x "$BIN" ]] || { echo "no binary at $BIN" >&2; exit 1; }

TMP=$(mktemp -d)
ROUNDS=${ROUNDS:-4}
API_PID=""
OFF_PID=""
NGINX_PID=""
cleanup() {
  [[ -n "$API_PID" ]] && kill "$API_PID" 2>/dev/null || true
  [[ -n "$OFF_PID" ]] && kill "$OFF_PID" 2>/dev/null || true
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

API_PORT=$(free_port)
OFF_PORT=$(free_port)
NGINX_PORT=$(free_port)

mkdir -p "$TMP/nginx/logs" "$TMP/nginx/tmp"
{
  nginx_conf_head "$TMP/nginx"
  cat <<CONF
  log_format access escape=json '{"time":"\$time_iso8601","msg":"request","request_id":"\$request_id",'
    '"method":"\$request_method","route":"\$uri","status":\$status,"duration":\$request_time,'
    '"bytes_in":"\$content_length","bytes_out":\$body_bytes_sent}';
  access_log $TMP/nginx/logs/access.log access;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /healthz {
      default_type "application/json; charset=utf-8";
      add_header X-Request-ID \$request_id always;
      add_header X-Content-Type-Options nosniff always;
      add_header X-KAVEL-Service api always;
      add_header Cache-Control no-store always;
      return 200 '{"service":"kavel-api","status":"ok"}\n';
    }
  }
}
CONF
} >"$TMP/nginx/nginx.conf"

HTTP_ADDR="127.0.0.1:$API_PORT" ACCESS_LOG=all "$BIN" >"$TMP/api.log" 2>&1 &
API_PID=$!
HTTP_ADDR="127.0.0.1:$OFF_PORT" ACCESS_LOG=off "$BIN" >"$TMP/api-off.log" 2>&1 &
OFF_PID=$!
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
NGINX_PID=$!
wait_port "$API_PORT"
wait_port "$OFF_PORT"
wait_port "$NGINX_PORT"

# Both answer the same bytes apart from Date and the request id.
diff <(curl -s "http://127.0.0.1:$API_PORT/healthz") <(curl -s "http://127.0.0.1:$NGINX_PORT/healthz") \
  || { echo "the two bodies differ" >&2; exit 1; }

# run PORT CONNECTIONS -> "rps p50_ms p99_ms total non2xx"
run() {
  local port=$1 conns=$2 threads
  threads=$(( conns < THREADS_MAX ? conns : THREADS_MAX ))
  wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency "http://127.0.0.1:$port/healthz" | wrk_figures
}

# Peak resident set in KiB of the given processes together.
peak_kib() {
  local sum=0 pid v
  for pid in "$@"; do
    v=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

nginx_pids() {
  local master
  master=$(cat "$TMP/nginx/nginx.pid")
  echo "$master" $(pgrep -P "$master")
}

echo "GET /healthz, ${DURATION}s per run, $(nproc) CPUs; ratio = kavel-api / nginx (2 workers)"
printf '%-6s %-14s %12s %12s %8s\n' conns figure kavel-api nginx ratio
for c in "${CONNECTIONS[@]}"; do
  read -r a_rps a_p50 a_p99 _ _ <<<"$(run "$API_PORT" "$c")"
  read -r n_rps n_p50 n_p99 _ _ <<<"$(run "$NGINX_PORT" "$c")"
  printf '%-6s %-14s %12s %12s %8s\n' "$c" "requests/s" "$a_rps" "$n_rps" "$(ratio "$a_rps" "$n_rps")"
  printf '%-6s %-14s %12s %12s %8s\n' "$c" "p50 ms" "$a_p50" "$n_p50" "$(ratio "$a_p50" "$n_p50")"
  printf '%-6s %-14s %12s %12s %8s\n' "$c" "p99 ms" "$a_p99" "$n_p99" "$(ratio "$a_p99" "$n_p99")"
done

read -r a_rps _ _ a_total a_non2xx <<<"$(run "$API_PORT" 256)"
read -r n_rps _ _ n_total n_non2xx <<<"$(run "$NGINX_PORT" 256)"
a_share=$(awk -v a="$a_non2xx" -v t="$a_total" 'BEGIN { printf "%.1f%%", t ? 100 * a / t : 0 }')
n_share=$(awk -v a="$n_non2xx" -v t="$n_total" 'BEGIN { printf "%.1f%%", t ? 100 * a / t : 0 }')
printf '%-6s %-14s %12s %12s %8s\n' 256 "requests/s" "$a_rps" "$n_rps" "$(ratio "$a_rps" "$n_rps")"
printf '%-6s %-14s %12s %12s %8s\n' 256 "503 share" "$a_share" "$n_share" ""

a_rss=$(peak_kib "$API_PID")
# shellcheck disable=SC2046
n_rss=$(peak_kib $(nginx_pids))
printf '%-6s %-14s %12s %12s %8s\n' all "peak RSS MiB" \
  "$(awk -v k="$a_rss" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "$(awk -v k="$n_rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$(ratio "$a_rss" "$n_rss")"
echo "(nginx RSS is its master and both workers together)"
echo "access lines written: kavel-api $(grep -c '"msg":"request"' "$TMP/api.log"), nginx $(wc -l <"$TMP/nginx/logs/access.log")"

# CPU seconds (user + system) the process has used so far.
cpu_s() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.4f", ($12 + $13) / hz }' "/proc/$1/stat"
}
# measure PID PORT -> "rps cpu_us_per_request"
measure() {
  local pid=$1 port=$2 before after rps total
  before=$(cpu_s "$pid")
  read -r rps _ _ total _ <<<"$(run "$port" 32)"
  after=$(cpu_s "$pid")
  echo "$rps $(awk -v a="$after" -v b="$before" -v n="$total" 'BEGIN { printf "%.2f", n ? 1e6 * (a - b) / n : 0 }')"
}

echo
echo "32 connections, ${ROUNDS} rounds of ${DURATION}s each, in turns: kavel-api with the access log"
echo "on, kavel-api with it off, nginx with its access log on"
printf '%-6s %12s %12s %12s %14s %14s\n' round "on req/s" "off req/s" "nginx req/s" "on CPU us/req" "off CPU us/req"
sum_on=0; sum_off=0; sum_nginx=0; sum_on_cpu=0; sum_off_cpu=0
add() { awk -v s="$1" -v v="$2" 'BEGIN { print s + v }'; }
for round in $(seq 1 "$ROUNDS"); do
  read -r r1 c1 <<<"$(measure "$API_PID" "$API_PORT")"
  read -r r2 c2 <<<"$(measure "$OFF_PID" "$OFF_PORT")"
  read -r r3 _ _ _ _ <<<"$(run "$NGINX_PORT" 32)"
  printf '%-6s %12s %12s %12s %14s %14s\n' "$round" "$r1" "$r2" "$r3" "$c1" "$c2"
  sum_on=$(add "$sum_on" "$r1"); sum_off=$(add "$sum_off" "$r2"); sum_nginx=$(add "$sum_nginx" "$r3")
  sum_on_cpu=$(add "$sum_on_cpu" "$c1"); sum_off_cpu=$(add "$sum_off_cpu" "$c2")
done
awk -v a="$sum_on" -v b="$sum_off" -v g="$sum_nginx" -v c="$sum_on_cpu" -v d="$sum_off_cpu" -v n="$ROUNDS" 'BEGIN {
  printf "%-6s %12.0f %12.0f %12.0f %14.2f %14.2f\n", "mean", a / n, b / n, g / n, c / n, d / n
  printf "kavel-api (access log on) / nginx (access log on): %.2f\n", g ? a / g : 0
  printf "access log cost: %.2f us CPU per request; throughput %+.1f%% against off\n", (c - d) / n,
    b ? 100 * (a - b) / b : 0 }'
