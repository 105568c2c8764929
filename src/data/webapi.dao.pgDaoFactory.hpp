#pragma once
// Hands a new PostgreSQL DAO to each route; shared by all request threads, it only reads its state.
#include <memory>

#include "webapi.dao.mqttInfo.hpp"
#include "webapi.dao.pgDao.hpp"
#include "webapi.db.connection.hpp"
#include "webapi.route.daoFactory.hpp"

namespace webapi {

class TPgDaoFactory final : public TDaoFactory {
 public:
  // Without a connector, the settings choose: a pool when [database] pool_size is positive, else a new
  // connection per DAO.
  // Warn hears, once per run, of stored data used in a safe form instead of failing requests.
  explicit TPgDaoFactory(const TApiSettings& ApiSettings,
                         std::shared_ptr<const TPgConnector> Connector = nullptr,
                         TDataWarnings::TSink Warn = {});
  std::shared_ptr<IInfoDao> CreateInfoDao() const override;
  std::shared_ptr<ISummaryDao> CreateSummaryDao() const override;
  std::shared_ptr<IConsolidatedDao> CreateConsolidatedDao() const override;

  // What its DAOs' connections and live-state exchanges saw, for /metrics.
  const TPgConnector& Connector() const { return *FConnector; }
  const TLiveStateStats& LiveStateStats() const { return FLiveState; }

 private:
  const std::shared_ptr<const TPgConnector> FConnector;
  mutable TLiveStateStats FLiveState;
  const std::shared_ptr<const TDataWarnings> FWarnings;
};

}  // namespace webapi
