/*
 * Completes the dispatcher's constructors: the first supplies a TPgDaoFactory, the second a JSON
 * formatter, and both end in the general constructor.
 */
#include "webapi.api.hpp"
#include "webapi.dao.pgDaoFactory.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.route.factory.v1.hpp"

// The service's own parts for the dispatcher.
namespace webapi {

TAPI::TAPI(const TApiSettings& ApiSettings, std::shared_ptr<const TClock> clock)
    : TAPI(ApiSettings, std::make_unique<TPgDaoFactory>(ApiSettings), std::move(clock)) {}

TAPI::TAPI(const TApiSettings& ApiSettings, std::unique_ptr<TDaoFactory> DaoFactory,
           std::shared_ptr<const TClock> clock)
    : TAPI(ApiSettings, std::make_shared<TJSONFormatter>(), std::move(DaoFactory), {}, std::move(clock)) {
  // Must follow the delegated constructor, which fills the FFormatter and FDaoFactory lent here to
  // version 1.
  FRouterFactory.emplace(1, std::make_unique<TRouteFactoryV1>(FFormatter, FDaoFactory.get()));
}

}  // namespace webapi
