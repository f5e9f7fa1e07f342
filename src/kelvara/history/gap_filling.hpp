// The gap filling of daily series: one entry per local date of a period.
#pragma once

#include <string_view>
#include <vector>

#include "kelvara/history/samples.hpp"
#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

/// Gap filling produced a series of the wrong length; wrapped with both counts.
inline const base::Error errLogicBug = base::Error::Fixed("gap filling: wrong number of days");

/// The line logged when gap filling fails its length check.
inline constexpr std::string_view kLogicBugLine =
    "You've found a logic bug! Open a bug report ASAP.";

/// Makes a daily series gap-free: one entry per local date from the date of
/// `startTime` to the current date (the clock is read once), in date order.
/// Missing dates carry the value of the known date before them, or 0 before
/// the first known one; entries dated outside the period are left out.
/// `endTime`, where the request ended, plays no part: the period runs to the
/// current date.
[[nodiscard]] base::Result<std::vector<DayData>> fillMissing(const std::vector<DayData> &days,
                                                             const ktime::Instant &startTime,
                                                             const ktime::Instant &endTime);

} // namespace kelvara
