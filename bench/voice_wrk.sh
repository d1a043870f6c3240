#!/usr/bin/env bash
# The voice paths through the real binary under wrk, with nginx (two workers) playing the KAVEL
# backend (plain http on loopback) and the Xiaodu platform (https, certificate from a throwaway
# CA that the service trusts through SSL_CERT_FILE), each answering fixed JSON:
#   - a DuerOS discovery on "POST /iot/XiaoDu": binding lookup, IoT token check, catalog read;
#   - an outbound "welcome" to the two speakers of a unit on "POST /internal/api/v1/voice/actions"
#     (a fresh request_id per request): outbound target, then one send per speaker.
# For each path: requests per second, p50/p99 latency and answers by status, beside the same
# figures for each outbound call made directly against nginx (same method, headers and body),
# and the latency the service adds: its p50 minus the sum of the direct calls' p50. Peak RSS of
# the service per path.
#
#   bench/voice_wrk.sh [path/to/kavel-api] [seconds per run] [path/to/kavel-api-before]
#
# The binary defaults to the release build. The discovery is measured in ROUNDS (environment,
# default 3) interleaved rounds of every contender, medians reported: this binary, the second
# binary (a build before some change; optional) and the Go peer of ../shared/peers/voice-go
# run with GOGC=400 (built here when `go` is installed, else left out with a message), with
# CPU time, thread switches and syscalls per discovery from perf stat when it can count them.
# An action record lives 300 s and at most ACTION_RECORDS (environment, default 1000000) exist,
# all of them open to the one hotel here, so each action run gets a fresh process and stops
# after ACTION_BUDGET executed actions (environment, default 900000): a run ends early when its
# budget is spent, which at the default takes longer than a run. PATHS (environment,
# default "discovery action") picks the paths, ACTION_CONNS (default "1 16 32") the action runs'
# connections; PROFILE=dir records a perf call graph of each run of the service there (perf
# record options in PROFILE_OPTS, default -g).
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

BIN=${1:-build/release/cmd/api/kavel-api}
DURATION=${2:-10}
BEFORE=${3:-}
ROUNDS=${ROUNDS:-3}
PATHS=${PATHS:-discovery action}  # which paths run (environment)
ACTION_RECORDS=${ACTION_RECORDS:-1000000}
ACTION_BUDGET=${ACTION_BUDGET:-900000}
DISCOVERY_CONNS=(1 32)
# 16: the bound on actions in progress, so no 429 yet
read -ra ACTION_CONNS <<<"${ACTION_CONNS:-1 16 32}"
THREADS_MAX=4

need_tools wrk nginx curl openssl python3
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
BACKEND_PORT=$(free_port)
PLATFORM_PORT=$(free_port)
API="http://127.0.0.1:$API_PORT"
BACKEND="http://127.0.0.1:$BACKEND_PORT"
PLATFORM="https://127.0.0.1:$PLATFORM_PORT"

# shellcheck source=bench/voice_fakes.sh
source "$(dirname "$0")/voice_fakes.sh"
start_fakes 1

# One hotel posts every action here: its share is the whole bound, so the runs measure the path
# rather than the per-hotel share.
start_api() {
  VOICE_ACTION_MAX_RECORDS=$ACTION_RECORDS VOICE_ACTION_HOTEL_SHARE=$ACTION_RECORDS \
    start_voice_api "$BIN" "$API_PORT" "$BACKEND" "$KAVEL_TOKEN" "$KAVEL_SOURCE" "$PLATFORM" \
    "$TMP/tls/ca.pem" "$BOT_ID" "$TMP/api.log"
  API_PID=$!
  wait_port "$API_PORT"
}

stop_api() {
  kill "$API_PID"
  wait "$API_PID" 2>/dev/null || true
  API_PID=""
}

peak_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$API_PID/status"; }

