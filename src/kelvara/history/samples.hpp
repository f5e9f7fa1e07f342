// What a history reply holds and what it is reduced to: an entity's samples
// and the values of its days.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/time/instant.hpp"

namespace kelvara {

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

} // namespace kelvara
