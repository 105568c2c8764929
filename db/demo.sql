-- A plausible demo installation over db/schema.sql: users in several time zones with their API integrations,
-- machines, MTConnect tags, and days of tag history, messages, alarms and consolidations ending at a given
-- moment. The functions live in pg_temp, so nothing of the generator stays in the database. Use, in one session
-- (tools/demo-data/demo-data.sh does this):
--   \i db/demo.sql
--   select pg_temp.demo_installation(40);        -- users, machines, tags; kept when users exist already
--   select pg_temp.demo_history(now(), 30, 0.5);  -- replaces all history; the last argument seeds random()

-- Users, time zones, API integrations, machines, sensors and tags. Does nothing when users exist, so the keys
-- printed once stay valid when the history is generated again.
create function pg_temp.demo_installation(p_machines int) returns void language plpgsql as $fn$
declare
  -- One site per user: time zone offset (hours), share of the machines, hall names.
  sites constant jsonb := $j$[
    {"offset": -3,  "share": 0.40, "area": "Galpão"},
    {"offset": 0,   "share": 0.25, "area": "Hall"},
    {"offset": 1,   "share": 0.20, "area": "Halle"},
    {"offset": 5.5, "share": 0.15, "area": "Shed"}]$j$;
  -- Machine kinds: name, sector, manufacturer, model, control.
  kinds constant text[][] := array[
    ['Lathe', 'Turning', 'Romi', 'GL 250', 'Fanuc 0i-TF'],
    ['Machining centre', 'Milling', 'DMG MORI', 'DMU 50', 'Siemens 840D sl'],
    ['CNC lathe', 'Turning', 'Mazak', 'QT-250', 'Mazatrol SmoothG'],
    ['Vertical mill', 'Milling', 'Haas', 'VF-2', 'Haas NGC'],
    ['5-axis centre', 'Milling', 'Hermle', 'C 42 U', 'Heidenhain TNC 640'],
    ['Cylindrical grinder', 'Grinding', 'Studer', 'S33', 'Fanuc 31i-B'],
    ['Swiss-type lathe', 'Turning', 'Citizen', 'L20', 'Mitsubishi M80'],
    ['Press brake', 'Forming', 'Trumpf', 'TruBend 5130', 'TASC 6000']];
  n_sites int := jsonb_array_length(sites);
  site jsonb;
  user_id int;
  all_id int;
  turning_id int;
  first_m int := 0;
  count_m int;
  m int;
  k int;
  eq_id int;
begin
  if exists (select 1 from tusuario) then
    return;
  end if;
  if p_machines < n_sites then
    raise exception 'demo_installation: at least % machines, one per site', n_sites;
  end if;

  insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_nome, ttagmtconnect_descricao, ttagmtconnect_unidade)
  values ('1', 'Availability', 'Machine availability', ''),
         ('2', 'ControllerMode', 'Controller mode', ''),
         ('3', 'EmergencyStop', 'Emergency stop', ''),
         ('10', 'Program', 'Active program', ''),
         ('97', 'PartCount', 'Parts produced (pulses)', 'pcs'),
         ('99', 'Execution', 'Execution state', '')
  on conflict do nothing;

  for s in 0 .. n_sites - 1 loop
    site := sites -> s;
    insert into ttimezone (ttimezone_offset) values ((site ->> 'offset')::numeric)
    returning ttimezone_id into k;
    -- Keys are random: the demo listens on a real port, and a key known in advance would open it to anyone.
    insert into tusuario (tusuario_key, ttimezone_id)
    values (replace(gen_random_uuid()::text, '-', ''), k) returning tusuario_id into user_id;
    insert into tapiintegra (tusuario_id, tapiintegra_codigo)
    values (user_id, replace(gen_random_uuid()::text, '-', '')) returning tapiintegra_id into all_id;
    turning_id := null;
    if s = 0 then
      -- A second integration that sees only the turning machines of the site.
      insert into tapiintegra (tusuario_id, tapiintegra_codigo)
      values (user_id, replace(gen_random_uuid()::text, '-', '')) returning tapiintegra_id into turning_id;
    end if;

    -- Every site keeps at least one machine.
    count_m := case when s = n_sites - 1 then p_machines - first_m
                    else least(greatest(1, round(p_machines * (site ->> 'share')::numeric)::int),
                               p_machines - first_m - (n_sites - 1 - s)) end;
    for m in first_m .. first_m + count_m - 1 loop
      k := m % array_length(kinds, 1) + 1;
      insert into tequipamento (tsensor_id, tequipamento_nome, tequipamento_setor, tequipamento_area,
                                tcomando_nome, tfabricante_nome, tlinha_nome, tmodelo_nome)
      values ('S' || lpad(((m * 7919) % 90000 + 10000)::text, 5, '0'),
              kinds[k][1] || ' ' || lpad((m - first_m + 1)::text, 2, '0'), kinds[k][2],
              (site ->> 'area') || ' ' || ((m - first_m) / 6 + 1), kinds[k][5], kinds[k][3],
              'Line ' || ((m - first_m) % 3 + 1), kinds[k][4])
      returning tequipamento_id into eq_id;
      insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (all_id, eq_id);
      if turning_id is not null and kinds[k][2] = 'Turning' then
        insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (turning_id, eq_id);
      end if;
    end loop;
    first_m := first_m + count_m;
  end loop;

  insert into tsensor (tsensor_id) select tsensor_id from tequipamento on conflict do nothing;
