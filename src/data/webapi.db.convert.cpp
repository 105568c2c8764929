/*
 * Turns time stamps, text arrays and numbers into the text the server exchanges, and reads such
 * text back. The time stamp parser walks the text with one shared position that the small helpers
 * advance, and accepts it only if that position ends up at the end. Both number readers likewise
 * refuse leftover text, and ParseInteger falls back on ParseNumber.
 */
#include "webapi.db.convert.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

namespace webapi {
namespace {

// Reads exactly `count` digits at `pos`, or at least `count` when `atLeast` is set.
bool readDigits(std::string_view s, std::size_t& pos, std::size_t count, int& value, bool atLeast = false) {
  // Without atLeast it stops after count digits and leaves the rest to the caller: a month written
  // "123" reads as 12, then the expected '-' meets the 3.
  const std::size_t start = pos;
  value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && (atLeast || pos - start < count)) {
    // Checked before multiplying, so the largest result is 1,000,000,009, which still fits an int.
    if (value > 100'000'000) return false;
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  return pos - start >= count;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// A zone suffix as the server writes it: +hh, +hh:mm or +hh:mm:ss (or with a minus sign).
bool skipZone(std::string_view s, std::size_t& pos) {
  // The zone is optional, so text without a sign passes with the position unmoved.
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return true;
  ++pos;
  int part = 0;
  if (!readDigits(s, pos, 2, part)) return false;
  for (int i = 0; i < 2 && pos < s.size() && s[pos] == ':'; ++i) {
    ++pos;
    if (!readDigits(s, pos, 2, part)) return false;
  }
  return true;
}

}  // namespace

std::string FormatTimestamp(TDateTime value) {
  return value.ToString();
}

std::optional<TDateTime> ParseTimestamp(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(s, pos, 4, year, true) || !expect(s, pos, '-') || !readDigits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !readDigits(s, pos, 2, day))
    return std::nullopt;
  std::int64_t micros = 0;
  // The look at the next character keeps "0044-03-15 BC" from being read as a date with a time;
  // the space stays for the " BC" test below.
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T') && pos + 1 < s.size() && s[pos + 1] != 'B') {
    ++pos;
    if (!readDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !readDigits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !readDigits(s, pos, 2, second))
      return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      // The first digit is worth 100,000 microseconds, so ".5" gives 500,000. After six digits the
      // scale is 0 and further ones add nothing.
      std::int64_t scale = 100'000;
      const std::size_t start = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        micros += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
    if (!skipZone(s, pos)) return std::nullopt;
  }
  if (s.substr(pos) == " BC") {
    // The calendar has a year 0: 1 BC becomes 0 and 44 BC becomes -43.
    year = 1 - year;
    pos = s.size();
  }
  // Beyond +-32767 years the calendar arithmetic of TDateTime does not reach.
  if (pos != s.size() || hour > 23 || minute > 59 || second > 59 || year > 32767 || year < -32767)
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses days that do not exist, such as month 13 or 30 February.
  if (!ymd.ok()) return std::nullopt;
  // Round to the nearest millisecond; the carry may roll over into the next second, minute or day.
  const std::int64_t millis = (micros + 500) / 1000;
  return TDateTime::FromParts(year, month, day, hour, minute, second).AddMillis(millis);
}

std::string FormatTextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (const char c : values[i]) {
      // Quoting keeps commas and braces inside an element; a quote or backslash needs its own
      // backslash, so a"b is written "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::optional<double> ParseNumber(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tried first because a double cannot hold every 64-bit integer: 9007199254740993 would lose its
  // last digit.
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  const std::optional<double> number = ParseNumber(text);
  // 2^63 itself does not fit, hence the strict bound.
  if (!number || !std::isfinite(*number) || std::fabs(*number) >= 9.2233720368547758e18) return std::nullopt;
  // Halves round away from zero: "2.5" gives 3 and "-2.5" gives -3.
  return std::llround(*number);
}

}  // namespace webapi
