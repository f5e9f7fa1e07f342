// The gap filling of daily series: a series made gap-free over a period.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "kelvara/api.hpp"
#include "kelvara/days.hpp"
#include "platform/log/log.hpp"

namespace kelvara {

namespace {

constexpr ktime::Duration kDay = 24 * ktime::kHour;

// The whole-day count of the span from `a` to `b`: hours as a 64-bit float,
// over 24, truncated toward zero.
double wholeDays(const ktime::Instant &a, const ktime::Instant &b) {
  const ktime::Duration d = b.Sub(a);
  const double hours = static_cast<double>(d / ktime::kHour) +
                       static_cast<double>(d % ktime::kHour) / (60.0 * 60.0 * 1e9);
  return std::trunc(hours / 24);
}

// An entry inserted by gap filling: keyed by dayStart of `at`, numbered by
// the day of `at` itself.
DayData filledDay(const ktime::Instant &at, float value) {
  DayData d;
  d.DayTime = dayStart(at);
  d.DayNumber = dayOfMonth(at);
  d.Value = value;
  return d;
}

} // namespace

base::Result<std::vector<DayData>> fillMissing(const std::vector<DayData> &days,
                                               const ktime::Instant &startTime,
                                               const ktime::Instant &endTime) {
  const ktime::Instant currentTime = ktime::Now();
  const auto expectedDaysDiff = static_cast<std::int64_t>(wholeDays(startTime, endTime)) + 1;

  std::vector<DayData> result;
  result.reserve(days.size());
  if (days.empty())
    return result;

  ktime::Instant previousDay;
  float previousValue = 0;
  for (std::size_t k = 0; k < days.size(); ++k) {
    const DayData &day = days[k];
    if (k > 0 && dayOfMonth(day.DayTime) != dayOfMonth(previousDay.Add(kDay))) {
      // An entry not later than the one before gives a count of 0 or less.
      const double daysDiff = wholeDays(previousDay, day.DayTime);
      for (std::int64_t i = 1; static_cast<double>(i) < daysDiff; ++i)
        result.push_back(filledDay(previousDay.Add(i * kDay), previousValue));
    }
    result.push_back(day);
    previousDay = day.DayTime;
    previousValue = day.Value;
  }

  // The days after the last known one, up to and including today.
  if (dayOfMonth(previousDay) != dayOfMonth(currentTime)) {
    const double daysDiff = wholeDays(previousDay, currentTime);
    for (std::int64_t i = 1; static_cast<double>(i) <= daysDiff; ++i)
      result.push_back(filledDay(previousDay.Add(i * kDay), previousValue));
  }

  // The days before the first known one, counted back from today.
  const auto n = static_cast<std::int64_t>(result.size());
  if (n < expectedDaysDiff) {
    const std::int64_t shouldAdd = expectedDaysDiff - n;
    const ktime::Instant startDay = currentTime.Add(-n * kDay);
    std::vector<DayData> leading;
    leading.reserve(static_cast<std::size_t>(shouldAdd) + result.size());
    for (std::int64_t i = shouldAdd - 1; i >= 0; --i)
      leading.push_back(filledDay(startDay.Add(-i * kDay), 0));
    leading.insert(leading.end(), result.begin(), result.end());
    result = std::move(leading);
  }

  if (static_cast<std::int64_t>(result.size()) != expectedDaysDiff) {
    logline::Print(kLogicBugLine);
    return base::Fail(errLogicBug.Wrap(errLogicBug.message() + ": " +
                                       std::to_string(result.size()) + " for a period of " +
                                       std::to_string(expectedDaysDiff)));
  }
  return result;
}

} // namespace kelvara