# The requests, as the platform and an internal caller send them and as the service sends its
# outbound calls (form members in the order and encoding the Xiaodu client writes them).
form_json() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
CHECK_FORM="cuid=$CUID1&paramJson=$(form_json '{"botId":"'$BOT_ID'","iotAccessToken":"'$IOT_TOKEN'","method":"checkIotToken"}')&source=baidu&timestamp=$(date +%s)&v=2.0"
WELCOME_FORM="cuid=$CUID1&paramJson=$(form_json '{"cardContent":"Welcome to your room","cuid":"'$CUID1'","method":"welcome","outputSpeechText":"Welcome to your room"}')&source=baidu&timestamp=$(date +%s)&v=2.0"

BACKEND_HEADERS=("Authorization: Bearer $KAVEL_TOKEN" "X-TESK-Source: $KAVEL_SOURCE")
PLATFORM_HEADERS=("Authorization: Bearer $PLATFORM_TOKEN"
  "Content-Type: application/x-www-form-urlencoded")

# A wrk script: fixed method, body and headers (METHOD BODY HEADER...), with per-status counts
# printed at the end as "status <code> <count>".
write_lua() {
  local file=$1 method=$2 body=$3 h
  shift 3
  {
    echo "wrk.method = \"$method\""
    printf 'wrk.body = [==[%s]==]\n' "$body"
    for h in "$@"; do
      printf 'wrk.headers[ [==[%s]==] ] = [==[%s]==]\n' "${h%%: *}" "${h#*: }"
    done
    cat "$TMP/status.lua"
  } >"$file"
}

# Shared by every script: count answers by status per thread and print them in done() as
# "status <code> <count>". A run that stops on its budget ends before wrk's duration, which wrk
# still counts in its rate, so done() also prints "span <seconds>" from the first answer to the
# last of any thread.
cat >"$TMP/status.lua" <<'LUA'
local ffi = require("ffi")
ffi.cdef[[
typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
int clock_gettime(int clk, bench_timespec *tp);
]]
local ts = ffi.new("bench_timespec")
local function now()
  ffi.C.clock_gettime(1, ts)  -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) / 1e9
end
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end
statuses = {}
first_at = nil
last_at = nil
function response(status, headers, body)
  last_at = now()
  if not first_at then first_at = last_at end
  -- The gate's refusal is told apart from a 503 of the path itself.
  local key = tostring(status)
  if status == 503 and body and body:find("SERVER_BUSY", 1, true) then key = "503-busy" end
  statuses[key] = (statuses[key] or 0) + 1
  if budget and status ~= 429 then
    executed = executed + 1
    if executed >= budget then wrk.thread:stop() end
  end
end
function done(summary, latency, requests)
  local total, from, to = {}, nil, nil
  for _, t in ipairs(threads) do
    for code, n in pairs(t:get("statuses")) do total[code] = (total[code] or 0) + n end
    local f, l = t:get("first_at"), t:get("last_at")
    if f and (not from or f < from) then from = f end
    if l and (not to or l > to) then to = l end
  end
  for code, n in pairs(total) do io.write(string.format("status %s %d\n", code, n)) end
  if from and to then io.write(string.format("span %.6f\n", to - from)) end
end
LUA

# The action script: a fresh request_id per request, at most `budget` executed actions per thread.
cat >"$TMP/action.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $INTERNAL_TOKEN"
wrk.headers["Content-Type"] = "application/json"
local run = os.getenv("BENCH_RUN") or "r"
budget = tonumber(os.getenv("BENCH_BUDGET"))
executed = 0
local n = 0
function request()
  n = n + 1
  local body = string.format('{"request_id":"bench-%s-%d-%d","hotel_id":"h1","device_id":"d1",' ..
    '"provider":"xiaodu","operation":"welcome","parameters":{"text":"Welcome to your room"}}',
    run, tid, n)
  return wrk.format(nil, nil, nil, body)
end
LUA
cat "$TMP/status.lua" >>"$TMP/action.lua"

