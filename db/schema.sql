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

-- Consolidations by hour, day, week and month: a period of a machine (start in data), its tags, and the
-- seconds spent in each value of a tag (for tag 97 the pulse count) in tempo. The four periods have the same
-- shape; the statements name their tables by period.
create table consolidadohora (
  id       bigserial primary key,
  sensorid varchar not null,
  data     timestamp not null
);
create index consolidadohora_sensor_data on consolidadohora (sensorid, data);
create table consolidadohoratag (
  id                bigserial primary key,
  consolidadohoraid bigint not null references consolidadohora (id),
  tagmtconnectid    varchar not null
);
create index consolidadohoratag_periodo on consolidadohoratag (consolidadohoraid);
create table consolidadohoravalor (
  id                   bigserial primary key,
  consolidadohoratagid bigint not null references consolidadohoratag (id),
  valor                text,
  tempo                bigint
);
create index consolidadohoravalor_tag on consolidadohoravalor (consolidadohoratagid);

create table consolidadodia (
  id       bigserial primary key,
  sensorid varchar not null,
  data     timestamp not null
);
create index consolidadodia_sensor_data on consolidadodia (sensorid, data);
create table consolidadodiatag (
  id               bigserial primary key,
  consolidadodiaid bigint not null references consolidadodia (id),
  tagmtconnectid   varchar not null
);
create index consolidadodiatag_periodo on consolidadodiatag (consolidadodiaid);
create table consolidadodiavalor (
  id                  bigserial primary key,
  consolidadodiatagid bigint not null references consolidadodiatag (id),
  valor               text,
  tempo               bigint
);
create index consolidadodiavalor_tag on consolidadodiavalor (consolidadodiatagid);

create table consolidadosemana (
  id       bigserial primary key,
  sensorid varchar not null,
  data     timestamp not null
);
create index consolidadosemana_sensor_data on consolidadosemana (sensorid, data);
create table consolidadosemanatag (
  id                  bigserial primary key,
  consolidadosemanaid bigint not null references consolidadosemana (id),
  tagmtconnectid      varchar not null
);
create index consolidadosemanatag_periodo on consolidadosemanatag (consolidadosemanaid);
create table consolidadosemanavalor (
  id                     bigserial primary key,
  consolidadosemanatagid bigint not null references consolidadosemanatag (id),
  valor                  text,
  tempo                  bigint
);
create index consolidadosemanavalor_tag on consolidadosemanavalor (consolidadosemanatagid);

create table consolidadomes (
  id       bigserial primary key,
  sensorid varchar not null,
  data     timestamp not null
);
create index consolidadomes_sensor_data on consolidadomes (sensorid, data);
create table consolidadomestag (
  id               bigserial primary key,
  consolidadomesid bigint not null references consolidadomes (id),
  tagmtconnectid   varchar not null
);
create index consolidadomestag_periodo on consolidadomestag (consolidadomesid);
create table consolidadomesvalor (
  id                  bigserial primary key,
  consolidadomestagid bigint not null references consolidadomestag (id),
  valor               text,
  tempo               bigint
);
create index consolidadomesvalor_tag on consolidadomesvalor (consolidadomestagid);
