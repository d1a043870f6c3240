#!/usr/bin/env bash
# The DuerOS discovery path of the real binary under load and under faults, each answered with
# its own documented code and never with a discovery success:
#   - 256 connections with wrk, the backend healthy and then with its catalog hanging: only
#     discoveries and the gate's 503 "SERVER_BUSY" (resp. the failure envelope), no crash, RSS
#     reported and bounded;
#   - a KAVEL backend whose binding lookup or catalog read hangs, is cut, is reset, answers 5xx,
#     answers over 1 MiB (a valid answer padded with white space) or malformed;
#   - slow clients: a header trickled past the 5 s header limit and past the 16 KiB block
#     limit, a body trickled past the 30 s read limit, a client that never reads its answers;
#   - outbound actions ("POST /internal/api/v1/voice/actions"), each on a fresh process: a
#     backend blip during the target lookup, then the retry of the same request id; a flood of
#     2,100 actions from one hotel to a device without a binding, then another hotel's action;
#     1,100 delivered actions from one hotel (past its share of the records), then another
#     hotel's; Redis (IDEMPOTENCY_REDIS_URL) stopped with SIGSTOP for 0.5 s while an action
#     claims its record, then the retry; and the action path's p50 latency with the memory
#     store and with Redis, one wrk connection, rounds interleaved with the build in BASE_BIN
#     (environment; a release build from before, optional) when given.
# nginx (two workers) plays the backend and the Xiaodu platform as in voice_wrk.sh, choosing the
# fault from the speaker id; a small Python listener plays the hanging and the resetting peer.
# Prints one row per scenario: expected, seen, PASS/FAIL; exits 1 when any row fails.
#
#   bench/voice_faults.sh [path/to/kavel-api] [seconds of each load run]
#   ONLY=actions BASE_BIN=path/to/old/kavel-api bench/voice_faults.sh   # the action rows only
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

BIN=${1:-build/release/cmd/api/kavel-api}
DURATION=${2:-10}
LOAD_CONNS=256
RSS_BOUND_MIB=${RSS_BOUND_MIB:-256}

need_tools wrk nginx curl openssl python3 redis-server redis-cli
[[ -x "$BIN" ]] || { echo "no binary at $BIN" >&2; exit 1; }

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

API_PORT=$(free_port)
API2_PORT=$(free_port)
BACKEND_PORT=$(free_port)
PLATFORM_PORT=$(free_port)
HANG_PORT=$(free_port)
RESET_PORT=$(free_port)
ACTION_PORT=$(free_port)
REDIS_PORT=$(free_port)
API="http://127.0.0.1:$API_PORT"
API2="http://127.0.0.1:$API2_PORT"

KAVEL_TOKEN=bench-kavel-service-token
KAVEL_SOURCE=kavel-api-bench
PLATFORM_TOKEN=bench-xiaodu-platform-token
BOT_ID=bench-bot
IOT_TOKEN=bench-iot-access-token

make_tls "$TMP/tls"

