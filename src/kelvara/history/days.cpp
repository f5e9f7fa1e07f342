// The day arithmetic: a day's start, its window and the local dates.
#include "kelvara/history/days.hpp"

namespace kelvara {

ktime::Instant dayStart(const ktime::Instant &t) {
  const ktime::Instant start = ktime::Instant::StartOfDate(t.CalendarDate(), t.zone());
  return ktime::Instant::FromUnix(start.Unix(), t.Nanos(), t.zone());
}

ktime::Instant dayStartDatesBefore(const ktime::Instant &t, std::int64_t n) {
  // Steps over calendar dates, not blocks of 24 hours, so a clock change in between cannot land
  // the result on a neighbouring date.
  return ktime::Instant::StartOfDate(t.CalendarDate().AddDays(-n), t.zone());
}

std::pair<ktime::Instant, ktime::Instant> dayWindow(const ktime::Instant &t) {
  const ktime::Date date = t.CalendarDate();
  // The end is derived from the next date's start, so a 23-hour day gives a window of 82,799
  // seconds and a 25-hour day one of 89,999.
  const std::int64_t next = ktime::Instant::StartOfDate(date.Next(), t.zone()).Unix();
  const std::int64_t start = ktime::Instant::StartOfDate(date, t.zone()).Unix();
  return {ktime::Instant::FromUnix(start, t.Nanos(), t.zone()),
          ktime::Instant::FromUnix(next - 1, t.Nanos(), t.zone())};
}

ktime::Date localDate(const ktime::Instant &t) {
  // The zone is converted first because the date depends on it: 23:30 UTC is already the next date
  // one hour east.
  return t.In(ktime::Zone::Local()).CalendarDate();
}

ktime::Instant localDayStart(ktime::Date date, std::int32_t nanos) {
  const ktime::Instant start = ktime::Instant::StartOfDate(date, ktime::Zone::Local());
  return ktime::Instant::FromUnix(start.Unix(), nanos, ktime::Zone::Local());
}

std::int64_t localDatesSpanned(const ktime::Instant &a, const ktime::Instant &b) {
  // Clock times play no part: 23:59 to 00:01 the next day spans 2 dates.
  return localDate(b).Days() - localDate(a).Days() + 1;
}

} // namespace kelvara
