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

say "building into $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
targets=(torvane-restapi)
if [ -d "$root/tools/fleet-sim" ]; then targets+=(fleet-sim); fi
# A build folder configured before a tool was added does not know its target yet: configure again, once.
if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/demo-build.log" 2>&1; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/demo-build.log" 2>&1 ||
    { tail -n 40 "$build/demo-build.log" >&2; die "the build failed (full log: $build/demo-build.log)"; }
fi

mkdir -p "$demo"
# PostgreSQL runs as the postgres user when we are root, and must reach the cluster's folder. A project under a
# private home (/root) is out of its reach: the cluster then lives in /var/lib, named after the demo folder.
pg_dir=$demo/pg
if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$demo"; then
  pg_dir=/var/lib/torvane-demo/$(printf '%s' "$demo" | md5sum | cut -c1-12)/pg
  mkdir -p "$(dirname "$pg_dir")"
  chmod 755 "$(dirname "$pg_dir")"
  say "postgres cannot reach $demo; the cluster lives in $pg_dir"
fi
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

pg_port=$(free_port)
reused=0
[ -f "$pg_dir/data/PG_VERSION" ] && reused=1
started_pg=1
pg_start "$pg_dir" "$pg_port"
export PGHOST=127.0.0.1 PGPORT=$pg_port PGUSER=postgres PGDATABASE=velnor
if [ "$reused" -eq 1 ]; then say "reusing the cluster in $pg_dir (port $pg_port)"; else say "new cluster in $pg_dir"; fi

psql_q() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }

# The cluster is made open to every local user (trust); a demo listening for anyone on the machine must not be:
# once, give the two roles random passwords (kept in $demo/secrets, readable by us alone) and require them.
secrets=$demo/secrets
if [ ! -f "$secrets" ]; then
  grep -qs '^host.*trust' "$pg_dir/data/pg_hba.conf" ||
    die "the cluster in $pg_dir asks for passwords but $secrets is gone; delete $demo (and $pg_dir) to start over"
  (umask 077; printf 'postgres=%s\nzum=%s\n' "$(openssl rand -hex 16)" "$(openssl rand -hex 16)" >"$secrets.new")
  mv "$secrets.new" "$secrets"
fi
pg_password=$(sed -n 's/^postgres=//p' "$secrets")
zum_password=$(sed -n 's/^zum=//p' "$secrets")
if grep -qs '^host.*trust' "$pg_dir/data/pg_hba.conf"; then
  psql_q -d postgres <<SQL
alter role postgres password '$pg_password';
do \$\$ begin
  if not exists (select 1 from pg_roles where rolname = 'zum') then create role zum login; end if;
end \$\$;
alter role zum password '$zum_password';
SQL
  printf 'local all all scram-sha-256\nhost all all 127.0.0.1/32 scram-sha-256\n' |
    as_pg tee "$pg_dir/data/pg_hba.conf" >/dev/null
  as_pg "$PG_BIN/pg_ctl" -D "$pg_dir/data" reload >/dev/null
fi
export PGPASSWORD=$pg_password
if [ "$(psql_q -d postgres -At -c "select count(*) from pg_database where datname = 'velnor'")" = 0 ]; then
  say "loading the schema and a demo installation ($machines machines, $days days)"
  psql_q -d postgres -c "create database velnor"
  psql_q -f "$root/db/schema.sql" >/dev/null
  # The service only reads: its role may do nothing else.
  psql_q <<'SQL'
grant connect on database velnor to zum;
grant usage on schema public to zum;
grant select on all tables in schema public to zum;
SQL
  "$root/tools/demo-data/demo-data.sh" --machines "$machines" --days "$days"
  date +%s >"$demo/history-time"
elif [ $(($(date +%s) - $(cat "$demo/history-time" 2>/dev/null || echo 0))) -gt 900 ]; then
  # Date words look at the last hour and days: an old history would answer lasthour with little or nothing.
  say "the history ends more than 15 minutes ago; generating it again up to now (keys stay)"
  "$root/tools/demo-data/demo-data.sh" --machines "$machines" --days "$days"
  date +%s >"$demo/history-time"
fi

mqtt_port=$(free_port)
started_mqtt=1
mqtt_start "$demo/mqtt" "$mqtt_port"
serials=$(psql_q -At -c "select string_agg(tsensor_id, ',' order by tsensor_id) from tsensor")
if [ -x "$build/fleet-sim" ]; then
  "$build/fleet-sim" --host 127.0.0.1 --port "$mqtt_port" --serials "$serials" >"$demo/fleet-sim.log" 2>&1 &
  sim_pid=$!
  # It says "ready" once it listens; the service should find the fleet answering from its first request.
  for _ in $(seq 1 100); do
    grep -qs '^ready' "$demo/fleet-sim.log" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$demo/fleet-sim.log" >&2; die "fleet-sim did not start"; }
    sleep 0.1
  done
  say "fleet-sim answers for $(tr ',' '\n' <<<"$serials" | wc -l) machines on mosquitto 127.0.0.1:$mqtt_port"
else
  say "no tools/fleet-sim in this build: currentstate will find no machine answering"
fi

if [ -z "$admin_port" ]; then
  admin_port=$(free_port)
  while [ "$admin_port" = "$port" ]; do admin_port=$(free_port); done
fi

# The executable finds conf.ini and log/ beside itself: give it a folder of its own.
mkdir -p "$demo/bin"
cp -f "$build/torvane-restapi" "$demo/bin/torvane-restapi"
rm -f "$demo/bin/conf.ini"
(umask 077; cat >"$demo/bin/conf.ini") <<INI
[database]
hostname=127.0.0.1
port=$pg_port
database=velnor
username=zum
password=$zum_password
$([ -n "$pool_size" ] && echo "pool_size=$pool_size")
[mqtt]
client_id=
port=$mqtt_port
hostname=127.0.0.1
username=torvane
password=
use_ssl=0
$([ -n "${WEBAPI_DEMO_MQTT_SHARED:-}" ] && echo "shared_session=1")
[http]
only_ssl=0
listen_port=$port
ssl_cert_path=
ssl_key_path=
ssl_root_path=
[admin]
port=$admin_port
address=127.0.0.1
INI
rm -f "$demo/bin/error.txt"

read -r user_key api_key offset _ < <("$root/tools/demo-data/demo-data.sh" --keys | head -n 1)
base="http://127.0.0.1:$port/api/v1/$user_key/$api_key"
cat <<TEXT

Demo keys (user key, API key, time zone offset in hours, machines):
$("$root/tools/demo-data/demo-data.sh" --keys | sed 's/^/  /')

Try (user on UTC$offset):
  curl -s '$base'
  curl -s '$base/taglist'
  curl -s '$base/summary?lasthour'
  curl -s '$base/summary?last24hours&changedonly&tagid=99'
  curl -s '$base/message?last24hours'
  curl -s '$base/alarm?last7days'
  curl -s '$base/consolidated?hourly&today'
  curl -s '$base/consolidated?daily&last7days'
  curl -s '$base/overallactive'
  curl -s '$base/totalpulses'
  curl -s '$base/currentstate'
  curl -s -u '$user_key:$api_key' 'http://127.0.0.1:$port/api/v1/info'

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
