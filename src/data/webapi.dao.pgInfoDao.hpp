#pragma once
// Machines a caller may see, the MTConnect tags, and the machines' live state.
#include <memory>
#include <string>

#include "webapi.dao.mqttSession.hpp"
#include "webapi.dao.pgDao.hpp"

namespace webapi {

class TPgInfoDao final : public TPgDao, public IInfoDao {
 public:
  // LiveState: the process's live-state part (its shared session, its counters); without it every
  // currentstate gets a broker session of its own and counts nothing. Warnings, when given, hears of stored
  // data used in a safe form.
  explicit TPgInfoDao(const TApiSettings& ApiSettings,
                      const std::shared_ptr<const TPgConnector>& Connector = NewConnectionPerDao(),
                      std::shared_ptr<TMqttLiveState> LiveState = nullptr,
                      std::shared_ptr<const TDataWarnings> Warnings = nullptr);
  // The same on a connection another DAO of the request already holds.
  TPgInfoDao(const TApiSettings& ApiSettings, std::shared_ptr<TPgConnection> Connection,
             std::shared_ptr<TMqttLiveState> LiveState,
             std::shared_ptr<const TDataWarnings> Warnings = nullptr);

  // Every tag, in numeric order of its id; the same for every caller.
  TTagMTConnectList GetTagMTConnectList(const TRequestInfo& Request) override;
  // The live state of GetMachineInfo's machines, asked over MQTT.
  std::string GetCurrentState(const TRequestInfo& Request) override;
  TStateWatch WatchCurrentState(const TRequestInfo& Request) override;
  // The machines of the caller's API integration (every machine with a sensor under master access),
  // narrowed by the serial filter. Duplicate links are listed as often as they occur.
  TMachineList GetMachineInfo(const TRequestInfo& Request) override;

 private:
  void warnOfUnaskableSerials(const TMachineList& Machines) const;
  const std::shared_ptr<TMqttLiveState> FLiveState;
};

}  // namespace webapi
