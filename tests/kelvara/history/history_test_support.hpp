// What the history tests share: a local zone and a clock for one test,
// exact comparisons of day values, sample lists and realistic replies.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/history/samples.hpp"
#include "platform/time/instant.hpp"
#include "platform/time/zone_env.hpp"
#include "support/fake_home_assistant.hpp"

namespace kelvara::historytest {

using ktime::Instant;
using ktime::Zone;

// Sets the process's local zone for one test and puts the old one back.
using ScopedZone = ktime::ZoneEnv;

// Fixes the clock behind ktime::Now() for one test.
class ScopedClock {
public:
  explicit ScopedClock(Instant now) {
    ktime::SetClockForTesting([now] { return now; });
  }
  ~ScopedClock() { ktime::SetClockForTesting({}); }
  ScopedClock(const ScopedClock &) = delete;
  ScopedClock &operator=(const ScopedClock &) = delete;
};

inline Instant Local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                     std::int64_t nanos = 0) {
  return Instant::FromCivil(year, month, day, hour, minute, second, nanos, Zone::Local());
}

inline Instant Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   std::int64_t nanos = 0) {
  return Instant::FromCivil(year, month, day, hour, minute, second, nanos, Zone::UTC());
}

inline std::string Show(const Instant &t) {
  auto s = t.FormatRFC3339Nano();
  return s ? *s : t.FormatRFC3339();
}

// Floats compared bit for bit, so 0 and -0 differ and NaN equals NaN.
inline bool SameFloat(float a, float b) {
  return std::isnan(a) ? std::isnan(b)
                       : std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

inline void ExpectSameDay(const DayData &got, const DayData &want) {
  EXPECT_EQ(got.DayTime, want.DayTime) << Show(got.DayTime) << " vs " << Show(want.DayTime);
  EXPECT_EQ(got.DayNumber, want.DayNumber);
  EXPECT_EQ(got.Measurements, want.Measurements);
  EXPECT_TRUE(SameFloat(got.Value, want.Value)) << got.Value << " vs " << want.Value;
  EXPECT_TRUE(SameFloat(got.High, want.High)) << got.High << " vs " << want.High;
  EXPECT_TRUE(SameFloat(got.Low, want.Low)) << got.Low << " vs " << want.Low;
}

inline void ExpectSameDays(const std::vector<DayData> &got, const std::vector<DayData> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    ExpectSameDay(got[i], want[i]);
  }
}

inline DayData Group(Instant dayTime, std::int64_t dayNumber, std::int64_t measurements,
                     float value, float high = 0, float low = 0) {
  DayData d;
  d.DayTime = dayTime;
  d.DayNumber = dayNumber;
  d.Measurements = measurements;
  d.Value = value;
  d.High = high;
  d.Low = low;
  return d;
}

inline HistoryResult Samples(const std::vector<std::string> &states) {
  HistoryResult r;
  Instant t = Utc(2023, 5, 1, 8);
  for (const auto &s : states) {
    r.push_back({t, s});
    t = t.Add(ktime::kMinute);
  }
  return r;
}

// One sample in a whole reply.
inline constexpr std::string_view kOneSample =
    R"([[{"entity_id":"sensor.x","state":"41.5","attributes":{"unit":"%"},)"
    R"("last_changed":"2023-05-01T08:00:00+00:00","last_updated":"2023-05-01T08:00:00.5+02:00"}]])";

// A realistic reply: full state objects of quarter-hourly readings with
// words now and then, over 2 and 3 May in UTC (three local days in Berlin).
inline std::string RealisticReply(bool fossil) {
  std::string out = "[[";
  const Instant start = Utc(2023, 5, 2, 0, 0, 7, 123'456'000);
  for (int i = 0; i < 2 * 96; ++i) {
    if (i > 0)
      out += ',';
    const Instant at = start.Add(i * 15 * ktime::kMinute);
    std::string state;
    if (i % 97 == 5)
      state = "unavailable";
    else if (fossil)
      state = std::to_string(30 + (i * 7) % 40) + "." + std::to_string(i % 10);
    else
      state = std::to_string(1000 + i / 3) + "." + std::to_string((i * 37) % 1000);
    out += R"({"entity_id":"sensor.x","state":")" + state +
           R"(","attributes":{"unit_of_measurement":"kWh","friendly_name":"Meter \"main\"",)"
           R"("list":[1,2,{"x":null}]},"last_changed":")" +
           fakeha::FormatTime(at) + R"(","last_updated":")" + fakeha::FormatTime(at) +
           R"(","context":{"id":"01H","parent_id":null}})";
  }
  out += "]]";
  return out;
}

} // namespace kelvara::historytest
