#!/usr/bin/env bash
# The service on a demo installation, in one command: installs what is missing, builds, starts a private
# PostgreSQL cluster (kept in .demo/ and reused by the next run) with the demo data, a private mosquitto broker
# and the simulated machine fleet, then runs the service in the foreground on port 3030. Ctrl-C stops all of
# it, and nothing else.
#
# Environment: WEBAPI_DEMO_PORT (3030), WEBAPI_DEMO_DIR (.demo), WEBAPI_BUILD_DIR (build),
# WEBAPI_DEMO_MACHINES (40) and WEBAPI_DEMO_DAYS (30) for a new installation, WEBAPI_DEMO_POOL_SIZE (unset:
# a connection per data-access object; N: reuse up to N connections), WEBAPI_DEMO_ADMIN_PORT (a free port:
# health, readiness, metrics and the API description on 127.0.0.1), WEBAPI_DEMO_MQTT_SHARED (set: one shared
# broker session for the live state).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"
. "$root/scripts/lib/demo.sh"

port=${WEBAPI_DEMO_PORT:-3030}
demo=${WEBAPI_DEMO_DIR:-$root/.demo}
build=${WEBAPI_BUILD_DIR:-$root/build}
machines=${WEBAPI_DEMO_MACHINES:-40}
days=${WEBAPI_DEMO_DAYS:-30}
say() { echo "demo.sh: $*" >&2; }
die() { say "$*"; exit 1; }

[[ $port =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || die "WEBAPI_DEMO_PORT must be a TCP port"
admin_port=${WEBAPI_DEMO_ADMIN_PORT:-}
[[ -z $admin_port || ( $admin_port =~ ^[0-9]+$ && $admin_port -ge 1 && $admin_port -le 65535 ) ]] ||
  die "WEBAPI_DEMO_ADMIN_PORT must be a TCP port"
pool_size=${WEBAPI_DEMO_POOL_SIZE:-}
[[ -z $pool_size || $pool_size =~ ^[0-9]+$ ]] || die "WEBAPI_DEMO_POOL_SIZE must be a number of connections"

bash "$root/scripts/deps.sh"
if ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then
  die "port $port is taken; stop what listens there or choose another with WEBAPI_DEMO_PORT"
fi

build_service "$build"

mkdir -p "$demo"
pg_dir=$(pg_home "$demo" pg)
if [ -f "$pg_dir/data/postmaster.pid" ] && as_pg "$PG_BIN/pg_ctl" -D "$pg_dir/data" status >/dev/null 2>&1; then
  die "a demo is already running on the cluster in $pg_dir; stop it first (Ctrl-C in its terminal)"
fi

# Stop, in reverse order, exactly what this run started.
svc_pid="" sim_pid="" started_pg=0 started_mqtt=0
cleanup() {
  # A second stop request (a process group signalled twice) must not cut the clean-up short.
  trap '' INT TERM
  trap - EXIT
  if [ -n "$svc_pid" ] && kill -0 "$svc_pid" 2>/dev/null; then
    kill -TERM "$svc_pid" 2>/dev/null || true
    wait "$svc_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  [ "$started_mqtt" -eq 1 ] && mqtt_stop "$demo/mqtt"
  [ "$started_pg" -eq 1 ] && pg_stop "$pg_dir"
  say "stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

demo_primary "$pg_dir" "$demo" "$machines" "$days"

mqtt_port=$(free_port)
started_mqtt=1
# Without Nagle's delay: event streams get a burst of answers at once, not 40 ms apart.
mqtt_start "$demo/mqtt" "$mqtt_port" 1048576 "set_tcp_nodelay true"
fleet_start "$build" "$demo" "$mqtt_port"

if [ -z "$admin_port" ]; then
  admin_port=$(free_port)
  while [ "$admin_port" = "$port" ]; do admin_port=$(free_port); done
fi

# The executable finds conf.ini and log/ beside itself: give it a folder of its own.
mkdir -p "$demo/bin"
cp -f "$build/torvane-restapi" "$demo/bin/torvane-restapi"
write_conf "$demo/bin/conf.ini" "$port" "$admin_port" 127.0.0.1 "$pg_port" "$mqtt_port" \
  "$([ -n "$pool_size" ] && echo "pool_size=$pool_size")" "" \
  "$([ -n "${WEBAPI_DEMO_MQTT_SHARED:-}" ] && echo "shared_session=1")"
rm -f "$demo/bin/error.txt"

print_keys "$port"
cat <<TEXT

Admin listener (health for load balancers, Prometheus metrics, the API description):
  http://127.0.0.1:$admin_port/live
  http://127.0.0.1:$admin_port/ready
  http://127.0.0.1:$admin_port/metrics
  http://127.0.0.1:$admin_port/openapi.json

Service on http://127.0.0.1:$port (log: $demo/bin/log); Ctrl-C stops the demo.
TEXT

"$demo/bin/torvane-restapi" &
svc_pid=$!
status=0
wait "$svc_pid" || status=$?
svc_pid=""
if [ -s "$demo/bin/error.txt" ]; then
  say "the service did not start: $(cat "$demo/bin/error.txt")"
else
  say "the service ended (status $status)"
fi
exit "$status"
