#pragma once
// Reading a statement's rows into a list: all at once, or in batches as the rows arrive.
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
