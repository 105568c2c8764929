-- Tables and indexes the REST API reads. The installation's collectors write them; the API only reads.
-- Loading it twice fails on purpose: it is meant for a fresh database.

create table ttimezone (
  ttimezone_id     serial primary key,
  ttimezone_offset numeric(5, 2) not null  -- hours from UTC, e.g. -3, 5.5, 5.75
);

create table tusuario (
  tusuario_id  serial primary key,
  tusuario_key varchar not null unique,  -- the user key of the request path
  ttimezone_id integer references ttimezone (ttimezone_id)
);

create table tapiintegra (
  tapiintegra_id     serial primary key,
  tusuario_id        integer not null references tusuario (tusuario_id),
  tapiintegra_codigo varchar not null  -- the API key of the request path
);
create index tapiintegra_usuario_codigo on tapiintegra (tusuario_id, tapiintegra_codigo);

-- A machine: tsensor_id is its serial, the key by which every other table names it.
create table tequipamento (
  tequipamento_id    serial primary key,
  tsensor_id         varchar,
  tequipamento_nome  varchar,
  tequipamento_setor varchar,
  tequipamento_area  varchar,
  tcomando_nome      varchar,
  tfabricante_nome   varchar,
  tlinha_nome        varchar,
  tmodelo_nome       varchar
);
create index tequipamento_sensor on tequipamento (tsensor_id);

-- Machines an API integration may see. No uniqueness: a machine linked twice is listed twice.
create table tapiintegraitem (
  tapiintegraitem_id serial primary key,
  tapiintegra_id     integer not null references tapiintegra (tapiintegra_id),
  tequipamento_id    integer not null references tequipamento (tequipamento_id)
);
create index tapiintegraitem_integra on tapiintegraitem (tapiintegra_id);
create index tapiintegraitem_equipamento on tapiintegraitem (tequipamento_id);

-- Sensors (serials) installed; a machine without a row here is left out of the master machine list.
create table tsensor (
  tsensor_id varchar primary key
);

-- MTConnect tags; the id is a decimal number kept as text and ordered through a cast to integer.
create table ttagmtconnect (
  ttagmtconnect_id        varchar primary key,
  ttagmtconnect_nome      varchar,
  ttagmtconnect_descricao varchar,
  ttagmtconnect_unidade   varchar
);

-- One tag reading of a machine: new value, previous value, 1 when the value changed, and the seconds the
-- previous value lasted.
create table resumodetalhes (
  resumodetalhes_id    bigserial primary key,
  datahora             timestamp not null,
  sensor_id            varchar not null,
  tagmtconnectid       varchar not null,
  valor                text,
  valoranterior        text,
  alterouestado        integer,
  tempoantacumuladoseg bigint
);
create index resumodetalhes_sensor_datahora on resumodetalhes (sensor_id, datahora);

-- Messages ("MENSAGEM") and alarms ("ALARME") of a machine.
create table talarme (
  talarme_id   bigserial primary key,
  talarme_data timestamp not null,
  tsensor_id   varchar not null,
  talarme_desc text,
  talarme_tipo varchar not null
);
create index talarme_sensor_data on talarme (tsensor_id, talarme_data);

-- Consolidations by hour, day, week and month, four sets of the same shape: a period of a machine (start in
-- data), its tags, and the seconds spent in each value of a tag (for tag 97 the pulse count) in tempo.
--   consolidadohora    consolidadohoratag    (consolidadohoraid)    consolidadohoravalor    (consolidadohoratagid)
--   consolidadodia     consolidadodiatag     (consolidadodiaid)     consolidadodiavalor     (consolidadodiatagid)
--   consolidadosemana  consolidadosemanatag  (consolidadosemanaid)  consolidadosemanavalor  (consolidadosemanatagid)
--   consolidadomes     consolidadomestag     (consolidadomesid)     consolidadomesvalor     (consolidadomestagid)
do $schema$
declare
  p text;
begin
  foreach p in array array['consolidadohora', 'consolidadodia', 'consolidadosemana', 'consolidadomes'] loop
    execute format('create table %1$I (id bigserial primary key, sensorid varchar not null, '
                   'data timestamp not null)', p);
    execute format('create index %1$I on %2$I (sensorid, data)', p || '_sensor_data', p);
    -- Activity and pulses pick hour and day rows by calendar day (data::date = current_date).
    if p in ('consolidadohora', 'consolidadodia') then
      execute format('create index %1$I on %2$I (sensorid, (data::date))', p || '_sensor_dia', p);
    end if;
    execute format('create table %1$I (id bigserial primary key, '
                   '%2$I bigint not null references %3$I (id), tagmtconnectid varchar not null)',
                   p || 'tag', p || 'id', p);
    -- The join key first, then the tag: the statistics read one tag (97, 99) of each period.
    execute format('create index %1$I on %2$I (%3$I, tagmtconnectid)', p || 'tag_periodo', p || 'tag', p || 'id');
    execute format('create table %1$I (id bigserial primary key, '
                   '%2$I bigint not null references %3$I (id), valor text, tempo bigint)',
                   p || 'valor', p || 'tagid', p || 'tag');
    execute format('create index %1$I on %2$I (%3$I)', p || 'valor_tag', p || 'valor', p || 'tagid');
  end loop;
end
$schema$;
