#!/usr/bin/env bash
# The scaled-out service end to end on loopback: scripts/cluster.sh (HAProxy, N instances, a primary and a hot
# standby) under a steady load through the balancer (tests/cluster/steady.py), and what operators do to it:
#   flood       - a stranger's wrong keys through HAProxy get 429, another client's first requests 200;
#   throughput  - wrk through HAProxy with 1..N instances in service, CPU per request of HAProxy, the instances,
#                 PostgreSQL (both servers) and wrk, side by side (full run only);
#   rolling     - every instance in turn stopped with SIGTERM (drain) and started again: no request may fail;
#   kill        - one instance killed with SIGKILL: failures are counted, at most one per load worker (in flight);
#   standby     - pg_stat_activity on both servers while the standby is up (the reads on the standby), then the
#                 standby stopped: the reads move to the primary within the connect time-out.
#
#   tests/cluster/run.sh [--smoke]      (exit 77: cannot run here: no haproxy, pg_basebackup or executable)
#
# Full: 3 instances, 40 machines x 7 days, 10 s throughput runs. --smoke (ctest e2e.cluster): 2 instances, a small
# installation, short phases, no throughput. Prints each phase's figures; exits 1 when a condition does not hold.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/servers.sh"
. "$root/bench/lib/cpu.sh"
build=${WEBAPI_BUILD_DIR:-$root/build}
smoke=0
[ "${1:-}" = --smoke ] && smoke=1
if [ "$smoke" -eq 1 ]; then
  count=2 machines=8 days=2 pre=2 post=3 workers=4 rate=20 secs=0
else
  count=3 machines=40 days=7 pre=4 post=5 workers=8 rate=25 secs=${WEBAPI_CLUSTER_SECONDS:-10}
fi
skip() { echo "skipped: $*"; exit 77; }
command -v haproxy >/dev/null || skip "no haproxy (scripts/deps.sh installs it)"
[ -x "$PG_BIN/pg_basebackup" ] || skip "no PostgreSQL binaries"
[ -x "$build/torvane-restapi" ] || skip "no $build/torvane-restapi"
[ "$smoke" -eq 1 ] || command -v wrk >/dev/null || skip "no wrk"
# Job control, so the cluster started in the background takes SIGINT as from Ctrl-C.
set -m

work=$(mktemp -d /tmp/webapi-cluster.XXXXXX)
chmod 755 "$work"
cluster=$work/cluster
pid="" load_pid=""
status=0
fail() { echo "FAIL: $*"; status=1; }
cleanup() {
  [ -z "$load_pid" ] || kill "$load_pid" 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -INT "$pid"; wait "$pid" || true; fi
  # Whatever cluster.sh could not stop (it was killed): its servers, by their folders.
  [ ! -f "$cluster/cluster.env" ] || { pg_stop "$standby_dir"; pg_stop "$pg_dir"; }
  mqtt_stop "$cluster/mqtt"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port=$(free_port)
started=$(date +%s)
WEBAPI_CLUSTER_DIR=$cluster WEBAPI_CLUSTER_PORT=$port WEBAPI_CLUSTER_INSTANCES=$count WEBAPI_BUILD_DIR=$build \
  WEBAPI_DEMO_MACHINES=$machines WEBAPI_DEMO_DAYS=$days bash "$root/scripts/cluster.sh" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 1200); do
  grep -qs "Ctrl-C stops the cluster" "$work/out" && break
  kill -0 "$pid" 2>/dev/null || { tail -n 30 "$work/err"; echo "FAIL: cluster.sh ended before serving"; exit 1; }
  sleep 0.5
done
grep -qs "Ctrl-C stops the cluster" "$work/out" || { tail -n 30 "$work/err"; echo "FAIL: no cluster in 10 min"; exit 1; }
echo "cluster of $count instances up in $(($(date +%s) - started)) s"
. "$cluster/cluster.env"
# The superuser's password for the monitoring queries alone, not for the load and the tools started below.
pg_password=$(sed -n 's/^postgres=//p' "$secrets")
export PGHOST=127.0.0.1 PGUSER=postgres PGDATABASE=velnor

# Fresh instances, no key pair accepted yet: a stranger (127.0.0.3) floods the balancer with a wrong key ...
flood=$(python3 -c 'import http.client, sys
codes = {}
for _ in range(40 * int(sys.argv[2])):
    c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30, source_address=("127.0.0.3", 0))
    c.request("GET", "/api/v1/stranger/wrongkey/info")
    status = c.getresponse().status
    codes[status] = codes.get(status, 0) + 1
    c.close()
print(" ".join("%d:%d" % kv for kv in sorted(codes.items())))' "$port" "$count")
echo "flood of a wrong key from 127.0.0.3 through HAProxy: statuses $flood"
[[ $flood =~ (^| )429: ]] || fail "the flood was never told to wait (429): $flood"
[[ $flood =~ ^(401:[0-9]+ )?429:[0-9]+$ ]] || fail "the flood got other answers than 401 and 429: $flood"
# ... and another client's first requests (every curl line cluster.sh printed) answer 200 through the balancer.
while read -r line; do
  code=$(bash -c "$line --interface 127.0.0.4 -o /dev/null -w '%{http_code}'") || code=none
  [ "$code" = 200 ] || fail "$line answered $code"