end
$fn$;

-- State changes of one machine's execution (tag 99) from p_start to p_end, as segments [t0, t1). Machines on
-- schedule 0 run around the clock; the others work Monday to Friday 06-22 and Saturday 06-14.
create function pg_temp.demo_execution(p_start timestamp, p_end timestamp, p_schedule int, p_pace float8)
returns table (t0 timestamp, t1 timestamp, valor text) language plpgsql as $fn$
declare
  t timestamp := p_start;
  state text := 'UNAVAILABLE';
  next_state text;
  working boolean;
  r float8;
  secs int;
  h int;
  d int;
  starts timestamp[] := '{}';
  ends timestamp[] := '{}';
  states text[] := '{}';
begin
  while t < p_end loop
    h := extract(hour from t);
    d := extract(isodow from t);
    working := p_schedule = 0 or (d <= 5 and h between 6 and 21) or (d = 6 and h between 6 and 13);
    r := random();
    if not working then
      next_state := 'UNAVAILABLE';
    elsif state = 'UNAVAILABLE' then
      next_state := case when r < 0.8 then 'READY' else 'STOPPED' end;
    elsif state = 'ACTIVE' then
      next_state := case when r < 0.45 then 'READY' when r < 0.65 then 'STOPPED' when r < 0.80 then 'FEED_HOLD'
                         when r < 0.95 then 'INTERRUPTED' else 'UNAVAILABLE' end;
    else
      next_state := case when r < 0.78 then 'ACTIVE' when r < 0.88 then 'READY' when r < 0.96 then 'STOPPED'
                         else 'UNAVAILABLE' end;
    end if;
    r := random();
    secs := case next_state
      -- Off shift the state is looked at again on the next hour.
      when 'UNAVAILABLE' then case when working then 600 + (r * 3000)::int
                                   else extract(epoch from date_trunc('hour', t) + interval '1 hour' - t)::int end
      when 'ACTIVE' then ((900 + r * 6300) * p_pace)::int
      when 'READY' then 120 + (r * 1380)::int
      when 'STOPPED' then 300 + (r * 2100)::int
      when 'FEED_HOLD' then 60 + (r * 540)::int
      else 120 + (r * 1080)::int
    end;
    if next_state = state and array_length(states, 1) is not null then
      ends[array_length(ends, 1)] := least(t + make_interval(secs => secs), p_end);
    else
      starts := starts || t;
      ends := ends || least(t + make_interval(secs => secs), p_end);
      states := states || next_state;
    end if;
    state := next_state;
    t := ends[array_length(ends, 1)];
  end loop;
  return query select * from unnest(starts, ends, states);
end
$fn$;

-- Replaces all history with p_days days of it, ending at p_now. Each machine's time stamps are on the wall
-- clock of its owner's site, shifted exactly as the service shifts a date word's window for that user, so
-- today, lasthour or last7days find the latest data. p_seed makes the data repeatable.
create function pg_temp.demo_history(p_now timestamptz, p_days int, p_seed float8) returns void
language plpgsql as $fn$
declare
  host_minutes int := (extract(timezone from p_now) / 60)::int;
  host_h int := trunc(host_minutes / 60.0)::int;
  host_m int := host_minutes - trunc(host_minutes / 60.0)::int * 60;
  mc record;
  p text;
  unit text;
