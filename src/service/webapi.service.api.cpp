#include "webapi.service.api.hpp"

#include "webapi.db.pool.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.route.factory.v1.hpp"

namespace webapi {

TServiceAPI NewServiceAPI(const TApiSettings& ApiSettings, std::shared_ptr<const TPgConnector> Connector,
                          std::shared_ptr<TMqttLiveState> LiveState, std::shared_ptr<const TClock> clock,
                          TDataWarnings::TSink Warn) {
  auto formatter = std::make_shared<TJSONFormatter>(ApiSettings.Api.TimestampOffset);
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
  return NewServiceAPI(ApiSettings, std::move(connector), std::make_shared<TMqttLiveState>(ApiSettings.Mqtt),
                       std::move(clock), std::move(Warn));
}

}  // namespace webapi
