#!/usr/bin/env bash
# The sandbox: builds kavel-api and kavel-simulator, starts the simulator of the service's
# outside parties (KAVEL backend, hotel management backend, Xiaodu, TCL and AliGenie) and the
# service with voice, voice management and the dashboard on against it, prints ready-to-paste
# curl calls and then, until Ctrl-C stops both, what each call made reach the simulator.
#
#   ./scripts/sandbox.sh [--port N]       build, start, print the calls, show what reaches
#                                         the simulator, wait for Ctrl-C
#   ./scripts/sandbox.sh --check          the same, but run the printed calls, compare their
#                                         answers and what reached the simulator with the
#                                         printed ones, stop, exit 0 or 1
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
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "sandbox: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$api" ] || [ -z "$simulator" ]; then
  WITH_BROWSER=0 ./scripts/install-deps.sh
  cmake --preset dev >/dev/null
  . scripts/jobs.sh
  cmake --build --preset dev -j "$jobs" --target kavel-api kavel-simulator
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
  if ((check)); then
    rm -rf "$work"
  else
    # The logs outlive the run, for reading what happened; nothing else of it does.
    find "$work" -mindepth 1 ! -name '*.log' -delete 2>/dev/null || true
    echo "sandbox: stopped; the logs stay in $work" >&2
  fi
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

# Throwaway internal and dashboard tokens for this run only.
INTERNAL_API_TOKEN=sb-$(openssl rand -hex 20)
DASHBOARD_TOKEN=sb-dash-$(openssl rand -hex 20)
# The check allows the AliGenie call a second of skew and runs the calls two seconds after
# printing them, so a call signed when printed instead of when run is refused.
skew=5m
((check)) && skew=1s
ALIGENIE_MAX_CLOCK_SKEW=$skew \
HTTP_ADDR=127.0.0.1:$port VOICE_ENABLED=true VOICE_MANAGEMENT_ENABLED=true \
  INTERNAL_API_TOKEN=$INTERNAL_API_TOKEN DASHBOARD_TOKEN=$DASHBOARD_TOKEN \
  KAVEL_HEALTH_URL=${KAVEL_BASE_URL}/healthz "$api" >"$work/api.log" 2>&1 &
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

# The calls, each: a title, the curl command, the status, what the body is: "exact TEXT",
# "match REGEX" (extended) or "same N" (byte for byte the body of call N, counted from 1),
# and what reaches the simulator: "has REGEX" or "lacks REGEX" (extended, over the lines
# "NAME +COUNT" and "backend.control.N CHANGES" that the call added to its tally), or "".
titles=() commands=() statuses=() bodies=() reaches=()
add_call() { titles+=("$1"); commands+=("$2"); statuses+=("$3"); bodies+=("$4"); reaches+=("${5:-}"); }
dash="-H 'Authorization: Bearer $DASHBOARD_TOKEN'"
staff="-H 'X-User-Authorization: $SANDBOX_STAFF_AUTHORIZATION'"
sends='(backend\.controls|xiaodu\.sends|tcl\.scene_triggers|aligenie\.(Push|Checkout|Import|AddOr|BatchAdd)[A-Za-z]*) '

auth="-H 'Authorization: Bearer $INTERNAL_API_TOKEN'"
json="-H 'Content-Type: application/json'"

directive() { # family (DuerOS or X2BOS), namespace, name, cuid, IoT token, extra payload members
  printf '{"header":{"messageId":"sb-%s","namespace":"%s.ConnectedHome.%s","name":"%s","payloadVersion":"1"},"payload":{"cuid":"%s","accessToken":"%s"%s}}' \
    "$3" "$1" "$2" "$3" "$4" "$5" "${6:-}"
}
duer() { directive DuerOS "$1" "$2" "$SANDBOX_XIAODU_CUID" "$SANDBOX_XIAODU_IOT_TOKEN" "${3:-}"; }
add_call "DuerOS discovery of the room's devices (Xiaodu speaker $SANDBOX_XIAODU_CUID)" \
  "curl -s $json -d '$(duer Discovery DiscoverAppliancesRequest)' $base/iot/XiaoDu" \
  200 'match "name":"DiscoverAppliancesResponse".*"applianceId":"light-1".*"applianceId":"curtain-1".*"applianceId":"ac-1".*"applianceId":"scene-1"' \
  'has xiaodu\.iot_token_checks \+1'