begin
  perform setseed(p_seed);
  -- Every reference below is made consistent by construction; as a superuser, skip the per-row foreign key
  -- checks, which take most of the time of a load.
  if (select rolsuper from pg_roles where rolname = current_user) then
    perform set_config('session_replication_role', 'replica', true);
  end if;
  truncate resumodetalhes, talarme, consolidadohora, consolidadohoratag, consolidadohoravalor, consolidadodia,
           consolidadodiatag, consolidadodiavalor, consolidadosemana, consolidadosemanatag,
           consolidadosemanavalor, consolidadomes, consolidadomestag, consolidadomesvalor restart identity;

  -- Every machine with its site's clock, its end of history, a schedule, a pace and a part cycle.
  create temp table demo_m on commit drop as
  select e.tsensor_id as serial, x.local_end,
         date_trunc('day', x.local_end) - make_interval(days => p_days) as local_start,
         row_number() over (order by e.tequipamento_id) % 3 = 0 as round_clock,
         0.6 + (abs(hashtext(e.tsensor_id)) % 80) / 100.0 as pace,
         45 + abs(hashtext(e.tsensor_id || 'cycle')) % 500 as cycle
  from tequipamento e
  cross join lateral (
    select coalesce(min(z.ttimezone_offset), 0) as off
    from tapiintegraitem ai
    join tapiintegra a on a.tapiintegra_id = ai.tapiintegra_id
    join tusuario u on u.tusuario_id = a.tusuario_id
    join ttimezone z on z.ttimezone_id = u.ttimezone_id
    where ai.tequipamento_id = e.tequipamento_id) o
  -- The service splits the user's offset as (ceil(hours), ceil(rest in minutes)) and moves a window by it
  -- unless that pair equals the host's own offset.
  cross join lateral (select ceil(o.off)::int as h, ceil((o.off - ceil(o.off)) * 60)::int as m) uo
  cross join lateral (
    select date_trunc('second', p_now::timestamp) +
           case when uo.h = host_h and uo.m = host_m then interval '0'
                else make_interval(hours => uo.h, mins => uo.m) end as local_end) x
  where e.tsensor_id is not null;

  create temp table demo_seg (serial text, tag text, t0 timestamp, t1 timestamp, valor text) on commit drop;
  for mc in select * from demo_m loop
    insert into demo_seg
    select mc.serial, '99', s.t0, s.t1, s.valor
    from pg_temp.demo_execution(mc.local_start, mc.local_end, case when mc.round_clock then 0 else 1 end,
                                mc.pace) s;
    -- Programs change every two to eight hours.
    insert into demo_seg
    with recursive prog (t0, t1, valor) as (
      select mc.local_start, least(mc.local_start + make_interval(secs => (7200 + random() * 21600)::int),
                                   mc.local_end), 'O' || (1000 + (random() * 40)::int * 25)
      union all
      select t1, least(t1 + make_interval(secs => (7200 + random() * 21600)::int), mc.local_end),
             'O' || (1000 + (random() * 40)::int * 25)
      from prog where t1 < mc.local_end)
    select mc.serial, '10', t0, t1, valor from prog;
  end loop;

  -- Availability and controller mode follow the execution state; runs of one value become one segment.
  insert into demo_seg
  select serial, tag, min(t0), max(t1), valor
  from (select *, sum(brk) over (partition by serial, tag order by t0) as grp
        from (select *, case when valor is distinct from lag(valor) over (partition by serial, tag order by t0)
                             then 1 else 0 end as brk
              from (select serial, d.tag, t0, t1, d.valor
                    from demo_seg
                    cross join lateral (values
                      ('1', case when valor = 'UNAVAILABLE' then 'UNAVAILABLE' else 'AVAILABLE' end),
                      ('2', case when valor = 'UNAVAILABLE' then 'UNAVAILABLE' when valor = 'STOPPED' then 'MANUAL'
                                 else 'AUTOMATIC' end)) d (tag, valor)
                    where demo_seg.tag = '99') derived) marked) grouped
  group by serial, tag, grp, valor;

  -- Seconds in each value per machine, hour and tag; an hour piece is cut from every segment it overlaps.
  create temp table demo_hour on commit drop as
  select serial, h as data, tag, valor,
         sum(extract(epoch from least(t1, h + interval '1 hour') - greatest(t0, h)))::bigint as tempo
  from demo_seg
  cross join lateral generate_series(date_trunc('hour', t0), t1 - interval '1 second', interval '1 hour') h
  where t1 > t0
  group by serial, h, tag, valor;

  -- Parts (tag 97): every hour of the history has its count, made in the ACTIVE seconds at the machine's cycle.
  insert into demo_hour
  select m.serial, h, '97', 'COUNT', coalesce(floor(a.tempo / m.cycle), 0)::bigint
  from demo_m m
  cross join lateral generate_series(m.local_start, m.local_end - interval '1 second', interval '1 hour') h
  left join demo_hour a on a.serial = m.serial and a.data = h and a.tag = '99' and a.valor = 'ACTIVE';

  -- Readings: one row per change, with the value before it and how long that value lasted.
  insert into resumodetalhes (datahora, sensor_id, tagmtconnectid, valor, valoranterior, alterouestado,
                              tempoantacumuladoseg)
  select t0, serial, tag, valor, coalesce(lag(valor) over w, 'UNAVAILABLE'), 1,
         coalesce(extract(epoch from t0 - lag(t0) over w), 0)::bigint
  from demo_seg
  window w as (partition by serial, tag order by t0);
  -- The execution state is also reported on every full hour without a change.
  insert into resumodetalhes (datahora, sensor_id, tagmtconnectid, valor, valoranterior, alterouestado,
                              tempoantacumuladoseg)
  select h, serial, tag, valor, valor, 0, extract(epoch from h - t0)::bigint
  from demo_seg
  cross join lateral generate_series(date_trunc('hour', t0) + interval '1 hour', t1 - interval '1 second',
                                     interval '1 hour') h
  where tag = '99';
  -- The part counter at the end of each full hour in which it moved.
  insert into resumodetalhes (datahora, sensor_id, tagmtconnectid, valor, valoranterior, alterouestado,
                              tempoantacumuladoseg)
  select data + interval '1 hour' - interval '1 second', serial, '97', total::text, (total - tempo)::text, 1,
         extract(epoch from coalesce(data - lag(data) over w, interval '1 hour'))::bigint
  from (select serial, data, tempo, sum(tempo) over (partition by serial order by data) as total
        from demo_hour h join demo_m m using (serial)
        where tag = '97' and tempo > 0 and data + interval '1 hour' <= m.local_end) c
  window w as (partition by serial order by data);

  -- Alarms when a cycle is interrupted or held; messages at program starts and on tool changes.
  insert into talarme (talarme_data, tsensor_id, talarme_desc, talarme_tipo)
  select t0, serial,
         (array['1001 SPINDLE OVERLOAD', '2034 LUBRICATION LEVEL LOW', '3002 DOOR OPENED DURING CYCLE',
                '4010 TOOL LIFE EXPIRED', '5020 X AXIS FOLLOWING ERROR', '6003 COOLANT PRESSURE LOW',
                '7001 EMERGENCY STOP'])[1 + floor(random() * 7)::int],
         'ALARME'
  from demo_seg
  where tag = '99' and valor in ('INTERRUPTED', 'FEED_HOLD');
  insert into talarme (talarme_data, tsensor_id, talarme_desc, talarme_tipo)
  select t0, serial, 'Program ' || valor || ' started', 'MENSAGEM'
  from demo_seg
  where tag = '10';
  insert into talarme (talarme_data, tsensor_id, talarme_desc, talarme_tipo)
  select t0 + make_interval(secs => (random() * extract(epoch from t1 - t0))::int), serial,
         'Tool change T' || lpad((1 + floor(random() * 24))::text, 2, '0'), 'MENSAGEM'
  from demo_seg
  where tag = '99' and valor = 'ACTIVE' and t1 - t0 > interval '40 minutes';

  -- The four consolidations, all summed from the same hour figures so they agree with each other. The ids are
  -- numbered here (the tables were emptied with their sequences), which spares joining back on what was inserted.
  foreach p in array array['consolidadohora', 'consolidadodia', 'consolidadosemana', 'consolidadomes'] loop
    unit := case p when 'consolidadohora' then 'hour' when 'consolidadodia' then 'day'
                   when 'consolidadosemana' then 'week' else 'month' end;
    execute format('create temp table demo_agg on commit drop as '
                   'select serial, data, tag, valor, tempo, dense_rank() over (order by serial, data) as pid, '
                   'dense_rank() over (order by serial, data, tag) as tid '
                   'from (select serial, date_trunc(%L, data) as data, tag, valor, sum(tempo)::bigint as tempo '
                   'from demo_hour group by 1, 2, 3, 4) s', unit);
    execute format('insert into %1$I (id, sensorid, data) select distinct pid, serial, data from demo_agg', p);
    execute format('insert into %1$I (id, %2$I, tagmtconnectid) select distinct tid, pid, tag from demo_agg',
                   p || 'tag', p || 'id');
    execute format('insert into %1$I (%2$I, valor, tempo) select tid, valor, tempo from demo_agg',
                   p || 'valor', p || 'tagid');
    perform setval(pg_get_serial_sequence(p, 'id'), (select max(pid) from demo_agg));
    perform setval(pg_get_serial_sequence(p || 'tag', 'id'), (select max(tid) from demo_agg));
    drop table demo_agg;
  end loop;

  drop table demo_seg;
  drop table demo_hour;
  drop table demo_m;
  analyze;
end
$fn$;
