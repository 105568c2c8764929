// The two figures the statistics take from the service's clock, without a server.
#include <gtest/gtest.h>

#include "support/print.hpp"
#include "webapi.dao.pgConsolidatedDao.hpp"

namespace webapi {
namespace {

TEST(PgConsolidatedDaoClock, TodayDivisorAndLastFullHour) {
  const auto t = [](int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
    return TDateTime::FromParts(y, mo, d, h, mi, s, ms);
  };
  struct {
    TDateTime now;
    // Seconds from midnight to the start of the current hour: at 14:35 that is 14 * 3600 = 50400.
    // It is 0 throughout the first hour of the day.
    double divisor;
    // Start of the hour before the current one, so 14:35 gives 13:00. During the first hour it
    // falls on the previous day, across month, leap day and year ends.
    TDateTime lastHour;
  } const cases[] = {
      {t(2022, 3, 10, 14, 35), 50400, t(2022, 3, 10, 13, 0)},
      {t(2022, 3, 10, 14, 0), 50400, t(2022, 3, 10, 13, 0)},
      {t(2022, 3, 10, 13, 59, 59, 999), 46800, t(2022, 3, 10, 12, 0)},
      {t(2022, 3, 10, 0, 10), 0, t(2022, 3, 9, 23, 0)},
      {t(2022, 3, 1, 0, 0), 0, t(2022, 2, 28, 23, 0)},
      {t(2024, 3, 1, 0, 59), 0, t(2024, 2, 29, 23, 0)},
      {t(2023, 1, 1, 0, 30), 0, t(2022, 12, 31, 23, 0)},
      {t(2022, 12, 31, 23, 59, 59, 999), 82800, t(2022, 12, 31, 22, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TPgConsolidatedDao::TodayDivisor(c.now), c.divisor) << c.now.ToString();
    EXPECT_EQ(TPgConsolidatedDao::LastFullHour(c.now), c.lastHour) << c.now.ToString();
  }
}

}  // namespace
}  // namespace webapi