# Answers. The binding of speaker S names hotel "h-S", so a catalog fault is chosen by speaker
# too. Files: valid answers padded past 1 MiB, and a catalog of 400 devices (a ~100 KB answer)
# for the client that never reads.
ME='{"data":{"authorization":{"principal_type":"api_client","app_code":"'$KAVEL_SOURCE'"},"user":{"id":"svc-bench"}}}'
binding() {
  printf '{"data":{"provider":"xiaodu","hotel_id":"h-%s","room_id":"r1","device_id":"d1","deployment_id":"dep1","comm_type":"mqtt","cuid_value":"%s","skill_id":""}}' "$1" "$1"
}
catalog() {  # hotel-suffix device-count
  python3 - "$1" "$2" <<'PY'
import json, sys
devs = [{"id": "l%d" % i, "name": "Light %d" % i, "description": "", "model": "KL-1",
         "kind": "light", "group": "Bedroom", "aliases": [], "capabilities": ["power"],
         "reachable": True} for i in range(int(sys.argv[2]))]
print(json.dumps({"data": {"hotel_id": "h-" + sys.argv[1], "device_id": "d1",
                           "protocol": "mqtt", "allowed": True, "devices": devs}},
                 separators=(",", ":")), end="")
PY
}
pad_to() { python3 -c 'import sys; d = sys.stdin.read(); sys.stdout.write(d + " " * (int(sys.argv[1]) - len(d)))' "$1"; }
mkdir -p "$TMP/www"
chmod 755 "$TMP" "$TMP/www"  # nginx's workers serve these files as another user under root
binding rbig | pad_to 2097152 >"$TMP/www/big-binding.json"
catalog cbig 1 | pad_to 2097152 >"$TMP/www/big-catalog.json"
catalog cmany 400 >"$TMP/www/many-catalog.json"
chmod 644 "$TMP"/www/*
# A DuerOS catalog of one light for every other speaker, with the hotel taken from the path.
CATALOG_ONE=$(catalog '$kind' 1)
TOKEN_ANSWER='{"errno":0,"msg":"ok","data":{"access_token":"'$PLATFORM_TOKEN'","expires_in":86400}}'
OK_ANSWER='{"errno":0,"msg":"ok"}'

mkdir -p "$TMP/nginx/logs" "$TMP/nginx/tmp"
{
  nginx_conf_head "$TMP/nginx"
  cat <<CONF
  access_log off;
  keepalive_timeout 120s;
  default_type application/json;

  # KAVEL backend; the speaker id (lookup) or the hotel (catalog) picks the fault.
  server {
    listen 127.0.0.1:$BACKEND_PORT;
    root $TMP/www;
    if (\$http_authorization != "Bearer $KAVEL_TOKEN") { return 401 '{"error":"UNAUTHORIZED"}'; }
    if (\$http_x_tesk_source != "$KAVEL_SOURCE") { return 403 '{"error":"FORBIDDEN"}'; }
    location = /api/external/v1/me { return 200 '$ME'; }
    location = /api/external/v1/voice/bindings/resolve {
      if (\$arg_cuid = r500) { return 500 '{"error":"INTERNAL"}'; }
      if (\$arg_cuid = r503) { return 503 '{"error":"UNAVAILABLE"}'; }
      if (\$arg_cuid = rcut) { return 444; }
      if (\$arg_cuid = rbad) { return 200 '{"data":{"provider":"xiaodu","hotel_id":'; }
      if (\$arg_cuid = rhtml) { return 200 '<html><body>maintenance</body></html>'; }
      if (\$arg_cuid = rbig) { rewrite ^ /big-binding.json last; }
      if (\$arg_cuid = rhang) { rewrite ^ /hang last; }
      return 200 '$(binding '$arg_cuid')';
    }
    location ~ ^/api/external/v1/voice/hotels/h-(?<kind>[a-z0-9-]+)/devices/d1/catalog\$ {
      if (\$kind = c500) { return 500 '{"error":"INTERNAL"}'; }
      if (\$kind = c503) { return 503 '{"error":"UNAVAILABLE"}'; }
      if (\$kind = ccut) { return 444; }
      if (\$kind = cbad) { return 200 '{"data":{"hotel_id":"h-cbad","devices":[{"id":'; }
      if (\$kind = cshape) { return 200 '{"data":{"hotel_id":"h-cshape","device_id":"d1","protocol":"mqtt","allowed":true,"devices":{}}}'; }
      if (\$kind = cbig) { rewrite ^ /big-catalog.json last; }
      if (\$kind = cmany) { rewrite ^ /many-catalog.json last; }
      if (\$kind = chang) { rewrite ^ /hang last; }
      return 200 '$CATALOG_ONE';
    }
    # Outbound targets: one speaker "a-<device>" per unit; none for device "dmissing"; a 503
    # for every lookup while the file "blip" exists.
    location ~ ^/api/external/v1/voice/hotels/(?<ahotel>[A-Za-z0-9_-]+)/devices/(?<adev>[A-Za-z0-9_-]+)/outbound-target\$ {
      if (-f $TMP/www/blip) { return 503 '{"error":"UNAVAILABLE"}'; }
      if (\$adev = dmissing) { return 404 '{"error":"NOT_FOUND"}'; }
      return 200 '{"data":{"binding_fingerprint":"f1","room_id":"r1","deployment_id":"dep1","provider":"xiaodu","hotel_id":"\$ahotel","device_id":"\$adev","protocol":"mqtt","cuids":["a-\$adev"],"skill_id":""}}';
    }
    location ~ ^/(big-binding|big-catalog|many-catalog)\.json\$ { internal; }
    location = /hang { internal; proxy_pass http://127.0.0.1:$HANG_PORT; proxy_read_timeout 600s; }
    location / { return 404 '{"error":"NOT_FOUND"}'; }
  }

  # Xiaodu platform.
  server {
    listen 127.0.0.1:$PLATFORM_PORT ssl;
    ssl_certificate $TMP/tls/server.pem;
    ssl_certificate_key $TMP/tls/server.key;
    location = /business/oauth/v2/token { return 200 '$TOKEN_ANSWER'; }
    location = /business/open/restful {
      if (\$http_authorization != "Bearer $PLATFORM_TOKEN") { return 401 '{"errno":401}'; }
      return 200 '$OK_ANSWER';
    }
    location / { return 404 '{"errno":404}'; }
  }
}
CONF
} >"$TMP/nginx/nginx.conf"
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
PIDS+=($!)

# The hanging peer (accepts, reads, never answers) and the resetting one (answers the lookup of
# speaker "creset" and resets every other exchange after reading its head).
cat >"$TMP/peers.py" <<'PY'
import socket, struct, sys, threading
binding = sys.argv[3].encode()
def serve(port, handle):
    ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port)); ls.listen(512)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=handle, args=(c,), daemon=True).start()
def head(c):
    data = b""
    while b"\r\n\r\n" not in data:
        got = c.recv(65536)
        if not got: return None
        data += got
    return data
def hang(c):
    while c.recv(65536): pass
def reset(c):
    while True:
        h = head(c)
        if h is None: return
        line = h.split(b"\r\n", 1)[0]
        if b"/bindings/resolve?" in line and b"cuid=creset&" in line:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                      % (len(binding), binding))
            continue
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        return
threading.Thread(target=serve, args=(int(sys.argv[1]), hang), daemon=True).start()
serve(int(sys.argv[2]), reset)
PY
python3 "$TMP/peers.py" "$HANG_PORT" "$RESET_PORT" "$(binding creset)" &
PIDS+=($!)
wait_port "$BACKEND_PORT"
wait_port "$PLATFORM_PORT"
wait_port "$HANG_PORT"
wait_port "$RESET_PORT"

# The service against nginx, and a second one against the resetting peer.
start_voice_api "$BIN" "$API_PORT" "http://127.0.0.1:$BACKEND_PORT" "$KAVEL_TOKEN" \
  "$KAVEL_SOURCE" "https://127.0.0.1:$PLATFORM_PORT" "$TMP/tls/ca.pem" "$BOT_ID" "$TMP/api.log"
API_PID=$!
PIDS+=("$API_PID")
start_voice_api "$BIN" "$API2_PORT" "http://127.0.0.1:$RESET_PORT" "$KAVEL_TOKEN" \
  "$KAVEL_SOURCE" "https://127.0.0.1:$PLATFORM_PORT" "$TMP/tls/ca.pem" "$BOT_ID" "$TMP/api2.log"
PIDS+=($!)
wait_port "$API_PORT"
wait_port "$API2_PORT"

discovery() {
  printf '{"header":{"messageId":"m-%s","namespace":"DuerOS.ConnectedHome.Discovery","name":"DiscoverAppliancesRequest","payloadVersion":"1"},"payload":{"cuid":"%s","accessToken":"%s"}}' \
    "$1" "$1" "$IOT_TOKEN"
}

# What an answer is, in the words of the table.
classify() {  # status body-file
  local body
  body=$(head -c 4096 "$2")
  case "$1:$body" in
    200:*DiscoverAppliancesResponse*) echo "200 discovery" ;;
    200:*TargetHardwareMalfunctionError*) echo "200 malfunction" ;;
    000:*) echo "no answer" ;;
    *:*'"error":"'*) echo "$1 $(sed -E 's/.*"error":"([A-Z_]+)".*/\1/' <<<"$body")" ;;
    *) echo "$1 $(head -c 40 <<<"$body" | tr -d '\n')" ;;
  esac
}

