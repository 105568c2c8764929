#!/usr/bin/env bash
# The service scaled out on this machine, in one command (the counterpart of scripts/demo.sh): installs what is
# missing, builds, starts a private PostgreSQL primary with the demo data (kept in .cluster/ and reused by the
# next run) and a hot standby made from it with pg_basebackup -R, a private mosquitto broker with the simulated
# fleet, N instances of the service that read from the standby while it is up (target_session_attrs=
# prefer-standby, primary as fall-back), drain on stop and have their admin listener on, each started again when
# it ends (as systemd's Restart=always would), and HAProxy in front on port 3030 (round robin, health check on
# /ready). Ctrl-C stops all of it, and nothing else.
#
# Environment: WEBAPI_CLUSTER_PORT (3030, the balancer), WEBAPI_CLUSTER_INSTANCES (3), WEBAPI_CLUSTER_DIR
# (.cluster), WEBAPI_BUILD_DIR (build), WEBAPI_CLUSTER_POOL_SIZE (16 connections kept per instance; 0: a new
# connection per data-access object), WEBAPI_CLUSTER_DRAIN (5 s), WEBAPI_DEMO_MACHINES (40) and WEBAPI_DEMO_DAYS
# (30) for a new installation. While it runs, DIR/cluster.env names its ports, folders and process-id files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"
. "$root/scripts/lib/demo.sh"

port=${WEBAPI_CLUSTER_PORT:-3030}
count=${WEBAPI_CLUSTER_INSTANCES:-3}
cluster=${WEBAPI_CLUSTER_DIR:-$root/.cluster}
build=${WEBAPI_BUILD_DIR:-$root/build}
pool_size=${WEBAPI_CLUSTER_POOL_SIZE:-16}
drain=${WEBAPI_CLUSTER_DRAIN:-5}
machines=${WEBAPI_DEMO_MACHINES:-40}
days=${WEBAPI_DEMO_DAYS:-30}
say() { echo "cluster.sh: $*" >&2; }
die() { say "$*"; exit 1; }

