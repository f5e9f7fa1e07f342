// The grouping of hourly statistics into local dates.
#include "kelvara/history/statistics_days.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kelvara/history/days.hpp"

namespace kelvara {

HourGrouper::HourGrouper(Rule rule, ktime::Date first, ktime::Date last)
    : rule_(rule), first_(first), last_(last) {}

void HourGrouper::Hour(std::int64_t startMs, double value) {
  // Beyond the 32-bit range a value is unusable, as a sample's is.
  if (!(std::fabs(value) <= static_cast<double>(FLT_MAX)))
    return;
  const std::int64_t second = startMs >= 0 ? startMs / 1000 : -((-startMs + 999) / 1000);
  const ktime::DateFinder::Day &day = localDates_.Find(second);
  if (day.date < first_ || last_ < day.date)
    return;
  const auto v = static_cast<float>(value);
  // Hours come in time order, so their date is nearly always the last one.
  std::size_t i = days_.size();
  while (i > 0 && dates_[i - 1] != day.date)
    --i;
  if (i == 0) {
    DayData d;
    d.DayTime = localDayStart(day.date);
    d.DayNumber = day.date.Day();
    d.Source = DaySource::kStatistics;
    days_.push_back(d);
    dates_.push_back(day.date);
    i = days_.size();
  }
  DayData &d = days_[i - 1];
  d.Value = d.Value + v;
  if (rule_ == Rule::kGreen)
    d.Measurements += 1;
}

std::vector<DayData> HourGrouper::Finish() const {
  std::vector<DayData> out = days_;
  if (rule_ == Rule::kGreen)
    for (DayData &d : out)
      d.Value = 100 - (d.Value / static_cast<float>(d.Measurements));
  // A reply in time order gives the dates in order already.
  std::stable_sort(out.begin(), out.end(), [](const DayData &a, const DayData &b) {
    return a.DayTime.Unix() < b.DayTime.Unix();
  });
  return out;
}

} // namespace kelvara
