#!/usr/bin/env bash
# Load benchmark over the demo installation. For every resource, in one run and on the same data:
#  - the service in default mode (a new database connection per data-access object) under wrk, beside
#    `pgbench -C` running the same statements over the same number of new connections;
#  - the service in reuse mode (pool_size) under wrk, beside `pgbench` pooled (connections kept) on the same
#    statements, parsed anew each time and prepared once per connection, and `pgbench -C` through pgbouncer
#    (what an operator gets by putting one in front);
#  - for info and summary lasthour, a Node.js fastify + pg pool service (bench/peer/) answering the same way;
#  - the not-found route (no database) beside nginx answering a static 404.
#
#   bench/load.sh [seconds per run (10)] [connections (16)] [rounds (2)]
#
# Rounds alternate the order of the measures (forward, then backward), so a burst of load on this shared
# machine hits both sides of a ratio alike; the figures are the mean over the rounds. Prints a Markdown table.
# WEBAPI_BUILD_DIR picks the build (default build/, built Release when new); WEBAPI_DEMO_DIR the demo (.demo/).
# WEBAPI_LOAD_MQTT_SHARED=1 runs both services with [mqtt] shared_session=1.
# WEBAPI_LOAD_IO_THREADS=N gives the reuse-mode copy N event loops ([http] io_threads).
# WEBAPI_LOAD_BEFORE=<an earlier build's torvane-restapi> runs it too, in both modes with the same settings, and
# adds a table of the two builds side by side with their CPU and thread switches per request.
# WEBAPI_LOAD_PIN="SERVICES DATABASE BROKER LOAD" (four taskset core lists, e.g. "0-3 4-7 8-9 10-13") pins the
# services (with the Node.js peer, nginx and pgbouncer), PostgreSQL, mosquitto with the simulated fleet, and
# wrk and pgbench each to cores of their own, so the figures do not depend on where the scheduler put whom.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"
. "$root/bench/lib/packages.sh"
. "$root/bench/lib/cpu.sh"
. "$root/bench/lib/demo.sh"

pin=()
if [ -n "${WEBAPI_LOAD_PIN:-}" ]; then
  read -r -a pin <<<"$WEBAPI_LOAD_PIN"
  [ "${#pin[@]}" -eq 4 ] || { echo "load.sh: WEBAPI_LOAD_PIN needs four core lists" >&2; exit 2; }
fi
# Runs a command on the load generator's cores when pinning.
on_load_cores() { if [ "${#pin[@]}" -eq 4 ]; then taskset -c "${pin[3]}" "$@"; else "$@"; fi; }
# pin_tree CORES PID...: every thread of each process and of its descendants onto CORES (later children inherit).
pin_tree() {
  local cores=$1 p c
  shift
  for p in "$@"; do
    [ -n "$p" ] || continue
    taskset -a -cp "$cores" "$p" >/dev/null 2>&1 || true
    for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do pin_tree "$cores" "$c"; done
  done
}

secs=${1:-10}
conns=${2:-16}
rounds=${3:-2}
[[ $secs =~ ^[0-9]+$ && $conns =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ ]] ||
  { echo "usage: bench/load.sh [seconds] [connections] [rounds]" >&2; exit 2; }
threads=2
# A request holds one connection at a time, so one per client would do; 3 per client leaves room to spare and
# keeps the figures comparable with the earlier runs in bench/README.md.
pool_size=$((3 * conns))

bash "$root/scripts/deps.sh"
bench_packages wrk nginx-light pgbouncer
# Any Node.js with npm does; Debian's when there is none.
command -v node >/dev/null && command -v npm >/dev/null || bench_packages nodejs npm
work=$(mktemp -d /tmp/webapi-load.XXXXXX)
chmod 755 "$work"
port=$(free_port)

