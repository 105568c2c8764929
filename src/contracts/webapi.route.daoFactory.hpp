#pragma once
#include <memory>

#include "webapi.ds.settings.hpp"
#include "webapi.route.int.dao.hpp"

namespace webapi {

// Makes a new data-access object per call; shared by all request threads, so it only reads its state.
class TDaoFactory {
 public:
  explicit TDaoFactory(const TApiSettings& ApiSettings) : FApiSettings(ApiSettings) {}
  virtual ~TDaoFactory() = default;
  virtual std::shared_ptr<IInfoDao> CreateInfoDao() const = 0;
  virtual std::shared_ptr<ISummaryDao> CreateSummaryDao() const = 0;
  virtual std::shared_ptr<IConsolidatedDao> CreateConsolidatedDao() const = 0;
  // An info DAO for a second lookup of the same request while `Holder` is still held (the time zone, the
  // statistics' machine list). A factory whose DAOs hold database sessions lets it share Holder's, so that
  // a request never holds one session while it waits for another.
  virtual std::shared_ptr<IInfoDao> CreateInfoDaoBeside(IDao& Holder) const {
    (void)Holder;
    return CreateInfoDao();
  }

 protected:
  const TApiSettings FApiSettings;
};

}  // namespace webapi
