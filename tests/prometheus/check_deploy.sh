#!/usr/bin/env bash
# Checks deploy/prometheus against promtool and against a running kavel-api:
#   the scrape configuration (with its token file in place), the alert rules and their unit
#   tests, every Grafana panel query (each run through promtool as a recording rule), and
#   that every metric the alerts and panels name is on the binary's real /metrics page.
#
#   tests/prometheus/check_deploy.sh SOURCE_DIR KAVEL_API_BINARY
set -euo pipefail

SRC=$1
BIN=$2
DIR="$SRC/deploy/prometheus"
TMP=$(mktemp -d)
API_PID=""
cleanup() {
  [[ -n "$API_PID" ]] && kill "$API_PID" 2>/dev/null && wait "$API_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The configuration names a token file promtool insists on finding.
touch "$TMP/kavel-api.token"
sed "s#/etc/prometheus/kavel-api.token#$TMP/kavel-api.token#" "$DIR/prometheus.yml" >"$TMP/prometheus.yml"
grep -q "credentials_file: $TMP/kavel-api.token" "$TMP/prometheus.yml" || fail "no token file in the scrape configuration"
cp "$DIR/alerts.yml" "$TMP/"
promtool check config "$TMP/prometheus.yml"
promtool check rules "$DIR/alerts.yml"
promtool test rules "$DIR/alerts_test.yml"

# Every panel has a query, and every query is PromQL promtool accepts.
jq -e 'all(.panels[]; (.targets | length) > 0 and all(.targets[]; (.expr // "") != ""))' \
  "$DIR/grafana-dashboard.json" >/dev/null || fail "a dashboard panel has no query"
# The board is for one job and instance at a time as well as for all: every query follows the
# two variables.
jq -e '([.templating.list[].name] | index("job") and index("instance")) and
  all(.panels[].targets[].expr; test("job=~\"\\$job\"") and test("instance=~\"\\$instance\""))' \
  "$DIR/grafana-dashboard.json" >/dev/null || fail "a dashboard query ignores the job or instance variable"
{
  printf 'groups:\n  - name: dashboard\n    rules:\n'
  jq -r '.panels[] | .id as $id | .targets[] |
    "      - record: dashboard:panel_\($id)_\(.refId)\n        expr: \(.expr | @json)"' \
    "$DIR/grafana-dashboard.json"
} >"$TMP/panels.yml"
promtool check rules "$TMP/panels.yml"

# Every metric named is one the binary writes.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TOKEN=check-deploy-dashboard-token-0123456789abcdef
HTTP_ADDR="127.0.0.1:$PORT" DASHBOARD_TOKEN=$TOKEN ACCESS_LOG=off "$BIN" >"$TMP/api.log" 2>&1 &
API_PID=$!
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$PORT/healthz" >/dev/null && break
  sleep 0.05
done
# The readiness gauges appear with the first readiness check.
curl -s "http://127.0.0.1:$PORT/readyz" >/dev/null
curl -sf -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/metrics" >"$TMP/page.txt" \
  || fail "no metrics page"
# Quoted text is label values and prose, not metric names.
names=$( { cat "$DIR/alerts.yml"; jq -r '.panels[].targets[].expr' "$DIR/grafana-dashboard.json"; } \
  | sed -E 's/"[^"]*"//g' | grep -oE '\b(kavel|process)_[a-z_]+' | sort -u)
[[ -n "$names" ]] || fail "no metric names found"
missing=0
for name in $names; do
  if ! grep -qE "^$name[{ ]" "$TMP/page.txt"; then
    echo "not on the metrics page: $name" >&2
    missing=1
  fi
done
[[ $missing -eq 0 ]] || fail "the alerts or the dashboard name metrics the service does not write"

# And every label they select or group by is one the service writes (job and instance come
# from the scrape).
exprs=$( { grep -E '^\s+expr:|^\s{12}' "$DIR/alerts.yml"; jq -r '.panels[].targets[].expr' "$DIR/grafana-dashboard.json"; })
labels=$( { grep -oE '[{,] *[a-z_]+ *(=~|!=|=)' <<<"$exprs" | grep -oE '[a-z_]+';
            grep -oE '(by|without) \([a-z_, ]+\)' <<<"$exprs" | sed -E 's/.*\((.*)\)/\1/' | tr ', ' '\n\n'; } \
  | grep -v '^$' | sort -u)
for label in $labels; do
  case $label in job | instance) continue ;; esac
  if ! grep -qE "[{,]$label=\"" "$TMP/page.txt"; then
    echo "no series with the label: $label" >&2
    missing=1
  fi
done
[[ $missing -eq 0 ]] || fail "the alerts or the dashboard use labels the service does not write"
echo "deploy/prometheus: $(wc -w <<<"$names") metric names and $(wc -w <<<"$labels") labels, all on the page"
