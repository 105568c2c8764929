#pragma once
// Hands a new PostgreSQL DAO to each route; shared by all request threads, it only reads its state.
#include <memory>

#include "webapi.dao.mqttInfo.hpp"
#include "webapi.dao.mqttSession.hpp"
#include "webapi.dao.pgDao.hpp"
#include "webapi.db.connection.hpp"
#include "webapi.route.daoFactory.hpp"

namespace webapi {

class TPgDaoFactory final : public TDaoFactory {
 public:
  // Without a connector, the settings choose: a pool when [database] pool_size is positive, else a new
  // connection per DAO. Without a live-state part, one is made from the settings (starting the shared broker
  // session when they ask for it). Warn hears, once per run, of stored data used in a safe form instead of
  // failing requests.
  explicit TPgDaoFactory(const TApiSettings& ApiSettings,
                         std::shared_ptr<const TPgConnector> Connector = nullptr,
                         std::shared_ptr<TMqttLiveState> LiveState = nullptr, TDataWarnings::TSink Warn = {});
  std::shared_ptr<IInfoDao> CreateInfoDao() const override;
  std::shared_ptr<ISummaryDao> CreateSummaryDao() const override;
  std::shared_ptr<IConsolidatedDao> CreateConsolidatedDao() const override;
  // Shares Holder's connection when Holder is one of ours.
  std::shared_ptr<IInfoDao> CreateInfoDaoBeside(IDao& Holder) const override;
  // How DAOs get their sessions, and the live-state exchange's process-wide part: what readiness and
  // /metrics read.
  const std::shared_ptr<const TPgConnector>& Connector() const { return FConnector; }
  const std::shared_ptr<TMqttLiveState>& LiveState() const { return FLiveState; }

 private:
  const std::shared_ptr<const TPgConnector> FConnector;
  const std::shared_ptr<TMqttLiveState> FLiveState;
  const std::shared_ptr<const TDataWarnings> FWarnings;
};

}  // namespace webapi
