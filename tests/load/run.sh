#!/usr/bin/env bash
# Load and fault scenarios against the built service; not part of CI (minutes, not seconds). Loopback only.
#   tests/load/run.sh [SCENARIO...]   idle slow currentstate pg_outage broker_outage soak fdcap logprobe
#                                     (default: all but soak)
# Starts a throwaway PostgreSQL and mosquitto, the executable copied into fresh folders (one plain HTTP, one
# TLS-only), runs each scenario through load.py and stops everything on every exit. Results: one JSON line per
# scenario in $build/load-results.jsonl. SOAK_SECONDS (default 1800) bounds the soak.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/servers.sh"
build=${WEBAPI_BUILD_DIR:-$root/build}
# WEBAPI_EXE measures another build (an older one, for a before-and-after figure).
exe=${WEBAPI_EXE:-$build/torvane-restapi}
[ -x "$exe" ] || { echo "run.sh: build $exe first" >&2; exit 1; }
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(idle slow currentstate pg_outage broker_outage fdcap logprobe)

# 10,000 connections need as many descriptors on both ends; the service inherits this limit.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 12000 ] || { echo "run.sh: need a descriptor limit of 12000 or more" >&2; exit 1; }

run=$(mktemp -d /tmp/webapi-load.XXXXXX)
chmod 755 "$run"
pids=()
cleanup() {
  [ -f "$run/fleet.pid" ] && pids+=("$(cat "$run/fleet.pid")")
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  servers_stop "$run"
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

servers_start "$run"
psql=(psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres)
"${psql[@]}" -d postgres -c "create database velnor"
"${psql[@]}" -d velnor -f "$root/db/schema.sql" >/dev/null
# One user whose key sees 50 machines; a little history so summary and messages read rows.
"${psql[@]}" -d velnor <<'SQL'
insert into ttimezone (ttimezone_id, ttimezone_offset) values (1, -3);
insert into tusuario (tusuario_id, tusuario_key, ttimezone_id) values (1, 'loaduser', 1);
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (1, 1, 'loadkey');
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome)
  select n, 'L' || lpad(n::text, 4, '0'), 'Machine ' || n from generate_series(1, 50) n;
insert into tsensor (tsensor_id) select tsensor_id from tequipamento;
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) select 1, n from generate_series(1, 50) n;
insert into ttagmtconnect values ('9', 'Mode', 'Controller mode', ''), ('10', 'Execution', 'Program state', '');
insert into resumodetalhes (datahora, sensor_id, tagmtconnectid, valor, valoranterior, alterouestado,
                            tempoantacumuladoseg)
  select now() - (n || ' minutes')::interval, 'L' || lpad((1 + n % 50)::text, 4, '0'), '10', 'ACTIVE', 'STOPPED', 1, n
  from generate_series(1, 2000) n;
insert into talarme (talarme_data, tsensor_id, talarme_desc, talarme_tipo)
  select now() - (n || ' minutes')::interval, 'L' || lpad((1 + n % 50)::text, 4, '0'), 'Door open', 'ALARME'
  from generate_series(1, 500) n;
SQL

# start_service DIR PORT ONLY_SSL: the executable copied into DIR with its conf.ini, started in the background.
start_service() {
  local dir=$1 port=$2 only_ssl=$3
  mkdir -p "$dir"
  cp "$exe" "$dir/"
  cat >"$dir/conf.ini" <<INI
[database]
hostname=127.0.0.1
port=$pg_port
database=velnor
username=postgres
password=

[mqtt]
client_id=
port=$mqtt_port
hostname=127.0.0.1
username=
password=
use_ssl=0

[http]
only_ssl=$only_ssl
listen_port=$port
ssl_cert_path=$run/cert.pem
ssl_key_path=$run/key.pem
ssl_root_path=$run/cert.pem
INI
  "$dir/torvane-restapi" >"$dir/stdout.txt" 2>&1 &
  local i
  for i in $(seq 1 100); do
    if ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$!"
      return 0
    fi
    sleep 0.1
  done
  echo "run.sh: the service in $dir did not listen on $port" >&2
  cat "$dir/stdout.txt" "$dir/error.txt" >&2 2>/dev/null || true
  return 1
}

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout "$run/key.pem" -out "$run/cert.pem" \
  2>/dev/null
http_port=$(free_port)
pid=$(start_service "$run/plain" "$http_port" 0)
tls_port=$(free_port)
tls_pid=$(start_service "$run/tls" "$tls_port" 1)
pids+=("$pid" "$tls_pid")
echo "run.sh: service pid $pid on $http_port (TLS pid $tls_pid on $tls_port), PostgreSQL $pg_port, broker $mqtt_port"

results=$build/load-results.jsonl
load=(python3 "$root/tests/load/load.py" --port "$http_port" --pid "$pid")
status=0
for s in "${scenarios[@]}"; do
  echo "run.sh: scenario $s" >&2
  case $s in
    idle) args=(--count 10000 --hold 5) ;;
    slow) args=(--count 50 --limit 120 --tls-port "$tls_port") ;;
    currentstate) args=(--count 200) ;;
    pg_outage)
      args=(--workers 8 --before 5 --outage 10 --after 10
        --stop-cmd "bash -c '. $root/scripts/lib/servers.sh; pg_stop $run/pg'"
        --start-cmd "bash -c '. $root/scripts/lib/servers.sh; pg_start $run/pg $pg_port'") ;;
    broker_outage)
      fleet=$build/tools/fleet-sim
      if [ ! -x "$fleet" ]; then
        echo "run.sh: $fleet not built; broker_outage skipped" >&2
        continue
      fi
      # The simulated machines are started again with the broker: what is measured is the service's recovery.
      fleet_cmd="$fleet --host 127.0.0.1 --port $mqtt_port --count 50 --prefix L >>$run/fleet.txt 2>&1 & echo \$! >$run/fleet.pid"
      bash -c "$fleet_cmd"
      sleep 1
      args=(--settle 3
        --stop-cmd "bash -c '. $root/scripts/lib/servers.sh; mqtt_stop $run/mqtt; kill \$(cat $run/fleet.pid)'"
        --start-cmd "bash -c '. $root/scripts/lib/servers.sh; mqtt_start $run/mqtt $mqtt_port; $fleet_cmd; sleep 1'") ;;
    soak) args=(--seconds "${SOAK_SECONDS:-1800}" --sample 30 --workers 8) ;;
    fdcap)
      # Started as systemd starts a service: a soft limit of 1,024 open files below a higher hard one.
      fd_port=$(free_port)
      fd_pid=$(ulimit -Sn 1024 && start_service "$run/fd" "$fd_port" 0)
      pids+=("$fd_pid")
      if out=$(python3 "$root/tests/load/load.py" fdcap --port "$fd_port" --pid "$fd_pid" --count 2000 --hold 6)
      then :; else status=1; fi
      echo "$out" | tail -n 1 | tee -a "$results"
      continue ;;
    logprobe) args=(--log-dir "$run/plain/log") ;;
    *) echo "run.sh: unknown scenario $s" >&2; exit 2 ;;
  esac
  if out=$("${load[@]}" "$s" "${args[@]}"); then :; else status=1; fi
  echo "$out" | tail -n 1 | tee -a "$results"
  kill -0 "$pid" 2>/dev/null || { echo "run.sh: the service died" >&2; exit 1; }
done
exit $status
