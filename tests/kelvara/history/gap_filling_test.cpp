// Tests of the gap filling of daily series, with the clock injected.
#include "kelvara/history/gap_filling.hpp"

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

#include "kelvara/history/days.hpp"
#include "kelvara/history/history_test_support.hpp"

namespace kelvara {
namespace {

using namespace historytest;
using ktime::Instant;
using ktime::Zone;

// ---- Gap filling ----

// March in Tokyo has no clock change; the clock reads 10 March 15:00.
class FillMissingTest : public ::testing::Test {
protected:
  // A known day of March: distinct values in every field.
  static DayData Known(int day) {
    // Day 4 gives 104, 6, 4.25 and 3.75. The float values are exact in binary, so they can be
    // compared without a tolerance.
    return Group(Local(2023, 3, day), day, 100 + day, static_cast<float>(day) * 1.5f,
                 static_cast<float>(day) + 0.25f, static_cast<float>(day) - 0.25f);
  }
  // What fillMissing is expected to put in for a missing date: keyed at that date's local
  // midnight, with a value but 0 in the field that Known sets to 100 + day.
  static DayData Inserted(int month, int day, float value) {
    return Group(Local(2023, month, day), day, 0, value);
  }
  // Keeps the order and the duplicates of the list, which the tests on unsorted and repeated days
  // depend on.
  static std::vector<DayData> KnownDays(std::initializer_list<int> days) {
    std::vector<DayData> out;
    for (int d : days)
      out.push_back(Known(d));
    return out;
  }

