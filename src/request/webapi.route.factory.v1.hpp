#pragma once
#include <memory>

#include "webapi.route.factory.hpp"

namespace webapi {

// The routes of API version 1, chosen by the resource word (letter case counts).
class TRouteFactoryV1 : public TRouteFactory {
 public:
  TRouteFactoryV1(std::shared_ptr<const IFormatter> Formatter, const TDaoFactory* DaoFactory);
  std::unique_ptr<TRoute> GetRoute(TRequestInfo& Request) const override;
  bool Waits(const TRequestInfo& Request) const override;
  std::span<const std::string_view> Words() const override;
};

}  // namespace webapi
