#!/usr/bin/env bash
# Load benchmark over the demo installation: wrk against every resource of the service, and beside each the rate
# of `pgbench -C` running the same statements the service runs for that request (one new connection per
# transaction, as the service opens one per request): the yardstick of what the database alone allows.
#
#   bench/load.sh [seconds per run (10)] [connections (16)]
#
# Starts scripts/demo.sh on a free port (reusing its cluster in .demo/), measures, stops it. Prints a Markdown
# table for bench/README.md. WEBAPI_BUILD_DIR picks the build (default build/, built Release when new).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"

secs=${1:-10}
conns=${2:-16}
[[ $secs =~ ^[0-9]+$ && $conns =~ ^[0-9]+$ ]] || { echo "usage: bench/load.sh [seconds] [connections]" >&2; exit 2; }
threads=2
work=$(mktemp -d /tmp/webapi-load.XXXXXX)
chmod 755 "$work"
port=$(free_port)

demo_pid=""
cleanup() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

WEBAPI_DEMO_PORT=$port bash "$root/scripts/demo.sh" >"$work/demo.out" 2>"$work/demo.err" &
demo_pid=$!
for _ in $(seq 1 600); do
  grep -q "^  curl " "$work/demo.out" 2>/dev/null && curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$demo_pid" 2>/dev/null || { cat "$work/demo.err" >&2; echo "load.sh: the demo did not start" >&2; exit 1; }
  sleep 1
done

# The demo's database, as its conf.ini names it, and the first user's keys.
demo=${WEBAPI_DEMO_DIR:-$root/.demo}
conf=$demo/bin/conf.ini
pg_port=$(awk -F= '/^\[database\]/{s=1} /^\[/{if($0!="[database]")s=0} s&&$1=="port"{print $2}' "$conf")
export PGHOST=127.0.0.1 PGPORT=$pg_port PGDATABASE=velnor PGUSER=postgres
PGPASSWORD=$(sed -n 's/^postgres=//p' "$demo/secrets")
zum_password=$(sed -n 's/^zum=//p' "$demo/secrets")
export PGPASSWORD
read -r user_key api_key _ < <("$root/tools/demo-data/demo-data.sh" --keys | head -n 1)
base="http://127.0.0.1:$port/api/v1/$user_key/$api_key"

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

# pgbench script of a resource: the key check, the time zone lookup of a date word, then its own statements.
script() {
  local kind=$1 out=$work/$1.sql i
  : >"$out"
  statement kSqlIsValidApiKey >>"$out" || return 1
  case $kind in
    info | currentstate) statement kSqlMachinesOfIntegration >>"$out" ;;
    taglist) statement kSqlTags >>"$out" ;;
    summary_*) { statement kSqlUserTimezone && statement kSqlSummary; } >>"$out" ;;
    message | alarm) { statement kSqlUserTimezone && statement kSqlMessageAlarm; } >>"$out" ;;
    hourly) { statement kSqlUserTimezone && statement kSqlConsolidated consolidadohora; } >>"$out" ;;
    daily) { statement kSqlUserTimezone && statement kSqlConsolidated consolidadodia; } >>"$out" ;;
    overallactive | totalpulses)
      statement kSqlMachinesOfIntegration >>"$out"
      local name=kSqlOverallActive var=sensorid one
      [ "$kind" = totalpulses ] && name=kSqlTotalPulses var=sensorId
      one=$(statement $name) || return 1
      for i in "${!serials[@]}"; do sed "s/:$var\b/:m$i/g" <<<"$one" >>"$out"; done
      ;;
  esac
  # The service binds its times as timestamps; pgbench would leave their type to the server's guess.
  sed -i -E 's/:(start_time|end_time|lastHour)\b/&::timestamp/g' "$out"
  [ -s "$out" ]
}

pgbench_tps() {
  local kind=$1 start=$2 end=$3 tipo=$4 i
  script "$kind" || { echo "n/a"; return; }
  local vars=(-D "user_key=$user_key" -D "api_key=$api_key" -D "lastHour=$last_hour")
  # pgbench refuses an empty definition; a resource without a window names none of these.
  [ -z "$start" ] || vars+=(-D "start_time=$start" -D "end_time=$end")
  [ -z "$tipo" ] || vars+=(-D "tipo=$tipo")
  for i in "${!serials[@]}"; do vars+=(-D "m$i=${serials[$i]}"); done
  PGUSER=zum PGPASSWORD=$zum_password pgbench -n -C -M extended -c "$conns" -j "$threads" -T "$secs" "${vars[@]}" -f "$work/$kind.sql" velnor \
    2>"$work/$kind.pgbench.err" | awk '/^tps = / { printf "%.0f", $3; found = 1 } END { if (!found) print "fail" }' ||
    true
}

run() {
  local name=$1 path=$2 kind=$3 start=${4:-} end=${5:-} tipo=${6:-}
  local url="$base$path" code size out rps p50 p99 tps
  read -r code size < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "$url")
  # wrk's default 2 s time-out would drop the slow answers from the latencies; keep them all.
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 60s --latency "$url")
  rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")
  p50=$(awk '$1 == "50%" { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then rps="$rps (non-2xx!)"; fi
  if grep -q "Socket errors" <<<"$out"; then rps="$rps ($(grep -o 'Socket errors.*' <<<"$out"))"; fi
  tps=$(pgbench_tps "$kind" "$start" "$end" "$tipo")
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$code" "$size" "$rps" "$p50" "$p99" "$tps"
}

echo "load.sh: ${#serials[@]} machines for the key; $secs s per run, $conns connections, $threads threads" >&2
echo "| resource | status | bytes | requests/s | p50 | p99 | pgbench -C tps |"
echo "|---|---|---|---|---|---|---|"
run info "" info
run taglist /taglist taglist
run "summary lasthour" "/summary?lasthour" summary_hour "$lh_s" "$lh_e"
run "summary last24hours" "/summary?last24hours" summary_day "$d_s" "$d_e"
run "message last24hours" "/message?last24hours" message "$d_s" "$d_e" MENSAGEM
run "alarm last7days" "/alarm?last7days" alarm "$w_s" "$w_e" ALARME
run "consolidated hourly today" "/consolidated?hourly&today" hourly "$t_s" "$t_e"
run "consolidated daily last7days" "/consolidated?daily&last7days" daily \
  "${w_s%% *} 00:00:00" "$(date -d "${w_e%% *}" +%F) 00:00:00"
run overallactive /overallactive overallactive
run totalpulses /totalpulses totalpulses
run currentstate /currentstate currentstate
# What a new connection alone costs the database: the floor under every row above.
echo 'select 1;' >"$work/connect.sql"
printf '| (a new connection and select 1) | | | | | | %s |\n' "$(PGUSER=zum PGPASSWORD=$zum_password pgbench -n -C \
  -c "$conns" -j "$threads" -T "$secs" -f "$work/connect.sql" velnor 2>/dev/null | awk '/^tps = / { printf "%.0f", $3 }')"
