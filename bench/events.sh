#!/usr/bin/env bash
# Event streams against polling, on demo data with the simulated fleet answering for the bench user's machines
# (a new demo installation of 250 machines: the first key pair sees 100 of them), one run:
#   1. one stream, then CLIENTS streams on the same machines: requests per second on the broker (counted by a
#      wildcard subscription to the request topics), the service's resident memory per stream and CPU, bytes
#      per second to the clients, and the age of the oldest state of each read at the clients (p50, p99);
#   2. CLIENTS dashboards polling currentstate once a second instead: the same columns;
#   3. faults: the broker restarted under CLIENTS streams; a client that stops reading; the key pair deleted
#      under an open stream.
# The service runs on CPUs of its own (EVENTS_SERVICE_CPUS, default 0-3), everything else (database, broker,
# fleet, the clients in EVENTS_PROCS processes, default 4) on the others (EVENTS_OTHER_CPUS, default the rest),
# so that the clients' work does not show as the service's latency.
# The broker sends without Nagle's delay (set_tcp_nodelay, as a site with event streams should run it: with
# mosquitto's default a burst of answers waits up to 40 ms for the service's delayed ACK before it reaches
# the service); EVENTS_BROKER_NODELAY=0 runs it as mosquitto ships.
# EVENTS_PARTS names what runs (default "streams polling faults"; "streams" alone for a quick look at memory
# and latency).
# Usage: bench/events.sh [build folder] [CLIENTS (1000)] [SECONDS per measure (20)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
clients=${2:-1000}
seconds=${3:-20}
say() { echo "events.sh: $*" >&2; }
die() { echo "events.sh: FAIL: $*" >&2; exit 1; }
. "$root/scripts/lib/servers.sh"
. "$root/scripts/lib/demo.sh"
[ -x "$build/torvane-restapi" ] && [ -x "$build/fleet-sim" ] || die "build torvane-restapi and fleet-sim first"
command -v mosquitto_sub >/dev/null || die "mosquitto_sub (mosquitto-clients) counts the broker's requests"

svc_cpus="" other_cpus=""
if [ "$(nproc)" -ge 8 ]; then
  svc_cpus=${EVENTS_SERVICE_CPUS:-0-3}
  other_cpus=${EVENTS_OTHER_CPUS:-4-$(($(nproc) - 1))}
  taskset -pc "$other_cpus" $$ >/dev/null
fi
export EVENTS_PROCS=${EVENTS_PROCS:-4}
broker_conf=""
[ "${EVENTS_BROKER_NODELAY:-1}" = 0 ] || broker_conf="set_tcp_nodelay true"
parts=${EVENTS_PARTS:-streams polling faults}
runs() { [[ " $parts " == *" $1 "* ]]; }

