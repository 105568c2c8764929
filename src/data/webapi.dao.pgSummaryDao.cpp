#include "webapi.dao.pgSummaryDao.hpp"

#include "webapi.dao.pgCommons.hpp"

namespace webapi {

// A NULL text or number column reads as empty text or 0: one incomplete reading must not hide a machine's
// whole history.
TSummaryList TPgSummaryDao::GetSummary(const TRequestInfo& Request) {
  const TInFilter serials = buildInFilter("tsensor_id", Request.FilterSerials());
  const TInFilter tags = buildInFilter("tagmtconnectid", Request.FilterTag());
  std::string sql = replaceAll(std::string(kSqlSummary), kSerialFilter, serials.Condition);
  sql = replaceAll(std::move(sql), kTagFilter, tags.Condition);
  sql = replaceAll(std::move(sql), kChangedOnlyFilter,
                   Request.SummaryChangedOnly() ? kChangedOnlyCondition : std::string_view());
  TPgParams params = keyWindowParams(Request, Request.StartTime(), Request.EndTime());
  params.insert(params.end(), serials.Params.begin(), serials.Params.end());
  params.insert(params.end(), tags.Params.begin(), tags.Params.end());

  TPgQuery query = newQuery();
  query.Open(sql, params);
  return readRows(query, [&] {
    TSummaryList entries;
    entries.reserve(static_cast<std::size_t>(query.RecordCount()));
    const int serial = query.FieldIndex("sensor_id"), machine = query.FieldIndex("tequipamento_nome"),
              timestamp = query.FieldIndex("datahora"), tagId = query.FieldIndex("tagmtconnectid"),
              tagName = query.FieldIndex("ttagmtconnect_nome"), previous = query.FieldIndex("valoranterior"),
              value = query.FieldIndex("valor"), changed = query.FieldIndex("alterouestado"),
              elapsed = query.FieldIndex("tempoantacumuladoseg");
    for (; !query.Eof(); query.Next()) {
      TSummary& entry = entries.emplace_back();
      entry.Serial = query.AsString(serial);
      entry.MachineName = query.AsString(machine);
      entry.Timestamp = query.AsDateTime(timestamp);
      entry.TagMTConnectId = query.AsString(tagId);
      entry.TagMTConnect = query.AsString(tagName);
      entry.Value = query.AsString(previous);
      entry.NewValue = query.AsString(value);
      entry.Changed = query.AsInteger(changed) == 1;
      // Seconds as an unsigned 32-bit count: the low 32 bits of the stored integer.
      entry.ElapsedTime = static_cast<std::uint32_t>(query.AsInteger(elapsed));
    }
    return entries;
  });
}

TMessageAlarmList TPgSummaryDao::GetMessageOrAlarmEntries(const TRequestInfo& Request) {
  const TInFilter serials = buildInFilter("al.tsensor_id", Request.FilterSerials());
  TPgParams params = keyWindowParams(Request, Request.StartTime(), Request.EndTime());
  params.push_back({"tipo", std::string(Request.Query() == "message" ? "MENSAGEM" : "ALARME")});
  params.insert(params.end(), serials.Params.begin(), serials.Params.end());

  TPgQuery query = newQuery();
  query.Open(replaceAll(std::string(kSqlMessageAlarm), kSerialFilter, serials.Condition), params);
  return readRows(query, [&] {
    TMessageAlarmList entries;
    entries.reserve(static_cast<std::size_t>(query.RecordCount()));
    const int serial = query.FieldIndex("tsensor_id"), machine = query.FieldIndex("tequipamento_nome"),
              timestamp = query.FieldIndex("talarme_data"), description = query.FieldIndex("talarme_desc");
    for (; !query.Eof(); query.Next()) {
      TMessageAlarm& entry = entries.emplace_back();
      entry.Serial = query.AsString(serial);
      entry.MachineName = query.AsString(machine);
      entry.Timestamp = query.AsDateTime(timestamp);
      entry.Description = query.AsString(description);
    }
    return entries;
  });
}

}  // namespace webapi
