// What became of the history updates: the start-up run, the hourly runs and
// the cache rebuild of an admin save each report here, so the dashboard can
// say how fresh its figures are and why they are not, and /metrics can count
// and time them.
//
// Thread safety: every member may be called from any thread at once. A reader
// gets a consistent copy (Read) or just the change counter (Generation), which
// never takes the lock:
//
//   if (status.Generation() != kept.generation) rebuild(status.Read());
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/time/instant.hpp"

namespace kelvara {

/// A copy of the status at one moment.
struct UpdateSnapshot {
  /// When the last update that succeeded ended; empty before the first one.
  std::optional<ktime::Instant> LastSuccess;
  /// Set when the last attempt failed.
  struct Failure {
    ktime::Instant At;    ///< when the last failed attempt ended
    ktime::Instant Since; ///< when the first failure after the last success ended
    std::string Reason;   ///< what failed, for people to read
    std::string Detail;   ///< why: the error's own message (may be empty)
  };
  std::optional<Failure> LastFailure;
  /// When the last failed attempt ended, also after a later success; empty
  /// before the first failure.
  std::optional<ktime::Instant> LastFailedAt;
  /// How long the last update took, whatever its outcome; 0 before the first.
  ktime::Duration LastDuration = 0;
  /// The updates that failed since start-up.
  std::uint64_t Failures = 0;
  /// The value of Generation() this copy belongs to.
  std::uint64_t Generation = 0;
};

/// How long an update takes, on the steady clock (a step of the wall clock
/// during a run changes nothing): started at construction.
class UpdateTimer {
public:
  [[nodiscard]] ktime::Duration Elapsed() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
  }

private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class UpdateStatus {
public:
  /// An update that ended well at `at` after `took`; clears any failure.
  void RecordSuccess(const ktime::Instant &at, ktime::Duration took = 0);
  /// An update that failed at `at` after `took`; `reason` says what failed,
  /// `detail` why.
  void RecordFailure(const ktime::Instant &at, std::string reason, std::string detail = {},
                     ktime::Duration took = 0);

  [[nodiscard]] UpdateSnapshot Read() const;

  /// Grows by at least one with every Record call; starts at 0. Cheap: one
  /// atomic load, no lock.
  [[nodiscard]] std::uint64_t Generation() const {
    return generation_.load(std::memory_order_acquire);
  }

private:
  mutable std::mutex mutex_;
  UpdateSnapshot state_; // guarded by mutex_; its Generation is kept equal to generation_
  std::atomic<std::uint64_t> generation_{0};
};

} // namespace kelvara
