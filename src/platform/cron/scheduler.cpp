// The scheduler's loop and the arithmetic of its firing points.
#include "platform/cron/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <system_error>
#include <utility>

namespace cron {

namespace {

constexpr std::int64_t kSecondsPerHour = 3600;
// How soon a sleeping loop notices that the wall clock was set.
constexpr auto kSleepSlice = std::chrono::seconds(1);

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The first whole second at or after `from` whose clock reading in a zone at
// `offset` seconds east of UTC is a full hour, assuming the offset holds.
std::int64_t NextFullHourAt(std::int64_t from, int offset) {
  const std::int64_t local = from + offset;
  return FloorDiv(local + kSecondsPerHour - 1, kSecondsPerHour) * kSecondsPerHour - offset;
}

} // namespace

base::Result<Schedule> ParseSpec(std::string_view spec) {
  if (spec == "@hourly")
    return Schedule::kHourly;
  return base::Fail("unsupported schedule \"" + std::string(spec) +
                    "\": the only schedule supported is \"@hourly\"");
}

ktime::Instant NextRun(Schedule schedule, const ktime::Instant &after, ktime::Zone zone) {
  (void)schedule; // kHourly is the only schedule
  // Candidates are whole seconds strictly after `after`.
  std::int64_t from = after.Unix() + 1;
  // Each pass either finds a full hour before the next change of offset, or
  // moves `from` to that change; zones change their offset at most a few
  // times a year, so a handful of passes always suffices.
  for (int pass = 0; pass < 8; ++pass) {
    const int offset = zone.OffsetAt(from);
    const std::int64_t candidate = NextFullHourAt(from, offset);
    if (zone.OffsetAt(candidate) == offset)
      return ktime::Instant::FromUnix(candidate, 0, zone);
    // The offset changes in (from, candidate]: find the first second of the
    // new offset and read the clock again from there.
    std::int64_t lo = from;
    std::int64_t hi = candidate;
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (zone.OffsetAt(mid) == offset)
        lo = mid;
      else
        hi = mid;
    }
    from = hi;
  }
  return ktime::Instant::FromUnix(NextFullHourAt(from, zone.OffsetAt(from)), 0, zone);
}

ktime::Instant SystemClock::Now() {
  return ktime::Now();
}

void SystemClock::SleepUntil(const ktime::Instant &deadline, std::stop_token stop) {
  // The wall clock is read through ktime, in 64-bit seconds on every target
  // (the C++ library's system_clock may read a 32-bit clock on 32-bit ARM).
  // The wait itself is on the steady clock, a slice at a time, so that a
  // change of the wall clock while waiting moves the end of the sleep.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  for (;;) {
    const ktime::Duration left = deadline.Sub(Now());
    if (left <= 0 || stop.stop_requested())
      return;
    const auto slice =
        std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(left), kSleepSlice);
    (void)wake.wait_for(lock, stop, slice, [] { return false; });
  }
}

Scheduler::Scheduler(ktime::Zone zone, std::shared_ptr<Clock> clock)
    : zone_(zone), clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

Scheduler::~Scheduler() {
  Stop();
}

base::Status Scheduler::AddJob(std::string_view spec, std::function<void()> job) {
  auto schedule = ParseSpec(spec);
  if (!schedule)
    return base::Fail(schedule.error());
  if (!job)
    return base::Fail("cannot add an empty job");
  std::lock_guard lock(mutex_);
  if (started_)
    return base::Fail("cannot add a job to a scheduler that has been started");
  entries_.push_back(
      Entry{*schedule, std::make_shared<const std::function<void()>>(std::move(job)), {}});
  return {};
}

void Scheduler::Start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_)
    return;
  started_ = true;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

void Scheduler::Stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    loop = std::move(loop_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    loop.join();
  }
}

void Scheduler::Loop(std::stop_token stop) {
  // entries_ no longer changes: AddJob refuses once started_ is set.
  if (entries_.empty())
    return;
  const ktime::Instant start = clock_->Now();
  for (Entry &e : entries_)
    e.next = NextRun(e.schedule, start, zone_);

  while (!stop.stop_requested()) {
    ktime::Instant deadline = entries_.front().next;
    for (const Entry &e : entries_)
      if (e.next.Before(deadline))
        deadline = e.next;

    clock_->SleepUntil(deadline, stop);
    if (stop.stop_requested())
      return;
    const ktime::Instant now = clock_->Now();
    if (now.Before(deadline))
      continue; // woke early

    for (Entry &e : entries_) {
      if (now.Before(e.next))
        continue;
      try {
        std::thread([job = e.job] { (*job)(); }).detach();
      } catch (const std::system_error &) {
        // No thread for this run; the next point is tried as usual.
      }
      // From the clock's reading, not from the point just due: points missed
      // while the process was suspended are not run later.
      e.next = NextRun(e.schedule, now, zone_);
    }
  }
}

} // namespace cron
