#pragma once
// The dispatcher the service runs, over the JSON formatter, the PostgreSQL DAOs and the version-1 routes.
#include <memory>

#include "webapi.api.hpp"
#include "webapi.dao.pgDaoFactory.hpp"

namespace webapi {

struct TServiceAPI {
  std::unique_ptr<TAPI> Api;
  const TPgDaoFactory* DaoFactory = nullptr;  // owned by Api: what /metrics reads of the data layer
};

// DAOs take their sessions from Connector and share LiveState. Warn hears, once per run, of stored data the
// data layer works around (see TDataWarnings).
TServiceAPI NewServiceAPI(const TApiSettings& ApiSettings, std::shared_ptr<const TPgConnector> Connector,
                          std::shared_ptr<TMqttLiveState> LiveState,
                          std::shared_ptr<const TClock> clock = SystemClock(),
                          TDataWarnings::TSink Warn = {});
// The same over a connector and a live-state part made from the settings.
TServiceAPI NewServiceAPI(const TApiSettings& ApiSettings,
                          std::shared_ptr<const TClock> clock = SystemClock(),
                          TDataWarnings::TSink Warn = {});

}  // namespace webapi
