/*
 * Checks calendar arithmetic on TDateTime around a leap day, the ends of a month and a week, and
 * dates before 1970.
 */
#include <gtest/gtest.h>

#include <array>

#include "webapi.ds.dateTime.hpp"

namespace webapi {
namespace {

TEST(DateTime, CalendarStepsAcrossMonthsLeapYearsAndWeeks) {
  const auto t = TDateTime::FromParts(2024, 2, 29, 13, 45, 10, 250);
  const auto p = t.Parts();
  EXPECT_EQ((std::array{p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond}),
            (std::array{2024, 2, 29, 13, 45, 10, 250}));
  EXPECT_EQ(t.StartOfDay(), TDateTime::FromParts(2024, 2, 29));
  EXPECT_EQ(t.EndOfDay(), TDateTime::FromParts(2024, 2, 29, 23, 59, 59, 999));
  EXPECT_EQ(t.StartOfMonth(), TDateTime::FromParts(2024, 2, 1));
  EXPECT_EQ(t.StartOfHour(), TDateTime::FromParts(2024, 2, 29, 13));
  EXPECT_EQ(t.IsoWeekday(), 4);  // a Thursday
  EXPECT_EQ(t.StartOfWeek(), TDateTime::FromParts(2024, 2, 26));
  // Weeks start on Monday, so Sunday 3 March 2024 goes back six days, into February.
  EXPECT_EQ(TDateTime::FromParts(2024, 3, 3).StartOfWeek(), TDateTime::FromParts(2024, 2, 26));  // Sunday
  EXPECT_EQ(TDateTime::FromParts(2024, 3, 1).AddMillis(-1),
            TDateTime::FromParts(2024, 2, 29, 23, 59, 59, 999));
  // Before 1970 the arithmetic still floors towards the earlier day.
  EXPECT_EQ(TDateTime::FromParts(1899, 12, 30, 6).StartOfDay(), TDateTime::FromParts(1899, 12, 30));
  // A default value is unset, while 30 December 1899 is set, so that date is a real value and
  // cannot stand for "no date".
  EXPECT_FALSE(TDateTime().IsSet());
  EXPECT_TRUE(TDateTime::FromParts(1899, 12, 30).IsSet());
}

}  // namespace
}  // namespace webapi
