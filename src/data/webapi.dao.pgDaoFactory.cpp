#include "webapi.dao.pgDaoFactory.hpp"

#include "webapi.dao.pgConsolidatedDao.hpp"
#include "webapi.dao.pgInfoDao.hpp"
#include "webapi.dao.pgSummaryDao.hpp"
#include "webapi.db.pool.hpp"

namespace webapi {

TPgDaoFactory::TPgDaoFactory(const TApiSettings& ApiSettings, std::shared_ptr<const TPgConnector> Connector,
                             TDataWarnings::TSink Warn)
    : TDaoFactory(ApiSettings),
      FConnector(Connector != nullptr ? std::move(Connector) : NewConnector(ApiSettings.Database)),
      FWarnings(std::make_shared<const TDataWarnings>(std::move(Warn))) {}

std::shared_ptr<IInfoDao> TPgDaoFactory::CreateInfoDao() const {
  return std::make_shared<TPgInfoDao>(FApiSettings, FConnector, &FLiveState, FWarnings);
}

std::shared_ptr<ISummaryDao> TPgDaoFactory::CreateSummaryDao() const {
  return std::make_shared<TPgSummaryDao>(FApiSettings, FConnector);
}

std::shared_ptr<IConsolidatedDao> TPgDaoFactory::CreateConsolidatedDao() const {
  return std::make_shared<TPgConsolidatedDao>(FApiSettings, FConnector);
}

}  // namespace webapi
