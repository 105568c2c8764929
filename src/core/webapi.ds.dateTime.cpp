/*
 * Converts between calendar fields and one signed count of milliseconds, and reads the host's
 * local time into that form. Rounding down to a day or hour goes through floorDiv, so moments
 * before 1970 follow the same rules as later ones. The system clock takes its fields from
 * localtime_r and hands them to FromParts, so the count holds local wall time, not UTC.
 */
#include "webapi.ds.dateTime.hpp"

#include <cstdio>
#include <ctime>

namespace webapi {
namespace {

using namespace std::chrono;

constexpr std::int64_t kMsPerDay = 86'400'000;

// Integer division in C++ cuts towards zero, so the quotient drops by one when a remainder is left
// and the signs differ: -1 over 86,400,000 gives day -1, not day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

TDateTime TDateTime::FromParts(int year, int month, int day, int hour, int minute, int second,
                               int millisecond) {
  const sys_days days{year_month_day{std::chrono::year{year},
                                     std::chrono::month{static_cast<unsigned>(month)},
                                     std::chrono::day{static_cast<unsigned>(day)}}};
  // The time fields are simply added without a range check, so hour 24 gives midnight of the next
  // day.
  const std::int64_t ms = static_cast<std::int64_t>(days.time_since_epoch().count()) * kMsPerDay +
                          ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1000 +
                          millisecond;
  return FromMillis(ms);
}

TDateParts TDateTime::Parts() const {
  const std::int64_t dayNo = floorDiv(FMillis, kMsPerDay);
  // Flooring keeps the rest between 0 and 86,399,999: FMillis -1 gives day -1 and rest 86,399,999,
  // hence 1969-12-31 23:59:59.999.
  std::int64_t rest = FMillis - dayNo * kMsPerDay;
  const year_month_day ymd{sys_days{days{dayNo}}};
  TDateParts p;
  p.Year = static_cast<int>(ymd.year());
  p.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.Millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  p.Second = static_cast<int>(rest % 60);
  rest /= 60;
  p.Minute = static_cast<int>(rest % 60);
  p.Hour = static_cast<int>(rest / 60);
  return p;
}

int TDateTime::IsoWeekday() const {
  const std::int64_t dayNo = floorDiv(FMillis, kMsPerDay);
  return static_cast<int>(weekday{sys_days{days{dayNo}}}.iso_encoding());
}

TDateTime TDateTime::StartOfDay() const {
  return FromMillis(floorDiv(FMillis, kMsPerDay) * kMsPerDay);
}

TDateTime TDateTime::EndOfDay() const {
  return StartOfDay().AddMillis(kMsPerDay - 1);
}

TDateTime TDateTime::StartOfHour() const {
  return FromMillis(floorDiv(FMillis, 3'600'000) * 3'600'000);
}

TDateTime TDateTime::StartOfWeek() const {
  // A Thursday is weekday 4 and goes back 3 days; a Monday goes back none.
  return StartOfDay().AddDays(-(IsoWeekday() - 1));
}

TDateTime TDateTime::StartOfMonth() const {
  const TDateParts p = Parts();
  return FromParts(p.Year, p.Month, 1);
}

std::string TDateTime::ToString() const {
  // An unset value holds 0 milliseconds and would otherwise print as 1970-01-01.
  if (!FSet) return "(not set)";
  const TDateParts p = Parts();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Year, p.Month, p.Day, p.Hour,
                p.Minute, p.Second, p.Millisecond);
  return buf;
}

namespace {

class TSystemClock final : public TClock {
 public:
  TDateTime Now() const override {
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&secs, &tm);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    return TDateTime::FromParts(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  }

  int UtcOffsetMinutes(TDateTime local) const override {
    const TDateParts p = local.Parts();
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    // A negative value lets mktime decide from the zone's rules whether summer time applies.
    tm.tm_isdst = -1;
    const std::time_t t = mktime(&tm);
    std::tm out{};
    localtime_r(&t, &out);
    return static_cast<int>(out.tm_gmtoff / 60);
  }
};

}  // namespace

std::shared_ptr<const TClock> SystemClock() {
  // Built once on the first call, even when several threads make it together, then shared.
  static const std::shared_ptr<const TClock> clock = std::make_shared<TSystemClock>();
  return clock;
}

}  // namespace webapi
