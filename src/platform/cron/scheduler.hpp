// A cron-style scheduler for jobs that run at fixed points of the local clock.
// Kelvara uses it for one job, the hourly history update ("@hourly": second 0
// of minute 0 of every hour of the zone's clock).
//
// The loop runs on a thread of its own. Each run of a job starts on a new,
// detached thread, so a slow run never delays the next one: runs of the same
// job may overlap. A point in time that passes while the process is down or
// the machine is suspended is not run later (no catch-up): after a late
// wake-up a job runs once and the schedule continues from the clock's new
// reading. The scheduler writes no log lines.
//
// Time comes from a Clock, so tests drive the loop with a fake clock instead
// of waiting for the hour to turn.
//
//   cron::Scheduler cr;                       // local zone, system clock
//   if (auto s = cr.AddJob("@hourly", [&] { config.UpdateHistory(); }); !s) ...
//   cr.Start();
//
// Thread safety: AddJob, Start and Stop may be called from any thread. A job
// must be safe to run concurrently with itself and with everything else.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace cron {

/// The time source of a Scheduler.
class Clock {
public:
  virtual ~Clock() = default;
  /// The current time.
  [[nodiscard]] virtual ktime::Instant Now() = 0;
  /// Blocks until `deadline` or until a stop is requested on `stop`, whichever
  /// comes first. May return early; the loop reads Now() again afterwards.
  virtual void SleepUntil(const ktime::Instant &deadline, std::stop_token stop) = 0;
};

/// The system's wall clock (ktime::Now(), so ktime::SetClockForTesting applies
/// to readings) with a real, interruptible sleep.
class SystemClock final : public Clock {
public:
  [[nodiscard]] ktime::Instant Now() override;
  void SleepUntil(const ktime::Instant &deadline, std::stop_token stop) override;
};

/// The schedules that AddJob accepts.
enum class Schedule {
  kHourly, ///< "@hourly": second 0 of minute 0 of every hour of the zone's clock
};

/// Reads a job spec; fails, naming the text, when it is not a known schedule.
[[nodiscard]] base::Result<Schedule> ParseSpec(std::string_view spec);

/// The first instant strictly after `after` at which `schedule` fires on the
/// clock of `zone`. Around clock changes every full hour on the time line whose
/// clock reads hh:00:00 fires once: after a move forward the hour that does not
/// exist is skipped, after a move back the repeated hour fires twice.
[[nodiscard]] ktime::Instant NextRun(Schedule schedule, const ktime::Instant &after,
                                     ktime::Zone zone);

class Scheduler {
public:
  /// A scheduler on the clock of `zone` (the process's local zone by default),
  /// reading time from `clock` (the system clock when null).
  explicit Scheduler(ktime::Zone zone = ktime::Zone::Local(), std::shared_ptr<Clock> clock = {});
  /// Stops the loop (Stop()); runs already started are not waited for.
  ~Scheduler();
  Scheduler(const Scheduler &) = delete;
  Scheduler &operator=(const Scheduler &) = delete;

  /// Adds `job` on the schedule `spec`. Fails for an unknown spec, an empty
  /// job, or a scheduler already started (jobs are fixed before the loop runs).
  /// A job must not throw.
  [[nodiscard]] base::Status AddJob(std::string_view spec, std::function<void()> job);

  /// Starts the loop on its own thread; the first runs are at the first
  /// scheduled point after this call. A second call does nothing.
  void Start();

  /// Ends the loop and waits for its thread; runs in progress go on. A stopped
  /// scheduler does not start again.
  void Stop();

private:
  struct Entry {
    Schedule schedule;
    std::shared_ptr<const std::function<void()>> job;
    ktime::Instant next; ///< set by the loop, read and written only there
  };

  void Loop(std::stop_token stop);

  ktime::Zone zone_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;           // guards started_, stopped_ and entries_ until the loop starts
  std::vector<Entry> entries_; // owned by the loop thread once started
  bool started_ = false;
  bool stopped_ = false;
  std::jthread loop_;
};

} // namespace cron
