#include "webapi.api.hpp"
#include "webapi.dao.pgDaoFactory.hpp"

// The service's own parts for the dispatcher.
namespace webapi {

TAPI::TAPI(const TApiSettings& ApiSettings, std::shared_ptr<const TClock> clock)
    : TAPI(ApiSettings, nullptr, std::make_unique<TPgDaoFactory>(ApiSettings), {}, std::move(clock)) {
  FRouterFactory.emplace(1, std::make_unique<TRouteFactory>(FFormatter, FDaoFactory.get()));
}

}  // namespace webapi
