#pragma once
#include <memory>
#include <span>
#include <string_view>

#include "webapi.route.hpp"
#include "webapi.route.notFound.hpp"

namespace webapi {

// Turns an analysed request into the route of its resource; one per API version, shared by all threads.
class TRouteFactory {
 public:
  TRouteFactory(std::shared_ptr<const IFormatter> Formatter, const TDaoFactory* DaoFactory)
      : FFormatter(std::move(Formatter)), FDaoFactory(DaoFactory) {}
  virtual ~TRouteFactory() = default;
  // The base answers the not-found route.
  virtual std::unique_ptr<TRoute> GetRoute(TRequestInfo& Request) const {
    return TRoute::Make<TRouteNotFound>(Request);
  }
  // The resource words it answers, the one place they are declared; the base declares none.
  virtual std::span<const std::string_view> Words() const { return {}; }
  // Whether the route of this request may wait on the database or a machine; the not-found route never does.
  virtual bool Waits(const TRequestInfo& Request) const {
    (void)Request;
    return false;
  }

 protected:
  std::shared_ptr<const IFormatter> FFormatter;
  const TDaoFactory* FDaoFactory;
};

}  // namespace webapi
