#pragma once
#include <memory>

#include "webapi.route.hpp"

namespace webapi {

// "info", "currentstate" and "taglist": the machine list, the machines' live state and the tag list.
class TRouteInfoV1 : public TRoute {
 public:
  TRouteInfoV1(TRequestInfo& Analyzer, std::shared_ptr<const IFormatter> Formatter,
               const TDaoFactory* DaoFactory)
      : TRoute(Analyzer, std::move(Formatter), DaoFactory) {}

 protected:
  void CreateDao() override;
  IDao* RouteDao() const override { return InfoDao.get(); }
  bool Authorize() override;
  void Process() override;

  std::shared_ptr<IInfoDao> InfoDao;

 private:
  void ProcessInfo();
  void ProcessCurrentState();
  void ProcessTagList();
  void StreamCurrentState(std::shared_ptr<IStateFeed> Feed);
  // What a client refused for the number of open streams is told to wait.
  static constexpr int kStreamRetryAfterSeconds = 5;
};

}  // namespace webapi
