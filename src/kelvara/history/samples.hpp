// What a history reply holds and what it is reduced to: an entity's samples
// and the values of its days.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/instant.hpp"

namespace kelvara {

/// One sample of an entity's history.
struct HistoryChange {
  ktime::Instant LastUpdated;
  std::string State;
};
using HistoryResult = std::vector<HistoryChange>;

/// Where a day's figures came from: Home Assistant's raw history, its
/// hourly long-term statistics, or gap filling (no figures for the date).
/// Ordered from the best to the weakest.
enum class DaySource : std::uint8_t { kHistory, kStatistics, kFilled };

/// "history", "statistics" or "filled", as the cache table stores it.
[[nodiscard]] constexpr std::string_view sourceName(DaySource source) {
  switch (source) {
  case DaySource::kStatistics:
    return "statistics";
  case DaySource::kFilled:
    return "filled";
  case DaySource::kHistory:
    break;
  }
  return "history";
}

/// The stored name read back; anything else (NULL in rows written before
/// the column existed) is a measured day, kHistory.
[[nodiscard]] constexpr DaySource sourceFromName(std::string_view name) {
  if (name == "statistics")
    return DaySource::kStatistics;
  if (name == "filled")
    return DaySource::kFilled;
  return DaySource::kHistory;
}

/// One day's reduced value.
struct DayData {
  ktime::Instant DayTime;
  std::int64_t DayNumber = 0;
  std::int64_t Measurements = 0;
  float Value = 0;
  float High = 0;
  float Low = 0;
  DaySource Source = DaySource::kHistory;
};

} // namespace kelvara