add_call "DuerOS control: turn the bedside light on" \
  "curl -s $json -d '$(duer Control TurnOnRequest ',"appliance":{"applianceId":"light-1"}')' $base/iot/XiaoDu" \
  200 'exact {"header":{"messageId":"sb-TurnOnRequest","namespace":"DuerOS.ConnectedHome.Control","name":"TurnOnConfirmation","payloadVersion":"1"},"payload":{}}' \
  'has backend\.control\.1 .*light-1'

add_call "X2BOS discovery from the room's TCL speaker $SANDBOX_TCL_CUID, on the same path" \
  "curl -s $json -d '$(directive X2BOS Discovery DiscoverAppliancesRequest "$SANDBOX_TCL_CUID" "$SANDBOX_TCL_IOT_TOKEN")' $base/iot/XiaoDu" \
  200 'match "namespace":"X2BOS.ConnectedHome.Discovery","name":"DiscoverAppliancesResponse".*"applianceId":"light-1"' \
  'has tcl\.iot_token_checks \+1'

# Signed when it is run, not when it was printed: the service refuses a request time further
# than ALIGENIE_MAX_CLOCK_SKEW (5m) from its clock, and a request id seen with another body.
ali_json='{"baseInfo":{"appName":"'$TMALL_CALLBACK_APP_NAME'","authType":"MD5","hotelId":"'$SANDBOX_HOTEL'","requestId":"sb-ali-%s","requestTime":%s,"roomNo":"'$SANDBOX_ROOM_NO'","token":"%s"},"command":{"commandType":"QUERYALL"}}'
ali_signed='"'$TMALL_CALLBACK_APP_NAME'|'$SANDBOX_HOTEL'|sb-ali-$t|$t|'$SANDBOX_ROOM_NO$TMALL_CALLBACK_APP_KEY'"'
add_call "AliGenie device query, signed when run: its token is the MD5 of appName|hotelId|requestId|requestTime|roomNo followed by the app key" \
  't=$(date +%s%3N); curl -s '"$json"' -d "$(printf '"'$ali_json'"' "$t" "$t" "$(printf %s '"$ali_signed"' | md5sum | cut -d" " -f1)")" '"$base/iot/aligenie" \
  200 'match ^\{"message":"success","requestId":"sb-ali-[0-9]+".*"name":"DimmingLight","number":"light-1".*"SceneId":"scene-1".*"success":true\}$' \
  'has backend\.catalogs \+1'

accepted_one='exact {"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"}]}}'
action=$(printf '{"request_id":"sb-welcome-1","hotel_id":"%s","device_id":"%s","provider":"xiaodu","operation":"welcome","parameters":{"text":"Welcome to room %s"}}' \
  "$SANDBOX_HOTEL" "$SANDBOX_UNIT" "$SANDBOX_ROOM_NO")
add_call "Outbound action: a welcome text on the room's Xiaodu speaker (docs/actions.md lists every operation)" \
  "curl -s $auth $json -d '$action' $base/internal/api/v1/voice/actions" \
  200 "$accepted_one" 'has xiaodu\.sends \+1'
add_call "The same action again: answered from the first one, nothing is delivered twice" \
  "curl -s $auth $json -d '$action' $base/internal/api/v1/voice/actions" \
  200 "same ${#titles[@]}" "lacks $sends"