write_lua "$TMP/discovery.lua" POST "$DISCOVERY" "Content-Type: application/json"
write_lua "$TMP/resolve.lua" GET "" "${BACKEND_HEADERS[@]}"
write_lua "$TMP/catalog.lua" GET "" "${BACKEND_HEADERS[@]}"
write_lua "$TMP/target.lua" GET "" "${BACKEND_HEADERS[@]}"
write_lua "$TMP/check.lua" POST "$CHECK_FORM" "${PLATFORM_HEADERS[@]}"
write_lua "$TMP/welcome.lua" POST "$WELCOME_FORM" "${PLATFORM_HEADERS[@]}"

URL_DISCOVERY="$API/iot/XiaoDu"
URL_ACTION="$API/internal/api/v1/voice/actions"
URL_RESOLVE="$BACKEND/api/external/v1/voice/bindings/resolve?cuid=$CUID1&provider=xiaodu"
URL_CATALOG="$BACKEND/api/external/v1/voice/hotels/h1/devices/d1/catalog?cuid=$CUID1&provider=xiaodu"
URL_TARGET="$BACKEND/api/external/v1/voice/hotels/h1/devices/d1/outbound-target?provider=xiaodu"
URL_CHECK="$PLATFORM/business/open/restful"
URL_WELCOME="$PLATFORM/business/open/restful"

# run SCRIPT URL CONNECTIONS [SECONDS] -> "rps p50_ms p99_ms total non2xx statuses"; the rate
# of a budgeted run (BENCH_BUDGET set) is its answers over its own span.
run() {
  local script=$1 url=$2 conns=$3 secs=${4:-$DURATION} threads out statuses rps rest span
  threads=$(( conns < THREADS_MAX ? conns : THREADS_MAX ))
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$script" "$url")
  statuses=$(awk '$1 == "status" { printf "%s%s:%s", sep, $2, $3; sep = "," }' <<<"$out")
  read -r rps rest <<<"$(wrk_figures <<<"$out")"
  if [[ -n "${BENCH_BUDGET:-}" ]]; then
    span=$(awk '$1 == "span" { print $2 }' <<<"$out")
    rps=$(awk -v s="$span" -v t="$(awk '$1 == "status" { n += $3 } END { print n }' <<<"$out")" \
      'BEGIN { printf "%.2f", (s > 0 ? t / s : 0) }')
  fi
  echo "$rps $rest ${statuses:--}"
}

# Fails unless the answers were all 2xx, or 2xx, 429 and the gate's 503 "SERVER_BUSY" (ALLOW=1).
check_statuses() {
  local label=$1 statuses=$2 allow=${3:-0} pair code
  if [[ -z "$statuses" || "$statuses" == - ]]; then
    echo "FAIL $label: no answers counted" >&2
    FAILED=1
    return
  fi
  IFS=, read -ra pairs <<<"$statuses"
  for pair in "${pairs[@]}"; do
    code=${pair%%:*}
    if [[ "$code" == 2* ]]; then continue; fi
    if [[ "$allow" == 1 && ( "$code" == 429 || "$code" == 503-busy ) ]]; then continue; fi
    echo "FAIL $label: answers $statuses" >&2
    FAILED=1
  done
}
FAILED=0

sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
us() { awk -v a="$1" 'BEGIN { printf "%.0f", a * 1000 }'; }

row() {  # label conns figures
  local label=$1 conns=$2 rps p50 p99 total non2xx statuses
  read -r rps p50 p99 total non2xx statuses <<<"$3"
  printf '%-26s %5s %10s %9s %9s %8s  %s\n' "$label" "$conns" "$rps" "$p50" "$p99" "$total" \
    "$statuses"
}

calls_of() {  # the nginx access log lines written since the given line count
  tail -n +"$(($1 + 1))" "$TMP/nginx/logs/access.log" | sed "s/^$BACKEND_PORT /backend  /;
    s/^$PLATFORM_PORT /platform /; s/timestamp=[0-9]*/timestamp=.../"
}

# CPU time, thread switches and syscalls of the service are counted when perf can count them.
HAVE_PERF=0
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
  HAVE_PERF=1
