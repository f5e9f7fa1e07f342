// Tests of the scheduler: its firing points around clock changes, the refused
// specs, and the loop driven by a fake clock (runs on their own threads, runs
// overlapping, no catch-up, prompt stop). Tests whose names contain
// "Concurrency" exercise several threads and are meant for the ThreadSanitizer
// build as well.
#include "platform/cron/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A bound for waits on other threads, so that a broken loop fails the test
// instead of hanging it. Never reached when the code works.
constexpr auto kPatience = 10s;

ktime::Instant UTC(const char *rfc3339) {
  auto t = ktime::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : ktime::Instant();
}

// Sets TZ for the test and restores the previous value afterwards.
class ScopedTZ {
public:
  explicit ScopedTZ(const char *tz) {
    if (const char *old = std::getenv("TZ"))
      old_ = old;
    ::setenv("TZ", tz, 1);
    ktime::ResetLocalZone();
  }
  ~ScopedTZ() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ktime::ResetLocalZone();
  }

private:
  std::optional<std::string> old_;
};

TEST(NextRunTest, FullHoursOfTheLocalClock) {
  struct Case {
    const char *name;
    const char *tz;
    const char *after;    // UTC
    const char *expected; // UTC
  };
  const Case cases[] = {
      {"mid-hour", "UTC", "2023-03-10T10:17:03Z", "2023-03-10T11:00:00Z"},
      {"exactly on the hour: the next one", "UTC", "2023-03-10T11:00:00Z", "2023-03-10T12:00:00Z"},
      {"a nanosecond before the hour", "UTC", "2023-03-10T10:59:59.999999999Z",
       "2023-03-10T11:00:00Z"},
      {"fraction past the hour", "UTC", "2023-03-10T11:00:00.5Z", "2023-03-10T12:00:00Z"},
      {"across midnight and month end", "UTC", "2023-02-28T23:30:00Z", "2023-03-01T00:00:00Z"},
      {"before 1970", "UTC", "1969-12-31T22:10:00Z", "1969-12-31T23:00:00Z"},
      {"half-hour zone: its own full hours", "Asia/Kolkata", "2023-03-10T04:47:00Z",
       "2023-03-10T05:30:00Z"},
      // Berlin, 26 March 2023: 02:00 CET becomes 03:00 CEST at 01:00 UTC.
      {"Berlin spring: 01:30 CET to 03:00 CEST", "Europe/Berlin", "2023-03-26T00:30:00Z",
       "2023-03-26T01:00:00Z"},
      {"Berlin spring: 03:00 CEST to 04:00 CEST", "Europe/Berlin", "2023-03-26T01:00:00Z",
       "2023-03-26T02:00:00Z"},
      // Berlin, 29 October 2023: 03:00 CEST becomes 02:00 CET at 01:00 UTC;
      // the hour 02:00 shows twice and fires twice.
      {"Berlin autumn: first 02:00", "Europe/Berlin", "2023-10-28T23:30:00Z",
       "2023-10-29T00:00:00Z"},
      {"Berlin autumn: 02:30 CEST to the second 02:00", "Europe/Berlin", "2023-10-29T00:30:00Z",
       "2023-10-29T01:00:00Z"},
      {"Berlin autumn: second 02:00 to 03:00 CET", "Europe/Berlin", "2023-10-29T01:00:00Z",
       "2023-10-29T02:00:00Z"},
      // New York, 12 March 2023: 02:00 EST becomes 03:00 EDT at 07:00 UTC.
      {"New York spring: 01:30 EST to 03:00 EDT", "America/New_York", "2023-03-12T06:30:00Z",
       "2023-03-12T07:00:00Z"},
      // New York, 5 November 2023: 02:00 EDT becomes 01:00 EST at 06:00 UTC.
      {"New York autumn: 01:30 EDT to the second 01:00", "America/New_York", "2023-11-05T05:30:00Z",
       "2023-11-05T06:00:00Z"},
      {"New York autumn: second 01:00 to 02:00 EST", "America/New_York", "2023-11-05T06:00:00Z",
       "2023-11-05T07:00:00Z"},
      // Lord Howe moves by half an hour: 02:00 +10:30 becomes 02:30 +11:00 at
      // 15:30 UTC; the next full hour is 03:00 +11:00.
      {"half-hour clock move", "Australia/Lord_Howe", "2023-09-30T15:00:00Z",
       "2023-09-30T16:00:00Z"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTZ tz(c.tz);
    const ktime::Instant next =
        cron::NextRun(cron::Schedule::kHourly, UTC(c.after), ktime::Zone::Local());
    EXPECT_EQ(next.Unix(), UTC(c.expected).Unix());
    EXPECT_EQ(next.Nanos(), 0);
    EXPECT_EQ(next.zone(), ktime::Zone::Local());
    const ktime::Civil civil = next.ToCivil();
    EXPECT_EQ(civil.minute, 0);
    EXPECT_EQ(civil.second, 0);
  }
}

TEST(SchedulerTest, RefusesWhatItCannotRun) {
  struct Case {
    const char *name;
    const char *spec;
  };
  const Case cases[] = {
      {"other descriptor", "@daily"},
      {"upper case", "@HOURLY"},
      {"padded", " @hourly"},
      {"five fields", "0 * * * *"},
      {"empty", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cron::Scheduler cr(ktime::Zone::UTC());
    const base::Status s = cr.AddJob(c.spec, [] {});
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("\"" + std::string(c.spec) + "\""), std::string::npos)
        << s.error().message();
  }

  cron::Scheduler cr(ktime::Zone::UTC());
  EXPECT_FALSE(cr.AddJob("@hourly", std::function<void()>()).has_value());
  EXPECT_TRUE(cr.AddJob("@hourly", [] {}).has_value());
}

// A clock whose time the test sets; the loop's sleeps return when the time
// reaches their deadline, when the test wakes them, or on stop.
class FakeClock final : public cron::Clock {
public:
  explicit FakeClock(ktime::Instant now) : now_(now) {}

  ktime::Instant Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void SleepUntil(const ktime::Instant &deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    deadlines_.push_back(deadline);
    const int poked = pokes_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return !now_.Before(deadline) || pokes_ != poked; });
  }

  void Set(ktime::Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
    changed_.notify_all();
  }

  std::size_t Sleeps() {
    std::lock_guard lock(mutex_);
    return deadlines_.size();
  }

  // Wakes the sleeper without moving the time (an early wake-up).
  void Poke() {
    std::lock_guard lock(mutex_);
    ++pokes_;
    changed_.notify_all();
  }

  // Waits until the loop has gone to sleep `n` times; returns the deadline of
  // sleep n, or nothing when that does not happen in time.
  std::optional<ktime::Instant> WaitForSleep(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [&] { return deadlines_.size() >= n; }))
      return std::nullopt;
    return deadlines_[n - 1];
  }

