#!/usr/bin/env bash
# "GET /healthz" under wrk, kavel-api beside nginx (two workers) answering the same JSON body
# and headers on this machine in the same run. Prints requests per second, p50/p99 latency and
# peak resident memory with ratios (kavel-api / nginx), and the share of 503 answers at 256
# connections, where the gate of 32 refuses what it cannot take.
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
API_PID=""
NGINX_PID=""
cleanup() {
  [[ -n "$API_PID" ]] && kill "$API_PID" 2>/dev/null || true
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

API_PORT=$(free_port)
NGINX_PORT=$(free_port)

mkdir -p "$TMP/nginx/logs" "$TMP/nginx/tmp"
{
  nginx_conf_head "$TMP/nginx"
  cat <<CONF
  access_log off;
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

HTTP_ADDR="127.0.0.1:$API_PORT" LOG_LEVEL=warn "$BIN" >"$TMP/api.log" 2>&1 &
API_PID=$!
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
NGINX_PID=$!
wait_port "$API_PORT"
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
