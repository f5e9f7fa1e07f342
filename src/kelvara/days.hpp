// The day arithmetic shared by the reductions, the gap filling and the
// requests (for use inside this folder only; dayStart is in api.hpp).
#pragma once

#include <utility>

#include "platform/time/instant.hpp"

namespace kelvara {

/// The day of the month of `t` on its own zone's clock.
[[nodiscard]] int dayOfMonth(const ktime::Instant &t);

/// The day window of getDayHistory: dayStart(t) to t moved forward to the
/// clock's 23:59:59, both by elapsed time.
[[nodiscard]] std::pair<ktime::Instant, ktime::Instant> dayWindow(const ktime::Instant &t);

} // namespace kelvara
