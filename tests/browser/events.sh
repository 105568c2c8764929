#!/usr/bin/env bash
# The EventSource page of docs/clients.md in headless Chromium against the service on demo data, the simulated
# fleet answering for its machines: the page must show every machine and at least one state change. Slow and
# heavy (a browser, a cluster, a broker), so outside scripts/test.sh.
#   tests/browser/events.sh [BUILD_DIR]    (BUILD_DIR: build/ of the project; torvane-restapi and fleet-sim there)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
say() { echo "events.sh: $*" >&2; }
die() { echo "events.sh: FAIL: $*" >&2; exit 1; }
. "$root/tests/browser/lib.sh"

browser_ready "$build"
[ -x "$build/fleet-sim" ] || die "no $build/fleet-sim: build it first"

work=$(mktemp -d /tmp/webapi-events.XXXXXX)
chmod 755 "$work"
svc_pid="" page_pid="" sim_pid=""
cleanup() {
  for pid in $svc_pid $page_pid $sim_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  mqtt_stop "$work/mqtt"
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

demo_primary "$work/pg" "$work" 4 2
read -r user_key api_key _ < <(demo_data --keys | head -n 1)
mqtt_port=$(free_port)
mqtt_start "$work/mqtt" "$mqtt_port" || die "mosquitto did not start"
fleet_start "$build" "$work" "$mqtt_port"
api_port=$(free_port)
page_port=$(free_port)
while [ "$page_port" = "$api_port" ]; do page_port=$(free_port); done
page_origin=http://127.0.0.1:$page_port
machines=$(psql_q -At -c "select count(*) from tapiintegraitem ai join tapiintegra a using (tapiintegra_id)
  join tusuario u using (tusuario_id) where tusuario_key = '$user_key' and tapiintegra_codigo = '$api_key'")

# The page exactly as the docs show it.
mkdir -p "$work/page" "$work/svc"
awk '/^```html live.html$/ {on = 1; next} on && /^```$/ {exit} on' "$root/docs/clients.md" >"$work/page/live.html"
[ -s "$work/page/live.html" ] || die "no live.html page in docs/clients.md"
# Chromium dumps the DOM once the page has loaded, and an event stream never holds up the load: the copy it
# opens also loads /slow, which the page's server answers after 6 s, while the stream runs.
sed 's:^</body></html>$:<img src="/slow" alt=""></body></html>:' "$work/page/live.html" >"$work/page/test.html"
cat >"$work/page/serve.py" <<'PY'
import functools, http.server, sys, time
class Page(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/slow":
            time.sleep(6)
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Page).serve_forever()
PY
(cd "$work/page" && exec python3 serve.py "$page_port" >"$work/page.log" 2>&1) &
page_pid=$!
cp "$build/torvane-restapi" "$work/svc/"
write_conf "$work/svc/conf.ini" "$api_port" 0 127.0.0.1 "$pg_port" "$mqtt_port" "" \
  "event_streams=10
cors_origins=$page_origin" "shared_session=1
push_interval_ms=250"
service_start "$work/svc/torvane-restapi" "$work/svc.out" "$api_port"
for _ in $(seq 1 50); do curl -s -o /dev/null "$page_origin/live.html" && break; sleep 0.1; done

url="$page_origin/test.html?url=http://127.0.0.1:$api_port&user=$user_key&key=$api_key"
dom=$(timeout 120 chromium --headless --disable-gpu --no-sandbox --no-first-run --user-data-dir="$work/chrome" \
  --dump-dom "$url" 2>"$work/chrome.log") || true
status=$(sed -n 's:.*<pre id="status">\(.*\)</pre>.*:\1:p' <<<"$dom")
rows=$(grep -o '<tr>' <<<"$dom" | wc -l || true)
say "the page says '$status' with $rows of $machines machines"
[ "$rows" -eq "$machines" ] || { echo "$dom" >&2; tail -5 "$work/chrome.log" >&2; die "expected a row per machine"; }
[[ $status =~ ^live,\ ([0-9]+)\ changes$ ]] && [ "${BASH_REMATCH[1]}" -gt 0 ] ||
  { echo "$dom" >&2; die "expected 'live, <n> changes' with n > 0"; }
say "passed"
