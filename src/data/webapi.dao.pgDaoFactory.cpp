/*
 * Makes a new PostgreSQL DAO on each call from the settings and the connector that the constructor
 * fixed. Info DAOs also share one live-state part and one set of warnings, so a warning is sent
 * once per factory and not once per request. An info DAO can instead run on the connection another
 * DAO already holds.
 */
#include "webapi.dao.pgDaoFactory.hpp"

#include "webapi.dao.pgConsolidatedDao.hpp"
#include "webapi.dao.pgInfoDao.hpp"
#include "webapi.dao.pgSummaryDao.hpp"
#include "webapi.db.pool.hpp"

namespace webapi {

TPgDaoFactory::TPgDaoFactory(const TApiSettings& ApiSettings, std::shared_ptr<const TPgConnector> Connector,
                             std::shared_ptr<TMqttLiveState> LiveState, TDataWarnings::TSink Warn)
    : TDaoFactory(ApiSettings),
      FConnector(Connector != nullptr ? std::move(Connector) : NewConnector(ApiSettings.Database)),
      FLiveState(LiveState != nullptr
                     ? std::move(LiveState)
                     : std::make_shared<TMqttLiveState>(
                           ApiSettings.Mqtt, static_cast<std::size_t>(ApiSettings.http.EventStreams))),
      FWarnings(std::make_shared<const TDataWarnings>(std::move(Warn))) {}

std::shared_ptr<IInfoDao> TPgDaoFactory::CreateInfoDao() const {
  return std::make_shared<TPgInfoDao>(FApiSettings, FConnector, FLiveState, FWarnings);
}

std::shared_ptr<IInfoDao> TPgDaoFactory::CreateInfoDaoBeside(IDao& Holder) const {
  // IDao is a virtual base of TPgDao, so only dynamic_cast can get down to it; any other IDao
  // gives nullptr and falls through to a DAO on the connector.
  if (const auto* holder = dynamic_cast<const TPgDao*>(&Holder))
    return std::make_shared<TPgInfoDao>(FApiSettings, holder->Connection(), FLiveState, FWarnings);
  return CreateInfoDao();
}

std::shared_ptr<ISummaryDao> TPgDaoFactory::CreateSummaryDao() const {
  return std::make_shared<TPgSummaryDao>(FApiSettings, FConnector);
}

std::shared_ptr<IConsolidatedDao> TPgDaoFactory::CreateConsolidatedDao() const {
  return std::make_shared<TPgConsolidatedDao>(FApiSettings, FConnector);
}

}  // namespace webapi