work=$(mktemp -d /tmp/webapi-bench-events.XXXXXX)
chmod 755 "$work"  # the cluster runs as postgres
svc_pid="" sim_pid="" count_pid="" stall_pid=""
cleanup() {
  for pid in $stall_pid $count_pid $svc_pid $sim_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  mqtt_stop "$work/mqtt"
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

demo_primary "$work/pg" "$work" 250 1
read -r user_key api_key _ < <(demo_data --keys | head -n 1)
machines=$(psql_q -At -c "select count(*) from tapiintegraitem join tapiintegra using (tapiintegra_id)
  join tusuario using (tusuario_id) where tusuario_key = '$user_key' and tapiintegra_codigo = '$api_key'")
mqtt_port=$(free_port)
mqtt_start "$work/mqtt" "$mqtt_port" "" "$broker_conf" || die "mosquitto did not start"
fleet_start "$build" "$work" "$mqtt_port"
api_port=$(free_port)
admin_port=$(free_port)
mkdir -p "$work/svc"
cp "$build/torvane-restapi" "$work/svc/"
write_conf "$work/svc/conf.ini" "$api_port" "$admin_port" 127.0.0.1 "$pg_port" "$mqtt_port" "pool_size=16" \
  "event_streams=$((clients + 10))
max_connections=$((clients * 3))" "shared_session=1"
service_start "$work/svc/torvane-restapi" "$work/svc.out" "$api_port" ${svc_cpus:+taskset -c "$svc_cpus"}
say "$machines machines for the bench user; $clients clients; $seconds s per measure; service on CPUs" \
  "${svc_cpus:-(any)}, the rest on ${other_cpus:-(any)}; broker: ${broker_conf:-as shipped};" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$svc_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$svc_pid/stat"; }
metric() { curl -s "http://127.0.0.1:$admin_port/metrics" | awk -v m="$1" '$1 == m {print $2}'; }
# metrics_snapshot FILE: the admin port's metrics now; metric_delta NAME BEFORE AFTER: how far NAME (all its
# series summed) moved between two snapshots.
metrics_snapshot() { curl -s "http://127.0.0.1:$admin_port/metrics" >"$1"; }
metric_delta() {
  local sum='$1 == m || index($1, m "{") == 1 {s += $2} END {printf "%d", s}'
  echo $(($(awk -v m="$1" "$sum" "$3") - $(awk -v m="$1" "$sum" "$2")))
}
# measure NAME MODE N: runs the clients for the measure, counting the broker's requests and the service's CPU
# over the same seconds; prints one table row.
measure() {
  local name=$1 mode=$2 n=$3 gets cpu0 cpu1 rss out
  : >"$work/gets"
  mosquitto_sub -v -h 127.0.0.1 -p "$mqtt_port" -t '/IoT/+/GET' >"$work/gets" 2>/dev/null &
  count_pid=$!
  # The answers' age when they reach a subscriber beside the service: the broker's part of the way.
  mosquitto_sub -F '%U %p' -h 127.0.0.1 -p "$mqtt_port" -t '/IoT/+/JSON' >"$work/answers" 2>/dev/null &
  local answers_pid=$!
  rm -f "$work/samples"
  EVENTS_SAMPLES=$work/samples python3 "$root/bench/events.py" "$mode" "$api_port" "$user_key" "$api_key" "$n" \
    "$seconds" >"$work/out.json" &
  local client=$!
  sleep 5  # the clients connect and settle; the measure starts with theirs
  : >"$work/gets"
  cpu0=$(cpu_ticks)
  metrics_snapshot "$work/metrics-$name.0"
  sleep "$seconds"
  gets=$(wc -l <"$work/gets")
  cpu1=$(cpu_ticks)
  metrics_snapshot "$work/metrics-$name.1"
  rss=$(rss_kib)
  wait "$client"
  kill "$count_pid" "$answers_pid"; wait "$count_pid" "$answers_pid" 2>/dev/null || true; count_pid=""
  out="$(cat "$work/out.json") answers at a subscriber (service: from there to the client):"
  out+=" $(python3 "$root/bench/events.py" arrivals "$work/answers" "$([ -f "$work/samples" ] && echo "$work/samples")")"
  echo "$name|$n|$((gets / seconds))|$(((cpu1 - cpu0) * 1000 / $(getconf CLK_TCK) / seconds))|$rss|$out"
}

idle_rss=$(rss_kib)
echo "| clients | mode | broker requests/s | service CPU ms/s | RSS KiB | clients' view |"
echo "|---|---|---:|---:|---:|---|"
rows=()
if runs streams; then
  one=$(measure stream streams 1)
  many=$(measure streams streams "$clients")
  rows+=("$one" "$many")
fi
runs polling && rows+=("$(measure polling poll "$clients")")
for row in "${rows[@]}"; do
  IFS='|' read -r name n gets cpu rss out <<<"$row"
  echo "| $n | $name | $gets | $cpu | $rss | $out |"
done
if runs polling; then
  # Why polls were not answered 200: shed at the in-flight bound, or waiting on the broker or the database.
  m0=$work/metrics-polling.0 m1=$work/metrics-polling.1
  echo
  echo "polling, over the measure: requests shed $(metric_delta torvane_http_requests_shed_total "$m0" "$m1")," \
    "live-state requests timed out $(metric_delta torvane_live_state_timeouts_total "$m0" "$m1")," \
    "shared-session time-outs $(metric_delta torvane_live_session_timeouts_total "$m0" "$m1")," \
    "database pool time-outs $(metric_delta torvane_db_pool_timeouts_total "$m0" "$m1");" \
    "in flight at the end $(awk '$1 == "torvane_http_requests_in_flight" {print $2}' "$m1")"
  # The polls' durations over the measure, cumulative per bound.
  awk -v m='^torvane_http_request_duration_seconds_(bucket|count)' \
    'NR == FNR {if ($1 ~ m) before[$1] = $2; next} $1 ~ m {printf "  %s %d\n", $1, $2 - before[$1]}' "$m0" "$m1"
fi
if runs streams; then
  IFS='|' read -r _ _ _ _ one_rss _ <<<"$one"
  IFS='|' read -r _ _ _ _ many_rss _ <<<"$many"
  echo
  echo "RSS idle $idle_rss KiB, with one stream $one_rss KiB, with $clients streams $many_rss KiB:" \
    "$(((many_rss - one_rss) * 1024 / (clients - 1))) bytes per stream"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
runs faults || exit 0

# Faults. 1: the broker away for 10 s under the streams.
say "fault: broker restart under $clients streams"
python3 "$root/bench/events.py" streams "$api_port" "$user_key" "$api_key" "$clients" 30 >"$work/restart.json" &
client=$!
sleep 8
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
mqtt_stop "$work/mqtt"
sleep 10
open_away=$(metric torvane_event_streams_open)
mqtt_start "$work/mqtt" "$mqtt_port" "" "$broker_conf" || die "mosquitto did not start again"
fleet_start "$build" "$work" "$mqtt_port"
wait "$client"
echo "broker restart: streams open while it was away: $open_away; clients' view: $(cat "$work/restart.json")"

# 2: a client that stops reading, alone: dropped once its write makes no progress for 30 s; RSS meanwhile.
say "fault: a client that stops reading"
python3 "$root/bench/events.py" stall "$api_port" "$user_key" "$api_key" &
stall_pid=$!
started=$(date +%s)
rss_first="" rss_max=0
for _ in $(seq 1 600); do
  sleep 1
  rss=$(rss_kib)
  [ -n "$rss_first" ] || rss_first=$rss
  [ "$rss" -gt "$rss_max" ] && rss_max=$rss
  [ "$(metric torvane_event_streams_open)" = 0 ] && break
done
echo "stalled reader: dropped after $(($(date +%s) - started)) s; RSS $rss_first KiB at first, at most $rss_max KiB meanwhile"
kill "$stall_pid"; wait "$stall_pid" 2>/dev/null || true; stall_pid=""

# 3: the key pair deleted under an open stream.
say "fault: the key pair deleted"
curl -s -N --max-time 150 -H 'Accept: text/event-stream' -u "$user_key:$api_key" \
  "http://127.0.0.1:$api_port/api/v1/currentstate" >"$work/deleted.txt" &
client=$!
sleep 3
psql_q -c "delete from tapiintegraitem where tapiintegra_id in (select tapiintegra_id from tapiintegra where tapiintegra_codigo = '$api_key');
  delete from tapiintegra where tapiintegra_codigo = '$api_key'" >/dev/null
started=$(date +%s)
wait "$client" || true
echo "key pair deleted: the stream ended after $(($(date +%s) - started)) s with '$(tail -n 2 "$work/deleted.txt" | head -n 1)'"
