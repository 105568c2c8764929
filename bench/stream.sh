#!/usr/bin/env bash
# Large answers, this build beside an earlier one in the same run (WEBAPI_STREAM_BEFORE=<its torvane-restapi>):
#  - four whole-history summaries of one user's machines at once: the service's peak resident memory growth,
#    each first byte and total time, each body (de-chunked, gunzipped) against the answer of
#    stream_above_bytes=0;
#  - a 3-day summary read at 200 KiB/s and at 20 KiB/s (curl --limit-rate, default receive buffers): bytes
#    received and how long the request held a database session;
#  - info's p99 (wrk, 16 connections) alone and while four whole-history summaries stream.
#
#   bench/stream.sh [machines (100)] [readings (1000000)] [seconds the 20 KiB/s read may take (1200)]
#
# The 200 KiB/s read may take 300 s; a read cut by its limit shows the bytes it had by then.
#
# Self-contained: a throwaway PostgreSQL with readings spread over 30 days, each service in a fresh folder; all
# stopped on exit. WEBAPI_BUILD_DIR picks this build (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"
. "$root/bench/lib/fixture.sh"

machines=${1:-100}
readings=${2:-1000000}
slow_secs=${3:-1200}
build=${WEBAPI_BUILD_DIR:-$root/build}
before=${WEBAPI_STREAM_BEFORE:-}
# Which measures run: any of whole, slow, info (default all).
parts=" ${WEBAPI_STREAM_PARTS:-whole slow info} "
[ -z "$before" ] || [ -x "$before" ] || { echo "stream.sh: WEBAPI_STREAM_BEFORE is no executable" >&2; exit 2; }
[ -x "$build/torvane-restapi" ] || { echo "stream.sh: build $build first" >&2; exit 2; }

