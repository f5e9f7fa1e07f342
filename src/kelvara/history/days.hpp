// What a day is: a local calendar day, from one local midnight to the next
// (23, 24 or 25 hours long). The cache keys, the day window, the grouping of
// samples, the gap filling and the dashboard's dates all count days here.
//
//   const ktime::Date today = localDate(ktime::Now());
//   const std::int64_t key = localDayStart(today).Unix();
#pragma once

#include <cstdint>
#include <utility>

#include "platform/time/instant.hpp"

namespace kelvara {

/// The first instant of `t`'s date in `t`'s zone: midnight or, where a clock
/// change skips midnight, the first instant that the date has. Keeps `t`'s
/// zone and its fraction of a second.
[[nodiscard]] ktime::Instant dayStart(const ktime::Instant &t);

/// dayStart of the date `n` dates before `t`'s, in `t`'s zone, as a whole
/// second.
[[nodiscard]] ktime::Instant dayStartDatesBefore(const ktime::Instant &t, std::int64_t n);

/// The day window of getDayHistory: dayStart(t) to the last second of `t`'s
/// date (23:59:59 plus `t`'s fraction), whatever the day's length.
[[nodiscard]] std::pair<ktime::Instant, ktime::Instant> dayWindow(const ktime::Instant &t);

/// The calendar date of `t` on the process's local clock.
[[nodiscard]] ktime::Date localDate(const ktime::Instant &t);

/// The first instant of the local date `date`, in the local zone, with
/// `nanos` as its fraction of a second.
[[nodiscard]] ktime::Instant localDayStart(ktime::Date date, std::int32_t nanos = 0);

/// The number of local dates from `a`'s to `b`'s, both included; 0 or less
/// when `b`'s date comes before `a`'s.
[[nodiscard]] std::int64_t localDatesSpanned(const ktime::Instant &a, const ktime::Instant &b);

} // namespace kelvara