add_call "Outbound action: the sleep scene on the room's TCL speaker" \
  "curl -s $auth $json -d '{\"request_id\":\"sb-sleep-1\",\"hotel_id\":\"$SANDBOX_HOTEL\",\"device_id\":\"$SANDBOX_UNIT\",\"provider\":\"tcl\",\"operation\":\"SLEEP\",\"parameters\":{}}' $base/internal/api/v1/voice/actions" \
  200 "$accepted_one" 'has tcl\.scene_triggers \+1'
add_call "Outbound action: a welcome on the room's Tmall speaker (AliGenie hotel $SANDBOX_TMALL_PROJECT, room $SANDBOX_ROOM_NO)" \
  "curl -s $auth $json -d '{\"request_id\":\"sb-push-1\",\"hotel_id\":\"$SANDBOX_HOTEL\",\"device_id\":\"$SANDBOX_UNIT\",\"provider\":\"tmall\",\"operation\":\"PushWelcome\",\"parameters\":{\"WelcomeText\":\"Welcome\"}}' $base/internal/api/v1/voice/actions" \
  200 "$accepted_one" 'has aligenie\.PushWelcome \+1'
add_call "Eligibility: which platforms can reach the room's control unit" \
  "curl -s $auth '$base/internal/api/v1/voice/eligibility?hotel_id=$SANDBOX_HOTEL&device_id=$SANDBOX_UNIT&room_id=$SANDBOX_ROOM&deployment_id=$SANDBOX_DEPLOYMENT'" \
  200 'match "enabled":\{"tcl":true,"tmall":true,"xiaodu":true\},"fingerprints":\{"tcl":"[0-9a-f]{64}","tmall":"[0-9a-f]{64}","xiaodu":"[0-9a-f]{64}"\}' \
  'has backend\.outbound_targets \+3'

management=$base/internal/api/v1/voice-management
listing() { # provider, extra members, identity, tally line
  add_call "Voice management: the $1 devices of the hotel's project, asked for a staff user" \
    "curl -s $auth $staff $json -d '{\"hotel_id\":\"$SANDBOX_HOTEL\",\"provider\":\"$1\"$2,\"page\":1}' $management/devices" \
    200 "match ^\\{\"data\":\\{\"devices\":\\[\\{\"identity\":\"$3\",\"room\":\"$SANDBOX_ROOM_NO\",.*\\],\"has_more\":false\\},\"queried_at\":\"[0-9T:-]+Z\"\\}\$" \
    "has $4 \\+1"
}
listing xiaodu "" "$SANDBOX_XIAODU_CUID" 'xiaodu\.shop_lists'
listing tcl "" "$SANDBOX_TCL_CUID" 'tcl\.device_lists'
listing tmall ",\"room\":\"$SANDBOX_ROOM_NO\"" "$SANDBOX_TMALL_SN" 'aligenie\.GetHotelRoomDevice'
detail() { # provider, association, identity, tally line
  add_call "Voice management: the $1 platform's view of association $2" \
    "curl -s $auth $staff $json -d '{\"hotel_id\":\"$SANDBOX_HOTEL\",\"provider\":\"$1\",\"association_id\":\"$2\",\"revision\":1}' $management/device-detail" \
    200 "match ^\\{\"data\":\\{\"identity\":\"$3\",\"room\":\"$SANDBOX_ROOM_NO\"" \
    "has $4 \\+1"
}
detail xiaodu "$SANDBOX_XIAODU_ASSOCIATION" "$SANDBOX_XIAODU_CUID" 'xiaodu\.status_reads'
detail tcl "$SANDBOX_TCL_ASSOCIATION" "$SANDBOX_TCL_CUID" 'tcl\.device_infos'
detail tmall "$SANDBOX_TMALL_ASSOCIATION" "$SANDBOX_TMALL_SN" 'aligenie\.GetHotelRoomDevice'
add_call "Voice management: add rooms 102 and 103 to the hotel's AliGenie project (revision 1), once per request id" \
  "curl -s $auth $staff $json -d '{\"hotel_id\":\"$SANDBOX_HOTEL\",\"revision\":1,\"request_id\":\"sb-rooms-1\",\"rooms\":[\"102\",\"103\"]}' $management/tmall/rooms" \
  200 'match ^\{"data":\{"accepted":true.*\},"outcome":"accepted","scope":"hotel"\}$' \
  'has aligenie\.BatchAddHotelRoom \+1'