work=$(mktemp -d /tmp/webapi-stream.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

bench_fixture_db "$work/pg" "$machines"
psql -X -q -v ON_ERROR_STOP=1 >/dev/null <<SQL
insert into ttagmtconnect values ('9', 'Mode', 'Controller mode', ''), ('10', 'Execution', 'Program state', ''),
  ('99', 'Availability', 'Machine availability', '');
insert into resumodetalhes (datahora, sensor_id, tagmtconnectid, valor, valoranterior, alterouestado,
                            tempoantacumuladoseg)
  select timestamp '2026-12-01' + (n * (30 * 86400.0 / $readings) || ' seconds')::interval,
         'S' || (1 + n % $machines), (array['9', '10', '99'])[1 + n % 3],
         (array['ACTIVE', 'READY', 'STOPPED'])[1 + n % 3], (array['READY', 'STOPPED', 'ACTIVE'])[1 + n % 3],
         n % 2, n % 3600
  from generate_series(1, $readings) n;
analyze;
SQL

wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "stream.sh: nothing listens on port $1" >&2
  return 1
}
# start NAME EXE [EXTRA [http] LINES]: a service in $work/NAME; sets port_NAME and pid_NAME.
start() {
  local name=$1 exe=$2 extra=${3:-} port
  port=$(free_port)
  mkdir "$work/$name"
  cp "$exe" "$work/$name/torvane-restapi"
  # Its own role, so that its sessions can be told from the other services'.
  psql -X -q -d postgres -c "create role svc_$name login superuser" >/dev/null
  service_conf "$work/$name/conf.ini" "$pg_port" "$port"
  sed -i "s/^username=postgres\$/username=svc_$name/" "$work/$name/conf.ini"
  printf '%b' "$extra" >>"$work/$name/conf.ini"
  "$work/$name/torvane-restapi" >"$work/$name/out.txt" 2>&1 &
  pids+=($!)
  printf -v "pid_$name" '%s' "$!"
  printf -v "port_$name" '%s' "$port"
  wait_port "$port"
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

whole="/api/v1/$user_key/$api_key/summary?start_time=2026-12-01T00:00:00&end_time=2026-12-31T00:00:00"
three_days="/api/v1/$user_key/$api_key/summary?start_time=2026-12-10T00:00:00&end_time=2026-12-13T00:00:00"
info="/api/v1/$user_key/$api_key/info"

start reference "$build/torvane-restapi" "stream_above_bytes=0\n"
curl -s -o "$work/whole.json" "http://127.0.0.1:$port_reference$whole"
curl -s -o "$work/three.json" "http://127.0.0.1:$port_reference$three_days"
ref_sum=$(md5sum <"$work/whole.json" | cut -d' ' -f1)
three_bytes=$(stat -c %s "$work/three.json")
elements=$(grep -o '"timestamp"' "$work/whole.json" | wc -l)
echo "whole history: $(stat -c %s "$work/whole.json") bytes, $elements elements; 3 days: $three_bytes bytes"

builds=(after)
start after "$build/torvane-restapi"
if [ -n "$before" ]; then builds=(before after); start before "$before"; fi

if [[ $parts == *" whole "* ]]; then
echo
echo "| build | peak RSS growth, 4 at once | first byte (worst of 4) | total (worst of 4) | bodies equal | same with gzip: first byte, total, equal |"
echo "|---|---|---|---|---|---|"
for b in "${builds[@]}"; do
  port_var=port_$b pid_var=pid_$b
  port=${!port_var} pid=${!pid_var}
  row="| $b |"
  for mode in plain gzip; do
    echo 5 >"/proc/$pid/clear_refs"  # resets the peak to what is resident now
    base=$(rss_kb "$pid")
    opts=()
    [ "$mode" = gzip ] && opts=(--compressed)
    readers=()
    for i in 1 2 3 4; do
      curl -s "${opts[@]}" -o "$work/$b.$mode.$i" -w '%{time_starttransfer} %{time_total}\n' \
        "http://127.0.0.1:$port$whole" >"$work/$b.$mode.$i.t" &
      readers+=($!)
    done
    wait "${readers[@]}" || true
    growth=$(( ($(hwm_kb "$pid") - base) / 1024 ))
    first=$(cat "$work/$b.$mode".*.t | awk '$1 > m { m = $1 } END { printf "%.2f s", m }')
    total=$(cat "$work/$b.$mode".*.t | awk '$2 > m { m = $2 } END { printf "%.2f s", m }')
    equal=yes
    for i in 1 2 3 4; do [ "$(md5sum <"$work/$b.$mode.$i" | cut -d' ' -f1)" = "$ref_sum" ] || equal=no; done
    if [ "$mode" = plain ]; then row="$row $growth MB | $first | $total | $equal |"; else row="$row $first, $total, $equal ($growth MB) |"; fi
    rm -f "$work/$b.$mode".*
  done
  echo "$row"
done

fi

# The builds read at the same time, each one's sessions sampled until its read ends: how long after the
# request began its last session was seen.
if [[ $parts == *" slow "* ]]; then
echo
echo "| build | rate | bytes received of $three_bytes | time | database session held |"
echo "|---|---|---|---|---|"
for rate in 200k 20k; do
  limit=$slow_secs
  [ "$rate" = 200k ] && limit=300
  readers=()
  start_ns=$(date +%s%N)
  for b in "${builds[@]}"; do
    port_var=port_$b
    curl -s --max-time "$limit" --limit-rate "$rate" -o "$work/slow.$b" -w '%{time_total}' \
      "http://127.0.0.1:${!port_var}$three_days" >"$work/slow.$b.t" &
    readers+=($!)
    echo 0 >"$work/held.$b"
  done
  while :; do
    for b in "${builds[@]}"; do
      n=$(psql -X -At -d postgres -c "select count(*) from pg_stat_activity where usename = 'svc_$b'" 2>/dev/null || echo 0)
      [ "$n" -gt 0 ] && echo $(( ($(date +%s%N) - start_ns) / 1000000 )) >"$work/held.$b"
    done
    alive=0
    for r in "${readers[@]}"; do kill -0 "$r" 2>/dev/null && alive=1; done
    [ "$alive" -eq 1 ] || break
    sleep 0.2
  done
  wait "${readers[@]}" || true
  for b in "${builds[@]}"; do
    echo "| $b | $rate/s | $(stat -c %s "$work/slow.$b") | $(cat "$work/slow.$b.t") s | $(awk -v ms="$(cat "$work/held.$b")" 'BEGIN { printf "%.1f s", ms / 1000 }') |"
  done
done
fi

# wrk's latency text (850.00us, 5.84ms, 1.07s) in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                          else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }'
}
p99() { wrk -t2 -c16 -d10s --latency "http://127.0.0.1:$1$info" | awk '$1 == "99%" { print $2 }'; }
[[ $parts == *" info "* ]] || exit 0
echo
echo "| build | info p99 alone (16 connections) | while four whole-history summaries stream | ratio |"
echo "|---|---|---|---|"
for b in "${builds[@]}"; do
  port_var=port_$b
  port=${!port_var}
  alone=$(p99 "$port")
  readers=()
  for i in 1 2 3 4; do
    curl -s -o /dev/null --limit-rate 4M "http://127.0.0.1:$port$whole" &
    readers+=($!)
  done
  sleep 1
  busy=$(p99 "$port")
  wait "${readers[@]}" || true
  echo "| $b | $alone | $busy | $(awk -v a="$(to_ms "$alone")" -v b="$(to_ms "$busy")" 'BEGIN { printf "%.2f", b / a }') |"
done
