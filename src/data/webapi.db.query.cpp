/*
 * Runs statements with named parameters and reads fields of the current row as C++ types. Bind
 * turns the statement and its parameters into text and wire values, which the opening methods pass
 * to FConnection. Open keeps the whole result in FResult, while OpenEach points FRowResult at the
 * result being handed over. The field readers work on row FRow of whichever is set, FRowResult
 * first, so the same accessors serve both ways of reading.
 */
#include "webapi.db.query.hpp"

#include <type_traits>

#include "webapi.db.convert.hpp"
#include "webapi.db.statement.hpp"

namespace webapi {
namespace {

// Type OIDs of the values we send typed (pg_type.dat).
constexpr std::uint32_t kTimestampOid = 1114;
constexpr std::uint32_t kTextArrayOid = 1009;

// Strings go with type 0, which leaves the server to infer the type from the statement. An unset
// date-time becomes a NULL that still carries its type.
TPgWireValue toWire(const TPgValue& value) {
  return std::visit(
      [](const auto& v) -> TPgWireValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return {v, false, 0};
        } else if constexpr (std::is_same_v<T, TDateTime>) {
          if (!v.IsSet()) return {{}, true, kTimestampOid};
          return {FormatTimestamp(v), false, kTimestampOid};
        } else {
          // The last branch takes every remaining alternative, so a new one in TPgValue needs its
          // own branch above.
          return {FormatTextArray(v), false, kTextArrayOid};
        }
      },
      value);
}

// Raised on the client with PostgreSQL's code for malformed text: "cannot read 'abc' as a number
// (SQLSTATE 22P02)".
[[noreturn]] void unreadable(std::string_view text, const char* what) {
  throw TPgError("cannot read '" + std::string(text) + "' as " + what, "22P02");
}

}  // namespace

TPgQuery::TPgQuery(std::shared_ptr<TPgConnection> Connection) : FConnection(std::move(Connection)) {}

// Names and parameters must match exactly: an unused, repeated or missing one raises before
// anything is sent.
std::pair<std::string, std::vector<TPgWireValue>> TPgQuery::Bind(std::string_view sql,
                                                                 const TPgParams& params) {
  TPgStatement statement = RewriteNamedParams(sql);
  for (std::size_t i = 0; i < params.size(); ++i) {
    bool used = false;
    for (const std::string& name : statement.Names) used = used || SameName(name, params[i].Name);
    if (!used) throw TPgError("parameter :" + params[i].Name + " does not occur in the statement");
    for (std::size_t j = 0; j < i; ++j) {
      if (SameName(params[i].Name, params[j].Name))
        throw TPgError("parameter :" + params[i].Name + " bound twice");
    }
  }
  std::vector<TPgWireValue> wire;
  wire.reserve(statement.Names.size());
  // Wire order follows statement.Names, not the caller's order: names a, b with parameters b=2,
  // a=1 give 1, 2.
  for (const std::string& name : statement.Names) {
    const TPgParam* found = nullptr;
    for (const TPgParam& p : params) {
      if (SameName(p.Name, name)) found = &p;
    }
    if (found == nullptr) throw TPgError("no value for parameter :" + name);
    wire.push_back(toWire(found->Value));
  }
  return {std::move(statement.Text), std::move(wire)};
}

// Closing first means a failed bind or execution leaves no result open, not the previous
// statement's rows.
void TPgQuery::Open(std::string_view sql, const TPgParams& params) {
  Close();
  const auto [text, wire] = Bind(sql, params);
  FResult.emplace(FConnection->Execute(text, wire));
  FRow = 0;
}

// Both statements are bound before either is sent, so a bad parameter in the second stops the
// first too.
void TPgQuery::OpenSendingAhead(std::string_view sql, const TPgParams& params, std::string_view aheadSql,
                                const TPgParams& aheadParams) {
  Close();
  const auto [text, wire] = Bind(sql, params);
  auto [aheadText, aheadWire] = Bind(aheadSql, aheadParams);
  FResult.emplace(FConnection->ExecuteSendingAhead(text, wire, {std::move(aheadText), std::move(aheadWire)}));
  FRow = 0;
}

// Inside onRow, RecordCount covers only the result at hand, not the statement's total.
void TPgQuery::OpenEach(std::string_view sql, const TPgParams& params, const std::function<void()>& onRow) {
  Close();
  const auto [text, wire] = Bind(sql, params);
  struct TReset {  // no row outlives its hand-over, whatever ends it
    TPgQuery& q;
    ~TReset() {
      q.FRowResult = nullptr;
      q.FRow = 0;
    }
  } reset{*this};
  TPgResult rest = FConnection->ExecuteEach(text, wire, [&](const TPgResult& row) {
    FRowResult = &row;
    FRow = 0;
    onRow();
    FRowResult = nullptr;
  });
  // A session that could not switch to row-by-row delivers every row at the end.
  FRowResult = &rest;
  // FRow is the loop counter here, so onRow must not move it: a Next() inside would skip a row.
  for (FRow = 0; FRow < rest.RowCount(); ++FRow) onRow();
}

void TPgQuery::Close() {
  FResult.reset();
  FRow = 0;
}

int TPgQuery::RecordCount() const {
  if (FRowResult != nullptr) return FRowResult->RowCount();
  return FResult ? FResult->RowCount() : 0;
}

// Also true when nothing is open, as the count is then 0.
bool TPgQuery::Eof() const {
  return FRow >= RecordCount();
}

void TPgQuery::Next() {
  if (!Eof()) ++FRow;
}

const TPgResult& TPgQuery::Result() const {
  if (FRowResult != nullptr) return *FRowResult;
  if (!FResult) throw TPgError("no statement is open");
  return *FResult;
}

// With duplicate column names the first one wins.
int TPgQuery::FieldIndex(std::string_view name) const {
  const TPgResult& result = Result();
  for (int i = 0; i < result.ColumnCount(); ++i) {
    if (SameName(result.ColumnName(i), name)) return i;
  }
  throw TPgError("the statement has no column " + std::string(name));
}

void TPgQuery::CheckField(int field) const {
  if (field < 0 || field >= Result().ColumnCount())
    throw TPgError("the statement has no column at position " + std::to_string(field));
}

// The position is checked before the row, so a wrong column raises even past the last row, where a
// valid one reads as NULL.
std::optional<std::string_view> TPgQuery::Value(int field) const {
  CheckField(field);
  if (Eof() || Result().IsNull(FRow, field)) return std::nullopt;
  return Result().Text(FRow, field);
}

bool TPgQuery::IsNull(int field) const {
  return !Value(field).has_value();
}

// NULL and an empty string both give ""; IsNull tells them apart.
std::string TPgQuery::AsString(int field) const {
  return std::string(Value(field).value_or(""));
}

double TPgQuery::AsFloat(int field) const {
  const auto text = Value(field);
  if (!text) return 0;
  const auto number = ParseNumber(*text);
  if (!number) unreadable(*text, "a number");
  return *number;
}

// "5.75" gives 6 and NULL gives 0; text that is no number, or does not fit, raises.
std::int64_t TPgQuery::AsInteger(int field) const {
  const auto text = Value(field);
  if (!text) return 0;
  const auto number = ParseInteger(*text);
  if (!number) unreadable(*text, "an integer");
  return *number;
}

TDateTime TPgQuery::AsDateTime(int field) const {
  const auto text = Value(field);
  if (!text) return {};
  const auto moment = ParseTimestamp(*text);
  if (!moment) unreadable(*text, "a date-time");
  return *moment;
}

}  // namespace webapi