demo_pid="" reuse_pid="" peer_pid="" nginx_pid="" bouncer_pid="" before_pid="" before_reuse_pid=""
before=${WEBAPI_LOAD_BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || { echo "load.sh: WEBAPI_LOAD_BEFORE is no executable: $before" >&2; exit 2; }
stop_pid() {
  local pid=$1 signal=${2:-TERM}
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -"$signal" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap '' INT TERM
  trap - EXIT
  stop_pid "$peer_pid"
  stop_pid "$reuse_pid"
  stop_pid "$before_pid"
  stop_pid "$before_reuse_pid"
  stop_pid "$nginx_pid" QUIT
  # runuser does not pass the signal on: pgbouncer itself is stopped by the process id it wrote.
  [ -s "$work/pgbouncer/pgbouncer.pid" ] && kill -TERM "$(cat "$work/pgbouncer/pgbouncer.pid")" 2>/dev/null || true
  stop_pid "$bouncer_pid"
  stop_pid "$demo_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "load.sh: nothing listens on port $1 ($2)" >&2
  return 1
}

WEBAPI_DEMO_POOL_SIZE= WEBAPI_DEMO_MQTT_SHARED=${WEBAPI_LOAD_MQTT_SHARED:-} bench_demo_start "$port" "$work/demo"

svc_pid=$(ss -Htlnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2)

demo=${WEBAPI_DEMO_DIR:-$root/.demo}
bench_demo_env "$demo"
path_keys="/api/v1/$user_key/$api_key"

# The same service in reuse mode: the demo's executable and settings in a folder of its own, another port.
reuse_port=$(free_port)
bench_service_copy "$demo" "$work/reuse" "$reuse_port" "$pool_size"
[ -z "${WEBAPI_LOAD_IO_THREADS:-}" ] ||
  sed -i "s/^\[http\]\$/[http]\nio_threads=$WEBAPI_LOAD_IO_THREADS/" "$work/reuse/conf.ini"
"$work/reuse/torvane-restapi" >"$work/reuse/out.txt" 2>&1 &
reuse_pid=$!
wait_port "$reuse_port" "the service in reuse mode"

# The earlier build, when given: the same settings in both modes, each on a port of its own.
if [ -n "$before" ]; then
  before_port=$(free_port)
  bench_service_copy "$demo" "$work/before" "$before_port" 0
  cp "$before" "$work/before/torvane-restapi"
  "$work/before/torvane-restapi" >"$work/before/out.txt" 2>&1 &
  before_pid=$!
  wait_port "$before_port" "the earlier build"
  before_reuse_port=$(free_port)
  bench_service_copy "$demo" "$work/before-reuse" "$before_reuse_port" "$pool_size"
  cp "$before" "$work/before-reuse/torvane-restapi"
  "$work/before-reuse/torvane-restapi" >"$work/before-reuse/out.txt" 2>&1 &
  before_reuse_pid=$!
  wait_port "$before_reuse_port" "the earlier build in reuse mode"
fi

# pgbouncer in front of the demo's database, as an operator would run it for a connection-per-request client:
# transaction pooling, a server pool as large as the client count, clients authenticated by SCRAM.
bouncer_port=$(free_port)
mkdir -p "$work/pgbouncer"
(umask 077; printf '"zum" "%s"\n' "$zum_password" >"$work/pgbouncer/users.txt")
cat >"$work/pgbouncer/pgbouncer.ini" <<INI
[databases]
velnor = host=127.0.0.1 port=$pg_port dbname=velnor
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bouncer_port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $work/pgbouncer/users.txt
pool_mode = transaction
default_pool_size = $conns
max_client_conn = $((4 * conns))
logfile = $work/pgbouncer/pgbouncer.log
pidfile = $work/pgbouncer/pgbouncer.pid
INI
# pgbouncer refuses to run as root.
if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$work/pgbouncer"; fi
as_pg pgbouncer "$work/pgbouncer/pgbouncer.ini" >/dev/null 2>&1 &
bouncer_pid=$!
wait_port "$bouncer_port" pgbouncer

# nginx answering 404 from an empty document root, two workers for two cores, no access log.
ngx_port=$(free_port)
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$ngx_port; root $work/nginx/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
nginx_pid=$!
wait_port "$ngx_port" nginx

# The Node.js peer, its pool as large as the client count (each of its requests holds one connection at a time).
peer_port=$(free_port)
if [ ! -d "$root/bench/peer/node_modules" ]; then (cd "$root/bench/peer" && npm ci --no-audit --no-fund >&2); fi
PGUSER=zum PGPASSWORD=$zum_password PEER_PORT=$peer_port PEER_POOL=$conns node "$root/bench/peer/server.js" \
  >"$work/peer.out" 2>&1 &
peer_pid=$!
wait_port "$peer_port" "the Node.js peer"

# The windows the service computes for this user's date words (its clock moved by the user's offset unless that
# equals the host's), and the machines of the key.
IFS='|' read -r lh_s lh_e d_s d_e t_s t_e w_s w_e last_hour < <(psql -X -At -v uk="$user_key" <<'SQL'
with o as (select ttimezone_offset as off from ttimezone join tusuario using (ttimezone_id) where tusuario_key = :'uk'),
h as (select (extract(timezone from now()) / 60)::int as hm),
s as (select case when ceil(off) = trunc(hm / 60.0) and ceil((off - ceil(off)) * 60) = hm - trunc(hm / 60.0) * 60
                  then interval '0' else make_interval(hours => ceil(off)::int, mins => ceil((off - ceil(off)) * 60)::int)
             end as shift from o, h),
n as (select localtimestamp + shift as t from s)
select t - interval '1 hour', t, t - interval '24 hours', t, date_trunc('day', t),
       date_trunc('day', t) + interval '1 day' - interval '1 millisecond', date_trunc('day', t) - interval '8 days',
       date_trunc('day', t) - interval '1 millisecond', date_trunc('hour', localtimestamp) - interval '1 hour' from n
SQL
)
mapfile -t serials < <(psql -X -At -c "select tsensor_id from tequipamento e join tapiintegraitem ai
  using (tequipamento_id) join tapiintegra a using (tapiintegra_id) join tusuario u using (tusuario_id)
  where tusuario_key = '$user_key' and tapiintegra_codigo = '$api_key'")

# One statement of the service, by the name of its constant, with the filter placeholders emptied.
statement() {
  python3 - "$root/src/data" "$1" "${2:-}" <<'PY'
import glob, re, sys
folder, name, table = sys.argv[1], sys.argv[2], sys.argv[3]
for path in sorted(glob.glob(folder + "/*.hpp")):
    m = re.search(r"\b" + name + r"\s*=\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*;", open(path).read())
    if m:
        text = "".join(bytes(s, "utf-8").decode("unicode_escape") for s in re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(1)))
        for p in ("__FSP__", "__FTP__", "__FCO__"):
            text = text.replace(p, "")
        print(text.replace("__CTABLE__", table).rstrip().rstrip(";") + ";")
        sys.exit(0)
sys.exit(1)
PY
}

# The pgbench scripts of a resource, one per database connection the service opens for it, in the order it
# runs them: $work/KIND.a.sql (the route's own connection: key check and the resource's statements) and, for
# a date word or a statistics resource, $work/KIND.b.sql (the second connection: the user's time zone, or the
# machine list). $work/KIND.all.sql holds them all, for one kept connection.
scripts() {
  local kind=$1 a=$work/$1.a.sql b=$work/$1.b.sql i
  : >"$a"
  rm -f "$b"
  statement kSqlIsValidApiKey >>"$a" || return 1
  case $kind in
    info | currentstate) statement kSqlMachinesOfIntegration >>"$a" ;;
    taglist) statement kSqlTags >>"$a" ;;
    summary_*) statement kSqlSummary >>"$a" && statement kSqlUserTimezone >"$b" ;;
    message | alarm) statement kSqlMessageAlarm >>"$a" && statement kSqlUserTimezone >"$b" ;;
    hourly) statement kSqlConsolidated consolidadohora >>"$a" && statement kSqlUserTimezone >"$b" ;;
    daily) statement kSqlConsolidated consolidadodia >>"$a" && statement kSqlUserTimezone >"$b" ;;
    overallactive | totalpulses)
      statement kSqlMachinesOfIntegration >"$b"
      local name=kSqlOverallActive var=sensorid one
      [ "$kind" = totalpulses ] && name=kSqlTotalPulses var=sensorId
      one=$(statement $name) || return 1
      for i in "${!serials[@]}"; do sed "s/:$var\b/:m$i/g" <<<"$one" >>"$a"; done
      ;;
  esac
  # The service binds its times as timestamps; pgbench would leave their type to the server's guess.
  sed -i -E 's/:(start_time|end_time|lastHour)\b/&::timestamp/g' "$a"
  if [ -f "$b" ]; then cat "$a" "$b"; else cat "$a"; fi >"$work/$kind.all.sql"
  [ -s "$a" ]
}

