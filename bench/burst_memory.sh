#!/usr/bin/env bash
# The dashboard status call and the process's memory after bursts of idle connections.
#
#   bench/burst_memory.sh [path/to/kavel-api]
#
# One kavel-api process (release build by default) takes BURSTS bursts of BURST keep-alive
# connections, each opened with one "GET /healthz" and then held idle for HOLD seconds before
# all close at once. Readings, fresh and again SETTLE seconds after each burst:
#   - "GET /internal/dashboard/status" from one caller: p50/p99 latency;
#   - the same from POLLERS callers at once, with "GET /healthz" from HEALTH_CONNS callers
#     beside them: the pollers' p50/p99 and the share of 503 answers each side got;
#   - resident memory (VmRSS) before, during (all connections open) and after each burst, and
#     the status document's own heap_bytes and sys_bytes.
# Settings come from the environment: BURST=15000 BURSTS=2 HOLD=10 SETTLE=60 RUN=10
# POLLERS=64 HEALTH_CONNS=8. Takes about BURSTS * (HOLD + SETTLE + 3 * RUN) seconds plus the
# time to open the connections; run it in the background and read its output file.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

BIN=${1:-build/release/cmd/api/kavel-api}
BURST=${BURST:-15000}
BURSTS=${BURSTS:-2}
HOLD=${HOLD:-10}
SETTLE=${SETTLE:-60}
RUN=${RUN:-10}
POLLERS=${POLLERS:-64}
HEALTH_CONNS=${HEALTH_CONNS:-8}
TOKEN=bench-dashboard-token-0123456789abcdef
HOLDER="$(dirname "$0")/idle_connections.py"

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[[ -x "$BIN" ]] || { echo "no binary at $BIN" >&2; exit 1; }

# Both this shell's children need BURST descriptors each, plus some to spare.
ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < BURST + 256 )); then
  echo "ulimit -n is $(ulimit -n); $((BURST + 256)) descriptors are needed" >&2
  exit 1
fi

TMP=$(mktemp -d)
API_PID=""
cleanup() {
  [[ -n "$API_PID" ]] && kill "$API_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

PORT=$(free_port)
URL="http://127.0.0.1:$PORT"
HTTP_ADDR="127.0.0.1:$PORT" LOG_LEVEL=warn DASHBOARD_TOKEN="$TOKEN" "$BIN" >"$TMP/api.log" 2>&1 &
API_PID=$!
wait_port "$PORT"

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$API_PID/status"; }

# "heap_mib sys_mib" from the status document.
doc_mib() {
  curl -s -H "Authorization: Bearer $TOKEN" "$URL/internal/dashboard/status" |
    python3 -c 'import json, sys; d = json.load(sys.stdin)
print("%.1f %.1f" % (d["heap_bytes"] / 2**20, d["sys_bytes"] / 2**20))'
}

share() { awk -v a="$1" -v t="$2" 'BEGIN { printf "%.2f%%", t ? 100 * a / t : 0 }'; }

# measure LABEL: one line of latency, 503 and memory figures.
measure() {
  local label=$1 one pollers health
  one=$(wrk -t1 -c1 -d"${RUN}s" --latency -H "Authorization: Bearer $TOKEN" \
    "$URL/internal/dashboard/status" | wrk_figures)
  wrk -t4 -c"$POLLERS" -d"${RUN}s" --latency -H "Authorization: Bearer $TOKEN" \
    "$URL/internal/dashboard/status" | wrk_figures >"$TMP/pollers" &
  local pollers_pid=$!
  wrk -t2 -c"$HEALTH_CONNS" -d"${RUN}s" --latency "$URL/healthz" | wrk_figures >"$TMP/health"
  wait "$pollers_pid"
  pollers=$(cat "$TMP/pollers")
  health=$(cat "$TMP/health")
  local o_p50 o_p99 p_rps p_p50 p_p99 p_total p_non2xx h_total h_non2xx
  read -r _ o_p50 o_p99 _ _ <<<"$one"
  read -r p_rps p_p50 p_p99 p_total p_non2xx <<<"$pollers"
  read -r _ _ _ h_total h_non2xx <<<"$health"
  printf '%-16s %9s %9s | %9s %9s %9s %8s | %8s | %8s %8s %8s\n' "$label" \
    "$o_p50" "$o_p99" "$p_rps" "$p_p50" "$p_p99" "$(share "$p_non2xx" "$p_total")" \
    "$(share "$h_non2xx" "$h_total")" "$(rss_mib)" $(doc_mib)
  echo "$o_p50" >"$TMP/p50.$label"
}

echo "kavel-api $BIN, $(nproc) CPUs; bursts of $BURST idle connections held ${HOLD}s," \
  "readings ${SETTLE}s after each; ${RUN}s per latency run"
printf '%-16s %9s %9s | %9s %9s %9s %8s | %8s | %8s %8s %8s\n' "" "1 caller" "" \
  "$POLLERS pollers" "" "" "" "healthz" "memory" "(MiB)" ""
printf '%-16s %9s %9s | %9s %9s %9s %8s | %8s | %8s %8s %8s\n' reading "p50 ms" "p99 ms" \
  "req/s" "p50 ms" "p99 ms" "503" "503" "RSS" "heap" "sys"
measure fresh

declare -a RSS_LINES
for b in $(seq 1 "$BURSTS"); do
  before=$(rss_mib)
  python3 "$HOLDER" 127.0.0.1 "$PORT" "$BURST" "$HOLD" >"$TMP/holder" 2>&1 &
  holder_pid=$!
  until grep -q '^open' "$TMP/holder"; do
    kill -0 "$holder_pid" 2>/dev/null || { cat "$TMP/holder" >&2; exit 1; }
    sleep 0.2
  done
  opened=$(awk '/^open/ { print $2 " in " $3 "s" }' "$TMP/holder")
  during=$(rss_mib)
  during_doc=$(doc_mib)
  wait "$holder_pid"
  sleep "$SETTLE"
  after=$(rss_mib)
  change=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%+.0f%%", 100 * (a - b) / b }')
  RSS_LINES+=("burst $b: $opened open; RSS MiB before $before, during $during (heap/sys \
$during_doc), ${SETTLE}s after $after ($change)")
  measure "after burst $b"
done

printf '%s\n' "${RSS_LINES[@]}"
fresh=$(cat "$TMP/p50.fresh")
last=$(cat "$TMP/p50.after burst $BURSTS")
echo "status p50 after burst $BURSTS / fresh: $(ratio "$last" "$fresh")"