# discover_as URL SPEAKER OUT: one discovery, its class and seconds written to OUT.
discover_as() {
  local url=$1 speaker=$2 out=$3 code secs
  read -r code secs < <(curl -s -o "$out.body" -w '%{http_code} %{time_total}\n' --max-time 30 \
    -X POST -H 'Content-Type: application/json' --data-binary "$(discovery "$speaker")" \
    "$url/iot/XiaoDu" || true)
  echo "$(classify "${code:-000}" "$out.body")|$(printf '%.1f' "${secs:-0}") s" >"$out"
}

ROWS=()
FAILED=0
row() {  # scenario expected seen-class detail
  local verdict=PASS
  [[ "$3" == "$2" ]] || { verdict=FAIL; FAILED=1; }
  ROWS+=("$(printf '%-44s %-24s %-24s %-5s %s' "$1" "$2" "$3" "$verdict" "$4")")
}
row_from() {  # scenario expected file
  local seen
  seen=$(cat "$3" 2>/dev/null || echo "no result|")
  row "$1" "$2" "${seen%%|*}" "${seen#*|}"
}

rss() { awk -v k="$2:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# --- Outbound actions under faults, each scenario on a fresh process. ----------------------
INTERNAL_TOKEN=${INTERNAL_TOKEN:-bench-internal-token-0123456789abcdef}
BASE_BIN=${BASE_BIN:-}
P50_ROUNDS=${P50_ROUNDS:-3}
P50_SECS=${P50_SECS:-5}
REDIS_PID=""
ACTION_API_PID=""

# start_action_api BIN [VAR=value...]: the service on ACTION_PORT with the extra settings.
start_action_api() {
  local bin=$1
  shift
  (
    for kv in "$@"; do export "${kv?}"; done
    start_voice_api "$bin" "$ACTION_PORT" "http://127.0.0.1:$BACKEND_PORT" "$KAVEL_TOKEN" \
      "$KAVEL_SOURCE" "https://127.0.0.1:$PLATFORM_PORT" "$TMP/tls/ca.pem" "$BOT_ID" \
      "$TMP/action-api.log"
    echo $! >"$TMP/action-api.pid"
  )
  ACTION_API_PID=$(cat "$TMP/action-api.pid")
  PIDS+=("$ACTION_API_PID")
  wait_port "$ACTION_PORT"
}
stop_action_api() {
  kill "$ACTION_API_PID" 2>/dev/null || true
  while kill -0 "$ACTION_API_PID" 2>/dev/null; do sleep 0.05; done
}
start_redis() {
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
    --daemonize no >"$TMP/redis.log" 2>&1 &
  REDIS_PID=$!
  PIDS+=("$REDIS_PID")
  wait_port "$REDIS_PORT"
}
REDIS_URL_SETTING="IDEMPOTENCY_REDIS_URL=redis://127.0.0.1:$REDIS_PORT/0"

action_body() {  # hotel device request-id
  printf '{"request_id":"%s","hotel_id":"%s","device_id":"%s","provider":"xiaodu","operation":"welcome","parameters":{"text":"Welcome"}}' \
    "$3" "$1" "$2"
}
# act HOTEL DEVICE REQUEST_ID -> "200 accepted", "503 SOURCE_NOT_READY", ...
act() {
  local code body
  code=$(curl -s -o "$TMP/act.body" -w '%{http_code}' --max-time 30 -X POST \
    -H "Authorization: Bearer $INTERNAL_TOKEN" -H 'Content-Type: application/json' \
    --data-binary "$(action_body "$1" "$2" "$3")" \
    "http://127.0.0.1:$ACTION_PORT/internal/api/v1/voice/actions" || true)
  body=$(cat "$TMP/act.body" 2>/dev/null)
  case "${code:-000}:$body" in
    200:*'"accepted":true'*) echo "200 accepted" ;;
    000:*) echo "no answer" ;;
    *:*'"error":"'*) echo "$code $(sed -E 's/.*"error":"([A-Z_]+)".*/\1/' <<<"$body")" ;;
    *) echo "$code $(head -c 40 <<<"$body")" ;;
  esac
}
# flood N HOTEL DEVICE PREFIX: N actions from 16 connections, answers counted by class
# ("503 SOURCE_NOT_READY:2100").
cat >"$TMP/flood.py" <<'PY'
import collections, http.client, json, sys, threading
n, hotel, device, prefix, port, token = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
counts = collections.Counter()
lock = threading.Lock()
def work(start):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for i in range(start, n, 16):
        body = json.dumps({"request_id": "%s-%d" % (prefix, i), "hotel_id": hotel, "device_id": device,
                           "provider": "xiaodu", "operation": "welcome", "parameters": {"text": "Welcome"}},
                          separators=(",", ":"))
        c.request("POST", "/internal/api/v1/voice/actions", body,
                  {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        r = c.getresponse(); data = r.read()
        try:
            d = json.loads(data); key = "%d %s" % (r.status, d.get("error") or "accepted")
        except ValueError:
            key = "%d ?" % r.status
        with lock: counts[key] += 1
ts = [threading.Thread(target=work, args=(k,)) for k in range(16)]
for t in ts: t.start()
for t in ts: t.join()
print("+".join("%s:%d" % kv for kv in sorted(counts.items())))
PY
flood() { python3 "$TMP/flood.py" "$1" "$2" "$3" "$4" "$ACTION_PORT" "$INTERNAL_TOKEN"; }

# The p50 wrk script: a fresh request id per request over 50 hotels (so no hotel reaches its
# share), at most 1,900 executed actions per process (the records live 300 s, 2,048 at most).
cat >"$TMP/p50.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $INTERNAL_TOKEN"
wrk.headers["Content-Type"] = "application/json"
local run = os.getenv("BENCH_RUN") or "r"
local n = 0
function request()
  n = n + 1
  return wrk.format(nil, nil, nil, string.format('{"request_id":"p-%s-%d","hotel_id":"h-p%d",' ..
    '"device_id":"d1","provider":"xiaodu","operation":"welcome","parameters":{"text":"Welcome"}}',
    run, n, n % 50))
end
local answered = 0
function response(status, headers, body)
  answered = answered + 1
  if answered >= 1900 then wrk.thread:stop() end
end
LUA

action_scenarios() {
  local seen s1 s2 s3 i
  # A backend blip during the lookup: nothing was sent, so the retry delivers.
  start_action_api "$BIN"
  touch "$TMP/www/blip"
  s1=$(act h-blip d1 blip-1)
  rm -f "$TMP/www/blip"
  s2=$(act h-blip d1 blip-1)
  s3=$(act h-blip d1 blip-1)
  row "action: backend blip during the lookup" "503, then 200, 200" \
    "$(cut -d' ' -f1 <<<"$s1"), then $(cut -d' ' -f1 <<<"$s2"), $(cut -d' ' -f1 <<<"$s3")" \
    "$s1; retry after the blip: $s2; again: $s3"
  stop_action_api

  # One hotel floods a device without a binding: nothing is sent, nothing is kept.
  start_action_api "$BIN"
  seen=$(flood 2100 h-flood dmissing flood)
  s1=$(act h-other d1 other-1)
  row "action: 2,100 to a missing device, one hotel" "then another hotel 200" \
    "then another hotel ${s1%% *}" "flood answered $seen; the other hotel: $s1"
  stop_action_api

  # One hotel past its share of the records (1,024 of 2,048 by default).
  start_action_api "$BIN"
  seen=$(flood 1100 h-big d1 big)
  s1=$(act h-other d1 other-2)
  row "action: 1,100 delivered, one hotel" "then another hotel 200" \
    "then another hotel ${s1%% *}" "flood answered $seen; the other hotel: $s1"
  stop_action_api

  # Redis stopped while the claim is on its way, for longer than the 250 ms call limit.
  start_redis
  start_action_api "$BIN" "$REDIS_URL_SETTING"
  s1=$(act h-stall d1 warm-1)
  kill -STOP "$REDIS_PID"
  ( sleep 0.5; kill -CONT "$REDIS_PID" ) &
  s1=$(act h-stall d1 stall-1)
  wait $!
  # Past the store's back-off after the failure.
  s2="503 SOURCE_NOT_READY"
  for i in $(seq 1 30); do
    s2=$(act h-stall d1 stall-1)
    [[ "$s2" == "503 SOURCE_NOT_READY" ]] || break
    sleep 0.1
  done
  s3=$(act h-stall d1 stall-1)
  row "action: Redis stalled 0.5 s during the claim" "503, then 200, 200" \
    "${s1%% *}, then ${s2%% *}, ${s3%% *}" "$s1; retry: $s2; again: $s3"
  stop_action_api
  kill "$REDIS_PID" 2>/dev/null || true
  wait "$REDIS_PID" 2>/dev/null || true

  # The action path's p50, one connection: memory store and Redis, builds interleaved.
  local bins=("$BIN") labels=(this) round b store out p50 non2xx key
  if [[ -n "$BASE_BIN" ]]; then bins=("$BASE_BIN" "$BIN"); labels=(before after); fi
  declare -A P50=()
  start_redis
  for round in $(seq 1 "$P50_ROUNDS"); do
    for b in "${!bins[@]}"; do
      for store in memory redis; do
        if [[ "$store" == redis ]]; then
          redis-cli -p "$REDIS_PORT" flushall >/dev/null
          start_action_api "${bins[$b]}" "$REDIS_URL_SETTING"
        else
          start_action_api "${bins[$b]}"
        fi
        act h-p0 d1 "warm-$round" >/dev/null
        out=$(BENCH_RUN="$round" wrk -t1 -c1 -d"${P50_SECS}s" --latency -s "$TMP/p50.lua" \
          "http://127.0.0.1:$ACTION_PORT/internal/api/v1/voice/actions")
        read -r _ p50 _ _ non2xx <<<"$(wrk_figures <<<"$out")"
        key="${labels[$b]} $store"
        P50[$key]="${P50[$key]:-}${P50[$key]:+ }$p50"
        [[ "$non2xx" == 0 ]] || echo "p50 run $key answered $non2xx non-2xx" >&2
        stop_action_api
      done
    done
  done
  kill "$REDIS_PID" 2>/dev/null || true
  for store in memory redis; do
    local detail="" median
    for b in "${labels[@]}"; do
      key="$b $store"
      median=$(tr ' ' '\n' <<<"${P50[$key]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
      P50[$key-median]=$median
      detail+="$b p50 $median ms (rounds ${P50[$key]}); "
    done
    local verdict_seen="measured"
    if [[ -n "$BASE_BIN" ]]; then
      verdict_seen=$(awk -v a="${P50[after $store-median]}" -v b="${P50[before $store-median]}" \
        'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }')
      awk -v a="${P50[after $store-median]}" -v b="${P50[before $store-median]}" \
        'BEGIN { exit !(a <= b * 1.10) }' || { FAILED=1; }
    fi
    ROWS+=("$(printf '%-44s %-24s %-24s %-5s %s' "action p50, $store store, 1 connection" \
      "within +10% of before" "$verdict_seen" "-" "$detail")")
  done
}

ready=$(curl -s -o /dev/null -w '%{http_code}' "$API/readyz")
[[ "$ready" == 200 ]] || { echo "readyz answered $ready" >&2; exit 1; }
discover_as "$API" ok "$TMP/ok"
[[ "$(cut -d'|' -f1 "$TMP/ok")" == "200 discovery" ]] || { echo "no discovery: $(cat "$TMP/ok.body")" >&2; exit 1; }
RSS_START=$(rss "$API_PID" VmRSS)

if [[ "${ONLY:-}" == actions ]]; then
  action_scenarios
  echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-44s %-24s %-24s %-5s %s\n' scenario expected seen result detail
  printf '%s\n' "${ROWS[@]}"
  exit "$FAILED"
fi

# --- Slow clients and hangs run in the background while the quick faults are tried. -------
cat >"$TMP/slow.py" <<'PY'
import socket, struct, sys, time
mode, port, body = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
s = socket.socket()
if mode == "noread":  # a small window, so the service's writes stall soon
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.connect(("127.0.0.1", port))
start = time.monotonic()
head = b"POST /iot/XiaoDu HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
def state():  # tcpi_state: 1 established, 7 closed (reset), 8 close-wait (peer closed)
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
def finish(got, extra=""):
    line = got.split(b"\r\n", 1)[0].decode(errors="replace") if got else "no answer"
    code = line.split(" ")[1] if line.startswith("HTTP/") else ""
    err = ""
    if b'"error":"' in got:
        err = " " + got.split(b'"error":"', 1)[1].split(b'"', 1)[0].decode()
    what = (code + err) if code else line
    print("%s|closed after %.1f s%s" % (what, time.monotonic() - start, extra))
    sys.exit(0)
def read_rest(limit):
    got = b""
    s.settimeout(limit)
    try:
        while True:
            d = s.recv(65536)
            if not d: break
            got += d
    except (socket.timeout, ConnectionResetError):
        pass
    return got
if mode == "header-time":
    s.sendall(head)
    s.settimeout(1.0)
    while time.monotonic() - start < 20:
        try:
            d = s.recv(65536)
            finish(d + read_rest(1))
        except socket.timeout:
            pass
        except ConnectionResetError:
            finish(b"")
        try:
            s.sendall(b"X-Trickle: y\r\n")
        except OSError:
            finish(read_rest(1))
    print("still open|after 20 s")
elif mode == "header-size":
    s.sendall(head)
    s.settimeout(0.05)
    for i in range(64):
        try:
            d = s.recv(65536)
            if d: finish(d + read_rest(1), ", %d bytes of header sent" % (len(head) + i * 512))
        except socket.timeout:
            pass
        try:
            s.sendall(b"X-Pad-%02d: %s\r\n" % (i, b"p" * 500))
        except OSError:
            finish(read_rest(1))
    finish(read_rest(5))
elif mode == "body":
    s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body))
    s.settimeout(1.0)
    for i in range(len(body)):
        try:
            d = s.recv(65536)
            finish(d + read_rest(1), ", %d body bytes sent" % i)
        except socket.timeout:
            pass
        except ConnectionResetError:
            finish(b"")
        try:
            s.sendall(body[i:i + 1])
        except OSError:
            finish(read_rest(1))
    finish(read_rest(10), ", whole body sent")
elif mode == "noread":
    one = head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    s.setblocking(False)
    sent = 0
    for _ in range(200):
        try:
            s.send(one); sent += 1
        except BlockingIOError:
            break
    while time.monotonic() - start < 60:
        if state() != 1:
            print("cut|by the service after %.1f s (%d requests sent, none read)"
                  % (time.monotonic() - start, sent))
            sys.exit(0)
        time.sleep(0.2)
    print("still open|after 60 s (%d requests sent)" % sent)
PY
slow() { python3 "$TMP/slow.py" "$1" "$API_PORT" "${2:-}" >"$TMP/slow-$1" 2>&1; }
slow header-time & PIDS+=($!)
slow header-size & PIDS+=($!)
slow body "$(discovery ok)" & PIDS+=($!)
slow noread "$(discovery cmany)" & PIDS+=($!)
discover_as "$API" rhang "$TMP/rhang" & PIDS+=($!)
discover_as "$API" chang "$TMP/chang" & PIDS+=($!)
sleep 0.5

# --- Backend faults, one discovery each. ----------------------------------------------------
declare -A EXPECT=(
  [r500]="503 ROUTE_SOURCE_NOT_READY" [r503]="503 ROUTE_SOURCE_NOT_READY"
  [rcut]="503 ROUTE_SOURCE_NOT_READY" [rbad]="503 ROUTE_SOURCE_NOT_READY"
  [rhtml]="503 ROUTE_SOURCE_NOT_READY" [rbig]="503 ROUTE_SOURCE_NOT_READY"
  [c500]="200 malfunction" [c503]="200 malfunction" [ccut]="200 malfunction"
  [cbad]="200 malfunction" [cshape]="200 malfunction" [cbig]="200 malfunction"
)
declare -A LABEL=(
  [r500]="lookup answers 500" [r503]="lookup answers 503" [rcut]="lookup closed, no answer"
  [rbad]="lookup answers truncated JSON" [rhtml]="lookup answers HTML"
  [rbig]="lookup answers 2 MiB (valid, padded)"
  [c500]="catalog answers 500" [c503]="catalog answers 503" [ccut]="catalog closed, no answer"
  [cbad]="catalog answers truncated JSON" [cshape]="catalog devices not a list"
  [cbig]="catalog answers 2 MiB (valid, padded)"
)
for k in r500 r503 rcut rbad rhtml rbig c500 c503 ccut cbad cshape cbig; do
  discover_as "$API" "$k" "$TMP/$k"
  row_from "${LABEL[$k]}" "${EXPECT[$k]}" "$TMP/$k"
done
discover_as "$API2" rreset "$TMP/rreset"
row_from "lookup reset" "503 ROUTE_SOURCE_NOT_READY" "$TMP/rreset"
discover_as "$API2" creset "$TMP/creset"
row_from "catalog reset" "200 malfunction" "$TMP/creset"

# While the client that never reads stalls its connection, others are served.
discover_as "$API" ok "$TMP/ok-during"
row_from "discovery beside the stalled clients" "200 discovery" "$TMP/ok-during"

# --- Load: 256 connections, healthy backend, then with the catalog hanging. -----------------
cat >"$TMP/load.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
classes = {}
function response(status, headers, body)
  local key = tostring(status)
  if status == 503 and body:find("SERVER_BUSY", 1, true) then key = "503-busy"
  elseif status == 200 and body:find("DiscoverAppliancesResponse", 1, true) then key = "200-discovery"
  elseif status == 200 and body:find("TargetHardwareMalfunctionError", 1, true) then key = "200-malfunction"
  end
  classes[key] = (classes[key] or 0) + 1
end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for k, n in pairs(t:get("classes")) do total[k] = (total[k] or 0) + n end
  end
  for k, n in pairs(total) do io.write(string.format("class %s %d\n", k, n)) end
  io.write(string.format("errors connect %d read %d write %d timeout %d\n", summary.errors.connect,
    summary.errors.read, summary.errors.write, summary.errors.timeout))
end
LUA
load() {  # speaker allowed-classes(regex) label
  local body out classes seen verdict
  body=$(discovery "$1")
  printf 'wrk.method = "POST"\nwrk.body = [==[%s]==]\nwrk.headers["Content-Type"] = "application/json"\n' \
    "$body" >"$TMP/load-$1.lua"
  cat "$TMP/load.lua" >>"$TMP/load-$1.lua"
  out=$(wrk -t4 -c"$LOAD_CONNS" -d"${DURATION}s" --timeout 20s --latency -s "$TMP/load-$1.lua" \
    "$API/iot/XiaoDu")
  classes=$(awk '$1 == "class" { printf "%s%s:%s", sep, $2, $3; sep = " " }' <<<"$out")
  read -r rps p50 p99 _ <<<"$(wrk_figures <<<"$out")"
  seen=$(tr ' ' '\n' <<<"$classes" | cut -d: -f1 | sort | tr '\n' '+' | sed 's/+$//')
  verdict=PASS
  if ! grep -Eq "^($2)(\+($2))*$" <<<"$seen" || ! kill -0 "$API_PID" 2>/dev/null; then
    verdict=FAIL; FAILED=1
  fi
  ROWS+=("$(printf '%-44s %-24s %-24s %-5s %s' "$3" "$4" "$seen" "$verdict" \
    "$classes; $rps req/s, p50 $p50 ms, p99 $p99 ms; $(awk '$1 == "errors" { print "socket errors " $3 "/" $5 "/" $7 "/" $9 }' <<<"$out")")")
}
load ok "200-discovery|503-busy" "$LOAD_CONNS connections, healthy backend" "200 discovery+503 busy"
RSS_LOAD=$(rss "$API_PID" VmRSS)
load chang "200-malfunction|503-busy" "$LOAD_CONNS connections, catalog hanging" "200 malfunction+503 busy"

# --- Collect the background scenarios. -----------------------------------------------------
wait_for() { local f=$1; for _ in $(seq 1 900); do [[ -s "$f" ]] && return 0; sleep 0.1; done; }
wait_for "$TMP/rhang"; row_from "lookup hangs" "503 ROUTE_SOURCE_NOT_READY" "$TMP/rhang"
wait_for "$TMP/chang"; row_from "catalog hangs" "200 malfunction" "$TMP/chang"
wait_for "$TMP/slow-header-time"
row_from "header trickled past the 5 s limit" "no answer" "$TMP/slow-header-time"
wait_for "$TMP/slow-header-size"
row_from "header trickled past 16 KiB" "431" "$TMP/slow-header-size"
wait_for "$TMP/slow-body"
# The body read fails at the 30 s request limit, which is also where the write limit (30 s from
# the end of the header) ends: the service closes instead of answering late.
row_from "body trickled, 1 byte/s" "no answer" "$TMP/slow-body"
wait_for "$TMP/slow-noread"
row_from "client never reads (100 KB answers)" "cut" "$TMP/slow-noread"

discover_as "$API" ok "$TMP/ok-after"
row_from "discovery after everything" "200 discovery" "$TMP/ok-after"
alive=no; kill -0 "$API_PID" 2>/dev/null && alive=yes
RSS_END=$(rss "$API_PID" VmRSS)
PEAK=$(rss "$API_PID" VmHWM)
verdict=PASS
awk -v p="$PEAK" -v b="$RSS_BOUND_MIB" 'BEGIN { exit !(p < b) }' && [[ "$alive" == yes ]] ||
  { verdict=FAIL; FAILED=1; }
ROWS+=("$(printf '%-44s %-24s %-24s %-5s %s' "process alive, peak RSS" "alive, < $RSS_BOUND_MIB MiB" \
  "$alive, $PEAK MiB" "$verdict" "RSS $RSS_START MiB at start, $RSS_LOAD after load, $RSS_END at the end")")

action_scenarios

echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); wrk ${DURATION}s per load run"
printf '%-44s %-24s %-24s %-5s %s\n' scenario expected seen result detail
printf '%s\n' "${ROWS[@]}"
exit "$FAILED"
