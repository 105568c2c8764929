#!/usr/bin/env bash
# The README's run command end to end: scripts/demo.sh on a fresh folder brings the service up, every curl line it
# prints answers 200 with data, Ctrl-C stops everything it started, and a second run reuses the cluster and keys.
#   demo.test.sh SOURCE_DIR BUILD_DIR      (exit 77: skipped)
set -euo pipefail
root=$1 build=$2
if grep -q 'Placeholder until the service host lands' "$root/src/service/main.cpp"; then
  echo "skipped: the executable cannot serve yet"
  exit 77
fi
. "$root/scripts/lib/servers.sh"
# Job control, so the demo started in the background takes SIGINT as from Ctrl-C (without it, bash starts
# background commands with SIGINT ignored).
set -m

work=$(mktemp -d /tmp/webapi-demo-e2e.XXXXXX)
chmod 755 "$work"
port=$(free_port)
pid=""
fail() { echo "FAIL: $*"; for f in "$work"/err.*; do echo "--- $f"; tail -n 30 "$f"; done; exit 1; }
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -INT "$pid"; wait "$pid" || true; fi
  pg_stop "$work/demo/pg"
  mqtt_stop "$work/demo/mqtt"
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the demo in the background and waits until it serves (or ends).
start_demo() {
  local run=$1
  WEBAPI_DEMO_DIR=$work/demo WEBAPI_DEMO_PORT=$port WEBAPI_BUILD_DIR=$build WEBAPI_DEMO_MACHINES=8 \
    WEBAPI_DEMO_DAYS=8 bash "$root/scripts/demo.sh" >"$work/out.$run" 2>"$work/err.$run" &
  pid=$!
  for _ in $(seq 1 600); do
    if grep -q "Ctrl-C stops the demo" "$work/out.$run" && curl -s -o /dev/null "http://127.0.0.1:$port/"; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || fail "run $run: demo.sh ended before serving"
    sleep 0.5
  done
  fail "run $run: the service did not answer"
}

# Ctrl-C: the script ends, and with it the service, the broker, the fleet and the cluster it started.
stop_demo() {
  local run=$1 mqtt_pid
  mqtt_pid=$(cat "$work/demo/mqtt/mosquitto.pid" 2>/dev/null || echo "")
  kill -INT "$pid"
  for _ in $(seq 1 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$pid" 2>/dev/null && fail "run $run: demo.sh did not end on Ctrl-C"
  wait "$pid" || true
  pid=""
  grep -q "demo.sh: stopped" "$work/err.$run" || fail "run $run: no orderly stop"
  ! ss -Htln "sport = :$port" | grep -q . || fail "run $run: the service still listens"
  [ ! -f "$work/demo/pg/data/postmaster.pid" ] || fail "run $run: PostgreSQL still runs"
  [ -z "$mqtt_pid" ] || ! kill -0 "$mqtt_pid" 2>/dev/null || fail "run $run: mosquitto still runs"
}

start_demo 1
grep -q "new cluster" "$work/err.1" || fail "the first run made no cluster"
mapfile -t lines < <(grep '^  curl ' "$work/out.1")
[ "${#lines[@]}" -ge 10 ] || fail "expected the curl lines, got ${#lines[@]}"
for line in "${lines[@]}"; do
  code=$(bash -c "$line -o '$work/body' -w '%{http_code}'") || fail "$line: curl failed"
  [ "$code" = 200 ] || fail "$line answered $code"
  # Every line must show data; currentstate only when the simulated fleet is there to answer.
  if [[ $line == *currentstate* ]] && [ ! -x "$build/fleet-sim" ]; then continue; fi
  head -c 2 "$work/body" | grep -q '^\[[^]]' || fail "$line answered no data: $(head -c 200 "$work/body")"
done
# The admin listener the demo turns on: ready with its database and broker, and counting the requests above.
ready=$(grep -m1 '^  http://127.0.0.1:[0-9]*/ready$' "$work/out.1") || fail "the demo printed no admin URLs"
ready=${ready##* }
[ "$(curl -s -o /dev/null -w '%{http_code}' "$ready")" = 200 ] || fail "$ready is not 200"
metrics=$(curl -s "${ready%/ready}/metrics")
grep -q '^torvane_http_requests_total{resource="info",status="200"} [1-9]' <<<"$metrics" ||
  fail "the metrics do not count the requests"
# Nothing of the demo open beyond this machine's loopback or to its other users: the service and its admin
# listener bound to 127.0.0.1 alone (127.0.0.2, loopback too, is refused), its database and broker likewise, a
# connection without the password refused over TCP and over the socket (in a folder of the cluster's owner
# alone), and the superuser's password in no environment of what the demo leaves running.
pg_port=$(sed -n '/^\[database\]/,/^\[/s/^port=//p' "$work/demo/bin/conf.ini")
mqtt_port=$(sed -n '/^\[mqtt\]/,/^\[/s/^port=//p' "$work/demo/bin/conf.ini")
admin_port=$(sed -n '/^\[admin\]/,/^\[/s/^port=//p' "$work/demo/bin/conf.ini")
for p in "$port" "$admin_port" "$pg_port" "$mqtt_port"; do
  bound=$(ss -Htln "sport = :$p" | awk '{print $4}' | sort -u | tr '\n' ' ')
  [ "$bound" = "127.0.0.1:$p " ] || fail "port $p is bound to: $bound"
done
! curl -s -m 2 -o /dev/null "http://127.0.0.2:$port/" || fail "the service answers on 127.0.0.2"
for host in 127.0.0.1 "$work/demo/pg"; do
  if out=$(PGPASSWORD= PGPASSFILE=/dev/null psql -X -w -h "$host" -p "$pg_port" -U postgres -d postgres \
    -c 'select 1' 2>&1); then
    fail "the demo's PostgreSQL lets postgres in without a password through $host"
  fi
  grep -q 'no password supplied' <<<"$out" || fail "through $host: $out"
done
[ "$(stat -c %a "$work/demo/pg")" = 700 ] || fail "the socket folder is $(stat -c %a "$work/demo/pg")"
pg_password=$(sed -n 's/^postgres=//p' "$work/demo/secrets")
svc_pid=$(ss -Htlnp "sport = :$port" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u)
[ -n "$svc_pid" ] && [ -n "$pg_password" ] || fail "no service process or no password to look for"
environment=$(tr '\0' '\n' <"/proc/$svc_pid/environ")
! grep -q "$pg_password" <<<"$environment" || fail "the service's environment holds the password"
keys1=$(sed -n '/^Demo keys/,/^$/p' "$work/out.1")
stop_demo 1

start_demo 2
grep -q "reusing the cluster" "$work/err.2" || fail "the second run did not reuse the cluster"
! grep -q "loading the schema" "$work/err.2" || fail "the second run loaded the data again"
[ "$(sed -n '/^Demo keys/,/^$/p' "$work/out.2")" = "$keys1" ] || fail "the keys changed between runs"
line=$(grep -m1 '^  curl ' "$work/out.2")
[ "$(bash -c "$line -o /dev/null -w '%{http_code}'")" = 200 ] || fail "second run: $line"
stop_demo 2
echo "ok"
