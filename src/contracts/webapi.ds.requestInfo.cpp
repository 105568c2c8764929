#include "webapi.ds.requestInfo.hpp"
#include "webapi.text.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace webapi {
namespace {

// A cursor over a text for the two anchored path forms and for ISO 8601 dates.
class TTextReader {
 public:
  explicit TTextReader(std::string_view s) : FRest(s) {}
  bool AtEnd() const { return FRest.empty(); }
  char Peek() const { return FRest.empty() ? '\0' : FRest.front(); }
  bool Char(char c) {
    if (FRest.empty() || FRest.front() != c) return false;
    FRest.remove_prefix(1);
    return true;
  }
  bool Literal(std::string_view word) {
    if (FRest.size() < word.size() || !equalsNoCase(FRest.substr(0, word.size()), word)) return false;
    FRest.remove_prefix(word.size());
    return true;
  }
  // Exactly n decimal digits.
  std::optional<int> Number(std::size_t n) {
    if (FRest.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!isAsciiDigit(FRest[i])) return std::nullopt;
      v = v * 10 + (FRest[i] - '0');
    }
    FRest.remove_prefix(n);
    return v;
  }
  // A fraction of a second after '.' or ','; digits beyond milliseconds are dropped.
  std::optional<int> FractionMillis() {
    std::size_t n = 0;
    int ms = 0;
    while (n < FRest.size() && isAsciiDigit(FRest[n])) {
      if (n < 3) ms = ms * 10 + (FRest[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 3; ++k) ms *= 10;
    FRest.remove_prefix(n);
    return ms;
  }
  // The longest non-empty run of characters accepted by pred.
  template <class Pred>
  std::optional<std::string_view> Run(Pred pred) {
    std::size_t n = 0;
    while (n < FRest.size() && pred(FRest[n])) ++n;
    if (n == 0) return std::nullopt;
    const std::string_view run = FRest.substr(0, n);
    FRest.remove_prefix(n);
    return run;
  }

 private:
  std::string_view FRest;
};

// After the keys (or the version): nothing, a slash, or a slash and a resource word; "info" when none.
std::optional<std::string> readResourceTail(TTextReader& r) {
  if (r.AtEnd()) return std::string("info");
  if (!r.Char('/')) return std::nullopt;
  if (r.AtEnd()) return std::string("info");
  const auto word = r.Run(isAsciiLetter);
  if (!word || !r.AtEnd()) return std::nullopt;
  return std::string(*word);
}

// Pieces exactly as written; an empty piece before a comma stays, an empty tail after the last one does not.
std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < value.size()) {
    const std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(value.substr(start));
      break;
    }
    out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

[[noreturn]] void badDate(std::string_view name, std::string_view value) {
  // The value goes back to the client in a problem document: enough of it to recognise, never a flood.
  constexpr std::size_t kShown = 64;
  throw std::invalid_argument(std::string(name) + " is not an ISO 8601 date: \"" +
                              std::string(value.substr(0, Utf8CutLength(value, kShown))) +
                              (value.size() > kShown ? "...\"" : "\""));
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// An ISO 8601 calendar date with optional time of day and optional zone; a value with an offset is brought to
// UTC, one without (or with Z) is taken as written.
TDateTime readIsoDateTime(std::string_view name, std::string_view value) {
  TTextReader r(value);
  const auto year = r.Number(4);
  if (!year) badDate(name, value);
  const bool extended = r.Char('-');
  const auto month = r.Number(2);
  if (!month || (extended && !r.Char('-'))) badDate(name, value);
  const auto day = r.Number(2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month))
    badDate(name, value);

  int hour = 0, minute = 0, second = 0, millis = 0, offsetMinutes = 0;
  if (r.Char('T') || r.Char('t')) {
    const auto h = r.Number(2);
    const bool colons = r.Char(':');
    const auto m = r.Number(2);
    if (!h || !m) badDate(name, value);
    hour = *h;
    minute = *m;
    if ((colons && r.Char(':')) || (!colons && isAsciiDigit(r.Peek()))) {
      const auto s = r.Number(2);
      if (!s) badDate(name, value);
      second = *s;
      if (r.Char('.') || r.Char(',')) {
        const auto f = r.FractionMillis();
        if (!f) badDate(name, value);
        millis = *f;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) badDate(name, value);

    // An unencoded '+' in a query arrives as a space; read it back as the offset's sign.
    const char sign = r.Peek();
    const bool utc = r.Char('Z') || r.Char('z');
    if (!utc && (r.Char('+') || r.Char('-') || r.Char(' '))) {
      const auto oh = r.Number(2);
      if (!oh) badDate(name, value);
      int om = 0;
      if (!r.AtEnd()) {
        r.Char(':');
        const auto m2 = r.Number(2);
        if (!m2) badDate(name, value);
        om = *m2;
      }
      if (*oh > 23 || om > 59) badDate(name, value);
      offsetMinutes = (*oh * 60 + om) * (sign == '-' ? -1 : 1);
    }
  }
  if (!r.AtEnd()) badDate(name, value);
  return TDateTime::FromParts(*year, *month, *day, hour, minute, second, millis).AddMinutes(-offsetMinutes);
}

// Same answer as ==, in a time that does not tell how much of a guessed master key was right.
bool equalsConstantTime(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The query items sorted without regard to letter case; duplicates of a name resolve to the first in order.
class TQueryItems {
 public:
  explicit TQueryItems(const std::vector<std::string>& params) : FItems(params) {
    std::sort(FItems.begin(), FItems.end(), [](const std::string& a, const std::string& b) {
      const int c = compareNoCase(a, b);
      return c != 0 ? c < 0 : a < b;  // byte order breaks ties so the choice never depends on arrival order
    });
  }

  // The value after the first '=' of the first item bearing the name; nullopt when none does.
  std::optional<std::string_view> Named(std::string_view name) const {
    for (const std::string& item : FItems) {
      const std::size_t eq = item.find('=');
      if (eq != std::string::npos && equalsNoCase(std::string_view(item).substr(0, eq), name))
        return std::string_view(item).substr(eq + 1);
    }
    return std::nullopt;
  }

  std::string_view Value(std::string_view name) const { return Named(name).value_or(std::string_view()); }

  bool HasWord(std::string_view word) const {
    return std::any_of(FItems.begin(), FItems.end(),
                       [&](const std::string& item) { return equalsNoCase(item, word); });
  }

 private:
  std::vector<std::string> FItems;
};

TRequestInfo::TRequestInfo(const THttpRequest& request, const std::string& masterUserKey,
                           const std::string& masterApiKey, std::shared_ptr<const TClock> clock)
    : FClock(std::move(clock)) {
  if (FClock == nullptr) throw std::invalid_argument("TRequestInfo needs a clock");
  FWantsEventStream = lowerAscii(request.Accept).find("text/event-stream") != std::string::npos;
  if (request.Unreadable) {
    FInvalidReason =
        "the request target cannot be decoded (a malformed percent escape, or text that is not UTF-8)";
    return;
  }
  if (!ParseKeyedPath(request) && !ParseAuthPath(request)) {
    FInvalidReason = request.AuthUnreadable
                         ? "the Authorization header cannot be decoded"
                         : "the path matches neither /api/v<digit>/<user key>/<API key>[/<resource>] nor "
                           "/api/v<digit>[/<resource>]";
    return;
  }
  FIsValid = true;
  if (!request.Params.empty()) {
    try {
      ReadQueryParams(request);
    } catch (const std::exception& e) {
      FIsValid = false;
      FInvalidReason = e.what();
    }
  }
  FIsMasterAccess = !masterUserKey.empty() && !masterApiKey.empty() &&
                    equalsConstantTime(FUserKey, masterUserKey) && equalsConstantTime(FApiKey, masterApiKey);
}

bool TRequestInfo::ParseKeyedPath(const THttpRequest& request) {
  TTextReader r(request.Document);
  if (!r.Literal("/api/v")) return false;
  const auto version = r.Number(1);
  if (!version || !r.Char('/')) return false;
  const auto userKey = r.Run(isAsciiLetterOrDigit);
  if (!userKey || !r.Char('/')) return false;
  const auto apiKey = r.Run(isAsciiLetterOrDigit);
  if (!apiKey) return false;
  auto query = readResourceTail(r);
  if (!query) return false;
  FVersion = static_cast<std::uint8_t>(*version);
  FUserKey = *userKey;
  FApiKey = *apiKey;
  FQuery = std::move(*query);
  return true;
}

bool TRequestInfo::ParseAuthPath(const THttpRequest& request) {
  // Only this form reads the Authorization header, so only here does an undecodable one refuse the request.
  if (request.AuthUnreadable) return false;
  TTextReader r(request.Document);
  if (!r.Literal("/api/v")) return false;
  const auto version = r.Number(1);
  if (!version) return false;
  auto query = readResourceTail(r);
  if (!query) return false;
  FVersion = static_cast<std::uint8_t>(*version);
  FUserKey = request.AuthUsername;
  FApiKey = request.AuthPassword;
  FQuery = std::move(*query);
  return true;
}

void TRequestInfo::ReadQueryParams(const THttpRequest& request) {
  const TQueryItems items(request.Params);
  FFilterSerials = splitList(items.Value("serial"));
  FFilterTagMTConnect = splitList(items.Value("tagid"));
  FSummaryChangedOnly = items.HasWord("changedonly");
  ReadDateRange(items);
  ReadConsolidatedType(items);
}

void TRequestInfo::ReadDateRange(const TQueryItems& items) {
  if (const auto start = items.Named("start_time")) {
    dateModifier = TDateModifier::dmNone;
    FStartTime = readIsoDateTime("start_time", *start);
    FEndTime = readIsoDateTime("end_time", items.Value("end_time"));
    return;
  }
  const TDateTime now = FClock->Now();
  if (items.HasWord("today")) {
    dateModifier = TDateModifier::dmToday;
    SetDayRange(now);
  } else if (items.HasWord("yesterday")) {
    dateModifier = TDateModifier::dmYesterday;
    SetDayRange(now);
  } else if (items.HasWord("lasthour")) {
    dateModifier = TDateModifier::dmLastHour;
    FStartTime = now.AddMinutes(-60);
    FEndTime = now;
  } else if (items.HasWord("last24hours")) {
    dateModifier = TDateModifier::dmLast24Hours;
    FStartTime = now.AddMinutes(-1440);
    FEndTime = now;
  } else if (items.HasWord("last7days")) {
    dateModifier = TDateModifier::dmLast7Days;
    FEndTime = now.StartOfDay().AddMillis(-1);
    FStartTime = FEndTime.AddHours(-168).StartOfDay();
  } else if (items.HasWord("last28days")) {
    dateModifier = TDateModifier::dmLast28Days;
    FEndTime = now.StartOfDay().AddMillis(-1);
    FStartTime = FEndTime.AddHours(-672).StartOfDay();
  }
}

void TRequestInfo::ReadConsolidatedType(const TQueryItems& items) {
  if (FQuery != "consolidated") return;
  if (items.HasWord("hourly"))
    FConsolidatedType = TConsolidatedType::ctHour;
  else if (items.HasWord("daily"))
    FConsolidatedType = TConsolidatedType::ctDay;
  else if (items.HasWord("weekly"))
    FConsolidatedType = TConsolidatedType::ctWeek;
  else if (items.HasWord("monthly"))
    FConsolidatedType = TConsolidatedType::ctMonth;
}

void TRequestInfo::SetDayRange(TDateTime moment) {
  FStartTime =
      dateModifier == TDateModifier::dmToday ? moment.StartOfDay() : moment.AddHours(-24).StartOfDay();
  FEndTime = FStartTime.EndOfDay();
}

void TRequestInfo::fixDates(const std::array<int, 2>& offset) {
  const int serverOffset = FClock->UtcOffsetMinutes(FClock->Now());
  if (!isDateModifierApplied()) return;
  if (serverOffset / 60 == offset[0] && serverOffset % 60 == offset[1]) return;
  // Windows were read on the server's wall clock: the difference of the two zones moves them onto the user's,
  // whatever zone the server itself runs in.
  const int shiftMinutes = offset[0] * 60 + offset[1] - serverOffset;
  if (dateModifier == TDateModifier::dmToday || dateModifier == TDateModifier::dmYesterday) {
    SetDayRange(FClock->Now().AddMinutes(shiftMinutes));
  } else {
    FStartTime = FStartTime.AddMinutes(shiftMinutes);
    FEndTime = FEndTime.AddMinutes(shiftMinutes);
  }
}

}  // namespace webapi