private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  ktime::Instant now_;
  std::vector<ktime::Instant> deadlines_;
  int pokes_ = 0;
};

// What the job saw: how many runs started, how many are running at once, on
// which threads. Shared with the detached run threads.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int running = 0;
  int most_running = 0;
  bool release = false;
  std::vector<std::thread::id> threads;

  // The job: records itself, then blocks until the test releases all runs.
  void Run() {
    std::unique_lock lock(mutex);
    ++started;
    ++running;
    most_running = std::max(most_running, running);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return release; });
    --running;
    changed.notify_all();
  }

  bool WaitStarted(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return started >= n; });
  }

  // Releases every run and waits until none is left running.
  bool ReleaseAll() {
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    return changed.wait_for(lock, kPatience, [&] { return running == 0; });
  }
};

class SchedulerLoopTest : public ::testing::Test {
protected:
  void TearDown() override {
    scheduler.Stop();
    EXPECT_TRUE(probe->ReleaseAll());
  }

  void AddProbeJob() {
    ASSERT_TRUE(scheduler.AddJob("@hourly", [p = probe] { p->Run(); }).has_value());
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(UTC("2023-03-10T10:17:03Z"));
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  cron::Scheduler scheduler{ktime::Zone::UTC(), clock};
};

TEST_F(SchedulerLoopTest, ConcurrencyRunsOverlapOnThreadsOfTheirOwn) {
  AddProbeJob();
  scheduler.Start();

  ASSERT_EQ(clock->WaitForSleep(1), UTC("2023-03-10T11:00:00Z"));
  EXPECT_EQ(probe->started, 0) << "no run at start";

  clock->Set(UTC("2023-03-10T11:00:00Z"));
  ASSERT_TRUE(probe->WaitStarted(1));
  ASSERT_EQ(clock->WaitForSleep(2), UTC("2023-03-10T12:00:00Z"));

  // The first run still blocks; the next hour starts a second one anyway.
  clock->Set(UTC("2023-03-10T12:00:00Z"));
  ASSERT_TRUE(probe->WaitStarted(2));
  ASSERT_EQ(clock->WaitForSleep(3), UTC("2023-03-10T13:00:00Z"));

  std::lock_guard lock(probe->mutex);
  EXPECT_EQ(probe->most_running, 2);
  ASSERT_EQ(probe->threads.size(), 2u);
  EXPECT_NE(probe->threads[0], probe->threads[1]);
}

TEST_F(SchedulerLoopTest, ConcurrencyNoCatchUpAndNoRunOnEarlyWake) {
  AddProbeJob();
  ASSERT_TRUE(probe->ReleaseAll()); // runs return at once
  scheduler.Start();
  ASSERT_EQ(clock->WaitForSleep(1), UTC("2023-03-10T11:00:00Z"));

  // Woken before the deadline: no run, the same deadline again.
  clock->Set(UTC("2023-03-10T10:59:59.5Z"));
  clock->Poke();
  ASSERT_EQ(clock->WaitForSleep(2), UTC("2023-03-10T11:00:00Z"));
  EXPECT_EQ(probe->started, 0);

  // Suspended past three full hours: one run, then the next hour from now.
  clock->Set(UTC("2023-03-10T14:30:00Z"));
  ASSERT_TRUE(probe->WaitStarted(1));
  ASSERT_EQ(clock->WaitForSleep(3), UTC("2023-03-10T15:00:00Z"));
  std::lock_guard lock(probe->mutex);
  EXPECT_EQ(probe->started, 1);
}

TEST_F(SchedulerLoopTest, ConcurrencyStopEndsTheSleepingLoop) {
  AddProbeJob();
  scheduler.Start();
  scheduler.Start(); // a second start does nothing
  ASSERT_TRUE(clock->WaitForSleep(1).has_value());

  scheduler.Stop(); // returns only once the loop has ended
  clock->Set(UTC("2023-03-10T12:00:00Z"));
  EXPECT_EQ(clock->Sleeps(), 1u);
  std::lock_guard lock(probe->mutex);
  EXPECT_EQ(probe->started, 0);
  EXPECT_FALSE(scheduler.AddJob("@hourly", [] {}).has_value()) << "jobs are fixed once started";
}

TEST(SystemClockTest, ConcurrencySleepEndsOnStop) {
  cron::SystemClock clock;
  std::stop_source stop;
  std::thread sleeper([&] { clock.SleepUntil(clock.Now().Add(ktime::kHour), stop.get_token()); });
  stop.request_stop();
  sleeper.join(); // hangs (and the suite times out) if the stop is not heard
  SUCCEED();
}

TEST(SystemClockTest, SleepReachesAPastDeadlineAtOnce) {
  cron::SystemClock clock;
  std::stop_source stop;
  clock.SleepUntil(clock.Now().Add(-ktime::kSecond), stop.get_token());
  SUCCEED();
}

// A wall clock past 2038 (beyond a 32-bit time_t) that runs at the real rate
// from `start` and can be set forward while a sleep is going on. It serves
// ktime::Now() for as long as it lives.
class WallClockAfter2038 {
public:
  explicit WallClockAfter2038(const char *start) : start_(UTC(start)) {
    ktime::SetClockForTesting([this] {
      const auto ran = std::chrono::steady_clock::now() - began_;
      return start_.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(ran).count() +
                        setForward_.load());
    });
  }
  ~WallClockAfter2038() { ktime::SetClockForTesting({}); }
  WallClockAfter2038(const WallClockAfter2038 &) = delete;
  WallClockAfter2038 &operator=(const WallClockAfter2038 &) = delete;