  // Must stay declared before clock_: members are initialised in this order, and the Local call
  // for the clock has to read Tokyo time already.
  ScopedZone zone_{"Asia/Tokyo"};
  ScopedClock clock_{Local(2023, 3, 10, 15)};
};

// A missing date takes the value of the nearest known date before it, or 0 if there is none, up to
// and including today. No data at all gives an empty result, not nine zeros.
TEST_F(FillMissingTest, FillsToOneEntryPerDay) {
  struct Case {
    const char *name;
    std::vector<DayData> days;
    std::vector<DayData> want;
  };
  // The values carried into the gaps: 6, 10.5 and 13.5.
  const float v4 = Known(4).Value, v7 = Known(7).Value, v9 = Known(9).Value;
  const Case cases[] = {
      {"missing middle day",
       KnownDays({2, 3, 4, 6, 7, 8, 9, 10}),
       {Known(2), Known(3), Known(4), Inserted(3, 5, v4), Known(6), Known(7), Known(8), Known(9),
        Known(10)}},
      {"two missing middle days carry the same value",
       KnownDays({2, 3, 4, 7, 8, 9, 10}),
       {Known(2), Known(3), Known(4), Inserted(3, 5, v4), Inserted(3, 6, v4), Known(7), Known(8),
        Known(9), Known(10)}},
      {"missing first days get 0",
       KnownDays({5, 6, 7, 8, 9, 10}),
       {Inserted(3, 2, 0), Inserted(3, 3, 0), Inserted(3, 4, 0), Known(5), Known(6), Known(7),
        Known(8), Known(9), Known(10)}},
      {"missing last days carry the last value up to today",
       KnownDays({2, 3, 4, 5, 6, 7}),
       {Known(2), Known(3), Known(4), Known(5), Known(6), Known(7), Inserted(3, 8, v7),
        Inserted(3, 9, v7), Inserted(3, 10, v7)}},
      {"missing current day only",
       KnownDays({2, 3, 4, 5, 6, 7, 8, 9}),
       {Known(2), Known(3), Known(4), Known(5), Known(6), Known(7), Known(8), Known(9),
        Inserted(3, 10, v9)}},
      {"nothing missing", KnownDays({2, 3, 4, 5, 6, 7, 8, 9, 10}),
       KnownDays({2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {"one day in the middle of nowhere",
       KnownDays({6}),
       {Inserted(3, 2, 0), Inserted(3, 3, 0), Inserted(3, 4, 0), Inserted(3, 5, 0), Known(6),
        Inserted(3, 7, Known(6).Value), Inserted(3, 8, Known(6).Value),
        Inserted(3, 9, Known(6).Value), Inserted(3, 10, Known(6).Value)}},
      {"no data", {}, {}},
  };
  const Instant start = Local(2023, 3, 2, 15), end = Local(2023, 3, 10, 15);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DayData> input = c.days;
    auto got = fillMissing(c.days, start, end);
    ASSERT_TRUE(got) << got.error().message();
    ExpectSameDays(*got, c.want);
    ExpectSameDays(c.days, input); // the input is left alone
  }
}

// Day number 5 occurs twice in this period. Matching by day number alone would put 5 April's entry
// at 5 March, which has to be an inserted one.
TEST_F(FillMissingTest, MonthsAreToldApart) {
  // 4 March, then 5 April: every date between is inserted with 4 March's value.
  const std::vector<DayData> days = {Known(4), Group(Local(2023, 4, 5), 5, 1, 99.0f, 0, 0)};
  ScopedClock later(Local(2023, 4, 5, 15));
  auto got = fillMissing(days, Local(2023, 3, 4, 15), Local(2023, 4, 5, 15));
  ASSERT_TRUE(got) << got.error().message();
  // 28 dates from 4 to 31 March and 5 in April make 33, so index 27 is 31 March and index 28 is 1
  // April.
  ASSERT_EQ(got->size(), 33u);
  ExpectSameDay((*got)[0], days[0]);
  ExpectSameDay((*got)[1], Inserted(3, 5, Known(4).Value));
  ExpectSameDay((*got)[27], Inserted(3, 31, Known(4).Value));
  ExpectSameDay((*got)[28], Inserted(4, 1, Known(4).Value));
  ExpectSameDay((*got)[31], Inserted(4, 4, Known(4).Value));
  ExpectSameDay((*got)[32], days[1]);
}

TEST_F(FillMissingTest, EntriesAreTakenInDateOrder) {
  // Over 28 February to 10 March (11 dates), 5 March coming after 7 March.
  const std::vector<DayData> days = KnownDays({6, 7, 5, 8, 10});
  auto got = fillMissing(days, Local(2023, 2, 28, 15), Local(2023, 3, 10, 15));
  ASSERT_TRUE(got) << got.error().message();
  // 5 March lands before 6 March although it came third, and 4 March stays 0 because nothing known
  // precedes it by date. 9 March carries 8 March's value, 12.
  ExpectSameDays(*got, {Inserted(2, 28, 0), Inserted(3, 1, 0), Inserted(3, 2, 0), Inserted(3, 3, 0),
                        Inserted(3, 4, 0), Known(5), Known(6), Known(7), Known(8),
                        Inserted(3, 9, Known(8).Value), Known(10)});
}

TEST_F(FillMissingTest, EntriesOutsideThePeriodAreLeftOut) {
  // The period is 8 to 10 March; 6 and 7 March lie before it, 11 March after
  // today.
  const std::vector<DayData> days = {Known(6), Known(7), Known(9),
                                     Group(Local(2023, 3, 11), 11, 1, 5)};
  auto got = fillMissing(days, Local(2023, 3, 8, 15), Local(2023, 3, 10, 15));
  ASSERT_TRUE(got) << got.error().message();
  // An entry before the period is not carried into it either: 8 March gets 0, not the 10.5 of 7
  // March.
  ExpectSameDays(*got, {Inserted(3, 8, 0), Known(9), Inserted(3, 10, Known(9).Value)});
  // When every entry lies outside the period, the result is empty as for no data, instead of three
  // dates with 0.
  auto none = fillMissing(KnownDays({6}), Local(2023, 3, 8, 15), Local(2023, 3, 10, 15));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(FillMissingTest, DatesFromTheStartsDateToTodayMakeThePeriod) {
  struct Case {
    const char *name;
    Instant start;
    // Counts dates, both ends included, not elapsed time. Tokyo is nine hours ahead of UTC: 2
    // March 00:00 UTC is 09:00 on the same date, giving 2 to 10 March, nine dates, while 20:00 UTC
    // is already 05:00 on 3 March, giving eight.
    std::size_t want;
  };
  // Today is 10 March; the clock reads 15:00.
  const Case cases[] = {
      {"start today: one date", Local(2023, 3, 10), 1},
      {"start a second before midnight: two dates", Local(2023, 3, 9, 23, 59, 59), 2},
      {"start later in the day than now: still both dates", Local(2023, 3, 9, 16), 2},
      {"192 hours: nine dates", Local(2023, 3, 2, 15), 9},
      {"a second short of 192 hours: nine dates", Local(2023, 3, 2, 15, 0, 1), 9},
      {"a UTC midnight is read on the local clock", Utc(2023, 3, 2), 9},
      {"UTC 20:00 is the next local date", Utc(2023, 3, 2, 20), 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fillMissing(KnownDays({10}), c.start, Local(2023, 3, 10, 15));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want);
    ExpectSameDay(got->back(), Known(10));
    // Nine dates ending on the 10th begin on day 11 - 9 = 2. With a single date the front is the
    // known entry itself, which has just been checked.
    if (c.want > 1)
      ExpectSameDay(got->front(), Inserted(3, static_cast<int>(11 - c.want), 0));
  }
}

TEST_F(FillMissingTest, TooManyEntriesFailWithTheLogLine) {
  struct Case {
    const char *name;
    std::vector<DayData> days;
    Instant start, end;
  };
  // The period has nine dates, and one repeated day would make ten entries. The second case has
  // just three inputs, fewer than the dates, and its equal days are not neighbours, so neither the
  // input's length nor a look at adjacent entries as given would reveal the repeat.
  const Case cases[] = {
      {"the same day twice", KnownDays({2, 3, 4, 5, 5, 6, 7, 8, 9, 10}), Local(2023, 3, 2, 15),
       Local(2023, 3, 10, 15)},
      {"the same day twice, out of order", KnownDays({3, 6, 3}), Local(2023, 3, 2, 15),
       Local(2023, 3, 10, 15)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto got = fillMissing(c.days, c.start, c.end);
    // Ends the capture before the first ASSERT, which returns from the test when it fails and
    // would leave stderr captured. GoogleTest also allows just one stderr capture at a time, so
    // the next case could not start its own.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errLogicBug)) << got.error().message();
    // Searched for as a part of the log, so text in front of the message does not matter, but the
    // line has to end right after it.
    EXPECT_NE(log.find(" You've found a logic bug! Open a bug report ASAP.\n"), std::string::npos)
        << log;
  }
}

TEST_F(FillMissingTest, EmptyInputLogsNothing) {
  ::testing::internal::CaptureStderr();
  // Having nothing to fill is an ordinary success: an empty result without an error, and without
  // the log line of the test above.
  auto got = fillMissing({}, Local(2023, 3, 2, 15), Local(2023, 3, 10, 14));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// Does not use the fixture, whose Tokyo zone has no clock change. Each block has its own clock,
// which ends with the block.
TEST(FillMissingClockChangeTest, EveryDateOnce) {
  ScopedZone zone("Europe/Berlin");
  {
    // 29 October has 25 hours; 28 October is inserted before it, 30 October
    // after it, each keyed at its own midnight.
    ScopedClock clock(Local(2023, 10, 31, 12));
    const std::vector<DayData> days = {Group(Local(2023, 10, 29), 29, 1, 5),
                                       Group(Local(2023, 10, 31), 31, 1, 7)};
    auto got = fillMissing(days, Local(2023, 10, 28, 12), Local(2023, 10, 31, 12));
    ASSERT_TRUE(got) << got.error().message();
    // In Berlin 29 October starts at 22:00 UTC on the 28th and 30 October at 23:00 UTC on the
    // 29th. A step of 24 hours from the first would stop at 23:00 local time, still on the 29th.
    ExpectSameDays(*got, {Group(Local(2023, 10, 28), 28, 0, 0), days[0],
                          Group(Local(2023, 10, 30), 30, 0, 5), days[1]});
  }
  {
    // 26 March has 23 hours.
    ScopedClock clock(Local(2023, 3, 29, 12));
    const std::vector<DayData> days = {Group(Local(2023, 3, 26), 26, 1, 5),
                                       Group(Local(2023, 3, 29), 29, 1, 7)};
    auto got = fillMissing(days, Local(2023, 3, 25, 12), Local(2023, 3, 29, 12));
    ASSERT_TRUE(got) << got.error().message();
    // Here a step of 24 hours from 26 March 00:00 would give 01:00 on the 27th, an entry not keyed
    // at midnight. From start to end only 95 hours pass, yet all five dates must appear, with 27
    // and 28 March both carrying 5.
    ExpectSameDays(*got, {Group(Local(2023, 3, 25), 25, 0, 0), days[0],
                          Group(Local(2023, 3, 27), 27, 0, 5), Group(Local(2023, 3, 28), 28, 0, 5),
                          days[1]});
  }
}

} // namespace
} // namespace kelvara
