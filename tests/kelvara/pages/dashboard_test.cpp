// Tests of the dashboard's means.
#include "kelvara/pages/dashboard.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(AverageExcludingCurrentDay, MeanOfAllButTheLastFlooredToTwoDecimals) {
  struct Case {
    const char *name;
    std::vector<float> data;
    float want;
  };
  // The mean is scaled by 100, floored and scaled back: 1, 2, 2 gives 1.666 and so 1.66, and
  // -1.001 gives -1.01 where truncation would give -1.00. Scaling 3e38 leaves the float range,
  // hence the infinity.
  const Case cases[] = {
      {"whole mean", {8, 12, 4, 2}, 8.0f},
      {"floored, not rounded", {1, 2, 2, 5}, 1.66f},
      {"the last day is left out", {10, 12.5f, 11, 3}, 11.16f},
      {"single-precision sum", {1.005f, 2.004f, 7}, 1.5f},
      {"only the current day", {3}, 0.0f},
      {"no days", {}, 0.0f},
      {"the current day's value plays no part", {4, 1e30f}, 4.0f},
      {"negative means floor towards minus infinity", {-1.001f, 0}, -1.01f},
      {"a mean beyond the float range after scaling", {3e38f, 0}, INFINITY},
      {"the same below zero", {-3e38f, 0}, -INFINITY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(averageExcludingCurrentDay(c.data), c.want);
  }
}

TEST(AverageExcludingCurrentDay, NotANumberStaysNotANumber) {
  // The NaN stands before the last day, so it enters the sum. It equals nothing, itself included,
  // so the table's equality check could not express this case.
  const std::vector<float> data{std::nanf(""), 1, 2};
  EXPECT_TRUE(std::isnan(averageExcludingCurrentDay(data)));
}

} // namespace
} // namespace kelvara
