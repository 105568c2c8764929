#pragma once
// Hands a new PostgreSQL DAO to each route; shared by all request threads, it only reads its state.
#include <memory>

#include "webapi.db.connection.hpp"
#include "webapi.route.daoFactory.hpp"

namespace webapi {

class TPgDaoFactory final : public TDaoFactory {
 public:
  explicit TPgDaoFactory(const TApiSettings& ApiSettings,
                         std::shared_ptr<const TPgConnector> Connector = NewConnectionPerDao());
  std::shared_ptr<IInfoDao> CreateInfoDao() const override;
  std::shared_ptr<ISummaryDao> CreateSummaryDao() const override;
  std::shared_ptr<IConsolidatedDao> CreateConsolidatedDao() const override;

 private:
  const std::shared_ptr<const TPgConnector> FConnector;
};

}  // namespace webapi
