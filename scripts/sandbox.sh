#!/usr/bin/env bash
# The sandbox: builds kavel-api and kavel-simulator, starts the simulator of the service's
# outside parties (KAVEL backend, hotel management backend, Xiaodu, TCL and AliGenie) and the
# service with voice and voice management on against it, prints ready-to-paste curl calls
# and waits; Ctrl-C stops both.
#
#   ./scripts/sandbox.sh [--port N]       build, start, print the calls, wait for Ctrl-C
#   ./scripts/sandbox.sh --check          the same, but run the printed calls, compare their
#                                         answers with the printed ones, stop, exit 0 or 1
#   --api BIN --simulator BIN             use these binaries instead of building
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
port=""
api=""
simulator=""
while (($#)); do
  case "$1" in
    --check) check=1 ;;
    --port) port="$2"; shift ;;
    --api) api="$2"; shift ;;
    --simulator) simulator="$2"; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "sandbox: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$api" ] || [ -z "$simulator" ]; then
  WITH_BROWSER=0 ./scripts/install-deps.sh
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j "$(nproc)" --target kavel-api kavel-simulator
  api=${api:-build/dev/cmd/api/kavel-api}
  simulator=${simulator:-build/dev/cmd/simulator/kavel-simulator}
fi

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if [ -z "$port" ]; then
  if ((check)); then
    # A port of its own, so a check runs beside a sandbox (or anything else) on 8080; below
    # Linux's ephemeral range (from 32768), where busy outbound connections hold ports.
    for _ in $(seq 50); do
      port=$((20000 + RANDOM % 12000))
      port_in_use "$port" || break
    done
  else
    port=8080
  fi
fi
if port_in_use "$port"; then
  echo "sandbox: port $port is in use (choose another with --port)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kavel-sandbox.XXXXXX")
sim_pid=""
api_pid=""
stop_processes() {
  for pid in $api_pid $sim_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $api_pid $sim_pid; do wait "$pid" 2>/dev/null || true; done
  api_pid="" sim_pid=""
}
stop_all() {
  trap - INT TERM EXIT
  stop_processes
  rm -rf "$work"
}
trap stop_all EXIT
# Any way this script ends (a closed terminal or pipe too) stops what it started.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE

"$simulator" --env-file "$work/env" >"$work/simulator.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  [ -f "$work/env" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$work/env" ]; then
  echo "sandbox: the simulator did not start:" >&2
  cat "$work/simulator.log" >&2
  exit 1
fi
set -a
# shellcheck disable=SC1091
. "$work/env"
set +a

# A throwaway internal token for this run only.
INTERNAL_API_TOKEN=sb-$(openssl rand -hex 20)
HTTP_ADDR=127.0.0.1:$port VOICE_ENABLED=true VOICE_MANAGEMENT_ENABLED=true \
  INTERNAL_API_TOKEN=$INTERNAL_API_TOKEN "$api" >"$work/api.log" 2>&1 &
api_pid=$!
base=http://127.0.0.1:$port
ready=0
for _ in $(seq 200); do
  if [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/readyz" || true)" = 200 ]; then
    ready=1
    break
  fi
  kill -0 "$api_pid" 2>/dev/null || break
  sleep 0.1
done
if ((!ready)); then
  echo "sandbox: kavel-api did not become ready:" >&2
  cat "$work/api.log" >&2
  exit 1
fi

# The calls, each: a title, the curl command, the status and what the body is: "exact TEXT",
# "match REGEX" (extended) or "same N" (byte for byte the body of call N, counted from 1).
titles=() commands=() statuses=() bodies=()
add_call() { titles+=("$1"); commands+=("$2"); statuses+=("$3"); bodies+=("$4"); }
auth="-H 'Authorization: Bearer $INTERNAL_API_TOKEN'"
json="-H 'Content-Type: application/json'"