[[ $port =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || die "WEBAPI_CLUSTER_PORT must be a TCP port"
[[ $count =~ ^[1-9][0-9]?$ ]] || die "WEBAPI_CLUSTER_INSTANCES must be a number from 1 to 99"
[[ $pool_size =~ ^[0-9]+$ ]] || die "WEBAPI_CLUSTER_POOL_SIZE must be a number of connections"
[[ $drain =~ ^[0-9]+$ ]] || die "WEBAPI_CLUSTER_DRAIN must be a number of seconds"

bash "$root/scripts/deps.sh"
if ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then
  die "port $port is taken; stop what listens there or choose another with WEBAPI_CLUSTER_PORT"
fi
build_service "$build"

mkdir -p "$cluster"
chmod 755 "$cluster"
pg_dir=$(pg_home "$cluster" pg)
standby_dir=$(pg_home "$cluster" standby)
if [ -f "$pg_dir/data/postmaster.pid" ] && as_pg "$PG_BIN/pg_ctl" -D "$pg_dir/data" status >/dev/null 2>&1; then
  die "a cluster is already running on $pg_dir; stop it first (Ctrl-C in its terminal)"
fi

# Stop, in reverse order, exactly what this run started.
supervisors=() sim_pid="" haproxy_pid="" started_pg=0 started_standby=0 started_mqtt=0
cleanup() {
  # A second stop request (a process group signalled twice) must not cut the clean-up short.
  trap '' INT TERM
  trap - EXIT
  local p
  if [ -n "$haproxy_pid" ]; then kill -TERM "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true; fi
  for p in "${supervisors[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${supervisors[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  [ "$started_mqtt" -eq 1 ] && mqtt_stop "$cluster/mqtt"
  [ "$started_standby" -eq 1 ] && pg_stop "$standby_dir"
  [ "$started_pg" -eq 1 ] && pg_stop "$pg_dir"
  rm -f "$cluster/cluster.env"
  say "stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The primary, with the demo installation.
demo_primary "$pg_dir" "$cluster" "$machines" "$days"

# The hot standby: a fresh copy of the primary on every run (a few seconds), streaming from it from then on.
if ! grep -qs '^host replication' "$pg_dir/data/pg_hba.conf"; then
  echo 'host replication postgres 127.0.0.1/32 scram-sha-256' | as_pg tee -a "$pg_dir/data/pg_hba.conf" >/dev/null
  as_pg "$PG_BIN/pg_ctl" -D "$pg_dir/data" reload >/dev/null
fi
pg_stop "$standby_dir"
rm -rf "$standby_dir"
mkdir -p "$standby_dir"
if [ "$(id -u)" -eq 0 ]; then chown postgres: "$standby_dir"; fi
say "copying the primary into the standby $standby_dir (pg_basebackup -R)"
# runuser keeps the environment: the password reaches it, and goes no further.
PGPASSWORD=$pg_password as_pg "$PG_BIN/pg_basebackup" -h 127.0.0.1 -p "$pg_port" -U postgres -D "$standby_dir/data" \
  -R -X stream -c fast ||
  die "pg_basebackup failed"
standby_port=$(free_port)
started_standby=1
pg_start "$standby_dir" "$standby_port"
[ "$(psql_q -p "$standby_port" -At -c 'select pg_is_in_recovery()')" = t ] || die "the standby is not in recovery"
say "hot standby on 127.0.0.1:$standby_port, streaming from the primary on 127.0.0.1:$pg_port"

mqtt_port=$(free_port)
started_mqtt=1
# Without Nagle's delay: event streams get a burst of answers at once, not 40 ms apart.
mqtt_start "$cluster/mqtt" "$mqtt_port" 1048576 "set_tcp_nodelay true"
fleet_start "$build" "$cluster" "$mqtt_port"

# supervise DIR: runs the instance in DIR and starts it again 1 s after it ends, until this subshell is told to
# stop (TERM), which it passes on. The instance's current process id is in DIR/pid.
supervise() {
  local dir=$1 child="" stopping=0 status
  trap 'stopping=1; [ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true' TERM
  trap '' INT
  while [ "$stopping" -eq 0 ]; do
    "$dir/torvane-restapi" >>"$dir/out.txt" 2>&1 &
    child=$!
    echo "$child" >"$dir/pid"
    status=0
    while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
    [ "$stopping" -eq 0 ] || break
    echo "$(date +%T) ended with status $status; starting again in 1 s" >>"$dir/out.txt"
    sleep 1
  done
}

# The instances, each in a folder of its own (conf.ini and log/ beside the executable).
db_lines="target_session_attrs=prefer-standby
connect_timeout=2"
[ "$pool_size" -eq 0 ] || db_lines+=$'\n'"pool_size=$pool_size"
# pick_port: a free port in `picked`, none picked before (those are not listening yet).
taken=" $port "
pick_port() {
  picked=$(free_port)
  while [[ $taken == *" $picked "* ]]; do picked=$(free_port); done
  taken+="$picked "
}
{
  echo "balancer_port=$port"
  echo "pg_port=$pg_port pg_dir=$pg_dir"
  echo "standby_port=$standby_port standby_dir=$standby_dir"
  echo "mqtt_port=$mqtt_port secrets=$cluster/secrets"
  echo "instances=$count"
} >"$cluster/cluster.env.new"
servers=""
for i in $(seq 1 "$count"); do
  dir=$cluster/i$i
  mkdir -p "$dir"
  cp -f "$build/torvane-restapi" "$dir/torvane-restapi"
  pick_port
  ip=$picked
  pick_port
  ap=$picked
  # HAProxy connects from 127.0.0.2 alone and names the client in X-Forwarded-For: limits and logs then count
  # each client, not the balancer.
  write_conf "$dir/conf.ini" "$ip" "$ap" 127.0.0.1,127.0.0.1 "$standby_port,$pg_port" "$mqtt_port" "$db_lines" \
    "drain_seconds=$drain"$'\n'"trusted_proxies=127.0.0.2"
  rm -f "$dir/error.txt" "$dir/pid"
  supervise "$dir" &
  supervisors+=($!)
  echo "instance_dir_$i=$dir instance_port_$i=$ip instance_admin_$i=$ap" >>"$cluster/cluster.env.new"
  # The health check asks the admin listener's /ready; requests go to the API port.
  servers+="  server i$i 127.0.0.1:$ip check port $ap"$'\n'
done

# HAProxy in front: round robin over the instances that answer /ready, a failed connection tried again on
# another instance (option redispatch); answers are never retried, except an empty one from an instance that
# died under the request (every API request is a read, so asking again is safe).
pick_port
stats_port=$picked
mkdir -p "$cluster/haproxy"
cat >"$cluster/haproxy/haproxy.cfg" <<CFG
global
  maxconn 4096
  stats socket $cluster/haproxy/admin.sock mode 600 level admin

defaults
  mode http
  timeout connect 2s
  timeout client 30s
  timeout server 30s
  timeout http-keep-alive 10s
  retries 3
  option redispatch
  retry-on conn-failure empty-response
  option forwardfor

frontend api
  bind 127.0.0.1:$port
  default_backend instances

backend instances
  balance roundrobin
  option httpchk GET /ready
  http-check expect status 200
  # /ready may take up to 2 s (a fresh database session and broker connection, each with its own 2 s limit):
  # a check must be given longer than that, or a busy instance is taken out of service for being busy.
  timeout check 3s
  default-server inter 1s fall 2 rise 2 source 127.0.0.2
$servers
listen stats
  bind 127.0.0.1:$stats_port
  stats enable
  stats uri /
  stats refresh 5s
CFG
haproxy -c -q -f "$cluster/haproxy/haproxy.cfg" || die "HAProxy refuses its configuration"
haproxy -db -f "$cluster/haproxy/haproxy.cfg" >"$cluster/haproxy/haproxy.log" 2>&1 &
haproxy_pid=$!
echo "haproxy_pid=$haproxy_pid stats_port=$stats_port haproxy_sock=$cluster/haproxy/admin.sock" >>"$cluster/cluster.env.new"
mv "$cluster/cluster.env.new" "$cluster/cluster.env"

# Ready when HAProxy sees every instance up (its CSV statistics: proxy, server, ..., status in field 18).
up=0
for _ in $(seq 1 240); do
  up=$({ curl -s "http://127.0.0.1:$stats_port/;csv" || true; } |
    awk -F, '$1 == "instances" && $2 ~ /^i[0-9]+$/ && $18 == "UP"' | wc -l)
  [ "$up" -eq "$count" ] && break
  kill -0 "$haproxy_pid" 2>/dev/null || { cat "$cluster/haproxy/haproxy.log" >&2; die "HAProxy ended"; }
  sleep 0.5
done
[ "$up" -eq "$count" ] || die "only $up of $count instances became ready (see $cluster/i*/out.txt and log/)"

print_keys "$port"
echo
echo "Instances (admin listener: readiness, metrics; the balancer checks /ready):"
for i in $(seq 1 "$count"); do
  ip=$(sed -n "s/.*instance_port_$i=\([0-9]*\).*/\1/p" "$cluster/cluster.env")
  ap=$(sed -n "s/.*instance_admin_$i=\([0-9]*\).*/\1/p" "$cluster/cluster.env")
  echo "  i$i: API 127.0.0.1:$ip  http://127.0.0.1:$ap/ready  http://127.0.0.1:$ap/metrics  (folder $cluster/i$i)"
done
cat <<TEXT

HAProxy statistics: http://127.0.0.1:$stats_port/
PostgreSQL primary 127.0.0.1:$pg_port, hot standby 127.0.0.1:$standby_port (reads go to the standby while it is up)

Balancer on http://127.0.0.1:$port with $count instances; Ctrl-C stops the cluster.
TEXT

status=0
wait "$haproxy_pid" || status=$?
haproxy_pid=""
say "HAProxy ended (status $status)"
exit "$status"