  void SetForward(ktime::Duration d) { setForward_ += d; }

private:
  const ktime::Instant start_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::atomic<ktime::Duration> setForward_{0};
};

TEST(SystemClockTest, ConcurrencySleepsToADeadlineAfter2038) {
  WallClockAfter2038 wall("2040-02-29T23:59:59.5Z");
  cron::SystemClock clock;
  std::stop_source stop;
  const ktime::Instant deadline = UTC("2040-03-01T00:00:00Z");
  const auto began = std::chrono::steady_clock::now();
  clock.SleepUntil(deadline, stop.get_token());
  EXPECT_FALSE(clock.Now().Before(deadline));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kPatience);
}

TEST(SystemClockTest, ConcurrencySleepEndsSoonAfterTheWallClockIsSetPastTheDeadline) {
  WallClockAfter2038 wall("2040-01-01T00:00:00Z");
  cron::SystemClock clock;
  std::stop_source stop;
  const auto began = std::chrono::steady_clock::now();
  std::thread sleeper([&] { clock.SleepUntil(UTC("2040-01-01T01:00:00Z"), stop.get_token()); });
  std::this_thread::sleep_for(100ms);
  wall.SetForward(ktime::kHour);
  sleeper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kPatience)
      << "the sleep went on by the steady clock";
}

// The hourly job of a scheduler on the system clock, at a full hour in 2040.
TEST(SystemClockTest, ConcurrencySchedulerRunsTheHourlyJobAfter2038) {
  WallClockAfter2038 wall("2040-06-30T23:59:59.7Z");
  std::mutex mutex;
  std::condition_variable ran;
  std::optional<ktime::Instant> at;
  {
    cron::Scheduler scheduler(ktime::Zone::UTC());
    ASSERT_TRUE(scheduler
                    .AddJob("@hourly",
                            [&] {
                              std::lock_guard lock(mutex);
                              at = ktime::Now();
                              ran.notify_all();
                            })
                    .has_value());
    scheduler.Start();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ran.wait_for(lock, kPatience, [&] { return at.has_value(); }));
    EXPECT_FALSE(at->Before(UTC("2040-07-01T00:00:00Z"))) << at->FormatRFC3339();
  }
}

} // namespace
