#pragma once
// Consolidated series, activity and pulse statistics of the caller's machines.
#include "webapi.dao.pgDao.hpp"

namespace webapi {

class TPgConsolidatedDao final : public TPgDao, public IConsolidatedDao {
 public:
  using TPgDao::TPgDao;

  TConsolidatedList GetHourlyConsolidated(const TRequestInfo& Request) override;
  TConsolidatedList GetDailyConsolidated(const TRequestInfo& Request) override;
  TConsolidatedList GetWeeklyConsolidated(const TRequestInfo& Request) override;
  TConsolidatedList GetMonthlyConsolidated(const TRequestInfo& Request) override;
  TOverallActiveStatusList GetOverralActive(const TRequestInfo& Request,
                                            const TMachineList& machines) override;
  TTotalPulsesList GetTotalPulses(const TRequestInfo& Request, const TMachineList& machines) override;
};

}  // namespace webapi