# Requests per second pgbench allows for a resource, in one of four ways:
#   new      - a new connection per script run, as the default mode opens one per data-access object;
#   pooled   - every statement of the request on kept connections, each parsed and planned anew (-M extended);
#   prepared - like pooled, each statement prepared once per connection (-M prepared), as the reuse mode does;
#   bouncer  - like new, but through pgbouncer.
# With two scripts (two connections per request), each run of either counts as half a request.
pgbench_rate() {
  local kind=$1 how=$2 out parts files=() mode=extended
  [ "$how" = prepared ] && mode=prepared
  local flags=(-n -M "$mode" -c "$conns" -j "$threads" -T "$secs")
  local -n vars_ref=pg_vars_$kind
  case $how in
    new | bouncer)
      flags+=(-C)
      files=(-f "$work/$kind.a.sql")
      [ -f "$work/$kind.b.sql" ] && files+=(-f "$work/$kind.b.sql")
      ;;
    pooled | prepared) files=(-f "$work/$kind.all.sql") ;;
  esac
  parts=$(( ${#files[@]} / 2 ))
  local host_port=(-h 127.0.0.1 -p "$pg_port")
  [ "$how" = bouncer ] && host_port=(-h 127.0.0.1 -p "$bouncer_port")
  out=$(PGUSER=zum PGPASSWORD=$zum_password on_load_cores pgbench "${host_port[@]}" "${flags[@]}" "${vars_ref[@]}" "${files[@]}" \
    velnor 2>>"$work/pgbench.err") || true
  awk -v parts="$parts" '/^tps = / { printf "%.1f", $3 / parts; found = 1 } END { if (!found) print "fail" }' <<<"$out"
}

pg_pid=$(ss -Htlnp "sport = :$pg_port" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2)
if [ "${#pin[@]}" -eq 4 ]; then
  # The demo's tree holds the broker and the fleet; the services are moved on from there.
  pin_tree "${pin[2]}" "$demo_pid"
  pin_tree "${pin[0]}" "$svc_pid" "$reuse_pid" "$before_pid" "$before_reuse_pid" "$peer_pid" "$nginx_pid" \
    "$(cat "$work/pgbouncer/pgbouncer.pid" 2>/dev/null)"
  pin_tree "${pin[1]}" "$pg_pid"
  echo "load.sh: services on cores ${pin[0]}, PostgreSQL on ${pin[1]}, broker and fleet on ${pin[2]}," \
    "wrk and pgbench on ${pin[3]}" >&2
fi

# Thread switches (voluntary and not) of every thread of process $1 so far; 0 for none.
switches() {
  [ "$1" = none ] && { echo 0; return; }
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# Runs a measure and prints "rate p99 requests server-ticks database-ticks generator-ticks server-switches";
# SERVER names the process whose CPU is the server's (the service, the peer, nginx, pgbouncer or none).
measured() {
  local server=$1 me=$BASHPID s0 d0 s1 d1 g0 w0 out rate p99
  shift
  read -r s0 d0 < <(tree_ticks "$server" "$pg_pid")
  g0=$(reaped_ticks "$me")
  w0=$(switches "$server")
  out=$("$@")
  read -r rate p99 <<<"$out"
  read -r s1 d1 < <(tree_ticks "$server" "$pg_pid")
  echo "$rate ${p99:--} $(awk -v r="${rate%%!*}" -v s="$secs" 'BEGIN { printf "%.0f", r * s }')" \
    "$((s1 - s0)) $((d1 - d0)) $(($(reaped_ticks "$me") - g0)) $(($(switches "$server") - w0))"
}

# wrk against one URL: "requests/s p99", requests/s marked with ! when an answer was not the expected status.
wrk_rate() {
  local url=$1 out rps p99
  out=$(on_load_cores wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 60s --latency "$url")
  rps=$(awk '/^Requests\/sec:/ { printf "%.1f", $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  if grep -q "Socket errors" <<<"$out"; then rps="${rps}!"; fi
  if [[ $url != *nothing* ]] && grep -q "Non-2xx" <<<"$out"; then rps="${rps}!"; fi
  echo "$rps $p99"
}

# The resources: name, path and query, pgbench kind, window start and end, message type.
resources=(
  "info||info"
  "taglist|/taglist|taglist"
  "summary lasthour|/summary?lasthour|summary_hour|$lh_s|$lh_e"
  "summary last24hours|/summary?last24hours|summary_day|$d_s|$d_e"
  "message last24hours|/message?last24hours|message|$d_s|$d_e|MENSAGEM"
  "alarm last7days|/alarm?last7days|alarm|$w_s|$w_e|ALARME"
  "consolidated hourly today|/consolidated?hourly&today|hourly|$t_s|$t_e"
  "consolidated daily last7days|/consolidated?daily&last7days|daily|${w_s%% *} 00:00:00|$(date -d "${w_e%% *}" +%F) 00:00:00"
  "overallactive|/overallactive|overallactive"
  "totalpulses|/totalpulses|totalpulses"
  "currentstate|/currentstate|currentstate"
)

# WEBAPI_LOAD_ONLY (a regular expression over the names) measures some resources alone.
if [ -n "${WEBAPI_LOAD_ONLY:-}" ]; then
  kept=()
  for r in "${resources[@]}"; do [[ ${r%%|*} =~ $WEBAPI_LOAD_ONLY ]] && kept+=("$r"); done
  resources=("${kept[@]}")
fi

# Every measure of the run, as "resource-index|column|command": the order is reversed every other round.
measures=()
declare -A size code
for i in "${!resources[@]}"; do
  IFS='|' read -r name path kind start end tipo <<<"${resources[$i]}"
  scripts "$kind" || { echo "load.sh: no statements for $kind" >&2; exit 1; }
  vars=(-D "user_key=$user_key" -D "api_key=$api_key" -D "lastHour=$last_hour")
  # pgbench refuses an empty definition; a resource without a window names none of these.
  [ -z "$start" ] || vars+=(-D "start_time=$start" -D "end_time=$end")
  [ -z "$tipo" ] || vars+=(-D "tipo=$tipo")
  for j in "${!serials[@]}"; do vars+=(-D "m$j=${serials[$j]}"); done
  eval "pg_vars_$kind=(\"\${vars[@]}\")"
  read -r code[$i] size[$i] < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "http://127.0.0.1:$port$path_keys$path")
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$reuse_port$path_keys$path")" = "${code[$i]}" ] ||
    { echo "load.sh: $name answers differently in reuse mode" >&2; exit 1; }
  measures+=("$i|default|$svc_pid wrk_rate http://127.0.0.1:$port$path_keys$path"
    "$i|new|none pgbench_rate $kind new"
    "$i|reuse|$reuse_pid wrk_rate http://127.0.0.1:$reuse_port$path_keys$path"
    "$i|pooled|none pgbench_rate $kind pooled"
    "$i|prepared|none pgbench_rate $kind prepared"
    "$i|bouncer|$bouncer_pid pgbench_rate $kind bouncer")
  case $kind in
    info | summary_hour) measures+=("$i|peer|$peer_pid wrk_rate http://127.0.0.1:$peer_port$path_keys$path") ;;
  esac
  [ -z "$before" ] || measures+=("$i|before|$before_pid wrk_rate http://127.0.0.1:$before_port$path_keys$path"
    "$i|before_reuse|$before_reuse_pid wrk_rate http://127.0.0.1:$before_reuse_port$path_keys$path")
done
# The same document from the peer as from the service, byte for byte.
for path in "" "/summary?lasthour"; do
  cmp -s <(curl -s "http://127.0.0.1:$reuse_port$path_keys$path") <(curl -s "http://127.0.0.1:$peer_port$path_keys$path") ||
    echo "load.sh: the Node.js peer's answer to '${path:-info}' differs from the service's (a window edge moved?)" >&2
done
nf=${#resources[@]}
measures+=("$nf|default|$svc_pid wrk_rate http://127.0.0.1:$port$path_keys/nothing"
  "$nf|nginx|$nginx_pid wrk_rate http://127.0.0.1:$ngx_port/nothing")

label() { if [ "$1" -lt "${#resources[@]}" ]; then echo "${resources[$1]%%|*}"; else echo "not-found route"; fi; }
declare -A sum p99s reqs cpu_s cpu_d cpu_g sw
loads=()
for ((r = 1; r <= rounds; r++)); do
  order=("${measures[@]}")
  if ((r % 2 == 0)); then
    order=()
    for ((k = ${#measures[@]} - 1; k >= 0; k--)); do order+=("${measures[$k]}"); done
  fi
  echo "load.sh: round $r of $rounds, ${#order[@]} measures of $secs s" >&2
  for m in "${order[@]}"; do
    IFS='|' read -r i column command <<<"$m"
    read -r -a cmd <<<"$command"
    [ -z "${WEBAPI_LOAD_VERBOSE:-}" ] || echo "load.sh: $(date +%T) $(label "$i"): $column" >&2
    read -r value p99 n ts td tg tw < <(measured "${cmd[@]}") || true
    sw[$i,$column]=$(( ${sw[$i,$column]:-0} + ${tw:-0} ))
    reqs[$i,$column]=$(( ${reqs[$i,$column]:-0} + ${n:-0} ))
    cpu_s[$i,$column]=$(( ${cpu_s[$i,$column]:-0} + ${ts:-0} ))
    cpu_d[$i,$column]=$(( ${cpu_d[$i,$column]:-0} + ${td:-0} ))
    cpu_g[$i,$column]=$(( ${cpu_g[$i,$column]:-0} + ${tg:-0} ))
    [[ $value =~ ^[0-9.]+$ ]] || { echo "load.sh: $column of $(label "$i"): $value" >&2; value=${value%%!*}; }
    sum[$i,$column]=$(awk -v a="${sum[$i,$column]:-0}" -v b="${value:-0}" 'BEGIN { print a + b }')
    [ "${p99:--}" != - ] && p99s[$i,$column]=$p99
  done
  loads+=("$(cut -d' ' -f1-3 /proc/loadavg)")
done

mean() { awk -v a="${sum[$1]:-}" -v n="$rounds" 'BEGIN { if (a == "") print "-"; else printf "%.0f", a / n }'; }
ratio() {
  awk -v a="${sum[$1]:-}" -v b="${sum[$2]:-}" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
echo "load.sh: ${#serials[@]} machines for the key; $secs s per run, $conns connections, $threads threads," \
  "$rounds rounds; pool_size=$pool_size; load average after each round: ${loads[*]}" >&2
echo "| resource | bytes | default req/s (p99) | pgbench -C | default / -C | reuse req/s (p99) | pgbench pooled | reuse / pooled | pgbench pooled prepared | reuse / prepared | pgbouncer -C | Node.js peer | reuse / peer |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for i in "${!resources[@]}"; do
  name=${resources[$i]%%|*}
  printf '| %s | %s | %s (%s) | %s | %s | %s (%s) | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "${size[$i]}" \
    "$(mean "$i,default")" "${p99s[$i,default]:-}" "$(mean "$i,new")" "$(ratio "$i,default" "$i,new")" \
    "$(mean "$i,reuse")" "${p99s[$i,reuse]:-}" "$(mean "$i,pooled")" "$(ratio "$i,reuse" "$i,pooled")" \
    "$(mean "$i,prepared")" "$(ratio "$i,reuse" "$i,prepared")" \
    "$(mean "$i,bouncer")" "$(mean "$i,peer")" "$(ratio "$i,reuse" "$i,peer")"
done
echo
echo "| not-found route (no database) | req/s (p99) | nginx static 404 (p99) | ratio |"
echo "|---|---|---|---|"
printf '| unknown resource word, 404 (nginx: /nothing) | %s (%s) | %s (%s) | %s |\n' "$(mean "$nf,default")" "${p99s[$nf,default]:-}" \
  "$(mean "$nf,nginx")" "${p99s[$nf,nginx]:-}" "$(ratio "$nf,default" "$nf,nginx")"

# Where the CPU goes, per request (ms): the server's (service, peer, nginx or pgbouncer), the database's (every
# backend) and the load generator's (wrk or pgbench), all rounds together. On a machine where everything shares
# two cores, a rate is bounded by the sum.
clk=$(getconf CLK_TCK)
cpu() {
  awk -v s="${cpu_s[$1]:-0}" -v d="${cpu_d[$1]:-0}" -v g="${cpu_g[$1]:-0}" -v n="${reqs[$1]:-0}" -v hz="$clk" -v what="$2" \
    'BEGIN { if (n == 0) { print "-"; exit } f = 1000 / hz / n
             if (what == "s") printf "%.2f + %.2f + %.2f", s * f, d * f, g * f; else printf "%.2f + %.2f", d * f, g * f }'
}
echo
echo "CPU ms per request: server + database + load generator (pgbench: database + pgbench; pgbouncer: pgbouncer + database + pgbench)"
echo
echo "| resource | default | pgbench -C | reuse | pgbench pooled | pgbench pooled prepared | pgbouncer -C | Node.js peer |"
echo "|---|---|---|---|---|---|---|---|"
for i in "${!resources[@]}"; do
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "${resources[$i]%%|*}" "$(cpu "$i,default" s)" "$(cpu "$i,new" d)" \
    "$(cpu "$i,reuse" s)" "$(cpu "$i,pooled" d)" "$(cpu "$i,prepared" d)" "$(cpu "$i,bouncer" s)" "$(cpu "$i,peer" s)"
done
printf '| not-found / nginx | %s | | | | | | nginx: %s |\n' "$(cpu "$nf,default" s)" "$(cpu "$nf,nginx" s)"

# What the allocator settings cost in memory: each service's peak and current resident set after the run.
rss() { awk '/^VmHWM:/ { h = $2 } /^VmRSS:/ { r = $2 } END { printf "%.0f MB peak, %.0f MB now", h / 1024, r / 1024 }' "/proc/$1/status"; }
echo
echo "Resident memory: default mode $(rss "$svc_pid"); reuse mode $(rss "$reuse_pid")"

[ -n "$before" ] || exit 0
# The earlier build beside this one: rates against the same yardsticks, and the service's own CPU (ms) and
# thread switches per request.
per() { awk -v a="${1:-0}" -v n="${2:-0}" -v f="$3" 'BEGIN { if (n == 0) print "-"; else printf "%.3f", a * f / n }'; }
echo
echo "| resource | before default | default | default / before | before / -C | default / -C | before reuse | reuse | reuse / before | before / prepared | reuse / prepared | CPU ms before reuse | CPU ms reuse | switches before reuse | switches reuse |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for i in "${!resources[@]}"; do
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "${resources[$i]%%|*}" \
    "$(mean "$i,before")" "$(mean "$i,default")" "$(ratio "$i,default" "$i,before")" "$(ratio "$i,before" "$i,new")" \
    "$(ratio "$i,default" "$i,new")" "$(mean "$i,before_reuse")" "$(mean "$i,reuse")" \
    "$(ratio "$i,reuse" "$i,before_reuse")" "$(ratio "$i,before_reuse" "$i,prepared")" "$(ratio "$i,reuse" "$i,prepared")" \
    "$(per "${cpu_s[$i,before_reuse]:-}" "${reqs[$i,before_reuse]:-}" "$(awk -v hz="$clk" 'BEGIN { print 1000 / hz }')")" \
    "$(per "${cpu_s[$i,reuse]:-}" "${reqs[$i,reuse]:-}" "$(awk -v hz="$clk" 'BEGIN { print 1000 / hz }')")" \
    "$(per "${sw[$i,before_reuse]:-}" "${reqs[$i,before_reuse]:-}" 1)" "$(per "${sw[$i,reuse]:-}" "${reqs[$i,reuse]:-}" 1)"
done