directive() { # family (DuerOS or X2BOS), namespace, name, cuid, IoT token, extra payload members
  printf '{"header":{"messageId":"sb-%s","namespace":"%s.ConnectedHome.%s","name":"%s","payloadVersion":"1"},"payload":{"cuid":"%s","accessToken":"%s"%s}}' \
    "$3" "$1" "$2" "$3" "$4" "$5" "${6:-}"
}
duer() { directive DuerOS "$1" "$2" "$SANDBOX_XIAODU_CUID" "$SANDBOX_XIAODU_IOT_TOKEN" "${3:-}"; }
add_call "DuerOS discovery of the room's devices (Xiaodu speaker $SANDBOX_XIAODU_CUID)" \
  "curl -s $json -d '$(duer Discovery DiscoverAppliancesRequest)' $base/iot/XiaoDu" \
  200 'match "name":"DiscoverAppliancesResponse".*"applianceId":"light-1".*"applianceId":"curtain-1".*"applianceId":"ac-1".*"applianceId":"scene-1"'
add_call "DuerOS control: turn the bedside light on" \
  "curl -s $json -d '$(duer Control TurnOnRequest ',"appliance":{"applianceId":"light-1"}')' $base/iot/XiaoDu" \
  200 'exact {"header":{"messageId":"sb-TurnOnRequest","namespace":"DuerOS.ConnectedHome.Control","name":"TurnOnConfirmation","payloadVersion":"1"},"payload":{}}'

add_call "X2BOS discovery from the room's TCL speaker $SANDBOX_TCL_CUID, on the same path" \
  "curl -s $json -d '$(directive X2BOS Discovery DiscoverAppliancesRequest "$SANDBOX_TCL_CUID" "$SANDBOX_TCL_IOT_TOKEN")' $base/iot/XiaoDu" \
  200 'match "namespace":"X2BOS.ConnectedHome.Discovery","name":"DiscoverAppliancesResponse".*"applianceId":"light-1"'

request_time=$(($(date +%s) * 1000))
ali_id=sb-ali-$request_time
ali_token=$(printf '%s' "$TMALL_CALLBACK_APP_NAME|$SANDBOX_HOTEL|$ali_id|$request_time|$SANDBOX_ROOM_NO$TMALL_CALLBACK_APP_KEY" |
  md5sum | cut -d' ' -f1)
ali_body=$(printf '{"baseInfo":{"appName":"%s","authType":"MD5","hotelId":"%s","requestId":"%s","requestTime":%s,"roomNo":"%s","token":"%s"},"command":{"commandType":"QUERYALL"}}' \
  "$TMALL_CALLBACK_APP_NAME" "$SANDBOX_HOTEL" "$ali_id" "$request_time" "$SANDBOX_ROOM_NO" "$ali_token")
add_call "AliGenie device query; its token is the MD5 of appName|hotelId|requestId|requestTime|roomNo followed by the app key" \
  "curl -s $json -d '$ali_body' $base/iot/aligenie" \
  200 "match ^\\{\"message\":\"success\",\"requestId\":\"$ali_id\".*\"name\":\"DimmingLight\",\"number\":\"light-1\".*\"SceneId\":\"scene-1\".*\"success\":true\\}\$"

action=$(printf '{"request_id":"sb-welcome-1","hotel_id":"%s","device_id":"%s","provider":"xiaodu","operation":"welcome","parameters":{"text":"Welcome to room %s"}}' \
  "$SANDBOX_HOTEL" "$SANDBOX_UNIT" "$SANDBOX_ROOM_NO")
add_call "Outbound action: a welcome text on the room's Xiaodu speaker" \
  "curl -s $auth $json -d '$action' $base/internal/api/v1/voice/actions" \
  200 'exact {"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"}]}}'
add_call "The same action again: answered from the first one, nothing is delivered twice" \
  "curl -s $auth $json -d '$action' $base/internal/api/v1/voice/actions" \
  200 "same ${#titles[@]}"
