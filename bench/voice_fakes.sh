# shellcheck shell=bash disable=SC2034
# The fixed answers of the KAVEL backend and Xiaodu platform fakes the voice benchmarks run
# against (nginx, see voice_wrk.sh), and the discovery the platform sends; sourced, not run.
# The caller sets TMP, BACKEND_PORT and PLATFORM_PORT and has bench/lib.sh sourced, then
# runs start_fakes.

INTERNAL_TOKEN=bench-internal-token-0123456789abcdef
KAVEL_TOKEN=bench-kavel-service-token
KAVEL_SOURCE=kavel-api-bench
PLATFORM_TOKEN=bench-xiaodu-platform-token
BOT_ID=bench-bot
CUID1=bench-cuid-1
CUID2=bench-cuid-2
IOT_TOKEN=bench-iot-access-token

# Members and checks are what the service's backend and platform clients accept: identities
# echo the request, the catalog is one room of a hotel.
ME='{"data":{"authorization":{"principal_type":"api_client","app_code":"'$KAVEL_SOURCE'"},"user":{"id":"svc-bench"}}}'
BINDING='{"data":{"provider":"xiaodu","hotel_id":"h1","room_id":"r1","device_id":"d1","deployment_id":"dep1","comm_type":"mqtt","cuid_value":"'$CUID1'","skill_id":""}}'
TARGET='{"data":{"binding_fingerprint":"fp-bench-1","room_id":"r1","deployment_id":"dep1","provider":"xiaodu","hotel_id":"h1","device_id":"d1","protocol":"mqtt","cuids":["'$CUID1'","'$CUID2'"],"skill_id":""}}'
device() {  # id name kind group capabilities-json power-json-or-empty
  local power=""
  [[ -n "$6" ]] && power=',"power":'$6
  printf '{"id":"%s","name":"%s","description":"","model":"KL-%s","kind":"%s","group":"%s","aliases":[],"capabilities":%s,"reachable":true%s}' \
    "$1" "$2" "$1" "$3" "$4" "$5" "$power"
}
DEVICES=$(
  IFS=,
  list=(
    "$(device l1 'Ceiling light' light Bedroom '["power","brightness"]' '{"status":"known","value":false}')"
    "$(device l2 'Bedside lamp' light Bedroom '["power","brightness"]' '{"status":"known","value":true}')"
    "$(device l3 'Bathroom light' light Bathroom '["power"]' '{"status":"unknown"}')"
    "$(device l4 'Entrance light' light '' '["power"]' '')"
    "$(device c1 'Curtain' curtain Bedroom '["power","stop"]' '')"
    "$(device c2 'Sheer' sheer Bedroom '["power","stop"]' '')"
    "$(device a1 'Air conditioner' air '' '["power","temperature","fan","mode"]' '{"status":"known","value":true}')"
    "$(device s1 'Sleep mode' scene '' '["power"]' '')"
    "$(device s2 'Reading mode' scene '' '["power"]' '')"
    "$(device d1 'Do not disturb' service '' '["power"]' '{"status":"unavailable"}')"
  )
  echo "${list[*]}"
)
CATALOG='{"data":{"hotel_id":"h1","device_id":"d1","protocol":"mqtt","allowed":true,"devices":['$DEVICES']}}'
TOKEN_ANSWER='{"errno":0,"msg":"ok","data":{"access_token":"'$PLATFORM_TOKEN'","expires_in":86400}}'
OK_ANSWER='{"errno":0,"msg":"ok"}'

# nginx.conf with the access log on (LOG=1, to see which calls a request makes) or off.
write_nginx_conf() {
  local log="access_log off;"
  [[ "$1" == 1 ]] && log="access_log $TMP/nginx/logs/access.log calls;"
  {
    nginx_conf_head "$TMP/nginx"
    cat <<CONF
  log_format calls '\$server_port \$request_method \$request_uri \$status';
  $log
  keepalive_timeout 120s;
  default_type application/json;

  # KAVEL backend.
  server {
    listen 127.0.0.1:$BACKEND_PORT;
    if (\$http_authorization != "Bearer $KAVEL_TOKEN") { return 401 '{"error":"UNAUTHORIZED"}'; }
    if (\$http_x_tesk_source != "$KAVEL_SOURCE") { return 403 '{"error":"FORBIDDEN"}'; }
    location = /api/external/v1/me { return 200 '$ME'; }
    location = /api/external/v1/voice/bindings/resolve {
      if (\$args != "cuid=$CUID1&provider=xiaodu") { return 404 '{"error":"BINDING_NOT_FOUND"}'; }
      return 200 '$BINDING';
    }
    location = /api/external/v1/voice/hotels/h1/devices/d1/catalog {
      if (\$args != "cuid=$CUID1&provider=xiaodu") { return 400 '{"error":"INVALID_QUERY"}'; }
      return 200 '$CATALOG';
    }
    location = /api/external/v1/voice/hotels/h1/devices/d1/outbound-target {
      if (\$args != "provider=xiaodu") { return 400 '{"error":"INVALID_QUERY"}'; }
      return 200 '$TARGET';
    }
    location / { return 404 '{"error":"NOT_FOUND"}'; }
  }

  # Xiaodu platform.
  server {
    listen 127.0.0.1:$PLATFORM_PORT ssl;
    ssl_certificate $TMP/tls/server.pem;
    ssl_certificate_key $TMP/tls/server.key;
    ssl_session_cache shared:bench:1m;
    location = /business/oauth/v2/token {
      if (\$arg_grant_type != "client_credentials") { return 400 '{"errno":400}'; }
      return 200 '$TOKEN_ANSWER';
    }
    location = /business/open/restful {
      if (\$http_authorization != "Bearer $PLATFORM_TOKEN") { return 401 '{"errno":401}'; }
      return 200 '$OK_ANSWER';
    }
    location / { return 404 '{"errno":404}'; }
  }
}
CONF
  } >"$TMP/nginx/nginx.conf"
}

# The platform's certificate, the nginx configuration (access log as write_nginx_conf takes it)
# and nginx itself, NGINX_PID, once both fakes accept connections.
start_fakes() {
  make_tls "$TMP/tls"
  mkdir -p "$TMP/nginx/logs" "$TMP/nginx/tmp"
  write_nginx_conf "$1"
  nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
  NGINX_PID=$!
  wait_port "$BACKEND_PORT"
  wait_port "$PLATFORM_PORT"
}

# The discovery as the platform sends it.
DISCOVERY='{"header":{"messageId":"m-bench-1","namespace":"DuerOS.ConnectedHome.Discovery","name":"DiscoverAppliancesRequest","payloadVersion":"1"},"payload":{"cuid":"'$CUID1'","accessToken":"'$IOT_TOKEN'"}}'
