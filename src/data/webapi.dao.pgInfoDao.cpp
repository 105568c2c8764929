/*
 * Reads machines and tags from PostgreSQL and joins the machine list with live state obtained over
 * MQTT. GetMachineInfo supplies the list for both live-state calls, which then release the
 * database connection before they wait or stream. GetCurrentState prefers the shared session, with
 * the watcher's recent answers ahead of a new ask; without a session it runs an exchange of its
 * own on workers. WatchCurrentState works only through the shared watcher.
 */
#include "webapi.dao.pgInfoDao.hpp"

#include "webapi.loop.fiber.hpp"

#include "webapi.dao.mqttInfo.hpp"
#include "webapi.dao.mqttWatch.hpp"
#include "webapi.dao.pgCommons.hpp"

#include <optional>

namespace webapi {

TMachineList TPgInfoDao::GetMachineInfo(const TRequestInfo& Request) {
  TPgQuery query = newQuery();
  if (Request.IsMasterAccess()) {
    const TInFilter serials = buildInFilter("s.tsensor_id", Request.FilterSerials());
    std::string sql(kSqlAllMachines);
    // Without serials everything from the first "where" on is cut off, so the template must
    // contain that word (resize would throw on npos) and nothing needed may follow it.
    if (serials.Condition.empty()) {
      sql.resize(sql.find("where"));
    } else {
      // The filter text starts with "and", which cannot follow "where" directly: "where and
      // s.tsensor_id = any(:in_s_tsensor_id::text[])" becomes "where s.tsensor_id = any(...)".
      // This relies on the placeholder standing one space after "where" in the template.
      sql = replaceAll(replaceAll(std::move(sql), kSerialFilter, serials.Condition), "where and", "where");
    }
    query.Open(sql, serials.Params);
  } else {
    const TInFilter serials = buildInFilter("tsensor_id", Request.FilterSerials());
    TPgParams params{{"user_key", Request.UserKey()}, {"api_key", Request.ApiKey()}};
    params.insert(params.end(), serials.Params.begin(), serials.Params.end());
    // An empty condition simply erases the placeholder, and no serial parameter was added then, so
    // text and parameters still match.
    query.Open(replaceAll(std::string(kSqlMachinesOfIntegration), kSerialFilter, serials.Condition), params);
  }

  TMachineList machines;
  machines.reserve(static_cast<std::size_t>(query.RecordCount()));
  // Positions are looked up by name once, before the loop, so that each row is read by index
  // alone.
  const int serial = query.FieldIndex("tsensor_id"), name = query.FieldIndex("tequipamento_nome"),
            sector = query.FieldIndex("tequipamento_setor"), area = query.FieldIndex("tequipamento_area"),
            manufacturer = query.FieldIndex("tfabricante_nome"), line = query.FieldIndex("tlinha_nome"),
            model = query.FieldIndex("tmodelo_nome"), command = query.FieldIndex("tcomando_nome");
  for (; !query.Eof(); query.Next()) {
    TMachineInfo& machine = machines.emplace_back();
    machine.Fill(query.AsString(serial), query.AsString(name), query.AsString(sector), query.AsString(area),
                 query.AsString(manufacturer), query.AsString(line), query.AsString(model),
                 query.AsString(command));
  }
  return machines;
}

TTagMTConnectList TPgInfoDao::GetTagMTConnectList(const TRequestInfo&) {
  TPgQuery query = newQuery();
  query.Open(kSqlTags);
  TTagMTConnectList tags;
  tags.reserve(static_cast<std::size_t>(query.RecordCount()));
  const int id = query.FieldIndex("ttagmtconnect_id"), name = query.FieldIndex("ttagmtconnect_nome"),
            description = query.FieldIndex("ttagmtconnect_descricao"),
            unit = query.FieldIndex("ttagmtconnect_unidade");
  for (; !query.Eof(); query.Next()) {
    tags.emplace_back().Fill(query.AsString(id), query.AsString(name), query.AsString(description),
                             query.AsString(unit));
  }
  return tags;
}

TPgInfoDao::TPgInfoDao(const TApiSettings& ApiSettings, const std::shared_ptr<const TPgConnector>& Connector,
                       std::shared_ptr<TMqttLiveState> LiveState,
                       std::shared_ptr<const TDataWarnings> Warnings)
    : TPgDao(ApiSettings, Connector, std::move(Warnings)), FLiveState(std::move(LiveState)) {}

TPgInfoDao::TPgInfoDao(const TApiSettings& ApiSettings, std::shared_ptr<TPgConnection> Connection,
                       std::shared_ptr<TMqttLiveState> LiveState,
                       std::shared_ptr<const TDataWarnings> Warnings)
    : TPgDao(ApiSettings, std::move(Connection), std::move(Warnings)), FLiveState(std::move(LiveState)) {}

// Only reports: the machines stay in the list. The sink gets just the first such serial, as later
// calls of the same kind are dropped by TDataWarnings::Once.
void TPgInfoDao::warnOfUnaskableSerials(const TMachineList& Machines) const {
  for (const TMachineInfo& machine : Machines)
    if (!isAskableSerial(machine.Serial))
      warnOnce(TDataWarnings::TKind::Serial,
               "A machine's serial \"" + machine.Serial +
                   "\" cannot name an MQTT topic (empty, or holding +, # or /): such machines are "
                   "never asked for their live state");
}

std::string TPgInfoDao::GetCurrentState(const TRequestInfo& Request) {
  if (FLiveState != nullptr && FLiveState->Session != nullptr) {
    const TMachineList machines = GetMachineInfo(Request);
    releaseConnection();
    warnOfUnaskableSerials(machines);
    // The streams' watcher asked these machines moments ago: its answers are as fresh as a new ask's.
    if (FLiveState->Watcher)
      if (std::optional<std::string> recent = FLiveState->Watcher->Recent(machines))
        return std::move(*recent);
    return FLiveState->Session->GetCurrentState(machines);
  }
  // Declared before the exchange, which views the serials until it is destroyed.
  TMachineList machines;
  // The exchange waits seconds and its client's start and end block: all of it on a worker, never on an
  // event loop.
  std::optional<TMQTTInfoDao> mqtt;
  // Closes the exchange on every way out, exceptions included. It is declared after mqtt and
  // machines, so it is destroyed first, while the serials the exchange views still exist. Nothing
  // may escape a destructor, hence the catch; a second reset on an already empty optional does
  // nothing.
  struct TEndOffLoop {
    std::optional<TMQTTInfoDao>& Dao;
    ~TEndOffLoop() {
      try {
        loop::Offload(loop::TWork::Blocking, [this] { Dao.reset(); });
      } catch (...) {
        Dao.reset();  // no worker to be had
      }
    }
  } end{mqtt};
  // The broker connection starts first, so it is under way while the machine list is read.
  loop::Offload(loop::TWork::Blocking, [&] {
    // FLiveState may be set without a Session, so this private exchange still gets the shared
    // counters and waker where there are any.
    mqtt.emplace(FApiSettings.Mqtt, TMQTTInfoDao::kAnswerWindow,
                 FLiveState != nullptr ? &FLiveState->Counters : nullptr,
                 FLiveState != nullptr ? FLiveState->ConnectWaker() : nullptr);
  });
  // Fills the list declared above in place of a new local one, which would die before the exchange
  // does. If the query throws, `end` still closes the exchange.
  machines = GetMachineInfo(Request);
  // The machines may take seconds to answer: the database connection serves other requests meanwhile.
  releaseConnection();
  warnOfUnaskableSerials(machines);
  return loop::Offload(loop::TWork::Blocking, [&] { return mqtt->GetCurrentState(machines); });
}

TStateWatch TPgInfoDao::WatchCurrentState(const TRequestInfo& Request) {
  // Returns before any statement runs, and without setting Full: a missing watcher is thus told
  // apart from one that gave no feed.
  if (FLiveState == nullptr || FLiveState->Watcher == nullptr) return {};
  const TMachineList machines = GetMachineInfo(Request);
  releaseConnection();  // a stream stays open for hours: it holds no database session
  std::vector<std::string> serials;
  serials.reserve(machines.size());
  // Serials go over in list order, with duplicates and those that cannot name a topic left in.
  for (const TMachineInfo& machine : machines) serials.push_back(machine.Serial);
  TStateWatch watch;
  watch.Feed = FLiveState->Watcher->Watch(serials);
  watch.Full = watch.Feed == nullptr;
  return watch;
}

}  // namespace webapi
