#pragma once
// Wall-clock date-time without a zone, at millisecond resolution, with "not set" explicit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace webapi {

struct TDateParts {
  int Year = 1970, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

class TDateTime {
 public:
  constexpr TDateTime() = default;  // not set
  // Milliseconds since 1970-01-01 00:00:00.000 of the same (zone-less) wall clock.
  static constexpr TDateTime FromMillis(std::int64_t ms) { return TDateTime(ms); }
  static TDateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                             int millisecond = 0);

  constexpr bool IsSet() const { return FSet; }
  constexpr std::int64_t Millis() const { return FMillis; }
  TDateParts Parts() const;
  // 1 = Monday ... 7 = Sunday.
  int IsoWeekday() const;

  TDateTime AddMillis(std::int64_t ms) const { return FromMillis(FMillis + ms); }
  TDateTime AddMinutes(std::int64_t m) const { return AddMillis(m * 60'000); }
  TDateTime AddHours(std::int64_t h) const { return AddMillis(h * 3'600'000); }
  TDateTime AddDays(std::int64_t d) const { return AddMillis(d * 86'400'000); }
  TDateTime StartOfDay() const;    // 00:00:00.000 of the same day
  TDateTime EndOfDay() const;      // 23:59:59.999 of the same day
  TDateTime StartOfHour() const;   // minutes, seconds and milliseconds cleared
  TDateTime StartOfWeek() const;   // Monday 00:00 of the Monday-to-Sunday week
  TDateTime StartOfMonth() const;  // the first of the month, 00:00
  // "yyyy-mm-dd hh:nn:ss.zzz", for messages and test output.
  std::string ToString() const;

  friend constexpr bool operator==(const TDateTime&, const TDateTime&) = default;
  friend constexpr auto operator<=>(const TDateTime& a, const TDateTime& b) {
    return a.FMillis <=> b.FMillis;
  }

 private:
  constexpr explicit TDateTime(std::int64_t ms) : FMillis(ms), FSet(true) {}
  std::int64_t FMillis = 0;
  bool FSet = false;
};

// The service host's clock and time zone; injected wherever behaviour depends on "now".
class TClock {
 public:
  virtual ~TClock() = default;
  // Local date and time now.
  virtual TDateTime Now() const = 0;
  // The local zone's offset from UTC, in minutes, at the given local time.
  virtual int UtcOffsetMinutes(TDateTime local) const = 0;
};

// The process's real clock (localtime_r and tm_gmtoff).
std::shared_ptr<const TClock> SystemClock();

// A clock that stands still at a given moment, in a zone with a fixed offset: for tests.
class TFixedClock final : public TClock {
 public:
  TFixedClock(TDateTime now, int utcOffsetMinutes) : FNow(now), FOffset(utcOffsetMinutes) {}
  TDateTime Now() const override { return FNow; }
  int UtcOffsetMinutes(TDateTime) const override { return FOffset; }
  void Set(TDateTime now) { FNow = now; }

 private:
  TDateTime FNow;
  int FOffset;
};

}  // namespace webapi
