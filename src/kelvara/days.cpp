// The day arithmetic: a day's start and its window.
#include "kelvara/days.hpp"

#include "kelvara/api.hpp"

namespace kelvara {

namespace {

ktime::Duration clockElapsed(const ktime::Civil &c) {
  return c.hour * ktime::kHour + c.minute * ktime::kMinute + c.second * ktime::kSecond;
}

} // namespace

ktime::Instant dayStart(const ktime::Instant &t) {
  // Only whole hours, minutes and seconds are taken off, so the fraction stays: 10:30:15.5 moves
  // back 10 h 30 min 15 s.
  return t.Add(-clockElapsed(t.ToCivil()));
}

int dayOfMonth(const ktime::Instant &t) {
  return t.ToCivil().day;
}

std::pair<ktime::Instant, ktime::Instant> dayWindow(const ktime::Instant &t) {
  const ktime::Civil c = t.ToCivil();
  // What the clock still lacks to 23:59:59, field by field: 22:58:57 gives 1 h 1 min 2 s.
  const ktime::Duration toEnd = (23 - c.hour) * ktime::kHour + (59 - c.minute) * ktime::kMinute +
                                (59 - c.second) * ktime::kSecond;
  return {dayStart(t), t.Add(toEnd)};
}

} // namespace kelvara
