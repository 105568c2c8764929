'use strict';
// A Node.js service answering `info` and `summary` the way the C++ service does (same statements, same JSON),
// on fastify with a pg Pool: the yardstick of a typical pooled Node.js implementation.
//
//   PGHOST=127.0.0.1 PGPORT=5432 PGDATABASE=velnor PGUSER=zum PGPASSWORD=... PEER_PORT=3031 PEER_POOL=48 node server.js
const fastify = require('fastify')({ logger: false });
const pg = require('pg');

// Time stamps stay text: the answer writes them as the database gives them, like the service does.
pg.types.setTypeParser(1114, (text) => text);

const pool = new pg.Pool({ max: Number(process.env.PEER_POOL || 48) });

const sqlIsValidApiKey =
  'select 1 from tapiintegra a inner join tusuario u on a.tusuario_id = u.tusuario_id where ' +
  'tusuario_key = $1 and tapiintegra_codigo = $2;';
const sqlUserTimezone =
  'select ttimezone_offset from ttimezone t inner join tusuario u on t.ttimezone_id = ' +
  'u.ttimezone_id where tusuario_key = $1';
const sqlMachinesOfIntegration =
  'select tsensor_id, tequipamento_nome, tequipamento_setor, tequipamento_area, tcomando_nome, ' +
  'tfabricante_nome, tlinha_nome, tmodelo_nome, tequipamento_area from tequipamento e inner join ' +
  'tapiintegraitem ai on e.tequipamento_id = ai.tequipamento_id inner join tapiintegra a on ' +
  'a.tapiintegra_id = ai.tapiintegra_id inner join tusuario u on a.tusuario_id = u.tusuario_id ' +
  'where tusuario_key = $1 and tapiintegra_codigo = $2 ';
const sqlSummary =
  'select datahora, sensor_id, tagmtconnectid, ttagmtconnect_nome, valor, valoranterior, ' +
  'alterouestado, tempoantacumuladoseg, tequipamento_nome from resumodetalhes r inner join ' +
  'ttagmtconnect t on r.tagmtconnectid = t.ttagmtconnect_id inner join tequipamento e on ' +
  'e.tsensor_id = r.sensor_id inner join tapiintegraitem ai on e.tequipamento_id = ' +
  'ai.tequipamento_id inner join tapiintegra a on ai.tapiintegra_id = a.tapiintegra_id inner join ' +
  'tusuario u on a.tusuario_id = u.tusuario_id where tusuario_key = $1 and ' +
  'tapiintegra_codigo = $2 and datahora between $3 and $4    ' +
  'order by 2, 1 asc, tagmtconnectid::integer asc, 3;';

const pad = (n, w) => String(n).padStart(w, '0');
// Wall-clock text of a moment shifted by `minutes`, as "yyyy-mm-dd hh:nn:ss.zzz" (the service binds the same).
function wallText(date) {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1, 2)}-${pad(date.getDate(), 2)} ` +
    `${pad(date.getHours(), 2)}:${pad(date.getMinutes(), 2)}:${pad(date.getSeconds(), 2)}.${pad(date.getMilliseconds(), 3)}`;
}
// "2026-12-16 08:00:00.123456" -> "2026-12-16T08:00:00.123Z"
function stamp(text) {
  const dot = text.indexOf('.', 19);
  const ms = dot < 0 ? '000' : (text.slice(dot + 1) + '00').slice(0, 3);
  return `${text.slice(0, 10)}T${text.slice(11, 19)}.${ms}Z`;
}

async function keysValid(userKey, apiKey) {
  const r = await pool.query(sqlIsValidApiKey, [userKey, apiKey]);
  return r.rowCount > 0;
}

async function info(req, reply) {
  const { userKey, apiKey } = req.params;
  if (!(await keysValid(userKey, apiKey))) return reply.code(401).send();
  const r = await pool.query(sqlMachinesOfIntegration, [userKey, apiKey]);
  const out = r.rows.map((m) => {
    const o = {};
    if (m.tsensor_id) o.serial = m.tsensor_id;
    if (m.tequipamento_nome) o.machine_name = m.tequipamento_nome;
    o.sector = m.tequipamento_setor ?? '';
    o.area = m.tequipamento_area ?? '';
    o.manufacturer = m.tfabricante_nome ?? '';
    o.line = m.tlinha_nome ?? '';
    o.model = m.tmodelo_nome ?? '';
    o.command = m.tcomando_nome ?? '';
    return o;
  });
  reply.type('application/json; charset=UTF-8').send(JSON.stringify(out));
}

async function summary(req, reply) {
  const { userKey, apiKey } = req.params;
  if (!('lasthour' in req.query)) return reply.code(400).send();
  if (!(await keysValid(userKey, apiKey))) return reply.code(401).send();
  // The last hour on the user's wall clock: the host's clock moved by the difference of the two zones.
  const now = new Date();
  const tz = await pool.query(sqlUserTimezone, [userKey]);
  const offsetHours = tz.rows.length ? Number(tz.rows[0].ttimezone_offset) || 0 : 0;
  const hostMinutes = -now.getTimezoneOffset();
  const userMinutes = Math.round(offsetHours * 60);
  const end = new Date(now.getTime() + (userMinutes - hostMinutes) * 60000);
  const start = new Date(end.getTime() - 3600000);
  const r = await pool.query(sqlSummary, [userKey, apiKey, wallText(start), wallText(end)]);
  const out = r.rows.map((s) => {
    const o = {};
    if (s.sensor_id) o.serial = s.sensor_id;
    if (s.tequipamento_nome) o.machine_name = s.tequipamento_nome;
    o.timestamp = stamp(s.datahora);
    if (s.tagmtconnectid) o.tag_id = s.tagmtconnectid;
    if (s.ttagmtconnect_nome) o.tag = s.ttagmtconnect_nome;
    o.value = s.valor ?? '';
    o.old_value = s.valoranterior ?? '';
    o.changed = Number(s.alterouestado) === 1;
    o.old_value_elapsed_time = Number(s.tempoantacumuladoseg ?? 0) >>> 0;
    return o;
  });
  reply.type('application/json; charset=UTF-8').send(JSON.stringify(out));
}

fastify.get('/api/v1/:userKey/:apiKey', info);
fastify.get('/api/v1/:userKey/:apiKey/info', info);
fastify.get('/api/v1/:userKey/:apiKey/summary', summary);
fastify.setErrorHandler((err, req, reply) => reply.code(501).send());

fastify.listen({ host: '127.0.0.1', port: Number(process.env.PEER_PORT || 3031) }).then(
  () => console.log('ready'),
  (err) => { console.error(err); process.exit(1); });
process.on('SIGTERM', () => fastify.close().then(() => pool.end()).then(() => process.exit(0)));
