#!/usr/bin/env bash
# Event streams against polling, on demo data with the simulated fleet answering for the bench user's machines
# (a new demo installation of 250 machines: the first key pair sees 100 of them), one run:
#   1. one stream, then CLIENTS streams on the same machines: requests per second on the broker (counted by a
#      wildcard subscription to the request topics), the service's resident memory per stream and CPU, bytes
#      per second to the clients, and the age of the oldest state of each read at the clients (p50, p99);
#   2. CLIENTS dashboards polling currentstate once a second instead: the same columns;
#   3. faults: the broker restarted under CLIENTS streams; a client that stops reading; the key pair deleted
#      under an open stream.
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
read -r user_key api_key _ < <("$root/tools/demo-data/demo-data.sh" --keys | head -n 1)
machines=$(psql_q -At -c "select count(*) from tapiintegraitem join tapiintegra using (tapiintegra_id)
  join tusuario using (tusuario_id) where tusuario_key = '$user_key' and tapiintegra_codigo = '$api_key'")
mqtt_port=$(free_port)
mqtt_start "$work/mqtt" "$mqtt_port" || die "mosquitto did not start"
fleet_start "$build" "$work" "$mqtt_port"
api_port=$(free_port)
admin_port=$(free_port)
mkdir -p "$work/svc"
cp "$build/torvane-restapi" "$work/svc/"
write_conf "$work/svc/conf.ini" "$api_port" "$admin_port" 127.0.0.1 "$pg_port" "$mqtt_port" "pool_size=16" \
  "event_streams=$((clients + 10))
max_connections=$((clients * 3))" "shared_session=1"
"$work/svc/torvane-restapi" >"$work/svc.out" 2>&1 &
svc_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$api_port/" && break
  kill -0 "$svc_pid" 2>/dev/null || { cat "$work/svc.out" >&2; die "the service did not start"; }
  sleep 0.1
done
say "$machines machines for the bench user; $clients clients; $seconds s per measure"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$svc_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$svc_pid/stat"; }
metric() { curl -s "http://127.0.0.1:$admin_port/metrics" | awk -v m="$1" '$1 == m {print $2}'; }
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
  python3 "$root/bench/events.py" "$mode" "$api_port" "$user_key" "$api_key" "$n" "$seconds" >"$work/out.json" &
  local client=$!
  sleep 5  # the clients connect and settle; the measure starts with theirs
  : >"$work/gets"
  cpu0=$(cpu_ticks)
  sleep "$seconds"
  gets=$(wc -l <"$work/gets")
  cpu1=$(cpu_ticks)
  rss=$(rss_kib)
  wait "$client"
  kill "$count_pid" "$answers_pid"; wait "$count_pid" "$answers_pid" 2>/dev/null || true; count_pid=""
  out="$(cat "$work/out.json") answers at a subscriber: $(python3 "$root/bench/events.py" arrivals "$work/answers")"
  echo "$name|$n|$((gets / seconds))|$(((cpu1 - cpu0) * 1000 / $(getconf CLK_TCK) / seconds))|$rss|$out"
}

idle_rss=$(rss_kib)
echo "| clients | mode | broker requests/s | service CPU ms/s | RSS KiB | clients' view |"
echo "|---|---|---:|---:|---:|---|"
one=$(measure stream streams 1)
many=$(measure streams streams "$clients")
polled=$(measure polling poll "$clients")
for row in "$one" "$many" "$polled"; do
  IFS='|' read -r name n gets cpu rss out <<<"$row"
  echo "| $n | $name | $gets | $cpu | $rss | $out |"
done
IFS='|' read -r _ _ _ _ one_rss _ <<<"$one"
IFS='|' read -r _ _ _ _ many_rss _ <<<"$many"
echo
echo "RSS idle $idle_rss KiB, with one stream $one_rss KiB, with $clients streams $many_rss KiB:" \
  "$(((many_rss - one_rss) * 1024 / (clients - 1))) bytes per stream"

# Faults. 1: the broker away for 10 s under the streams.
say "fault: broker restart under $clients streams"
python3 "$root/bench/events.py" streams "$api_port" "$user_key" "$api_key" "$clients" 30 >"$work/restart.json" &
client=$!
sleep 8
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
mqtt_stop "$work/mqtt"
sleep 10
open_away=$(metric torvane_event_streams_open)
mqtt_start "$work/mqtt" "$mqtt_port" || die "mosquitto did not start again"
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
