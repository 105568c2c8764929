#pragma once
// Reading a statement's rows into a list: all at once, or in batches as the rows arrive.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "webapi.db.query.hpp"
#include "webapi.route.int.dao.hpp"

namespace webapi {

// A statement with its parameters, ready to open.
struct TPgStatementText {
  std::string Sql;
  TPgParams Params;
};

// The columns every tag-history row has (summary and consolidation alike), under each statement's own names
// for the serial, the time and the seconds. A NULL text or number reads as empty text or 0: one incomplete
// row must not hide a machine's whole history.
struct TTagRowColumns {
  TTagRowColumns(const TPgQuery& q, const char* SerialName, const char* TimeName, const char* ElapsedName)
      : Serial(q.FieldIndex(SerialName)),
        Machine(q.FieldIndex("tequipamento_nome")),
        Timestamp(q.FieldIndex(TimeName)),
        TagId(q.FieldIndex("tagmtconnectid")),
        TagName(q.FieldIndex("ttagmtconnect_nome")),
        Elapsed(q.FieldIndex(ElapsedName)) {}
  int Serial, Machine, Timestamp, TagId, TagName, Elapsed;

  template <class TEntry>
  void FillTagRow(const TPgQuery& q, TEntry& entry) const {
    entry.Serial = q.AsString(Serial);
    entry.MachineName = q.AsString(Machine);
    entry.Timestamp = q.AsDateTime(Timestamp);
    entry.TagMTConnectId = q.AsString(TagId);
    entry.TagMTConnect = q.AsString(TagName);
    // Seconds as an unsigned 32-bit count: the low 32 bits of the stored integer.
    entry.ElapsedTime = static_cast<std::uint32_t>(q.AsInteger(Elapsed));
  }
};

// Every row of an opened query; TColumns finds the columns and fills one entry from the current row.
template <class TList, class TColumns>
TList ReadAll(TPgQuery& query) {
  TList list;
  list.reserve(static_cast<std::size_t>(query.RecordCount()));
  if (query.IsEmpty()) return list;
  const TColumns columns(query);
  for (; !query.Eof(); query.Next()) columns.Fill(query, list.emplace_back());
  return list;
}

// The rows as the server sends them, in batches of at most kBatchEntries; a statement without rows sends one
// empty batch, so the receiver always hears of the end.
template <class TList, class TColumns>
void ReadInBatches(TPgQuery& query, const TPgStatementText& statement, const TBatchSink<TList>& out) {
  TList batch;
  batch.reserve(kBatchEntries);
  std::optional<TColumns> columns;
  bool sent = false;
  query.OpenEach(statement.Sql, statement.Params, [&] {
    if (!columns) columns.emplace(query);
    columns->Fill(query, batch.emplace_back());
    if (batch.size() >= kBatchEntries) {
      out(batch);
      sent = true;
      batch.clear();
    }
  });
  if (!batch.empty() || !sent) out(batch);
}

}  // namespace webapi