done < <(grep '^  curl ' "$work/out")
# Every instance, the balancer and the servers bound to 127.0.0.1 alone.
for p in "$port" "$pg_port" "$standby_port" "$mqtt_port" $(for i in $(seq 1 "$count"); do
  eval echo "\$instance_port_$i \$instance_admin_$i"; done); do
  bound=$(ss -Htln "sport = :$p" | awk '{print $4}' | sort -u | tr '\n' ' ')
  [ "$bound" = "127.0.0.1:$p " ] || fail "port $p is bound to: $bound"
done
# The log writer passes every 2 s.
named=0
for _ in $(seq 1 20); do
  grep -qs "New request from 127.0.0.3 to" "$instance_dir_1"/log/access_*.txt && { named=1; break; }
  sleep 0.5
done
[ "$named" -eq 1 ] || fail "the instance's log does not name the client behind the balancer"
user_path=$(grep -m1 "^  curl -s 'http" "$work/out" | sed -E "s|.*'http://127.0.0.1:[0-9]+(/api/v1/[^/]+/[^/']+)'.*|\1|")
paths=("$user_path" "$user_path/taglist" "$user_path/summary?lasthour" "$user_path/message?last24hours")

# Monitoring runs in the maintenance database, so it adds nothing to the service database's counters.
sql() { PGPASSWORD=$pg_password psql -X -At -d postgres -p "$1" -c "$2"; }
instance_pid() { cat "$(eval echo "\$instance_dir_$1")/pid"; }
# The state HAProxy gives instance I (UP, DOWN, MAINT, ...).
hstate() { { curl -s "http://127.0.0.1:$stats_port/;csv" || true; } | awk -F, -v s="i$1" '$1 == "instances" && $2 == s { print $18 }'; }
wait_state() {
  local i=$1 want=$2
  for _ in $(seq 1 120); do
    [[ $(hstate "$i") == "$want"* ]] && return 0
    sleep 0.25
  done
  fail "instance $i not $want in HAProxy after 30 s (it is $(hstate "$i"))"
  return 1
}
# restart I SIGNAL: signals instance I, which cluster.sh starts again, and waits until the new process is in
# service. (A restart within HAProxy's two failed checks is never seen as DOWN: the balancer keeps it in
# rotation and redispatches what the closed port refuses.)
restart() {
  local i=$1 old t0
  old=$(instance_pid "$i")
  t0=$(date +%s.%N)
  kill -"$2" "$old"
  for _ in $(seq 1 120); do
    [ "$(instance_pid "$i")" != "$old" ] && curl -sf -o /dev/null "http://127.0.0.1:$(eval echo "\$instance_admin_$i")/ready" &&
      break
    sleep 0.25
  done
  [ "$(instance_pid "$i")" != "$old" ] || fail "instance $i was not started again"
  wait_state "$i" UP || true
  echo "  instance $i: SIG$2, back in service after $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
}
haproxy_cmd() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2] + "\n").encode())
print(s.makefile().read(), end="")' "$haproxy_sock" "$1"
}
start_load() {
  python3 "$root/tests/cluster/steady.py" "$port" 300 "$workers" "$rate" "${paths[@]}" >"$work/load.$1" &
  load_pid=$!
  sleep "$pre"
}
# Stops the load and prints its figures; LOAD holds its JSON.
stop_load() {
  sleep "$post"
  kill -TERM "$load_pid"
  wait "$load_pid" || true
  load_pid=""
  LOAD=$(cat "$work/load.$1")
  python3 -c 'import json, sys
r = json.loads(sys.argv[2])
print("%s: %d requests in %.0f s (%.0f/s), statuses %s, %d failed %s" % (sys.argv[1], r["requests"], r["seconds"],
      r["per_second"], r["statuses"], r["failed"], r["failures"][:5] if r["failures"] else ""))' "$1" "$LOAD"
}
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$LOAD" "$1"; }

