#!/usr/bin/env bash
# Fills a database that holds db/schema.sql with a demo installation: users in four time zones with their API
# integrations, machines, MTConnect tags, and days of history ending now (tag readings, messages, alarms and the
# hourly/daily/weekly/monthly consolidations). Connects like psql: PGHOST, PGPORT, PGUSER, PGDATABASE.
#
#   demo-data.sh [--machines N] [--days N] [--seed X] [--history-only] [--keys]
#
# Users, machines and keys are made once; a later run keeps them and only replaces the history, so keys handed
# out stay valid. --history-only fails when there is no installation yet; --keys prints the keys and nothing else.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

machines=40 days=30 seed="" history_only=0 keys_only=0
while [ $# -gt 0 ]; do
  case $1 in
    --machines) machines=$2; shift 2 ;;
    --days) days=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --history-only) history_only=1; shift ;;
    --keys) keys_only=1; shift ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo-data.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
int_re='^[0-9]+$'
[[ $machines =~ $int_re ]] && [ "$machines" -ge 4 ] && [ "$machines" -le 5000 ] ||
  { echo "demo-data.sh: --machines takes 4 to 5000" >&2; exit 2; }
[[ $days =~ $int_re ]] && [ "$days" -ge 1 ] && [ "$days" -le 400 ] ||
  { echo "demo-data.sh: --days takes 1 to 400" >&2; exit 2; }
if [ -z "$seed" ]; then seed=0.$RANDOM; fi
[[ $seed =~ ^-?(0|1)?(\.[0-9]+)?$ ]] || { echo "demo-data.sh: --seed takes a number from -1 to 1" >&2; exit 2; }

psql_q() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }

print_keys() {
  psql_q -At -F ' ' -c "
    select u.tusuario_key, a.tapiintegra_codigo, z.ttimezone_offset, count(ai.tequipamento_id)
    from tusuario u join ttimezone z on z.ttimezone_id = u.ttimezone_id
    join tapiintegra a on a.tusuario_id = u.tusuario_id
    left join tapiintegraitem ai on ai.tapiintegra_id = a.tapiintegra_id
    group by u.tusuario_id, a.tapiintegra_id, z.ttimezone_offset order by u.tusuario_id, a.tapiintegra_id"
}

if [ "$keys_only" -eq 1 ]; then
  print_keys
  exit 0
fi

if [ "$(psql_q -At -c "select to_regclass('tusuario') is not null")" != t ]; then
  echo "demo-data.sh: the database has no schema; load db/schema.sql first" >&2
  exit 1
fi
installed=$(psql_q -At -c "select exists (select 1 from tusuario)")
if [ "$history_only" -eq 1 ] && [ "$installed" != t ]; then
  echo "demo-data.sh: no installation to add history to" >&2
  exit 1
fi

start=$(date +%s.%N)
psql_q -f "$root/db/demo.sql" \
  -c "select pg_temp.demo_installation($machines)" \
  -c "select pg_temp.demo_history(now(), $days, $seed)" >/dev/null
end=$(date +%s.%N)

psql_q -At -F ' ' -c "
  select (select count(*) from tequipamento), (select count(*) from resumodetalhes),
         (select count(*) from talarme), (select count(*) from consolidadohoravalor),
         (select count(*) from consolidadodiavalor), (select max(datahora) from resumodetalhes)" |
  while read -r nm nr na nh nd last; do
    printf 'demo-data.sh: %s machines, %s readings, %s messages and alarms, %s hourly and %s daily values, ' \
      "$nm" "$nr" "$na" "$nh" "$nd"
    printf 'latest reading %s; %s days in %s s\n' "$last" "$days" \
      "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')"
  done >&2