fi

if [[ " $PATHS " == *" discovery "* ]]; then
# --- Discovery ---------------------------------------------------------------------------------
start_api
: >"$TMP/nginx/logs/access.log"
code=$(curl -s -o "$TMP/ready" -w '%{http_code}' "$API/readyz")
[[ "$code" == 200 ]] || { echo "readyz answered $code: $(cat "$TMP/ready")" >&2; exit 1; }

seen=$(wc -l <"$TMP/nginx/logs/access.log")
curl -s -X POST -H 'Content-Type: application/json' --data-binary "$DISCOVERY" \
  "$URL_DISCOVERY" >"$TMP/discovery.json"
python3 - "$TMP/discovery.json" <<'PY' || { echo "no discovery: $(cat "$TMP/discovery.json")" >&2; exit 1; }
import json, sys
d = json.load(open(sys.argv[1]))
assert d["header"]["name"] == "DiscoverAppliancesResponse", d["header"]
ids = [a["applianceId"] for a in d["payload"]["discoveredAppliances"]]
assert len(ids) == 10, ids
print("discovery answer: %d appliances, %d groups, %d bytes" % (
    len(ids), len(d["payload"]["discoveredGroups"]), len(open(sys.argv[1], "rb").read())))
PY
echo "outbound calls of the first discovery (the token fetch happens once per process):"
sleep 1.2  # nginx writes its access log per request, but give the second worker a moment
calls_of "$seen" | sed 's/^/  /'
seen=$(wc -l <"$TMP/nginx/logs/access.log")
curl -s -X POST -H 'Content-Type: application/json' --data-binary "$DISCOVERY" "$URL_DISCOVERY" \
  >/dev/null
sleep 0.5
echo "outbound calls of the next one:"
calls_of "$seen" | sed 's/^/  /'

# The direct calls must be answered 200 with nginx's fixed bodies too.
for u in "$URL_RESOLVE" "$URL_CATALOG" "$URL_TARGET"; do
  c=$(curl -s -o /dev/null -w '%{http_code}' -H "${BACKEND_HEADERS[0]}" -H "${BACKEND_HEADERS[1]}" "$u")
  [[ "$c" == 200 ]] || { echo "direct $u answered $c" >&2; exit 1; }
done
for f in "$CHECK_FORM" "$WELCOME_FORM"; do
  c=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$TMP/tls/ca.pem" \
    -H "${PLATFORM_HEADERS[0]}" -H "${PLATFORM_HEADERS[1]}" --data-binary "$f" "$URL_CHECK")
  [[ "$c" == 200 ]] || { echo "direct platform call answered $c" >&2; exit 1; }
done

# Measure with the access log off.
write_nginx_conf 0
kill -HUP "$(cat "$TMP/nginx/nginx.pid")"
sleep 1
stop_api

# The contenders, all running at once against the same fakes and measured in turn, in an
# order that rotates per round: this build, the build before (a second binary, if given) and
# the Go peer (if `go` is here to build it).
NAMES=(kavel-api)
declare -A BIN_OF PORT_OF PID_OF
BIN_OF[kavel-api]=$BIN
if [[ -n "$BEFORE" ]]; then
  [[ -x "$BEFORE" ]] || { echo "no binary at $BEFORE" >&2; exit 1; }
  NAMES+=(before)
  BIN_OF[before]=$BEFORE
fi
PEER_SRC=${VOICE_GO_SRC:-}
for candidate in "$(dirname "$0")/../../shared/peers/voice-go" \
  "$(dirname "$0")/../../../shared/peers/voice-go"; do
  [[ -z "$PEER_SRC" && -d "$candidate" ]] && PEER_SRC=$candidate
done
if [[ -n "$PEER_SRC" ]] && command -v go >/dev/null; then
  cp -r "$PEER_SRC" "$TMP/voice-go"
  if (cd "$TMP/voice-go" && GOCACHE="$TMP/gocache" GOFLAGS=-mod=mod go build -o voice-go . ) \
    >"$TMP/go-build.log" 2>&1; then
    NAMES+=(go)
    BIN_OF[go]=$TMP/voice-go/voice-go
  else
    echo "the Go peer did not build (left out): $(tail -n 3 "$TMP/go-build.log")"
  fi
