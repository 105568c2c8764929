#pragma once
#include <memory>

#include "webapi.route.hpp"

namespace webapi {

// "message" and "alarm": one route; the DAO tells the two kinds apart by the resource word.
class TRouteMessageAlarmV1 : public TRoute {
 public:
  TRouteMessageAlarmV1(TRequestInfo& Analyzer, std::shared_ptr<const IFormatter> Formatter,
                       const TDaoFactory* DaoFactory)
      : TRoute(Analyzer, std::move(Formatter), DaoFactory) {}

 protected:
  void CreateDao() override;
  IDao* RouteDao() const override { return Dao.get(); }
  bool ValidateParams() override;
  bool Authorize() override;
  void Process() override;

  std::shared_ptr<ISummaryDao> Dao;
};

}  // namespace webapi
