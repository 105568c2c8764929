#pragma once
// Tag history, messages and alarms of the machines of the caller's API integration.
#include "webapi.dao.pgBatches.hpp"
#include "webapi.dao.pgDao.hpp"

namespace webapi {

class TPgSummaryDao final : public TPgDao, public ISummaryDao {
 public:
  using TPgDao::TPgDao;

  // Messages when Request.Query is "message", alarms otherwise, within the request's window (ends included).
  TMessageAlarmList GetMessageOrAlarmEntries(const TRequestInfo& Request) override;
  // Tag readings within the request's window (ends included), filtered by serial and tag, optionally only
  // the changes; by serial, time stamp and numeric tag id.
  TSummaryList GetSummary(const TRequestInfo& Request) override;
  // The same rows read as the server sends them, a batch at a time.
  void GetMessageOrAlarmBatches(const TRequestInfo& Request,
                                const TBatchSink<TMessageAlarmList>& Out) override;
  void GetSummaryBatches(const TRequestInfo& Request, const TBatchSink<TSummaryList>& Out) override;

 private:
  static TPgStatementText summaryStatement(const TRequestInfo& Request);
  static TPgStatementText messageAlarmStatement(const TRequestInfo& Request);
};

}  // namespace webapi
