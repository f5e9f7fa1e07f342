// Hourly long-term statistics turned into the values of local dates (for use
// inside this folder only). Home Assistant's hourly rows start on full UTC
// hours; an hour belongs to the local date it starts in, so a date has 23,
// 24 or 25 of them, and in a zone with a half-hour offset the hour that
// straddles local midnight counts for the date it starts in.
//
// The meter's consumption is the sum of the hours' `change`, the green share
// 100 minus the mean of the fossil share's hourly `mean`: each value rounded
// once to a 32-bit float, then added in the order of the reply (time order),
// each operation in single precision, as the reductions of raw samples are.
//
//   HourGrouper hours(Rule::kDelta, first, last);
//   StatisticsReplyReader reader(id, "sensor.meter", "change", &hours);
//   ... feed the reply ...
//   std::vector<DayData> days = hours.Finish(); // Source: kStatistics
#pragma once

#include <cstdint>
#include <vector>

#include "kelvara/history/reduction.hpp"
#include "kelvara/history/samples.hpp"
#include "kelvara/history/statistics_reply.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

/// Groups the hours of one statistic into the local dates `first` to
/// `last`; hours outside them are left out. Not for use from several threads.
class HourGrouper final : public HourConsumer {
public:
  HourGrouper(Rule rule, ktime::Date first, ktime::Date last);

  void Hour(std::int64_t startMs, double value) override;

  /// One entry per date that had an hour with a value, in date order:
  /// DayTime the date's local start, DayNumber its day of the month,
  /// Measurements the hours counted (green share), Source kStatistics.
  [[nodiscard]] std::vector<DayData> Finish() const;

private:
  Rule rule_;
  ktime::Date first_, last_;
  ktime::DateFinder localDates_{ktime::Zone::Local()};
  std::vector<DayData> days_;
  std::vector<ktime::Date> dates_; ///< the date of each entry of days_
};

} // namespace kelvara
