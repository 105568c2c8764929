// The ceiling rule for a user's UTC offset, without a server.
#include <gtest/gtest.h>

#include <cmath>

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
  };
  for (const auto& c : cases) {
    const auto split = TPgDao::splitUtcOffset(c.hours);
    EXPECT_EQ(split, c.expected) << c.hours;
    EXPECT_EQ(split[0] * 60 + split[1], std::lround(c.hours * 60)) << c.hours;
  }
  EXPECT_THROW(TPgDao::splitUtcOffset(std::nan("")), TPgError);
  EXPECT_THROW(TPgDao::splitUtcOffset(30), TPgError);
}

}  // namespace
}  // namespace webapi