add_call "Voice management: a device sync on the Xiaodu speaker of association $SANDBOX_XIAODU_ASSOCIATION" \
  "curl -s $auth $staff $json -d '{\"hotel_id\":\"$SANDBOX_HOTEL\",\"provider\":\"xiaodu\",\"association_id\":\"$SANDBOX_XIAODU_ASSOCIATION\",\"revision\":1,\"operation\":\"deviceSync\",\"request_id\":\"sb-sync-1\",\"parameters\":{}}' $management/actions" \
  200 'exact {"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"}]},"outcome":"accepted","scope":"device"}' \
  'has xiaodu\.sends \+1'
add_call "The operations dashboard's status (the page: $base/dashboard, with the dashboard token)" \
  "curl -s $dash $base/internal/dashboard/status" \
  200 'match "modules":\[.*\],"ready":true,'

# The check also runs the sandbox calls of docs/actions.md (its lines "    act '<body>'"), so
# that every example there keeps working: a device action is delivered, a hotel configuration
# action (no device_id) has no directory to authorise it in this service.
if ((check)) && [ -f docs/actions.md ]; then
  while IFS= read -r line; do
    body=${line#"    act '"}
    body=${body%"'"}
    operation=$(printf '%s' "$body" | grep -o '"provider":"[^"]*","operation":"[^"]*"' | tr -d '"')
    if [[ $body == *'"device_id"'* ]]; then
      add_call "docs/actions.md: ${operation//,/ }" \
        "curl -s $auth $json -d '$body' $base/internal/api/v1/voice/actions" 200 "$accepted_one" "has $sends"
    else
      add_call "docs/actions.md: ${operation//,/ }" \
        "curl -s $auth $json -d '$body' $base/internal/api/v1/voice/actions" \
        503 'exact {"data":{"accepted":false},"error":"SOURCE_NOT_READY"}' "lacks $sends"
    fi
  done < <(grep "^    act '" docs/actions.md)
fi

tally() { curl -s --max-time 2 "$SANDBOX_TALLY_URL" || true; }
# The lines of tally $2 that are new or grew since tally $1, counts as "+N".
tally_delta() {
  local name count before
  local -A old=()
  while read -r name count; do [ -n "$name" ] && old[$name]=$count; done <<<"$1"
  while read -r name count; do
    [ -n "$name" ] || continue
    before=${old[$name]:-}
    if [[ $name == backend.control.* ]]; then
      [ -n "$before" ] || echo "$name $count"
    elif [ "$count" != "${before:-0}" ]; then
      echo "$name +$((count - ${before:-0}))"
    fi
  done <<<"$2"
}

print_calls() {
  echo "kavel-api is listening on $base (voice, voice management and the dashboard on), against the simulator."
  echo "Internal token of this run:  $INTERNAL_API_TOKEN"
  echo "Dashboard:                   $base/dashboard  (token: $DASHBOARD_TOKEN)"
  echo "Service log:                 $work/api.log"
  echo "Simulator log and tally:     $work/simulator.log, curl -s $SANDBOX_TALLY_URL"
  echo "Management user:             $SANDBOX_STAFF_AUTHORIZATION"
  echo "Associations (revision 1):   xiaodu $SANDBOX_XIAODU_ASSOCIATION, tcl $SANDBOX_TCL_ASSOCIATION, tmall $SANDBOX_TMALL_ASSOCIATION"
  echo "Projects:                    xiaodu shop $SANDBOX_XIAODU_SHOP, tcl $SANDBOX_TCL_PROJECT, tmall (AliGenie hotel) $SANDBOX_TMALL_PROJECT"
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

# With KAVEL_E2E_RECORD_DIR set, each answer is written there for the check of the answers
# against docs/openapi.yaml: the body as it came, and beside it what was asked.
record() { # index, status, content type, body
  [ -n "${KAVEL_E2E_RECORD_DIR:-}" ] || return 0
  local name=sandbox-$$-$1 method=GET target
  target=$(printf '%s' "${commands[$1]}" | grep -o "${base}[^' ]*" | head -n1)
  target=${target#"$base"}
  if [[ ${commands[$1]} =~ \ -d\ \'([^\']*)\' ]]; then
    method=POST
    printf '%s' "${BASH_REMATCH[1]}" >"$KAVEL_E2E_RECORD_DIR/$name.request"
  fi
  printf '%s' "$4" >"$KAVEL_E2E_RECORD_DIR/$name.body"
  printf '{"test":"sandbox call %s","method":"%s","target":"%s","status":%s,"headers":{"content-type":"%s"},"body_file":"%s.body","request_file":"%s.request"}\n' \
    "$(($1 + 1))" "$method" "$target" "$2" "$3" "$name" "$name" >"$KAVEL_E2E_RECORD_DIR/$name.json"
}

run_calls() {
  local i out status raw body content_type want ok reach before after delta
  local -a answers=()
  after=$(tally)
  for i in "${!titles[@]}"; do
    before=$after
    out=$(eval "${commands[$i]} -w '\n%{http_code}\n%{content_type}'") || true
    after=$(tally)
    delta=$(tally_delta "$before" "$after")
    content_type=${out##*$'\n'}
    out=${out%$'\n'*}
    status=${out##*$'\n'}
    raw=${out%$'\n'*}
    record "$i" "$status" "$content_type" "$raw"
    body=${raw%$'\n'}  # the line feed some answers end with
    answers+=("$body")
    want=${bodies[$i]}
    ok=1
    [ "$status" = "${statuses[$i]}" ] || ok=0
    case $want in
      exact\ *) [ "$body" = "${want#exact }" ] || ok=0 ;;
      same\ *) [ "$body" = "${answers[$((${want#same } - 1))]}" ] || ok=0 ;;
      match\ *) printf '%s' "$body" | grep -Eq -- "${want#match }" || ok=0 ;;
    esac
    reach=${reaches[$i]}
    case $reach in
      has\ *) printf '%s\n' "$delta" | grep -Eq -- "${reach#has }" || ok=0 ;;
      lacks\ *) ! printf '%s\n' "$delta" | grep -Eq -- "${reach#lacks }" || ok=0 ;;
    esac
    verdict "$ok" "$((i + 1)). ${titles[$i]}" "status $status, body: $body; reached the simulator: ${delta:-nothing} (wanted: $reach)"
    echo "     reached the simulator: $(printf '%s' "${delta:-nothing}" | tr '\n' ',' | sed 's/,/, /g')"
  done
}

print_calls
if ((check)); then
  sleep 2
  run_calls
  stop_processes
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
echo "Press Ctrl-C to stop the service and the simulator. What each call makes reach the simulator"
echo "(the backend, the hotel management backend and the platforms) is shown below as it happens."
last=$(tally)
while kill -0 "$api_pid" 2>/dev/null; do
  sleep 1
  now=$(tally)
  [ -n "$now" ] || continue
  delta=$(tally_delta "$last" "$now")
  last=$now
  [ -z "$delta" ] || echo "simulator: $(printf '%s' "$delta" | tr '\n' ',' | sed 's/,/, /g')"
done
wait "$api_pid" || { echo "sandbox: kavel-api stopped:" >&2; tail -n 20 "$work/api.log" >&2; exit 1; }
