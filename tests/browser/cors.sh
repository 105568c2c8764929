#!/usr/bin/env bash
# A cross-origin fetch from a page in headless Chromium against the service on demo data: it must succeed with
# [http] cors_origins set to the page's origin, and fail without it (or with another origin). Slow and heavy
# (a browser, a cluster), so outside scripts/test.sh.
#   tests/browser/cors.sh [BUILD_DIR]      (BUILD_DIR: build/ of the project; torvane-restapi built there)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
say() { echo "cors.sh: $*" >&2; }
die() { echo "cors.sh: FAIL: $*" >&2; exit 1; }
. "$root/tests/browser/lib.sh"

browser_ready "$build"

work=$(mktemp -d /tmp/webapi-cors.XXXXXX)
chmod 755 "$work"
svc_pid="" page_pid=""
cleanup() {
  [ -z "$svc_pid" ] || { kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; }
  [ -z "$page_pid" ] || { kill "$page_pid" 2>/dev/null || true; wait "$page_pid" 2>/dev/null || true; }
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

demo_primary "$work/pg" "$work" 4 2
read -r user_key api_key _ < <(demo_data --keys | head -n 1)
api_port=$(free_port)
page_port=$(free_port)
while [ "$page_port" = "$api_port" ]; do page_port=$(free_port); done
# Another port is another origin: the page at one calls the API at the other.
page_origin=http://127.0.0.1:$page_port

mkdir -p "$work/page" "$work/svc"
cat >"$work/page/index.html" <<HTML
<!doctype html>
<html><body><pre id="out">pending</pre>
<script>
fetch("http://127.0.0.1:$api_port/api/v1/info", {headers: {Authorization: "Basic " + btoa("$user_key:$api_key")}})
  .then(r => r.json().then(machines => "OK " + r.status + " " + machines.length + " machines"))
  .catch(e => "FAILED " + e)
  .then(text => { document.getElementById("out").textContent = text; });
</script></body></html>
HTML
(cd "$work/page" && exec python3 -m http.server "$page_port" --bind 127.0.0.1 >"$work/page.log" 2>&1) &
page_pid=$!
cp "$build/torvane-restapi" "$work/svc/"

# run_case NAME CORS_LINE: the service with that [http] line, the page loaded once; prints what the page says.
run_case() {
  local name=$1 cors_line=$2 out
  write_conf "$work/svc/conf.ini" "$api_port" 0 127.0.0.1 "$pg_port" "$(free_port)" "" "$cors_line"
  service_start "$work/svc/torvane-restapi" "$work/svc-$name.out" "$api_port"
  for _ in $(seq 1 50); do curl -s -o /dev/null "$page_origin/" && break; sleep 0.1; done
  # The page writes the fetch's outcome into the DOM once it has settled; virtual time lets it finish first.
  out=$(timeout 120 chromium --headless --disable-gpu --no-sandbox --no-first-run --user-data-dir="$work/chrome-$name" \
    --virtual-time-budget=15000 --dump-dom "$page_origin/index.html" 2>"$work/chrome-$name.log" |
    sed -n 's:.*<pre id="out">\(.*\)</pre>.*:\1:p')
  kill "$svc_pid"
  wait "$svc_pid" || true
  svc_pid=""
  echo "$out"
}

result=0
check() {
  local name=$1 want=$2 got=$3
  if [[ $got == "$want"* ]]; then
    say "$name: $got (as expected)"
  else
    say "$name: got '$got', expected '$want...'"
    result=1
  fi
}
check "cors_origins=$page_origin" "OK 200 " "$(run_case with "cors_origins=$page_origin")"
check "no cors_origins" "FAILED TypeError" "$(run_case without "")"
check "cors_origins=https://elsewhere.example" "FAILED TypeError" \
  "$(run_case other "cors_origins=https://elsewhere.example")"
[ "$result" -eq 0 ] || die "see above"
say "passed"
