// Log-in throttling on a clock of the test's own.
#include "kelvara/pages/login_throttle.hpp"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(LoginThrottleTest, FifthFailureLocksForAGrowingWait) {
  LoginThrottle throttle;
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(throttle.Failed("10.0.0.1", t0 + i * 1s), Clock::duration::zero());
    EXPECT_EQ(throttle.Wait("10.0.0.1", t0 + i * 1s), Clock::duration::zero());
  }
  EXPECT_EQ(throttle.Failed("10.0.0.1", t0 + 5s), Clock::duration(1min));
  EXPECT_EQ(throttle.Wait("10.0.0.1", t0 + 35s), Clock::duration(30s));
  EXPECT_EQ(throttle.Wait("10.0.0.2", t0 + 35s), Clock::duration::zero()) << "others unaffected";

  // Each failure after a wait doubles the next, up to 15 minutes.
  Clock::time_point at = t0 + 5s + 1min;
  EXPECT_EQ(throttle.Wait("10.0.0.1", at), Clock::duration::zero());
  for (auto want : {2min, 4min, 8min, 15min, 15min}) {
    SCOPED_TRACE(want.count());
    EXPECT_EQ(throttle.Failed("10.0.0.1", at), Clock::duration(want));
    at += want;
  }
  throttle.Succeeded("10.0.0.1");
  EXPECT_EQ(throttle.Failed("10.0.0.1", at), Clock::duration::zero()) << "a log-in forgets";
}

TEST(LoginThrottleTest, FailuresAWindowApartDoNotAddUp) {
  LoginThrottle throttle;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(throttle.Failed("10.0.0.1", t0 + i * 16min), Clock::duration::zero());
  }
  // After a wait has passed and a quiet window, the count starts afresh.
  for (int i = 0; i < 4; ++i)
    (void)throttle.Failed("10.0.0.3", t0 + i * 1s);
  EXPECT_EQ(throttle.Failed("10.0.0.3", t0 + 4s), Clock::duration(1min));
  const Clock::time_point later = t0 + 4s + 1min + 15min;
  EXPECT_EQ(throttle.Failed("10.0.0.3", later), Clock::duration::zero());
}

TEST(LoginThrottleTest, FullTableForgetsTheQuietest) {
  LoginThrottle throttle({}, 2);
  for (int i = 0; i < 5; ++i)
    (void)throttle.Failed("a", t0);
  (void)throttle.Failed("b", t0 + 1s);
  (void)throttle.Failed("c", t0 + 2s); // full: "b" goes, a lock counts as activity to its end
  EXPECT_GT(throttle.Wait("a", t0 + 3s), Clock::duration::zero()) << "a lock is kept";
}

} // namespace
} // namespace kelvara
