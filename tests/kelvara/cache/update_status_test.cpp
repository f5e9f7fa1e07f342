// Tests of the update status record: a failure's start survives repeated
// failures, a success clears it, and readers on other threads always see a
// whole record whose generation never goes back. The test whose name contains
// "Concurrency" is meant for the ThreadSanitizer build as well.
#include "kelvara/cache/update_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelvara {
namespace {

ktime::Instant At(std::int64_t unix) {
  return ktime::Instant::FromUnix(unix, 0, ktime::Zone::UTC());
}

TEST(UpdateStatus, FailureRunsFromTheFirstFailureToTheNextSuccess) {
  UpdateStatus status;
  EXPECT_EQ(status.Generation(), 0u);
  const UpdateSnapshot empty = status.Read();
  EXPECT_FALSE(empty.LastSuccess);
  EXPECT_FALSE(empty.LastFailure);

  status.RecordFailure(At(100), "first");
  status.RecordFailure(At(200), "second");
  UpdateSnapshot s = status.Read();
  ASSERT_TRUE(s.LastFailure);
  EXPECT_EQ(s.LastFailure->Since.Unix(), 100);
  EXPECT_EQ(s.LastFailure->At.Unix(), 200);
  EXPECT_EQ(s.LastFailure->Reason, "second");
  EXPECT_FALSE(s.LastSuccess);
  EXPECT_EQ(s.Generation, 2u);

  status.RecordSuccess(At(300));
  s = status.Read();
  EXPECT_FALSE(s.LastFailure);
  ASSERT_TRUE(s.LastSuccess);
  EXPECT_EQ(s.LastSuccess->Unix(), 300);

  // A new failure starts a new run; the success before it is kept.
  status.RecordFailure(At(400), "third");
  s = status.Read();
  ASSERT_TRUE(s.LastFailure);
  EXPECT_EQ(s.LastFailure->Since.Unix(), 400);
  ASSERT_TRUE(s.LastSuccess);
  EXPECT_EQ(s.LastSuccess->Unix(), 300);
  EXPECT_EQ(s.Generation, 4u);
  EXPECT_EQ(status.Generation(), 4u);
}

// What /metrics reports: the failures since start, the last failure's time
// after a later success, and the last run's duration whatever its outcome.
TEST(UpdateStatus, CountsFailuresAndKeepsTheLastFailureAndDuration) {
  UpdateStatus status;
  UpdateSnapshot s = status.Read();
  EXPECT_EQ(s.Failures, 0u);
  EXPECT_FALSE(s.LastFailedAt);
  EXPECT_EQ(s.LastDuration, 0);

  status.RecordFailure(At(100), "first", "", 2 * ktime::kSecond);
  status.RecordFailure(At(200), "second", "", 3 * ktime::kSecond);
  s = status.Read();
  EXPECT_EQ(s.Failures, 2u);
  ASSERT_TRUE(s.LastFailedAt);
  EXPECT_EQ(s.LastFailedAt->Unix(), 200);
  EXPECT_EQ(s.LastDuration, 3 * ktime::kSecond);

  status.RecordSuccess(At(300), 250 * ktime::kMillisecond);
  s = status.Read();
  EXPECT_FALSE(s.LastFailure);
  EXPECT_EQ(s.Failures, 2u);
  ASSERT_TRUE(s.LastFailedAt);
  EXPECT_EQ(s.LastFailedAt->Unix(), 200);
  EXPECT_EQ(s.LastDuration, 250 * ktime::kMillisecond);
}

TEST(UpdateStatus, ConcurrencyReadersSeeWholeRecordsInOrder) {
  UpdateStatus status;
  constexpr int kWriters = 4, kRecordsEach = 500;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRecordsEach; ++i) {
        if (i % 2 == 0)
          status.RecordFailure(At(i), "writer " + std::to_string(w));
        else
          status.RecordSuccess(At(i));
      }
    });
  threads.emplace_back([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const std::uint64_t before = status.Generation();
      const UpdateSnapshot s = status.Read();
      // The copy is at least as new as the counter read before it.
      if (s.Generation < before || s.Generation < last)
        ++faults;
      if (s.LastFailure && !s.LastFailure->Reason.starts_with("writer "))
        ++faults;
      last = s.Generation;
    }
  });
  for (int w = 0; w < kWriters; ++w)
    threads[static_cast<std::size_t>(w)].join();
  done = true;
  threads.back().join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(status.Generation(), static_cast<std::uint64_t>(kWriters * kRecordsEach));
}

} // namespace
} // namespace kelvara
