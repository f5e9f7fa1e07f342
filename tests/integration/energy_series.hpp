// Hand-made sensor series for the fake Home Assistant, in UTC (the binary
// runs with TZ=UTC in these tests). For each day k days back there are two
// readings, at 00:01 and 00:02: the meter reads 1000 + 100·(10−k), then k+1
// more; the fossil share is 10k+10 at both
// (written "20", then "20.0"). A whole day of a window thus has
// the consumption k+1 and the green share 90−10k; the first day of a window
// also counts the state in force at the window's start.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "integration/harness.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {

inline constexpr std::string_view kSeriesTZ = "UTC";
/// Days with readings: 0 (today) to kSeriesDays − 1 back.
inline constexpr int kSeriesDays = 10;

/// Unix seconds of the start of the day k days back.
inline std::int64_t SeriesDay(int k) {
  return LocalDayStart(kSeriesTZ, k);
}

inline ktime::Instant UTCInstant(std::int64_t unix) {
  return ktime::Instant::FromUnix(unix, 0, ktime::Zone::UTC());
}

/// "YYYY-MM-DD" of the day k days back.
inline std::string SeriesDate(int k) {
  return UTCInstant(SeriesDay(k)).FormatRFC3339().substr(0, 10);
}

/// The row of a whole day k of a bulk window.
inline CacheRow WholeDay(int k) {
  return {SeriesDay(k), static_cast<double>(90 - 10 * k), static_cast<double>(k + 1)};
}

/// True when the readings of today lie in the past and no run of a few
/// seconds can straddle midnight.
inline bool SeriesUsableNow() {
  const std::int64_t secondOfDay = std::time(nullptr) - SeriesDay(0);
  return secondOfDay >= 180 && secondOfDay <= 86400 - 180;
}

/// Stores the series as "sensor.energy" and "sensor.fossil".
inline void LoadSeries(fakeha::FakeHomeAssistant &fake) {
  std::vector<fakeha::State> energy, fossil;
  for (int k = kSeriesDays - 1; k >= 0; --k) {
    const int base = 1000 + 100 * (10 - k);
    energy.push_back({UTCInstant(SeriesDay(k) + 60), std::to_string(base)});
    energy.push_back({UTCInstant(SeriesDay(k) + 120), std::to_string(base + k + 1)});
    fossil.push_back({UTCInstant(SeriesDay(k) + 60), std::to_string(10 * k + 10)});
    // The same value written differently: a change of state, as Home
    // Assistant sends only rows whose state changed.
    fossil.push_back({UTCInstant(SeriesDay(k) + 120), std::to_string(10 * k + 10) + ".0"});
  }
  fake.SetSeries("sensor.energy", energy);
  fake.SetSeries("sensor.fossil", fossil);
}

} // namespace itest
