// The ceiling rule for a user's UTC offset, without a server.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "webapi.dao.pgDao.hpp"

namespace webapi {
namespace {

TEST(PgDaoOffset, HoursAndMinutesRoundUpAndAddUpToTheOffset) {
  struct {
    double hours;
    std::array<int, 2> expected;
  } const cases[] = {
      {-3, {-3, 0}},
      {-3.5, {-3, -30}},
      {5.5, {6, -30}},
      {5.75, {6, -15}},
      {0, {0, 0}},
      {12.75, {13, -15}},
      {-9.5, {-9, -30}},
      {14, {14, 0}},
      // Not a real zone, but a float error must not move it a minute: 5 h 18 min.
      {5.3, {6, -42}},
      {static_cast<float>(5.3), {6, -42}},
      // Parts of a minute round up as well: -3 h 30.6 min, 5 h 59.4 min.
      {-3.51, {-3, -30}},
      {5.99, {6, 0}},
      {24, {24, 0}},
  };
  for (const auto& c : cases) {
    const auto split = TPgDao::splitUtcOffset(c.hours);
    ASSERT_TRUE(split) << c.hours;
    EXPECT_EQ(*split, c.expected) << c.hours;
  }
  // A broken row is no zone at all (the DAO then uses no offset).
  for (const double broken : {std::nan(""), 30.0, -24.5, 1e300})
    EXPECT_FALSE(TPgDao::splitUtcOffset(broken)) << broken;
}

TEST(PgDaoOffset, WarningsAreGivenOncePerRunAndKind) {
  using TKind = TDataWarnings::TKind;
  std::vector<std::string> heard;
  const TDataWarnings warnings([&heard](const std::string& m) { heard.push_back(m); });
  warnings.Once(TKind::TimeZone, "first");
  warnings.Once(TKind::TimeZone, "second");
  warnings.Once(TKind::Serial, "serial");
  warnings.Once(TKind::Serial, "serial again");
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "serial"}));
  TDataWarnings{}.Once(TKind::TimeZone, "no sink, no harm");
}

}  // namespace
}  // namespace webapi
