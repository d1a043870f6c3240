# Helpers shared by the load scripts in bench/; sourced, not run.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

# Latency text from wrk ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# wrk's --latency output on stdin -> "rps p50_ms p99_ms total non2xx"
wrk_figures() {
  local out rps p50 p99 total non2xx
  out=$(cat)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  echo "$rps $p50 $p99 $total ${non2xx:-0}"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
}

# The start of the nginx.conf of a private instance kept under DIR (two workers, in the
# foreground, every file inside DIR), up to and into its http block; the caller writes the
# servers and the closing brace.
nginx_conf_head() {
  local dir=$1
  cat <<CONF
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server_tokens off;
  keepalive_requests 1000000;
CONF
}

# A throwaway CA (DIR/ca.pem) and a certificate for 127.0.0.1 signed by it (DIR/server.pem,
# DIR/server.key), for the https fakes the service trusts through SSL_CERT_FILE.
make_tls() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=bench CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=127.0.0.1" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 1 -extfile "$dir/ext" -out "$dir/server.pem" 2>/dev/null
}

# Starts BIN in the background with voice on: KAVEL backend at BACKEND (with TOKEN and SOURCE),
# Xiaodu and TCL platforms at PLATFORM trusted through CA, Xiaodu bot BOT; output appended to
# LOG. The caller waits for the port and keeps $!.
start_voice_api() {
  local bin=$1 port=$2 backend=$3 token=$4 source=$5 platform=$6 ca=$7 bot=$8 log=$9
  # No internal reserve: the voice paths are measured with every front slot open to them, so
  # 32 platform connections are all served (builds without the setting ignore it).
  GATE_INTERNAL_RESERVE="${GATE_INTERNAL_RESERVE:-0}" \
  HTTP_ADDR="127.0.0.1:$port" LOG_LEVEL=warn SSL_CERT_FILE="$ca" VOICE_ENABLED=true \
    INTERNAL_API_TOKEN="${INTERNAL_TOKEN:-bench-internal-token-0123456789abcdef}" \
    KAVEL_BASE_URL="$backend" KAVEL_SERVICE_TOKEN="$token" KAVEL_APP_SOURCE="$source" \
    XIAODU_APP_ID=bench-app XIAODU_APP_SECRET=bench-secret XIAODU_BOT_ID="$bot" \
    XIAODU_API_ORIGIN="$platform" TCL_APP_ID=bench-tcl TCL_APP_SECRET=bench-tcl-secret \
    TCL_API_ORIGIN="$platform" TMALL_ACCESS_KEY_ID=bench-ak TMALL_ACCESS_KEY_SECRET=bench-sk \
    TMALL_CALLBACK_APP_NAME=bench-skill TMALL_CALLBACK_APP_KEY=bench-skill-key \
    "$bin" >>"$log" 2>&1 &
}
