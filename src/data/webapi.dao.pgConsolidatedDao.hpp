#pragma once
// Consolidated series, activity and pulse statistics of the caller's machines.
#include <string_view>

#include "webapi.dao.pgBatches.hpp"
#include "webapi.dao.pgDao.hpp"

namespace webapi {

class TPgConsolidatedDao final : public TPgDao, public IConsolidatedDao {
 public:
  using TPgDao::TPgDao;

  // The series of one period; the window is widened to the starts of the periods that hold its two ends
  // (the hour series takes the window as it is). Both ends are included.
  TConsolidatedList GetHourlyConsolidated(const TRequestInfo& Request) override;
  TConsolidatedList GetDailyConsolidated(const TRequestInfo& Request) override;
  TConsolidatedList GetWeeklyConsolidated(const TRequestInfo& Request) override;
  TConsolidatedList GetMonthlyConsolidated(const TRequestInfo& Request) override;

  // One entry per machine, in list order. The windows follow the database server's clock; the divisor of
  // Today and the hour bound of the pulses follow the service's clock, which the request carries.
  TOverallActiveStatusList GetOverralActive(const TRequestInfo& Request,
                                            const TMachineList& machines) override;
  // Only machines whose serial begins with a capital S; a missing value or an empty sum reads 0.
  TTotalPulsesList GetTotalPulses(const TRequestInfo& Request, const TMachineList& machines) override;
  // The series of the request's period read as the server sends it, a batch at a time.
  void GetConsolidatedBatches(const TRequestInfo& Request, const TBatchSink<TConsolidatedList>& Out) override;

  // Seconds from 00:00 to the start of the current hour: the length of today's counted hours.
  static double TodayDivisor(TDateTime now);
  // The start of the last full hour before `now`.
  static TDateTime LastFullHour(TDateTime now);

 protected:
  // Runs the series statement on the tables of `TableName` (one of the four period tables) with the
  // request's keys and filters and the window [StartValue, EndValue].
  TPgQuery openConsolidatedQuery(std::string_view TableName, const TRequestInfo& Request,
                                 TDateTime StartValue, TDateTime EndValue);
  // The series statement of openConsolidatedQuery, not yet run.
  static TPgStatementText consolidatedStatement(std::string_view TableName, const TRequestInfo& Request,
                                                TDateTime StartValue, TDateTime EndValue);
  // Every row of an opened series query, in statement order; closes the query when `FreeQuery` is set.
  static TConsolidatedList readConsolidatedList(TPgQuery& OpenedQuery, bool FreeQuery);
};

}  // namespace webapi
