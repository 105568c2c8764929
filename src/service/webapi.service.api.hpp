#pragma once
// The composition root: the dispatcher the service runs, over the JSON formatter, the PostgreSQL DAOs and
// the version-1 routes.
#include <memory>

#include "webapi.api.hpp"
#include "webapi.dao.pgDaoFactory.hpp"

namespace webapi {

struct TServiceAPI {
  std::unique_ptr<TAPI> Api;
  const TPgDaoFactory* DaoFactory = nullptr;  // owned by Api: what /metrics reads of the data layer
};

// Warn hears, once per run, of stored data the data layer works around (see TDataWarnings).
TServiceAPI NewServiceAPI(const TApiSettings& ApiSettings,
                          std::shared_ptr<const TClock> clock = SystemClock(),
                          TDataWarnings::TSink Warn = {});

}  // namespace webapi
