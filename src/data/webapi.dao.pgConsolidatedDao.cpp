/*
 * Builds the series statement for one of four period tables and turns its rows into entries, and
 * works out activity shares and pulse sums with one query per machine. A series is read either as
 * a whole list, through openConsolidatedQuery and readConsolidatedList, or in batches through
 * GetConsolidatedBatches. Both ways share consolidatedStatement and TConsolidatedColumns, so a
 * change to the filters or columns reaches both. The per-machine methods reuse one query object,
 * closed before it is opened for the next machine, and read the request's clock once before their
 * loop.
 */
#include "webapi.dao.pgConsolidatedDao.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "webapi.dao.pgCommons.hpp"
#include "webapi.dao.pgConsolidatedDao.sql.hpp"

namespace webapi {
namespace {

// Seconds of the activity windows after today's, by idx 1..7.
constexpr double kDay = 86400, kWeek = 7 * kDay, kFourWeeks = 28 * kDay;

}  // namespace

TPgStatementText TPgConsolidatedDao::consolidatedStatement(std::string_view TableName,
                                                           const TRequestInfo& Request, TDateTime StartValue,
                                                           TDateTime EndValue) {
  // The name is written into the statement: only the four period tables may go there.
  if (std::find(kConsolidatedTables.begin(), kConsolidatedTables.end(), TableName) ==
      kConsolidatedTables.end())
    throw TPgError("not a consolidation table: " + std::string(TableName));
  // Each filter comes as two halves, a condition for the text and the parameters for its values;
  // both halves must end up in the returned statement.
  const TInFilter tags = buildInFilter("tagmtconnectid", Request.FilterTag());
  const TInFilter serials = buildInFilter("sensorid", Request.FilterSerials());
  std::string sql = replaceAll(std::string(kSqlConsolidated), kConsolidatedTable, TableName);
  sql = replaceAll(std::move(sql), kSerialFilter, serials.Condition);
  sql = replaceAll(std::move(sql), kTagFilter, tags.Condition);
  TPgParams params = keyWindowParams(Request, StartValue, EndValue);
  params.insert(params.end(), serials.Params.begin(), serials.Params.end());
  params.insert(params.end(), tags.Params.begin(), tags.Params.end());
  return {std::move(sql), std::move(params)};
}

// The statement is built first, so a refused table name throws before a query is made. The query
// is returned open, and closing it is left to the caller.
TPgQuery TPgConsolidatedDao::openConsolidatedQuery(std::string_view TableName, const TRequestInfo& Request,
                                                   TDateTime StartValue, TDateTime EndValue) {
  const TPgStatementText statement = consolidatedStatement(TableName, Request, StartValue, EndValue);
  TPgQuery query = newQuery();
  query.Open(statement.Sql, statement.Params);
  return query;
}

namespace {

struct TConsolidatedColumns : TTagRowColumns {
  // Column positions are looked up once per result, here, and then reused by Fill for every row.
  explicit TConsolidatedColumns(const TPgQuery& q)
      : TTagRowColumns(q, "sensorid", "data", "tempo"), Value(q.FieldIndex("valor")) {}
  int Value;

