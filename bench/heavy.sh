#!/usr/bin/env bash
# info's latency while large answers are being made: wrk on info (reuse mode, 16 connections) alone, then the
# same while 4 more connections ask for the 3-day summary of every machine (a key pair added for it). Formatting and
# compressing such an answer takes milliseconds of a core; done on the event loop it would hold the cheap
# requests of its connections.
#
#   bench/heavy.sh [seconds per run (10)] [rounds (2)]
#
# Starts the demo (scripts/demo.sh; WEBAPI_DEMO_MACHINES=100 for the usual figure, on a fresh .demo/) and a copy
# of the service in reuse mode; WEBAPI_LOAD_BEFORE=<an earlier build's torvane-restapi> measures it beside.
# Prints a Markdown table: info's rate and p99 alone and under the heavy load, and their ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"
. "$root/bench/lib/packages.sh"
. "$root/bench/lib/demo.sh"

secs=${1:-10}
rounds=${2:-2}
[[ $secs =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/heavy.sh [seconds] [rounds]" >&2; exit 2; }
bash "$root/scripts/deps.sh"
bench_packages wrk
before=${WEBAPI_LOAD_BEFORE:-}
work=$(mktemp -d /tmp/webapi-heavy.XXXXXX)
chmod 755 "$work"
demo_pid="" pids=()
cleanup() {
  trap '' INT TERM
  trap - EXIT
  for pid in "${pids[@]}" "$demo_pid"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port=$(free_port)
WEBAPI_DEMO_POOL_SIZE= bench_demo_start "$port" "$work/demo"
demo=${WEBAPI_DEMO_DIR:-$root/.demo}
bench_demo_env "$demo"
# A key pair that sees every machine of the demo, added once (the demo's users see a few dozen at most).
all_user=benchallmachines all_api=benchallmachines
psql -X -q -v ON_ERROR_STOP=1 <<SQL >/dev/null
insert into tusuario (tusuario_id, tusuario_key, ttimezone_id)
  select (select coalesce(max(tusuario_id), 0) + 1 from tusuario), '$all_user', (select min(ttimezone_id) from ttimezone)
  where not exists (select 1 from tusuario where tusuario_key = '$all_user');
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo)
  select (select coalesce(max(tapiintegra_id), 0) + 1 from tapiintegra),
         (select tusuario_id from tusuario where tusuario_key = '$all_user'), '$all_api'
  where not exists (select 1 from tapiintegra where tapiintegra_codigo = '$all_api');
insert into tapiintegraitem (tapiintegra_id, tequipamento_id)
  select a.tapiintegra_id, e.tequipamento_id from tapiintegra a, tequipamento e
  where a.tapiintegra_codigo = '$all_api'
    and not exists (select 1 from tapiintegraitem i where i.tapiintegra_id = a.tapiintegra_id
                    and i.tequipamento_id = e.tequipamento_id);
SQL

# A reuse-mode copy of executable $2 on a free port, named $1; sets port_$1.
start_copy() {
  local name=$1 exe=$2 p
  p=$(free_port)
  bench_service_copy "$demo" "$work/$name" "$p" 48
  cp "$exe" "$work/$name/torvane-restapi"
  "$work/$name/torvane-restapi" >"$work/$name/out.txt" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.1; done
  eval "port_$name=$p"
}
builds=(after)
start_copy after "$demo/bin/torvane-restapi"
[ -z "$before" ] || { start_copy before "$before"; builds+=(before); }

start=$(date -d '3 days ago' +%Y-%m-%dT%H:00:00)
end=$(date +%Y-%m-%dT%H:00:00)
heavy_path="/api/v1/$all_user/$all_api/summary?start_time=$start&end_time=$end"
info_path="/api/v1/$user_key/$api_key/info"
bytes=$(curl -s -o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port_after$heavy_path")
machines=$(curl -s "http://127.0.0.1:$port_after/api/v1/$all_user/$all_api/info" | grep -o '"serial"' | wc -l)

# "requests/s p99" of wrk on info for $secs s against port $1.
info_wrk() {
  wrk -t2 -c16 -d"${secs}s" --latency "http://127.0.0.1:$1$info_path" |
    awk '/^Requests\/sec:/ { r = $2 } $1 == "99%" { p = $2 } END { print r, p }'
}
# p99 text (1.23ms, 4.5s) as milliseconds.
ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000; print v }'; }

declare -A rate p99
for ((r = 1; r <= rounds; r++)); do
  for b in "${builds[@]}"; do
    p=port_$b
    read -r x y < <(info_wrk "${!p}")
    rate[$b,alone]="${rate[$b,alone]:-} $x" p99[$b,alone]="${p99[$b,alone]:-} $(ms "$y")"
    wrk -t1 -c4 -d"$((secs + 2))s" -H 'Accept-Encoding: gzip' "http://127.0.0.1:${!p}$heavy_path" >"$work/heavy.out" &
    heavy=$!
    sleep 1
    read -r x y < <(info_wrk "${!p}")
    wait "$heavy"
    rate[$b,heavy]="${rate[$b,heavy]:-} $x" p99[$b,heavy]="${p99[$b,heavy]:-} $(ms "$y")"
    rate[$b,summary]="${rate[$b,summary]:-} $(awk '/^Requests\/sec:/ { print $2 }' "$work/heavy.out")"
  done
done
mean() { awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.1f", s / NF }' <<<"$1"; }
echo "heavy.sh: info of $user_key ($secs s, 16 connections) beside 4 connections asking the 3-day summary of" \
  "$machines machines ($bytes bytes gzip), $rounds rounds; means" >&2
echo "| build | info req/s alone | info p99 alone (ms) | info req/s under load | info p99 under load (ms) | p99 ratio | summaries/s |"
echo "|---|---|---|---|---|---|---|"
for b in "${builds[@]}"; do
  a=$(mean "${p99[$b,alone]}") h=$(mean "${p99[$b,heavy]}")
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$b" "$(mean "${rate[$b,alone]}")" "$a" "$(mean "${rate[$b,heavy]}")" "$h" \
    "$(awk -v a="$a" -v h="$h" 'BEGIN { printf "%.2f", h / a }')" "$(mean "${rate[$b,summary]}")"
done