else
  echo "no go toolchain or no peer at $PEER_SRC: the Go peer is left out"
fi
for name in "${NAMES[@]}"; do
  PORT_OF[$name]=$(free_port)
  # The peer's collector at its shipping setting; the others ignore GOGC.
  GOGC=400 start_voice_api "${BIN_OF[$name]}" "${PORT_OF[$name]}" "$BACKEND" "$KAVEL_TOKEN" \
    "$KAVEL_SOURCE" "$PLATFORM" "$TMP/tls/ca.pem" "$BOT_ID" "$TMP/$name.log"
  PID_OF[$name]=$!
  wait_port "${PORT_OF[$name]}"
done
stop_contenders() {
  local name
  for name in "${NAMES[@]}"; do
    kill "${PID_OF[$name]}" 2>/dev/null || true
    wait "${PID_OF[$name]}" 2>/dev/null || true
  done
}
trap 'stop_contenders; cleanup' EXIT

# measure NAME CONNS -> the figures of run, then CPU microseconds, thread switches and
# syscalls per answer of the contender's process over the run (perf stat on its threads).
measure() {
  local name=$1 conns=$2 pid url figures total perf_pid rec_pid cpu cs sc
  pid=${PID_OF[$name]}
  url="http://127.0.0.1:${PORT_OF[$name]}/iot/XiaoDu"
  if [[ "$HAVE_PERF" == 1 ]]; then
    perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -p "$pid" \
      -o "$TMP/perf.out" 2>/dev/null &
    perf_pid=$!
    sleep 0.2
  fi
  if [[ -n "${PROFILE:-}" ]]; then
    # shellcheck disable=SC2086
    perf record ${PROFILE_OPTS:--g} -o "$PROFILE/discovery-$name-c$conns.data" -p "$pid" \
      2>/dev/null &
    rec_pid=$!
    sleep 0.2
  fi
  figures=$(run "$TMP/discovery.lua" "$url" "$conns")
  if [[ "$HAVE_PERF" == 1 ]]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
  fi
  if [[ -n "${PROFILE:-}" ]]; then
    kill -INT "$rec_pid"
    wait "$rec_pid" 2>/dev/null || true
  fi
  read -r _ _ _ total _ <<<"$figures"
  if [[ "$HAVE_PERF" == 1 && "${total:-0}" -gt 0 ]]; then
    read -r cpu cs sc <<<"$(awk -F, -v n="$total" '
      $3 == "task-clock" { cpu = $1 * 1000 / n }
      $3 == "context-switches" { cs = $1 / n }
      $3 == "raw_syscalls:sys_enter" { sc = $1 / n }
      END { printf "%.0f %.2f %.2f", cpu, cs, sc }' "$TMP/perf.out")"
  else
    cpu=- cs=- sc=-
  fi
  echo "$figures $cpu $cs $sc"
}

median() {
  printf '%s\n' "$@" | grep -v '^-$' | sort -g | awk '{ a[NR] = $1 }
    END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2];
          else printf "%.3f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

echo
echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at start; ${DURATION}s per run;" \
  "$ROUNDS interleaved rounds; nginx 2 workers; latencies in ms; contenders: ${NAMES[*]}"
printf '%-26s %5s %10s %9s %9s %8s %7s %7s %7s  %s\n' figure conns "req/s" "p50" "p99" requests \
  "cpu_us" "cs" "sys" "answers by status"
rowx() {  # label conns figures (run's six, then cpu cs sys)
  local label=$1 conns=$2 rps p50 p99 total non2xx statuses cpu cs sc
  read -r rps p50 p99 total non2xx statuses cpu cs sc <<<"$3"
  printf '%-26s %5s %10s %9s %9s %8s %7s %7s %7s  %s\n' "$label" "$conns" "$rps" "$p50" "$p99" \
    "$total" "$cpu" "$cs" "$sc" "$statuses"
}

