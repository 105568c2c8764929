/*
 * Reads tag history, messages and alarms for a request's time window. One builder per kind of
 * entry turns the request into statement text and parameters, and both ways of reading use it, so
 * the whole list and the batches come from the same statement. The column structs then find their
 * positions once per statement and fill one record per row.
 */
#include "webapi.dao.pgSummaryDao.hpp"

#include "webapi.dao.pgBatches.hpp"
#include "webapi.dao.pgCommons.hpp"

namespace webapi {
namespace {

// Column positions of a summary row, looked up once per statement.
struct TSummaryColumns : TTagRowColumns {
  explicit TSummaryColumns(const TPgQuery& q)
      : TTagRowColumns(q, "sensor_id", "datahora", "tempoantacumuladoseg"),
        Previous(q.FieldIndex("valoranterior")),
        Value(q.FieldIndex("valor")),
        Changed(q.FieldIndex("alterouestado")) {}
  int Previous, Value, Changed;

  void Fill(const TPgQuery& q, TSummary& entry) const {
    FillTagRow(q, entry);
    // The names shift here: the entry's Value takes the earlier reading and NewValue takes this
    // row's own. Swapping them would reverse each change for the caller.
    entry.Value = q.AsString(Previous);
    entry.NewValue = q.AsString(Value);
    entry.Changed = q.AsInteger(Changed) == 1;
  }
};

struct TMessageAlarmColumns {
  explicit TMessageAlarmColumns(const TPgQuery& q)
      : Serial(q.FieldIndex("tsensor_id")),
        Machine(q.FieldIndex("tequipamento_nome")),
        Timestamp(q.FieldIndex("talarme_data")),
        Description(q.FieldIndex("talarme_desc")) {}
  int Serial, Machine, Timestamp, Description;

  void Fill(const TPgQuery& q, TMessageAlarm& entry) const {
    entry.Serial = q.AsString(Serial);
    entry.MachineName = q.AsString(Machine);
    entry.Timestamp = q.AsDateTime(Timestamp);
    entry.Description = q.AsString(Description);
  }
};

}  // namespace

// Each filter's condition and its parameter come from the same buildInFilter call and must be
// added together. Parameter names derive from the column, here in_tsensor_id and
// in_tagmtconnectid, so two filters on one column would clash.
TPgStatementText TPgSummaryDao::summaryStatement(const TRequestInfo& Request) {
  const TInFilter serials = buildInFilter("tsensor_id", Request.FilterSerials());
  const TInFilter tags = buildInFilter("tagmtconnectid", Request.FilterTag());
  std::string sql = replaceAll(std::string(kSqlSummary), kSerialFilter, serials.Condition);
  sql = replaceAll(std::move(sql), kTagFilter, tags.Condition);
  // An empty replacement removes the placeholder, which leaves unchanged readings in the result.
  sql = replaceAll(std::move(sql), kChangedOnlyFilter,
                   Request.SummaryChangedOnly() ? kChangedOnlyCondition : std::string_view());
  TPgParams params = keyWindowParams(Request, Request.StartTime(), Request.EndTime());
  params.insert(params.end(), serials.Params.begin(), serials.Params.end());
  params.insert(params.end(), tags.Params.begin(), tags.Params.end());
  return {std::move(sql), std::move(params)};
}

TPgStatementText TPgSummaryDao::messageAlarmStatement(const TRequestInfo& Request) {
  const TInFilter serials = buildInFilter("al.tsensor_id", Request.FilterSerials());
  TPgParams params = keyWindowParams(Request, Request.StartTime(), Request.EndTime());
  // The comparison is exact, so any text other than "message" selects alarms. The kind is bound as
  // :tipo and not written into the statement.
  params.push_back({"tipo", std::string(Request.Query() == "message" ? "MENSAGEM" : "ALARME")});
  params.insert(params.end(), serials.Params.begin(), serials.Params.end());
  return {replaceAll(std::string(kSqlMessageAlarm), kSerialFilter, serials.Condition), std::move(params)};
}

TSummaryList TPgSummaryDao::GetSummary(const TRequestInfo& Request) {
  const TPgStatementText statement = summaryStatement(Request);
  TPgQuery query = newQuery();
  query.Open(statement.Sql, statement.Params);
  // With 1999 rows the records are built right here, with 2000 on a CPU worker. The lambda holds
  // the query by reference, which works because readRows returns only once the records are there.
  return readRows(query, [&] { return ReadAll<TSummaryList, TSummaryColumns>(query); });
}

void TPgSummaryDao::GetSummaryBatches(const TRequestInfo& Request, const TBatchSink<TSummaryList>& Out) {
  const TPgStatementText statement = summaryStatement(Request);
  TPgQuery query = newQuery();
  // The query is handed over unopened, together with its statement, unlike in GetSummary, where
  // all rows are fetched before the first is read.
  ReadInBatches<TSummaryList, TSummaryColumns>(query, statement, Out);
}

TMessageAlarmList TPgSummaryDao::GetMessageOrAlarmEntries(const TRequestInfo& Request) {
  const TPgStatementText statement = messageAlarmStatement(Request);
  TPgQuery query = newQuery();
  query.Open(statement.Sql, statement.Params);
  return readRows(query, [&] { return ReadAll<TMessageAlarmList, TMessageAlarmColumns>(query); });
}

void TPgSummaryDao::GetMessageOrAlarmBatches(const TRequestInfo& Request,
                                             const TBatchSink<TMessageAlarmList>& Out) {
  const TPgStatementText statement = messageAlarmStatement(Request);
  TPgQuery query = newQuery();
  ReadInBatches<TMessageAlarmList, TMessageAlarmColumns>(query, statement, Out);
}

}  // namespace webapi
