// What became of the history updates: the start-up run, the hourly runs and
// the cache rebuild of an admin save each report here, so the dashboard can
// say how fresh its figures are and why they are not.
//
// Thread safety: every member may be called from any thread at once. A reader
// gets a consistent copy (Read) or just the change counter (Generation), which
// never takes the lock:
//
//   if (status.Generation() != kept.generation) rebuild(status.Read());
#pragma once

#include <atomic>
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
  /// The value of Generation() this copy belongs to.
  std::uint64_t Generation = 0;
};

class UpdateStatus {
public:
  /// An update that ended well at `at`; clears any failure.
  void RecordSuccess(const ktime::Instant &at);
  /// An update that failed at `at`; `reason` says what failed, `detail` why.
  void RecordFailure(const ktime::Instant &at, std::string reason, std::string detail = {});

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
