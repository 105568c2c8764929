#pragma once
// Machines a caller may see, the MTConnect tags, and the machines' live state.
#include <string>

#include "webapi.dao.mqttInfo.hpp"
#include "webapi.dao.pgDao.hpp"

namespace webapi {

class TPgInfoDao final : public TPgDao, public IInfoDao {
 public:
  // LiveState, when given, outlives the DAO and counts its live-state exchanges.
  TPgInfoDao(const TApiSettings& ApiSettings, std::shared_ptr<const TPgConnector> Connector,
             TLiveStateStats* LiveState = nullptr, std::shared_ptr<const TDataWarnings> Warnings = nullptr)
      : TPgDao(ApiSettings, std::move(Connector), std::move(Warnings)), FLiveState(LiveState) {}

  // Every tag, in numeric order of its id; the same for every caller.
  TTagMTConnectList GetTagMTConnectList(const TRequestInfo& Request) override;
  // The live state of GetMachineInfo's machines, asked over MQTT.
  std::string GetCurrentState(const TRequestInfo& Request) override;
  // The machines of the caller's API integration (every machine with a sensor under master access),
  // narrowed by the serial filter. Duplicate links are listed as often as they occur.
  TMachineList GetMachineInfo(const TRequestInfo& Request) override;

 private:
  TLiveStateStats* FLiveState;
};

}  // namespace webapi
