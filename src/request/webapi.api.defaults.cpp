#include <stdexcept>

#include "webapi.api.hpp"

// The service's own parts for the dispatcher.
namespace webapi {
namespace {

// Until the PostgreSQL layer is in place, every request that needs data fails (501).
class TNoDataDaoFactory final : public TDaoFactory {
 public:
  using TDaoFactory::TDaoFactory;
  std::shared_ptr<IInfoDao> CreateInfoDao() const override { throw std::runtime_error("no data layer"); }
  std::shared_ptr<ISummaryDao> CreateSummaryDao() const override {
    throw std::runtime_error("no data layer");
  }
  std::shared_ptr<IConsolidatedDao> CreateConsolidatedDao() const override {
    throw std::runtime_error("no data layer");
  }
};

}  // namespace

TAPI::TAPI(const TApiSettings& ApiSettings, std::shared_ptr<const TClock> clock)
    : TAPI(ApiSettings, nullptr, std::make_unique<TNoDataDaoFactory>(ApiSettings), {}, std::move(clock)) {
  FRouterFactory.emplace(1, std::make_unique<TRouteFactory>(FFormatter, FDaoFactory.get()));
}

}  // namespace webapi
