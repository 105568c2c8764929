#include "webapi.dao.pgDao.hpp"

#include <cmath>
#include <stdexcept>

#include "webapi.dao.pgCommons.hpp"

namespace webapi {

TPgDao::TPgDao(const TApiSettings& ApiSettings, const std::shared_ptr<const TPgConnector>& Connector,
               std::shared_ptr<const TDataWarnings> Warnings)
    : FDBConnection(Connector->Acquire(ApiSettings.Database)),
      FWarnings(std::move(Warnings)),
      FApiSettings(ApiSettings) {}

TPgDao::TPgDao(const TApiSettings& ApiSettings, std::shared_ptr<TPgConnection> Connection,
               std::shared_ptr<const TDataWarnings> Warnings)
    : FDBConnection(std::move(Connection)), FWarnings(std::move(Warnings)), FApiSettings(ApiSettings) {
  if (FDBConnection == nullptr) throw std::invalid_argument("a DAO needs a connection");
}

TPgDao::~TPgDao() = default;

bool TPgDao::isValidApiKey(const TRequestInfo& Request) {
  if (Request.IsMasterAccess()) return true;
  TPgQuery query = newQuery();
  const TPgParams keys = {{"user_key", Request.UserKey()}, {"api_key", Request.ApiKey()}};
  if (!Request.isDateModifierApplied()) {
    query.Open(kSqlIsValidApiKey, keys);
    return !query.IsEmpty();
  }
  // A date word has the user's time zone looked up next, on this connection: it goes in this round trip, and
  // refused keys let its answer go unread.
  query.OpenSendingAhead(kSqlIsValidApiKey, keys, kSqlUserTimezone, {{"user_key", Request.UserKey()}});
  const bool valid = !query.IsEmpty();
  if (!valid) FDBConnection->DropAhead();
  return valid;
}

std::array<int, 2> TPgDao::getUserKeyTimezone(TRequestInfo& Request, bool fixRequestDateTimes) {
  TPgQuery query = newQuery();
  query.Open(kSqlUserTimezone, {{"user_key", Request.UserKey()}});
  // A user without a zone row, or with a NULL offset, reads 0: no shift.
  const double hours = query.AsFloat("ttimezone_offset");
  query.Close();
  const auto split = splitUtcOffset(hours);
  // A broken zone row would otherwise fail every date-word request of its users.
  if (!split)
    warnOnce(TDataWarnings::TKind::TimeZone, "A user's time-zone offset of " + std::to_string(hours) +
                                                 " h is out of range; such offsets are used as no offset");
  const std::array<int, 2> offset = split.value_or(std::array<int, 2>{0, 0});
  if (fixRequestDateTimes) Request.fixDates(offset);
  return offset;
}

std::optional<std::array<int, 2>> TPgDao::splitUtcOffset(double offsetHours) {
  // Real zones lie within +-14 h; anything far outside (or NaN) is a broken row, not a zone.
  if (!std::isfinite(offsetHours) || std::fabs(offsetHours) > 24) return std::nullopt;
  const int hours = static_cast<int>(std::ceil(offsetHours));
  // The minutes are rounded up too, after dropping what lies below a thousandth of a minute: a value such
  // as 5.3 h, stored as a float, would otherwise come out a minute off (5 h 19 min).
  const double minutes = std::round((offsetHours - hours) * 60 * 1000) / 1000;
  return std::array<int, 2>{hours, static_cast<int>(std::ceil(minutes))};
}

TPgDao::TInFilter TPgDao::buildInFilter(std::string_view Column, const std::vector<std::string>& Values) {
  if (Values.empty()) return {};
  // The column is written into the statement, so it must be a (qualified) column name and nothing more.
  std::string param = "in_";
  for (const char c : Column) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && c != '.') throw TPgError("not a column name: " + std::string(Column));
    param += word ? c : '_';
  }
  if (Column.empty()) throw TPgError("a filter needs a column name");
  // One array parameter whatever the number of values: no limit on list length, and no value in the text.
  return {"and " + std::string(Column) + " = any(:" + param + "::text[])", {{param, Values}}};
}

TPgParams TPgDao::keyWindowParams(const TRequestInfo& Request, TDateTime StartTime, TDateTime EndTime) {
  return {{"user_key", Request.UserKey()},
          {"api_key", Request.ApiKey()},
          {"start_time", StartTime},
          {"end_time", EndTime}};
}

std::string TPgDao::replaceAll(std::string text, std::string_view placeholder, std::string_view replacement) {
  if (placeholder.empty()) return text;
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + replacement.size())) {
    text.replace(at, placeholder.size(), replacement);
  }
  return text;
}

TPgQuery TPgDao::newQuery() {
  return TPgQuery(FDBConnection);
}

void TPgDao::releaseConnection() {
  FDBConnection->Release();
}

}  // namespace webapi
