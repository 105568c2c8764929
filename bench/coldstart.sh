#!/usr/bin/env bash
# The first seconds after a start in reuse mode: p99 and max of `info` over the first N seconds after the
# service reports ready, against the same service warm, without and with [database] pool_min.
#
#   bench/coldstart.sh [seconds per run (10)] [connections (16)] [rounds (2)] [pool_min (16)]
#
# Starts scripts/demo.sh on a free port (reusing the demo cluster in .demo/) for its database, then for each
# variant and round a fresh copy of the service (pool_size = 3 x connections) with its admin listener: waits
# for /ready, runs wrk at once for the first N seconds, then N seconds more (warm), and stops it, so every
# start opens its sessions anew. Rounds alternate the order of the variants. Prints a Markdown table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"
. "$root/bench/lib/packages.sh"
. "$root/bench/lib/demo.sh"

secs=${1:-10}
conns=${2:-16}
rounds=${3:-2}
pool_min=${4:-16}
[[ $secs =~ ^[0-9]+$ && $conns =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ && $pool_min =~ ^[0-9]+$ ]] ||
  { echo "usage: bench/coldstart.sh [seconds] [connections] [rounds] [pool_min]" >&2; exit 2; }
pool_size=$((3 * conns))

bash "$root/scripts/deps.sh"
bench_packages wrk
work=$(mktemp -d /tmp/webapi-coldstart.XXXXXX)
chmod 755 "$work"
demo_pid="" svc_pid=""
stop_pid() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  trap '' INT TERM
  trap - EXIT
  stop_pid "$svc_pid"
  stop_pid "$demo_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bench_demo_start "$(free_port)" "$work/demo"
demo=${WEBAPI_DEMO_DIR:-$root/.demo}
bench_demo_env "$demo"

# One start: "first-p99 first-max warm-p99 warm-max requests/s-first requests/s-warm".
measure() {
  local extra=$1 port admin out first warm
  port=$(free_port)
  admin=$(free_port)
  rm -rf "$work/svc"
  bench_service_copy "$demo" "$work/svc" "$port" "$pool_size" "$extra" "$admin"
  "$work/svc/torvane-restapi" >"$work/svc/out.txt" 2>&1 &
  svc_pid=$!
  for _ in $(seq 1 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$admin/ready")" = 200 ] && break
    kill -0 "$svc_pid" 2>/dev/null || { cat "$work/svc/out.txt" >&2; echo "coldstart.sh: the service did not start" >&2; exit 1; }
    sleep 0.05
  done
  local url="http://127.0.0.1:$port/api/v1/$user_key/$api_key"
  first=$(wrk -t2 -c"$conns" -d"${secs}s" --timeout 30s --latency "$url")
  warm=$(wrk -t2 -c"$conns" -d"${secs}s" --timeout 30s --latency "$url")
  stop_pid "$svc_pid"
  svc_pid=""
  for out in "$first" "$warm"; do
    grep -q "Non-2xx\|Socket errors" <<<"$out" && echo "coldstart.sh: errors in a run:" >&2 && echo "$out" >&2
    awk '$1 == "99%" { p99 = $2 } $1 == "Latency" && $2 != "Distribution" { max = $4 } /^Requests\/sec:/ { rps = $2 }
         END { printf "%s %s %.0f ", p99, max, rps }' <<<"$out"
  done
  echo
}

variants=("" "pool_min=$pool_min")
declare -A results
for ((r = 1; r <= rounds; r++)); do
  order=(0 1)
  ((r % 2 == 0)) && order=(1 0)
  for v in "${order[@]}"; do
    results[$v,$r]=$(measure "${variants[$v]}")
    echo "coldstart.sh: round $r, ${variants[$v]:-no pool_min}: ${results[$v,$r]}" >&2
  done
done

echo "| start | round | first ${secs} s p99 | first ${secs} s max | first req/s | warm p99 | warm max | warm req/s | first p99 / warm p99 |"
echo "|---|---|---|---|---|---|---|---|---|"
to_ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000; printf "%.2f", v }'; }
for v in 0 1; do
  for ((r = 1; r <= rounds; r++)); do
    read -r fp fm fr wp wm wr <<<"${results[$v,$r]}"
    echo "| ${variants[$v]:-no pool_min} | $r | $fp | $fm | $fr | $wp | $wm | $wr | $(awk -v a="$(to_ms "$fp")" -v b="$(to_ms "$wp")" 'BEGIN { printf "%.2f", a / b }') |"
  done
done