for name in "${NAMES[@]}"; do  # warm every contender's connections
  run "$TMP/discovery.lua" "http://127.0.0.1:${PORT_OF[$name]}/iot/XiaoDu" 32 2 >/dev/null
done
declare -A RPS P50S P99S CPU CS SYS DIRECT
for ((round = 0; round < ROUNDS; round++)); do
  order=("${NAMES[@]:round % ${#NAMES[@]}}" "${NAMES[@]:0:round % ${#NAMES[@]}}")
  for c in "${DISCOVERY_CONNS[@]}"; do
    for name in "${order[@]}"; do
      f=$(measure "$name" "$c"); rowx "r$((round + 1)) discovery $name" "$c" "$f"
      read -r rps p50 p99 _ _ st cpu cs sc <<<"$f"
      check_statuses "discovery $name c=$c" "$st" $((c > 1))
      RPS[$name,$c]+="$rps "; P50S[$name,$c]+="$p50 "; P99S[$name,$c]+="$p99 "
      CPU[$name,$c]+="$cpu "; CS[$name,$c]+="$cs "; SYS[$name,$c]+="$sc "
    done
    sum=0
    for call in resolve check catalog; do
      case $call in
        resolve) u=$URL_RESOLVE ;; check) u=$URL_CHECK ;; catalog) u=$URL_CATALOG ;;
      esac
      f=$(run "$TMP/$call.lua" "$u" "$c"); row "r$((round + 1))   direct $call" "$c" "$f"
      read -r _ p50 _ _ _ st <<<"$f"; check_statuses "$call c=$c" "$st"
      sum=$(add "$sum" "$p50")
    done
    DIRECT[$c]+="$sum "
  done
done

echo
echo "medians over $ROUNDS rounds (cpu_us, cs, sys: CPU microseconds, thread switches and syscalls" \
  "per discovery, counted by perf stat on the process)"
printf '%-12s %5s %10s %9s %9s %10s %7s %7s %7s\n' contender conns "req/s" p50 p99 "added_us" \
  cpu_us cs sys
declare -A MED_RPS MED_CPU
for c in "${DISCOVERY_CONNS[@]}"; do
  # shellcheck disable=SC2086
  direct=$(median ${DIRECT[$c]})
  for name in "${NAMES[@]}"; do
    # shellcheck disable=SC2086
    {
      MED_RPS[$name,$c]=$(median ${RPS[$name,$c]})
      MED_CPU[$name,$c]=$(median ${CPU[$name,$c]})
      p50=$(median ${P50S[$name,$c]})
      printf '%-12s %5s %10s %9s %9s %10s %7s %7s %7s\n' "$name" "$c" "${MED_RPS[$name,$c]}" \
        "$p50" "$(median ${P99S[$name,$c]})" "$(us "$(sub "$p50" "$direct")")" \
        "${MED_CPU[$name,$c]}" "$(median ${CS[$name,$c]})" "$(median ${SYS[$name,$c]})"
    }
  done
  printf '%-12s %5s %31s (sum of the direct calls'"'"' p50)\n' direct "$c" "$direct ms"
  for other in before go; do
    [[ -n "${MED_RPS[$other,$c]:-}" ]] || continue
    rps_ratio=$(ratio "${MED_RPS[kavel-api,$c]}" "${MED_RPS[$other,$c]}")
    cpu_ratio=$(ratio "${MED_CPU[kavel-api,$c]}" "${MED_CPU[$other,$c]}")
    echo "  c=$c kavel-api / $other: req/s x$rps_ratio, cpu per discovery x$cpu_ratio"
  done
done
for name in "${NAMES[@]}"; do
  printf '%-26s %5s %s MiB\n' "  peak RSS $name" all \
    "$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/${PID_OF[$name]}/status")"
done
stop_contenders
trap cleanup EXIT

