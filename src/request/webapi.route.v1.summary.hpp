#pragma once
#include <memory>

#include "webapi.route.hpp"

namespace webapi {

// "summary": the tag history of the caller's machines within a time window.
class TRouteSummaryV1 : public TRoute {
 public:
  TRouteSummaryV1(TRequestInfo& Analyzer, std::shared_ptr<const IFormatter> Formatter,
                  const TDaoFactory* DaoFactory)
      : TRoute(Analyzer, std::move(Formatter), DaoFactory) {}

 protected:
  void CreateDao() override;
  IDao* RouteDao() const override { return SummaryDao.get(); }
  bool ValidateParams() override;
  bool Authorize() override;
  void Process() override;

  std::shared_ptr<ISummaryDao> SummaryDao;
};

}  // namespace webapi
