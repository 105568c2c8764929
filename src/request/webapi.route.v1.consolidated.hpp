#pragma once
#include <memory>

#include "webapi.route.hpp"

namespace webapi {

// "consolidated" (a series per hour, day, week or month), "overallactive" and "totalpulses" (statistics over
// the machines the "info" resource would list for the same request).
class TRouteConsolidatedV1 : public TRoute {
 public:
  TRouteConsolidatedV1(TRequestInfo& Analyzer, std::shared_ptr<const IFormatter> Formatter,
                       const TDaoFactory* DaoFactory)
      : TRoute(Analyzer, std::move(Formatter), DaoFactory) {}

 protected:
  void CreateDao() override;
  IDao* RouteDao() const override { return Dao.get(); }
  bool ValidateParams() override;
  bool Authorize() override;
  void Process() override;

  std::shared_ptr<IConsolidatedDao> Dao;

 private:
  void ProcessConsolidated();
  void ProcessOverallActive();
  void ProcessTotalPulses();
  TMachineList MachinesOfRequest() const;
};

}  // namespace webapi
