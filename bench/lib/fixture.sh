# A benchmark database: source after scripts/lib/servers.sh, with $root set.

# bench_fixture_db DIR MACHINES: a throwaway cluster in DIR on a free port with the database velnor (schema,
# one user whose key sees MACHINES machines S1..Sn), PGHOST, PGPORT, PGUSER and PGDATABASE exported; sets
# pg_port, user_key and api_key.
bench_fixture_db() {
  local dir=$1 machines=$2
  pg_port=$(free_port)
  pg_start "$dir" "$pg_port"
  export PGHOST=127.0.0.1 PGPORT=$pg_port PGUSER=postgres
  psql -X -q -d postgres -c "create database velnor" >/dev/null
  export PGDATABASE=velnor
  psql -X -q -v ON_ERROR_STOP=1 -f "$root/db/schema.sql" >/dev/null
  user_key=0a1b2c3d4e5f6a7b8c9 api_key=9f8e7d6c5b4a39281706f
  psql -X -q -v ON_ERROR_STOP=1 >/dev/null <<SQL
insert into ttimezone (ttimezone_id, ttimezone_offset) values (1, -3);
insert into tusuario (tusuario_id, tusuario_key, ttimezone_id) values (1, '$user_key', 1);
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (1, 1, '$api_key');
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome, tequipamento_setor, tequipamento_area,
                          tcomando_nome, tfabricante_nome, tlinha_nome, tmodelo_nome)
  select i, 'S' || i, 'Torno ' || i, 'Usinagem', 'Galpão A', 'Fanuc 0i', 'Romi', 'Linha 1', 'GL 240'
  from generate_series(1, $machines) i;
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) select 1, i from generate_series(1, $machines) i;
insert into tsensor (tsensor_id) select tsensor_id from tequipamento;
analyze;
SQL
}
