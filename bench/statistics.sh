#!/usr/bin/env bash
# The activity and pulse statements over demo data, with the schema's indexes on the consolidation tables and
# with less: what the indexes buy for the overallactive and totalpulses resources, which run one statement per
# machine. One pgbench transaction is one call: the statement for every machine of the installation.
#
#   bench/statistics.sh [seconds per run (5)] [machines (40)] [days of history (60)]
#
# Starts a throwaway PostgreSQL on a free loopback port, loads db/schema.sql and the demo data, measures, stops
# it. Prints a Markdown table for bench/README.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/servers.sh"

secs=${1:-5}
machines=${2:-40}
days=${3:-60}
[[ $secs =~ ^[0-9]+$ && $machines =~ ^[0-9]+$ && $days =~ ^[0-9]+$ ]] ||
  { echo "usage: bench/statistics.sh [seconds] [machines] [days]" >&2; exit 2; }

work=$(mktemp -d /tmp/webapi-stats.XXXXXX)
chmod 755 "$work"
cleanup() {
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

port=$(free_port)
pg_start "$work/pg" "$port"
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGDATABASE=stats
createdb stats
psql -X -q -v ON_ERROR_STOP=1 -f "$root/db/schema.sql" >/dev/null
"$root/tools/demo-data/demo-data.sh" --machines "$machines" --days "$days" --seed 0.5

# One statement of the service, by the name of its constant.
statement() {
  python3 - "$root/src/data" "$1" <<'PY'
import glob, re, sys
folder, name = sys.argv[1], sys.argv[2]
for path in sorted(glob.glob(folder + "/*.hpp")):
    m = re.search(r"\b" + name + r"\s*=\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*;", open(path).read())
    if m:
        print("".join(re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(1))).rstrip().rstrip(";") + ";")
        sys.exit(0)
sys.exit(1)
PY
}

# A pgbench script that runs the statement once per machine, each with its own serial variable.
mapfile -t serials < <(psql -X -At -c "select tsensor_id from tequipamento order by tequipamento_id")
vars=(-D "lastHour=$(psql -X -At -c "select date_trunc('hour', localtimestamp) - interval '1 hour'")")
for i in "${!serials[@]}"; do vars+=(-D "m$i=${serials[$i]}"); done
for kind in kSqlOverallActive:sensorid kSqlTotalPulses:sensorId; do
  name=${kind%%:*} var=${kind##*:}
  one=$(statement "$name")
  : >"$work/$name.sql"
  # pgbench sends its values untyped; the service binds the hour bound as a timestamp.
  for i in "${!serials[@]}"; do
    sed "s/:$var\b/:m$i/g; s/:lastHour\b/(:lastHour)::timestamp/g" <<<"$one" >>"$work/$name.sql"
  done
done

tps() {
  if ! pgbench -n -M extended -c 2 -j 2 -T "$secs" "${vars[@]}" -f "$work/$1.sql" >"$work/pgbench.out" \
    2>"$work/pgbench.err"; then
    sed 's/^/pgbench: /' "$work/pgbench.err" | head -n 5 >&2
  fi
  awk '/^tps = / { printf "%.1f", $3; found = 1 } END { if (!found) print "fail" }' "$work/pgbench.out"
}

tables=(consolidadohora consolidadodia)
measure() {
  psql -X -q -c "analyze"
  local a p
  a=$(tps kSqlOverallActive)
  p=$(tps kSqlTotalPulses)
  printf '| %s | %s | %s | %s | %s |\n' "$1" "$a" \
    "$(awk -v t="$a" -v n="${#serials[@]}" 'BEGIN { if (t > 0) printf "%.2f", 1000 / t / n; else print "-" }')" "$p" \
    "$(awk -v t="$p" -v n="${#serials[@]}" 'BEGIN { if (t > 0) printf "%.2f", 1000 / t / n; else print "-" }')"
}

echo "statistics.sh: ${#serials[@]} machines, $days days, $secs s per run, 2 clients" >&2
echo "| indexes on the hour and day consolidations | overallactive calls/s | ms per machine | totalpulses calls/s | ms per machine |"
echo "|---|---|---|---|---|"
measure "schema: period (sensorid, data) and (sensorid, data::date), tag (period, tag), value (tag)"
for t in "${tables[@]}"; do
  psql -X -q -c "drop index ${t}_sensor_dia; drop index ${t}tag_periodo; create index ${t}tag_periodo on ${t}tag (${t}id)"
done
measure "join keys and (sensorid, data) only"
for t in "${tables[@]}"; do
  psql -X -q -c "drop index ${t}tag_periodo; drop index ${t}valor_tag; drop index ${t}_sensor_data"
done
measure "primary keys only"
