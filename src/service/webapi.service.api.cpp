#include "webapi.service.api.hpp"

#include <algorithm>

#include "webapi.db.pool.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.loop.fiber.hpp"
#include "webapi.route.factory.v1.hpp"

namespace webapi {
namespace {

// Lists from this many entries on are formatted on a CPU worker: writing a few days of a hundred machines
// takes milliseconds, which on an event loop would hold every other request of its connections.
constexpr std::size_t kOffloadEntries = 512;

// The formatter the routes get: large lists formatted off the event loop, small ones right where they are.
class TOffloadingFormatter final : public IFormatter {
 public:
  explicit TOffloadingFormatter(std::shared_ptr<const IFormatter> Inner) : FInner(std::move(Inner)) {}
  std::string GetContentType() const override { return FInner->GetContentType(); }
  std::string FormatMachineInfo(const TMachineList& l) const override {
    return Run(l, &IFormatter::FormatMachineInfo);
  }
  std::string FormatMachineResumo(const TSummaryList& l) const override {
    return Run(l, &IFormatter::FormatMachineResumo);
  }
  std::string FormatConsolidated(const TConsolidatedList& l) const override {
    return Run(l, &IFormatter::FormatConsolidated);
  }
  std::string FormatMessageAlarm(const TMessageAlarmList& l) const override {
    return Run(l, &IFormatter::FormatMessageAlarm);
  }
  std::string FormatTagMTConnectList(const TTagMTConnectList& l) const override {
    return Run(l, &IFormatter::FormatTagMTConnectList);
  }
  std::string FormatOverallActive(const TOverallActiveStatusList& l) const override {
    return Run(l, &IFormatter::FormatOverallActive);
  }
  std::string FormatCurrentState(const std::string& ReceivedJson) const override {
    return FInner->FormatCurrentState(ReceivedJson);
  }
  std::string FormatTotalPulses(const TTotalPulsesList& l) const override {
    return Run(l, &IFormatter::FormatTotalPulses);
  }
  bool StampsNameOffset() const override { return FInner->StampsNameOffset(); }
  std::shared_ptr<const IFormatter> ForUtcOffset(int UtcOffsetMinutes) const override {
    auto inner = FInner->ForUtcOffset(UtcOffsetMinutes);
    return inner != nullptr ? std::make_shared<TOffloadingFormatter>(std::move(inner)) : nullptr;
  }

 private:
  template <class TList>
  std::string Run(const TList& List, std::string (IFormatter::*Format)(const TList&) const) const {
    const IFormatter& inner = *FInner;
    if (List.size() < kOffloadEntries) return (inner.*Format)(List);
    return loop::Offload(loop::TWork::Cpu, [&] { return (inner.*Format)(List); });
  }

  std::shared_ptr<const IFormatter> FInner;
};

}  // namespace

TServiceAPI NewServiceAPI(const TApiSettings& ApiSettings, std::shared_ptr<const TPgConnector> Connector,
                          std::shared_ptr<TMqttLiveState> LiveState, std::shared_ptr<const TClock> clock,
                          TDataWarnings::TSink Warn) {
  auto formatter = std::make_shared<TOffloadingFormatter>(
      std::make_shared<TJSONFormatter>(ApiSettings.Api.TimestampOffset));
  auto daoFactory = std::make_unique<TPgDaoFactory>(ApiSettings, std::move(Connector), std::move(LiveState),
                                                    std::move(Warn));
  const TPgDaoFactory* data = daoFactory.get();
  TAPI::TRouteFactories routes;
  // The routes keep a plain pointer to the DAO factory: TAPI owns both and drops the routes first.
  routes.emplace(1, std::make_unique<TRouteFactoryV1>(formatter, data));
  return {std::make_unique<TAPI>(ApiSettings, std::move(formatter), std::move(daoFactory), std::move(routes),
                                 std::move(clock)),
          data};
}

TServiceAPI NewServiceAPI(const TApiSettings& ApiSettings, std::shared_ptr<const TClock> clock,
                          TDataWarnings::TSink Warn) {
  // The connector before the live state, as the service builds them.
  std::shared_ptr<const TPgConnector> connector = NewConnector(ApiSettings.Database);
  return NewServiceAPI(
      ApiSettings, std::move(connector),
      std::make_shared<TMqttLiveState>(ApiSettings.Mqtt,
                                       static_cast<std::size_t>(std::max(0, ApiSettings.http.EventStreams))),
      std::move(clock), std::move(Warn));
}

}  // namespace webapi
