// Home Assistant history (the client side), the daily reductions of sensor
// samples and the gap filling of daily series. The operations that need the
// configuration are methods of Config (config.hpp); the plain ones are here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/config.hpp"
#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

/// Status other than 200 from Home Assistant; wrapped as "%w - %s" with the status text.
inline const base::Error errNon200 =
    base::Error::Fixed("got a non-200 status code. Check the correctness of sensors IDs");

/// One sample of an entity's history.
struct HistoryChange {
  ktime::Instant LastUpdated;
  std::string State;
};
using HistoryResult = std::vector<HistoryChange>;

/// One day's reduced value.
struct DayData {
  ktime::Instant DayTime;
  std::int64_t DayNumber = 0;
  std::int64_t Measurements = 0;
  float Value = 0;
  float High = 0;
  float Low = 0;
};

/// `t` moved back by its own clock's hours, minutes and seconds (elapsed time,
/// not a calendar step); zone and fraction of the second kept.
[[nodiscard]] ktime::Instant dayStart(const ktime::Instant &t);

/// Parses a sample's state as a 32-bit float with the accepted syntax; empty
/// when it does not parse or lies beyond the 32-bit range.
[[nodiscard]] std::optional<float> parseSample(std::string_view state);

/// Makes a daily series gap-free over [startTime, endTime]; reads the clock once.
[[nodiscard]] base::Result<std::vector<DayData>>
fillMissing(const std::vector<DayData> &days, const ktime::Instant &startTime,
            const ktime::Instant &endTime);

} // namespace kelvara