add_call "Eligibility: which platforms can reach the room's control unit" \
  "curl -s $auth '$base/internal/api/v1/voice/eligibility?hotel_id=$SANDBOX_HOTEL&device_id=$SANDBOX_UNIT&room_id=$SANDBOX_ROOM&deployment_id=$SANDBOX_DEPLOYMENT'" \
  200 'match "enabled":\{"tcl":true,"tmall":true,"xiaodu":true\},"fingerprints":\{"tcl":"[0-9a-f]{64}","tmall":"[0-9a-f]{64}","xiaodu":"[0-9a-f]{64}"\}'
add_call "Voice management: the Xiaodu devices of the hotel's project, asked for a staff user" \
  "curl -s $auth -H 'X-User-Authorization: $SANDBOX_STAFF_AUTHORIZATION' $json -d '{\"hotel_id\":\"$SANDBOX_HOTEL\",\"provider\":\"xiaodu\",\"page\":1}' $base/internal/api/v1/voice-management/devices" \
  200 "match ^\\{\"data\":\\{\"devices\":\\[\\{\"identity\":\"$SANDBOX_XIAODU_CUID\",\"room\":\"$SANDBOX_ROOM_NO\",.*\\],\"has_more\":false\\},\"queried_at\":\"[0-9T:-]+Z\"\\}\$"

print_calls() {
  echo "kavel-api is listening on $base (voice and voice management on), against the simulator."
  echo "Internal token of this run: $INTERNAL_API_TOKEN"
  echo
  local i
  for i in "${!titles[@]}"; do
    echo "# $((i + 1)). ${titles[$i]}"
    echo "${commands[$i]}"
    case ${bodies[$i]} in
      exact\ *) echo "#    answers ${statuses[$i]}: ${bodies[$i]#exact }" ;;
      same\ *) echo "#    answers ${statuses[$i]}, the same bytes as call ${bodies[$i]#same }" ;;
      match\ *) echo "#    answers ${statuses[$i]}, a body matching: ${bodies[$i]#match }" ;;
    esac
    echo
  done
}

passed=0
failed=0
verdict() { # ok(0/1), title, details
  if (($1)); then
    passed=$((passed + 1))
    echo "ok   $2"
  else
    failed=$((failed + 1))
    echo "FAIL $2"
    echo "     $3"
  fi
}

run_calls() {
  local i out status body want ok
  local -a answers=()
  for i in "${!titles[@]}"; do
    out=$(eval "${commands[$i]} -w '\n%{http_code}'") || true
    status=${out##*$'\n'}
    body=${out%$'\n'*}
    body=${body%$'\n'}  # the line feed some answers end with
    answers+=("$body")
    want=${bodies[$i]}
    ok=1
    [ "$status" = "${statuses[$i]}" ] || ok=0
    case $want in
      exact\ *) [ "$body" = "${want#exact }" ] || ok=0 ;;
      same\ *) [ "$body" = "${answers[$((${want#same } - 1))]}" ] || ok=0 ;;
      match\ *) printf '%s' "$body" | grep -Eq -- "${want#match }" || ok=0 ;;
    esac
    verdict "$ok" "$((i + 1)). ${titles[$i]}" "status $status, body: $body"
  done
}

print_calls
if ((check)); then
  run_calls
  stop_processes
  # One control (the light) and one welcome send: the replay delivered nothing.
  tally=$(grep -o 'simulator stopping: .*' "$work/simulator.log" || true)
  [[ $tally == *" 1 backend controls, 1 xiaodu sends,"* ]] && ok=1 || ok=0
  verdict "$ok" "the simulator saw one control and one send" "${tally:-the simulator told nothing}"
  echo "sandbox: $passed passed, $failed failed"
  if ((failed)); then
    echo "--- kavel-api log" >&2
    cat "$work/api.log" >&2
    echo "--- simulator log" >&2
    cat "$work/simulator.log" >&2
    exit 1
  fi
  exit 0
fi
echo "Press Ctrl-C to stop the service and the simulator."
wait "$api_pid" || { echo "sandbox: kavel-api stopped:" >&2; tail -n 20 "$work/api.log" >&2; exit 1; }
