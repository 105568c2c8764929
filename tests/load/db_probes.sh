#!/usr/bin/env bash
# Database-side probes on the demo data, loopback only, about two minutes; not part of CI.
#   tests/load/db_probes.sh [PROBE...]   keyflood keyflood_noguard heavy_month heavy_50y abandon reusetz
#                                        (default: all)
# Starts a throwaway PostgreSQL with the demo installation (40 machines, 30 days), runs the executable
# ($WEBAPI_EXE, default build/torvane-restapi) from a fresh folder in the default mode (reuse mode with
# pool_size=4 for reusetz), runs each probe through db_probes.py and stops everything on every exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/servers.sh"
exe=${WEBAPI_EXE:-${WEBAPI_BUILD_DIR:-$root/build}/torvane-restapi}
[ -x "$exe" ] || { echo "db_probes.sh: build $exe first" >&2; exit 1; }
probes=("$@")
[ ${#probes[@]} -gt 0 ] || probes=(keyflood keyflood_noguard heavy_month heavy_50y abandon reusetz)

run=$(mktemp -d /tmp/webapi-dbprobes.XXXXXX)
chmod 755 "$run"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  servers_stop "$run"
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

servers_start "$run"
export PGHOST=127.0.0.1 PGPORT=$pg_port PGUSER=postgres PGDATABASE=velnor
psql -X -q -d postgres -c "create database velnor"
psql -X -q -v ON_ERROR_STOP=1 -f "$root/db/schema.sql" >/dev/null
bash "$root/tools/demo-data/demo-data.sh" --machines 40 --days 30 --seed 0.5 >&2
read -r user key _ < <(bash "$root/tools/demo-data/demo-data.sh" --keys | head -n 1)

# start_service EXTRA_DATABASE_LINES: the executable copied into a fresh folder and started in the background.
start_service() {
  local dir port
  dir=$(mktemp -d "$run/service.XXXX")
  port=$(free_port)
  cp "$exe" "$dir/"
  service_conf "$dir/conf.ini" "$pg_port" "$port" "$mqtt_port" "$1"
  "$dir/torvane-restapi" >"$dir/stdout.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . && { service_port=$port; return 0; }
    sleep 0.1
  done
  echo "db_probes.sh: the service did not listen" >&2
  return 1
}
stop_service() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

month_start=$(date -u -d '30 days ago' +%Y-%m-%dT00:00:00)
month_end=$(date -u -d 'tomorrow' +%Y-%m-%dT00:00:00)
status=0
mode=""
for p in "${probes[@]}"; do
  want=default
  [ "$p" = reusetz ] && want=reuse
  # Without the key-check guards, only the session cap stands between the flood and the database.
  [ "$p" = keyflood_noguard ] && want=noguard
  if [ "$mode" != "$want" ]; then
    [ -n "$pid" ] && stop_service
    case $want in
      reuse) start_service "pool_size=4" ;;
      noguard) start_service $'[api]\nrefused_burst=0\nrefused_cache_seconds=0' ;;
      *) start_service "" ;;
    esac
    mode=$want
  fi
  echo "db_probes.sh: $p" >&2
  probe=$p
  [ "$p" = keyflood_noguard ] && probe=keyflood
  if python3 "$root/tests/load/db_probes.py" "$probe" --port "$service_port" --pid "$pid" --pg-port "$pg_port" \
    --user "$user" --key "$key" --month-query "start_time=$month_start&end_time=$month_end"; then :; else status=1; fi
  kill -0 "$pid" 2>/dev/null || { echo "db_probes.sh: the service died" >&2; exit 1; }
done
exit $status