# Throughput with 1..N instances in service (the others in maintenance), CPU per request of each part.
if [ "$smoke" -eq 0 ]; then
  clk=$(getconf CLK_TCK)
  pg_pid=$(head -n 1 "$pg_dir/data/postmaster.pid")
  standby_pid=$(head -n 1 "$standby_dir/data/postmaster.pid")
  echo
  echo "| instances in service | req/s through HAProxy (p99) | CPU ms per request: HAProxy | instances | PostgreSQL standby + primary | wrk |"
  echo "|---|---|---|---|---|---|"
  for k in $(seq 1 "$count"); do
    for i in $(seq 1 "$count"); do
      if [ "$i" -le "$k" ]; then haproxy_cmd "set server instances/i$i state ready" >/dev/null; wait_state "$i" UP
      else haproxy_cmd "set server instances/i$i state maint" >/dev/null; wait_state "$i" MAINT; fi
    done
    pids=()
    for i in $(seq 1 "$count"); do pids+=("$(instance_pid "$i")"); done
    read -r h0 s0 p0 < <(tree_ticks "$haproxy_pid" "$standby_pid" "$pg_pid")
    i0=$(tree_ticks "${pids[@]}" | awk '{ for (i = 1; i <= NF; i++) t += $i; print t }')
    g0=$(reaped_ticks $$)
    out=$(wrk -t2 -c16 -d"${secs}s" --latency "http://127.0.0.1:$port$user_path")
    g1=$(reaped_ticks $$)
    read -r h1 s1 p1 < <(tree_ticks "$haproxy_pid" "$standby_pid" "$pg_pid")
    i1=$(tree_ticks "${pids[@]}" | awk '{ for (i = 1; i <= NF; i++) t += $i; print t }')
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
    n=$(awk '/requests in/ { print $1 }' <<<"$out")
    ! grep -q "Non-2xx\|Socket errors" <<<"$out" || fail "throughput with $k: $(grep "Non-2xx\|Socket errors" <<<"$out")"
    awk -v k="$k" -v r="$rps" -v p="$p99" -v n="$n" -v hz="$clk" -v h=$((h1 - h0)) -v i=$((i1 - i0)) \
      -v s=$((s1 - s0)) -v q=$((p1 - p0)) -v g=$((g1 - g0)) 'BEGIN { f = 1000 / hz / n
      printf "| %d | %.0f (%s) | %.3f | %.3f | %.3f + %.3f | %.3f |\n", k, r, p, h * f, i * f, s * f, q * f, g * f }'
  done
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
fi

# Rolling restart: each instance stopped with SIGTERM, drains, is started again, and back in service.
start_load rolling
for i in $(seq 1 "$count"); do
  restart "$i" TERM
done
stop_load rolling
[ "$(field failed)" -eq 0 ] || fail "the rolling restart lost $(field failed) requests"
for i in $(seq 1 "$count"); do
  grep -qs "Stop requested: requests in flight have up to" "$(eval echo "\$instance_dir_$i")"/log/access_*.txt ||
    fail "instance $i did not drain"
done

# SIGKILL of one instance: at most the requests in flight on it fail, one per load worker at most.
start_load kill
restart 1 KILL
stop_load kill
[ "$(field failed)" -le "$workers" ] || fail "SIGKILL of one instance failed $(field failed) requests (> $workers in flight)"

# The standby: reads there while it is up, none on the primary; stopped, they move to the primary.
sessions() { sql "$1" "select count(*) || ' sessions of zum (' || count(*) filter (where state = 'active') || ' active)'
  from pg_stat_activity where usename = 'zum'"; }
xacts() { sql "$1" "select xact_commit from pg_stat_database where datname = 'velnor'"; }
start_load standby
x_s0=$(xacts "$standby_port") x_p0=$(xacts "$pg_port")
sleep 2
echo "standby up:   standby $(sessions "$standby_port"); primary $(sessions "$pg_port")"
x_s1=$(xacts "$standby_port") x_p1=$(xacts "$pg_port")
echo "standby up:   transactions in 2 s: standby $((x_s1 - x_s0)), primary $((x_p1 - x_p0))"
[ "$((x_s1 - x_s0))" -gt 0 ] || fail "no reads on the standby while it was up"
[ "$(sql "$pg_port" "select count(*) from pg_stat_activity where usename = 'zum'")" -eq 0 ] ||
  fail "sessions of the service on the primary while the standby was up"
t_stop=$(python3 -c 'import time; print(time.time())')
pg_stop "$standby_dir"
sleep 5
x_p2=$(xacts "$pg_port")
sleep 2
echo "standby down: primary $(sessions "$pg_port")"
x_p3=$(xacts "$pg_port")
echo "standby down: transactions on the primary in 2 s: $((x_p3 - x_p2))"
[ "$((x_p3 - x_p2))" -gt 0 ] || fail "no reads moved to the primary"
stop_load standby
# Failures only around the stop: none later than 5 s after it.
read -r late first last < <(python3 -c 'import json, sys
r = json.loads(sys.argv[1]); stop = float(sys.argv[2]) - r["started"]; t = [x - stop for x in r["failure_times"]]
print(sum(1 for x in t if x > 5), "%+.2f" % min(t) if t else "-", "%+.2f" % max(t) if t else "-")' "$LOAD" "$t_stop")
echo "standby down: $(field failed) requests failed, from $first s to $last s after the stop; $late later than 5 s"
[ "$late" -eq 0 ] || fail "requests still failed more than 5 s after the standby stopped"

echo "cluster run $([ "$smoke" -eq 1 ] && echo smoke || echo full) done in $(($(date +%s) - started)) s"
[ "$status" -eq 0 ] && echo "ok"
exit "$status"
