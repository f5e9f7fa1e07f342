// Tests of the day arithmetic: a day is a local calendar day, in every zone
// and across clock changes (zones set through TZ: Europe/Berlin,
// America/New_York).
#include "kelvara/history/days.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvara/history/gap_filling.hpp"
#include "kelvara/history/history_test_support.hpp"
#include "kelvara/history/reduction.hpp"

namespace kelvara {
namespace {

using namespace historytest;
using ktime::Instant;
using ktime::Zone;

// ---- dayStart ----

TEST(DayStartTest, FirstInstantOfTheDate) {
  struct Case {
    const char *name;
    const char *tz;
    // Functions rather than values, because the table is built before any case has set its zone.
    // Local and Zone::Local() must run after the ScopedZone in the loop, or the instants would
    // belong to the zone of the process.
    Instant (*in)();
    Instant (*want)();
  };
  // The clock-change cases fail if the time of day is simply subtracted as elapsed hours. On 26
  // March 10:00 in Berlin is 08:00 UTC; ten hours less is 22:00 UTC, which is 23:00 on the 25th,
  // while midnight was at 23:00 UTC. The fraction of a second is not cleared: 23:59:59.999999999
  // becomes 00:00:00.999999999.
  const Case cases[] = {
      {"midnight stays", "UTC", [] { return Utc(2023, 5, 1); }, [] { return Utc(2023, 5, 1); }},
      {"last nanosecond keeps its fraction", "UTC",
       [] { return Utc(2023, 5, 1, 23, 59, 59, 999'999'999); },
       [] { return Utc(2023, 5, 1, 0, 0, 0, 999'999'999); }},
      {"fraction of a quarter second kept", "UTC",
       [] { return Utc(2023, 5, 1, 14, 25, 7, 250'000'000); },
       [] { return Utc(2023, 5, 1, 0, 0, 0, 250'000'000); }},
      {"own zone at +05:30, not UTC midnight", "UTC",
       [] { return Instant::FromCivil(2023, 5, 1, 10, 0, 0, 0, Zone::Fixed(19800)); },
       [] { return Instant::FromCivil(2023, 5, 1, 0, 0, 0, 0, Zone::Fixed(19800)); }},
      {"Berlin spring forward: 10:00 reads midnight of the day", "Europe/Berlin",
       [] { return Local(2023, 3, 26, 10); },
       [] { return Instant::FromUnix(Utc(2023, 3, 25, 23).Unix(), 0, Zone::Local()); }},
      {"Berlin spring forward: 01:30 before the move reads midnight", "Europe/Berlin",
       [] { return Local(2023, 3, 26, 1, 30); }, [] { return Local(2023, 3, 26); }},
      {"Berlin fall back: 10:00 reads midnight (summer time)", "Europe/Berlin",
       [] { return Local(2023, 10, 29, 10); },
       [] { return Instant::FromUnix(Utc(2023, 10, 28, 22).Unix(), 0, Zone::Local()); }},
      {"New York spring forward", "America/New_York", [] { return Local(2023, 3, 12, 10); },
       [] { return Instant::FromUnix(Utc(2023, 3, 12, 5).Unix(), 0, Zone::Local()); }},
      {"New York fall back: midnight in daylight time", "America/New_York",
       [] { return Local(2023, 11, 5, 23, 59, 59); },
       [] { return Instant::FromUnix(Utc(2023, 11, 5, 4).Unix(), 0, Zone::Local()); }},
      {"Auckland spring forward", "Pacific/Auckland", [] { return Local(2023, 9, 24, 12); },
       [] { return Instant::FromUnix(Utc(2023, 9, 23, 12).Unix(), 0, Zone::Local()); }},
      {"Auckland fall back", "Pacific/Auckland", [] { return Local(2023, 4, 2, 12); },
       [] { return Instant::FromUnix(Utc(2023, 4, 1, 11).Unix(), 0, Zone::Local()); }},
      // Where the clock moves at midnight, the date starts at 01:00.
      {"São Paulo spring forward at midnight: the date starts at 01:00", "America/Sao_Paulo",
       [] { return Local(2018, 11, 4, 12); },
       [] { return Instant::FromUnix(Utc(2018, 11, 4, 3).Unix(), 0, Zone::Local()); }},
      {"São Paulo fall back at midnight: the second 23:00 is still the 16th", "America/Sao_Paulo",
       [] { return Instant::FromUnix(Utc(2019, 2, 17, 2, 30).Unix(), 0, Zone::Local()); },
       [] { return Instant::FromUnix(Utc(2019, 2, 16, 2).Unix(), 0, Zone::Local()); }},
      {"after 2038, spring forward in Berlin", "Europe/Berlin",
       [] { return Local(2040, 3, 25, 12, 0, 0, 5); },
       [] { return Instant::FromUnix(Utc(2040, 3, 24, 23).Unix(), 5, Zone::Local()); }},
      {"year 9999", "Asia/Kolkata", [] { return Local(9999, 12, 31, 23, 59, 59); },
       [] { return Instant::FromUnix(Utc(9999, 12, 30, 18, 30).Unix(), 0, Zone::Local()); }},
      {"year 1 on the local mean time of Berlin", "Europe/Berlin",
       [] { return Local(1, 1, 1, 12); }, [] { return Local(1, 1, 1); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedZone zone(c.tz);
    const Instant got = dayStart(c.in());
    const Instant want = c.want();
    EXPECT_EQ(got, want) << Show(got) << " vs " << Show(want);
    // The zone is compared on its own, since the result has to stay in the zone of its input: the
    // +05:30 case must come back at a fixed 19800 seconds, not in the local zone.
    EXPECT_EQ(got.zone(), c.in().zone());
  }
}

// ---- A day is a local calendar day, in every zone ----

// Periods of local dates in four zones, each date i with two meter readings
// just after its midnight and just before the next (consumption i + 1), some
// dates without samples. dayStart, the day window, the grouping and the gap
// filling must all agree with the calendar: one entry per date, keyed at its
// midnight (which exists in these zones on every day), no two months mixed.
TEST(CalendarDayTest, EveryZoneEveryKindOfDay) {
  struct TimeZone {
    const char *tz;
    // Tells whether 00:00 UTC still falls on the evening before by the local clock, which adds a
    // date in front of date 0.
    bool westOfUTC;
  };
  const TimeZone zones[] = {{"Europe/Berlin", false},
                            {"America/New_York", true},
                            {"Pacific/Auckland", false},
                            {"Asia/Kolkata", false}};
  struct Period {
    const char *name;
    int year, month, day; // date 0
    int dates;            // date 0 to today
    int startHour, startMinute, nowHour, nowMinute;
    bool startAtUTCMidnight; // as the admin form's installation date
  };
  // Several periods defeat a shortcut. From 8 May 23:30 to 16 May 07:37 only seven full days pass,
  // yet nine dates are touched. In the 35 dates, 21 April and 21 May both have samples and share a
  // day number; in the 400 dates, so do 13 January 2022 and 13 January 2023, which share the month
  // too.
  const Period periods[] = {
      {"an ordinary week", 2023, 5, 8, 8, 0, 0, 12, 0, false},
      {"spring 2023: Berlin and New York move forward, Auckland back", 2023, 3, 5, 35, 10, 0, 8, 0,
       false},
      {"autumn 2023: Auckland moves forward, Berlin and New York back", 2023, 9, 20, 60, 10, 0, 8,
       0, false},
      {"across a month end", 2023, 1, 27, 8, 15, 0, 15, 0, false},
      {"across a year end", 2023, 12, 27, 9, 15, 0, 15, 0, false},
      {"35 dates: 21 April and 21 May apart", 2023, 4, 20, 35, 0, 0, 9, 0, false},
      {"400 dates", 2022, 1, 10, 400, 6, 0, 18, 0, false},
      {"the start's clock later than now's", 2023, 5, 8, 9, 23, 30, 7, 37, false},
      {"from 00:00 UTC, the evening before west of UTC", 2023, 5, 8, 10, 0, 0, 7, 37, true},
      {"after 2038, with its clock changes", 2040, 3, 1, 70, 12, 0, 12, 0, false},
  };
  // Leaves out date 0, today, and dates 2, 9, 16 and so on, so that gaps occur at the start, in
  // the middle and at the end. Date -1 does have samples, as -1 % 7 is -1 in C++.
  const auto hasSamples = [](int i, int dates) { return i != 0 && i != dates - 1 && i % 7 != 2; };
  for (const TimeZone &z : zones) {
    ScopedZone zone(z.tz);
    for (const Period &p : periods) {
      SCOPED_TRACE(std::string(z.tz) + ": " + p.name);
      // Date i of the period, and its midnight on the local clock.
      const int first = p.startAtUTCMidnight && z.westOfUTC ? -1 : 0;
      // The day may run past the end of the month and relies on Local to carry it over: 20 April
      // plus 12 is day 32, meaning 2 May. This finds each midnight from the calendar, without
      // adding hours.
      const auto midnight = [&](int i) { return Local(p.year, p.month, p.day + i); };
      const auto dayOfMonth = [&](int i) { return midnight(i).ToCivil().day; };
      const Instant start = p.startAtUTCMidnight
                                ? Utc(p.year, p.month, p.day)
                                : Local(p.year, p.month, p.day, p.startHour, p.startMinute);
      const int last = p.dates - 1;
      ScopedClock clock(Local(p.year, p.month, p.day + last, p.nowHour, p.nowMinute));

      HistoryResult samples;
      for (int i = first; i <= last; ++i) {
        const Instant noon = Local(p.year, p.month, p.day + i, 12);
        const auto [from, to] = dayWindow(noon);
        ASSERT_EQ(from, midnight(i)) << Show(from);
        // The window ends one second before the next midnight, so its length follows the day: 23
        // hours less a second when the clock moves forward.
        ASSERT_EQ(to, midnight(i + 1).Add(-ktime::kSecond)) << Show(to);
        if (!hasSamples(i, p.dates))
          continue;
        // Both samples lie 30 seconds from a midnight, so even a small error in the offset would
        // push one into the neighbouring date.
        const Instant early = Local(p.year, p.month, p.day + i, 0, 0, 30);
        const Instant late = Local(p.year, p.month, p.day + i, 23, 59, 30);
        ASSERT_EQ(dayStart(early), midnight(i));
        ASSERT_EQ(dayStart(late), midnight(i)) << Show(dayStart(late));
        // Readings rise by 1000 a date but by only i + 1 within one. Date 3 runs from 13000 to
        // 13004 and date 4 starts at 14000, so a sample put in the wrong date changes the
        // consumption visibly. All values are whole numbers far below 2^24, which float holds
        // exactly.
        const float reading = 10000.0f + 1000.0f * static_cast<float>(i);
        // Handed over in UTC, so the grouping itself has to go back to the local date: 00:00:30 in
        // a Berlin summer is 22:00:30 UTC on the day before.
        samples.push_back({early.In(Zone::UTC()), std::to_string(reading)});
        samples.push_back(
            {late.In(Zone::UTC()), std::to_string(reading + static_cast<float>(i + 1))});
      }

      const std::vector<DayData> groups = reduceByDay(Rule::kDelta, samples);
      std::vector<DayData> wantGroups;
      for (int i = first; i <= last; ++i)
        if (hasSamples(i, p.dates))
          wantGroups.push_back(
              Group(midnight(i), dayOfMonth(i), 0, static_cast<float>(i + 1),
                    10000.0f + 1000.0f * static_cast<float>(i) + static_cast<float>(i + 1),
                    10000.0f + 1000.0f * static_cast<float>(i)));
      ExpectSameDays(groups, wantGroups);

      auto filled = fillMissing(groups, start, ktime::Now());
      ASSERT_TRUE(filled) << filled.error().message();
      // Dates without samples carry the value before them, 0 at the start.
      std::vector<DayData> want;
      // Index of the next entry of wantGroups, which holds just the dates with samples, in order;
      // it moves only when such a date is reached.
      std::size_t known = 0;
      float carried = 0;
      for (int i = first; i <= last; ++i) {
        if (hasSamples(i, p.dates)) {
          want.push_back(wantGroups[known++]);
          carried = want.back().Value;
        } else {
          // Date 1 has consumption 2, so date 2, which has no samples, is expected with 2 as well;
          // date 3 then brings its own 4.
          want.push_back(Group(midnight(i), dayOfMonth(i), 0, carried));
        }
      }
      ExpectSameDays(*filled, want);
    }
  }
}

} // namespace
} // namespace kelvara