  void Fill(const TPgQuery& q, TConsolidated& entry) const {
    FillTagRow(q, entry);
    entry.Value = q.AsString(Value);
  }
};

}  // namespace

// The query must already be open. With FreeQuery unset it stays open after its rows have been
// read.
TConsolidatedList TPgConsolidatedDao::readConsolidatedList(TPgQuery& OpenedQuery, bool FreeQuery) {
  TConsolidatedList list =
      readRows(OpenedQuery, [&] { return ReadAll<TConsolidatedList, TConsolidatedColumns>(OpenedQuery); });
  if (FreeQuery) OpenedQuery.Close();
  return list;
}

void TPgConsolidatedDao::GetConsolidatedBatches(const TRequestInfo& Request,
                                                const TBatchSink<TConsolidatedList>& Out) {
  const TDateTime start = Request.StartTime(), end = Request.EndTime();
  TPgStatementText statement;
  // The window ends are cut exactly as in the list methods below: for days, 10 March 14:30 to 12
  // March 09:00 becomes 10 March 00:00 to 12 March 00:00. A request without a period throws before
  // a query is made or a batch is sent.
  switch (Request.ConsolidatedType()) {
    case TConsolidatedType::ctHour:
      statement = consolidatedStatement(kTableHour, Request, start, end);
      break;
    case TConsolidatedType::ctDay:
      statement = consolidatedStatement(kTableDay, Request, start.StartOfDay(), end.StartOfDay());
      break;
    case TConsolidatedType::ctWeek:
      statement = consolidatedStatement(kTableWeek, Request, start.StartOfWeek(), end.StartOfWeek());
      break;
    case TConsolidatedType::ctMonth:
      statement = consolidatedStatement(kTableMonth, Request, start.StartOfMonth(), end.StartOfMonth());
      break;
    case TConsolidatedType::ctUnknown:
      throw std::logic_error("consolidated series without a period");
  }
  TPgQuery query = newQuery();
  ReadInBatches<TConsolidatedList, TConsolidatedColumns>(query, statement, Out);
}

TConsolidatedList TPgConsolidatedDao::GetHourlyConsolidated(const TRequestInfo& Request) {
  // The ends are not cut to the hour: with a start of 10:15, a row stamped 10:00 falls outside the
  // window.
  TPgQuery query = openConsolidatedQuery(kTableHour, Request, Request.StartTime(), Request.EndTime());
  return readConsolidatedList(query, true);
}

TConsolidatedList TPgConsolidatedDao::GetDailyConsolidated(const TRequestInfo& Request) {
  TPgQuery query = openConsolidatedQuery(kTableDay, Request, Request.StartTime().StartOfDay(),
                                         Request.EndTime().StartOfDay());
  return readConsolidatedList(query, true);
}

TConsolidatedList TPgConsolidatedDao::GetWeeklyConsolidated(const TRequestInfo& Request) {
  TPgQuery query = openConsolidatedQuery(kTableWeek, Request, Request.StartTime().StartOfWeek(),
                                         Request.EndTime().StartOfWeek());
  return readConsolidatedList(query, true);
}

TConsolidatedList TPgConsolidatedDao::GetMonthlyConsolidated(const TRequestInfo& Request) {
  TPgQuery query = openConsolidatedQuery(kTableMonth, Request, Request.StartTime().StartOfMonth(),
                                         Request.EndTime().StartOfMonth());
  return readConsolidatedList(query, true);
}

// Minutes are dropped: 14:35 gives 14 * 3600 = 50400, and 00:20 gives 0, which GetOverralActive
// must not divide by.
double TPgConsolidatedDao::TodayDivisor(TDateTime now) {
  return now.Parts().Hour * 3600.0;
}

// 14:35 is cut to 14:00 and gives 13:00; 00:20 gives 23:00 of the day before.
TDateTime TPgConsolidatedDao::LastFullHour(TDateTime now) {
  return now.StartOfHour().AddMinutes(-60);
}

TOverallActiveStatusList TPgConsolidatedDao::GetOverralActive(const TRequestInfo& Request,
                                                              const TMachineList& machines) {
  TOverallActiveStatusList list;
  list.reserve(machines.size());
  TPgQuery query = newQuery();
  // Indexed by the row's idx, in step with the fields array below; reordering one without the
  // other puts shares under the wrong window. For idx 1, a total of 21600 over 86400 gives 25
  // percent.
  const double divisors[8] = {
      TodayDivisor(Request.Clock().Now()), kDay, kDay, kDay, kWeek, kWeek, kFourWeeks, kFourWeeks};
  for (const TMachineInfo& machine : machines) {
    query.Open(kSqlOverallActive, {{"sensorid", machine.Serial}});
    TOverallActiveStatus entry;
    // Points into this pass's entry, so the rows must be stored before the entry is moved into the
    // list.
    float* const fields[8] = {&entry.Today,     &entry.Yesterday, &entry.Last24Hours, &entry.Past24Hours,
                              &entry.Last7Days, &entry.Past7Days, &entry.Last28Days,  &entry.Past28Days};
    if (!query.IsEmpty()) {
      const int idx = query.FieldIndex("idx"), total = query.FieldIndex("total_active");
      for (; !query.Eof(); query.Next()) {
        const std::int64_t i = query.AsInteger(idx);
        // idx comes from the result and indexes both arrays, so a value outside 0..7 is skipped
        // rather than read past their ends.
        if (i < 0 || i > 7) continue;
        // In the first hour of a day no hour of today has passed yet: no share to report, so 0.
        if (divisors[i] <= 0) continue;
        *fields[i] = static_cast<float>(query.AsFloat(total) / divisors[i] * 100.0);
      }
    }
    // Reached without rows too, so each machine gets its entry.
    entry.Serial = machine.Serial;
    entry.MachineName = machine.Name;
    list.push_back(std::move(entry));
    query.Close();
  }
  return list;
}

TTotalPulsesList TPgConsolidatedDao::GetTotalPulses(const TRequestInfo& Request,
                                                    const TMachineList& machines) {
  TTotalPulsesList list;
  TPgQuery query = newQuery();
  // Taken once, so all machines share the same hour bound even if the hour turns during the loop.
  const TDateTime lastHour = LastFullHour(Request.Clock().Now());
  for (const TMachineInfo& machine : machines) {
    // Only machines whose serial begins with a capital S count pulses.
    if (machine.Serial.empty() || machine.Serial.front() != 'S') continue;
    // Closed here rather than at the end of the pass, because the continue for an empty result
    // would skip a close down there.
    query.Close();
    query.Open(kSqlTotalPulses, {{"sensorId", machine.Serial}, {"lastHour", lastHour}});
    // Unlike in GetOverralActive, a machine without a row is left out of the list.
    if (query.IsEmpty()) continue;
    TTotalPulses entry;
    entry.machineSerial = machine.Serial;
    entry.machineName = machine.Name;
    // Filled by column position, not by name: the select list of kSqlTotalPulses must keep this
    // order.
    std::int64_t* const fields[10] = {
        &entry.lastHour,    &entry.pastHour,  &entry.today,     &entry.yesterday,  &entry.last24hours,
        &entry.past24hours, &entry.last7days, &entry.past7days, &entry.last28days, &entry.past28days};
    for (int column = 0; column < 10; ++column) *fields[column] = query.AsInteger(column);
    list.push_back(entry);
  }
  return list;
}

}  // namespace webapi
