#pragma once
// A statement with :name parameters run on one connection, and a cursor over its rows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "webapi.db.connection.hpp"
#include "webapi.ds.dateTime.hpp"

namespace webapi {

// Text, a timestamp without time zone (an unset TDateTime is bound as NULL), or a text array.
using TPgValue = std::variant<std::string, TDateTime, std::vector<std::string>>;

struct TPgParam {
  std::string Name;  // without the colon
  TPgValue Value;
};
using TPgParams = std::vector<TPgParam>;

class TPgQuery {
 public:
  explicit TPgQuery(std::shared_ptr<TPgConnection> Connection);

  // Runs `sql`, binding each :name of the statement to the value of that name, fetches every row and stands
  // on the first. Every name needs a value and every value a name; a mismatch raises before anything runs.
  void Open(std::string_view sql, const TPgParams& params = {});
  // Runs `sql` as Open does, but stands on each row as the server sends it and calls `onRow` there; no
  // more than a row is held at a time. Field positions are those of Open. Closed afterwards.
  void OpenEach(std::string_view sql, const TPgParams& params, const std::function<void()>& onRow);
  // Runs `sql` as Open does and, in the same round trip, `aheadSql`: the statement that runs next on this
  // connection, whose answer the connection keeps for it (see TPgConnection::ExecuteSendingAhead).
  void OpenSendingAhead(std::string_view sql, const TPgParams& params, std::string_view aheadSql,
                        const TPgParams& aheadParams);
  void Close();
  bool Active() const { return FResult.has_value(); }

  bool IsEmpty() const { return RecordCount() == 0; }
  int RecordCount() const;
  bool Eof() const;
  void Next();

  // Position of a column of the open statement by name (ASCII case ignored, the first of equal names);
  // raises when there is none.
  int FieldIndex(std::string_view name) const;

  // On the current row. A NULL, or any field when there is no current row, reads as empty text, 0 or an
  // unset date-time. Text that cannot be read as the asked type raises.
  bool IsNull(int field) const;
  std::string AsString(int field) const;
  double AsFloat(int field) const;
  std::int64_t AsInteger(int field) const;
  TDateTime AsDateTime(int field) const;
  // The text with its NULL state, for the caller to convert.
  std::optional<std::string_view> Value(int field) const;

  bool IsNull(std::string_view name) const { return IsNull(FieldIndex(name)); }
  std::string AsString(std::string_view name) const { return AsString(FieldIndex(name)); }
  double AsFloat(std::string_view name) const { return AsFloat(FieldIndex(name)); }
  std::int64_t AsInteger(std::string_view name) const { return AsInteger(FieldIndex(name)); }
  TDateTime AsDateTime(std::string_view name) const { return AsDateTime(FieldIndex(name)); }
  std::optional<std::string_view> Value(std::string_view name) const { return Value(FieldIndex(name)); }

 private:
  const TPgResult& Result() const;
  void CheckField(int field) const;

  std::shared_ptr<TPgConnection> FConnection;
  // The bound statement of `sql`, raising on a parameter mismatch.
  static std::pair<std::string, std::vector<TPgWireValue>> Bind(std::string_view sql,
                                                                const TPgParams& params);

  std::optional<TPgResult> FResult;
  const TPgResult* FRowResult = nullptr;  // within OpenEach: the row being handed over
  int FRow = 0;
};

}  // namespace webapi
