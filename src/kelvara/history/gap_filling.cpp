// The gap filling of daily series; see gap_filling.hpp.
#include "kelvara/history/gap_filling.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "kelvara/history/days.hpp"
#include "platform/log/log.hpp"

namespace kelvara {

namespace {

// An entry inserted by gap filling for `date`, with `nanos` as the fraction
// of its DayTime (the fraction the clock step of earlier versions carried).
DayData filledDay(ktime::Date date, float value, std::int32_t nanos) {
  DayData d;
  d.DayTime = localDayStart(date, nanos);
  d.DayNumber = date.Day();
  d.Value = value;
  d.Source = DaySource::kFilled;
  return d;
}

struct Dated {
  ktime::Date date;
  const DayData *day;
};

} // namespace

base::Result<std::vector<DayData>> fillMissing(const std::vector<DayData> &days,
                                               const ktime::Instant &startTime,
                                               const ktime::Instant & /*endTime*/) {
  const ktime::Instant currentTime = ktime::Now();
  const ktime::Date first = localDate(startTime);
  const ktime::Date today = localDate(currentTime);
  const std::int64_t expectedDaysDiff = today.Days() - first.Days() + 1;

  // The known entries that lie in the period, in date order (a reply in
  // time order gives them so already).
  std::vector<Dated> known;
  known.reserve(days.size());
  for (const DayData &day : days) {
    const ktime::Date date = localDate(day.DayTime);
    if (date >= first && date <= today)
      known.push_back(Dated{date, &day});
  }
  std::vector<DayData> result;
  if (known.empty())
    return result;
  std::stable_sort(known.begin(), known.end(),
                   [](const Dated &a, const Dated &b) { return a.date < b.date; });
  result.reserve(static_cast<std::size_t>(expectedDaysDiff));

  // The dates before the first known one get 0.
  for (ktime::Date d = first; d < known.front().date; d = d.Next())
    result.push_back(filledDay(d, 0, currentTime.Nanos()));

  // Each known entry, preceded by the dates missing since the one before,
  // which carry that one's value; then the dates up to and including today.
  const DayData *previous = nullptr;
  ktime::Date previousDate;
  const auto carryTo = [&](ktime::Date end) {
    for (ktime::Date d = previousDate.Next(); d < end; d = d.Next())
      result.push_back(filledDay(d, previous->Value, previous->DayTime.Nanos()));
  };
  for (const Dated &k : known) {
    if (previous != nullptr)
      carryTo(k.date);
    result.push_back(*k.day);
    previous = k.day;
    previousDate = k.date;
  }
  carryTo(today.Next());

  // Only the same date given twice can make the series too long.
  if (static_cast<std::int64_t>(result.size()) != expectedDaysDiff) {
    logline::Print(kLogicBugLine);
    return base::Fail(errLogicBug.Wrap(errLogicBug.message() + ": " +
                                       std::to_string(result.size()) + " for a period of " +
                                       std::to_string(expectedDaysDiff)));
  }
  return result;
}

} // namespace kelvara
