// The record of history updates; see update_status.hpp.
#include "kelvara/cache/update_status.hpp"

#include <utility>

namespace kelvara {

void UpdateStatus::RecordSuccess(const ktime::Instant &at, ktime::Duration took) {
  std::lock_guard lock(mutex_);
  state_.LastSuccess = at;
  state_.LastFailure.reset();
  state_.LastDuration = took;
  // Bumped under the lock, after the change: a reader that sees the new
  // number and then reads gets this change or a later one.
  state_.Generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void UpdateStatus::RecordFailure(const ktime::Instant &at, std::string reason, std::string detail,
                                 ktime::Duration took) {
  std::lock_guard lock(mutex_);
  const ktime::Instant since = state_.LastFailure ? state_.LastFailure->Since : at;
  state_.LastFailure = UpdateSnapshot::Failure{at, since, std::move(reason), std::move(detail)};
  state_.LastFailedAt = at;
  state_.LastDuration = took;
  ++state_.Failures;
  state_.Generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

UpdateSnapshot UpdateStatus::Read() const {
  std::lock_guard lock(mutex_);
  return state_;
}

} // namespace kelvara