fi

declare -A P50
if [[ " $PATHS " == *" action "* ]]; then
if [[ " $PATHS " != *" discovery "* ]]; then  # the discovery part turns the access log off
  write_nginx_conf 0
  kill -HUP "$(cat "$TMP/nginx/nginx.pid")"
  sleep 1
fi
# --- Outbound action to two speakers -----------------------------------------------------------
# One fresh process per run: each run may use most of the 2,048 records.
ACTION_FIRST='{"request_id":"bench-first","hotel_id":"h1","device_id":"d1","provider":"xiaodu","operation":"welcome","parameters":{"text":"Welcome to your room"}}'
ACTION_OK='{"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"},{"index":1,"outcome":"accepted"}]}} 200'
for c in "${ACTION_CONNS[@]}"; do
  start_api
  first=$(curl -s -X POST -H "Authorization: Bearer $INTERNAL_TOKEN" \
    -H 'Content-Type: application/json' --data-binary "$ACTION_FIRST" -w ' %{http_code}' "$URL_ACTION")
  [[ "$first" == "$ACTION_OK" ]] || { echo "action answered: $first" >&2; exit 1; }
  threads=$(( c < THREADS_MAX ? c : THREADS_MAX ))
  if [[ -n "${PROFILE:-}" ]]; then  # a call-graph profile of the service per run
    # shellcheck disable=SC2086
    perf record ${PROFILE_OPTS:--g} -o "$PROFILE/action-c$c.data" -p "$API_PID" 2>/dev/null &
    perf_pid=$!
    sleep 0.2
  fi
  if [[ -z "${PROFILE:-}" && "$HAVE_PERF" == 1 ]]; then
    perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -p "$API_PID" \
      -o "$TMP/perf.out" 2>/dev/null &
    perf_pid=$!
    sleep 0.2
  fi
  f=$(BENCH_RUN="c$c" BENCH_BUDGET=$(( ACTION_BUDGET / threads )) \
    run "$TMP/action.lua" "$URL_ACTION" "$c"); row "action via kavel-api" "$c" "$f"
  if [[ -n "${PROFILE:-}" || "$HAVE_PERF" == 1 ]]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
  fi
  if [[ -z "${PROFILE:-}" && "$HAVE_PERF" == 1 ]]; then
    read -r _ _ _ total _ <<<"$f"
    awk -F, -v n="$total" -v c="$c" '
      $3 == "task-clock" { cpu = $1 * 1000 / n }
      $3 == "context-switches" { cs = $1 / n }
      $3 == "raw_syscalls:sys_enter" { sc = $1 / n }
      END { printf "  %-24s %5s cpu_us %.0f, cs %.2f, sys %.2f per action\n", "per action", c, cpu, cs, sc }' \
      "$TMP/perf.out"
  fi
  read -r _ P50[act$c] _ _ _ st <<<"$f"; check_statuses "action c=$c" "$st" $((c > 16))
  printf '%-26s %5s %s MiB\n' "  peak RSS" "$c" "$(peak_mib)"
  stop_api
  f=$(run "$TMP/target.lua" "$URL_TARGET" "$c"); row "  direct outbound target" "$c" "$f"
  read -r _ P50[tgt$c] _ _ _ st <<<"$f"; check_statuses "target c=$c" "$st"
  f=$(run "$TMP/welcome.lua" "$URL_WELCOME" "$c"); row "  direct welcome send (x2)" "$c" "$f"
  read -r _ P50[wel$c] _ _ _ st <<<"$f"; check_statuses "welcome c=$c" "$st"
  sum=$(add "${P50[tgt$c]}" "$(add "${P50[wel$c]}" "${P50[wel$c]}")")
  printf '%-26s %5s %s us (p50 %s - sum of direct p50 %s)\n' "  added by kavel-api" "$c" \
    "$(us "$(sub "${P50[act$c]}" "$sum")")" "${P50[act$c]}" "$sum"
done
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
exit "$FAILED"
