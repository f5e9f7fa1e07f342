// Tests of the instant type: calendar conversion over the whole 64-bit range,
// Go-compatible normalisation and clock-change handling, RFC 3339 text, the
// date parser and the injectable clock.
#include "platform/time/instant.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/time/zone_env.hpp"

namespace ktime {
namespace {

// Drops the fraction and gives text for years past 9999 too, so tests that look at nanoseconds or
// at a failure call FormatRFC3339Nano instead.
std::string Text(const Instant &t) {
  return t.FormatRFC3339();
}

TEST(Instant, ZeroInstant) {
  const Instant zero;
  EXPECT_TRUE(zero.IsZero());
  // The zero instant lies 719162 days before the epoch, and 719162 * 86400 is 62135596800 s. The
  // Date test further down has the same day count for year 1.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.zone(), Zone::UTC());
  EXPECT_EQ(Text(zero), "0001-01-01T00:00:00Z");
  // Equality compares the zone as well as the moment, so this needs UTC on both sides.
  EXPECT_EQ(Instant::FromCivil(1, 1, 1, 0, 0, 0, 0, Zone::UTC()), zero);
  // Zero-ness ignores the zone, as the cached "not set" date must.
  EXPECT_TRUE(zero.In(Zone::Fixed(3600)).IsZero());
  // Add counts in nanoseconds, and a single one is enough to leave zero.
  EXPECT_FALSE(zero.Add(1).IsZero());
  EXPECT_FALSE(Instant::FromUnix(0, 0, Zone::UTC()).IsZero());
}

TEST(Instant, CivilRoundTripInUTC) {
  struct Case {
    const char *name;
    std::int64_t year;
    int month, day, hour, minute, second;
    std::int64_t unix;
    // Counted from Sunday as 0: the epoch, a Thursday, has 4, and 2106-02-07, a Sunday, has 0.
    int weekday;
    const char *text;
  };
  // The rows sit on edges: 2147483648 is 2^31, the first second a signed 32-bit count cannot hold,
  // and 4294967296 is 2^32. Year 10000 starts one second after the year 9999 row ends. Year 0
  // exists and comes straight after year -1, so no year is skipped between them.
  static constexpr Case kCases[] = {
      {"epoch", 1970, 1, 1, 0, 0, 0, 0, 4, "1970-01-01T00:00:00Z"},
      {"before epoch", 1969, 12, 31, 23, 59, 59, -1, 3, "1969-12-31T23:59:59Z"},
      {"leap day 2024", 2024, 2, 29, 12, 0, 0, 1709208000, 4, "2024-02-29T12:00:00Z"},
      {"leap day 2000", 2000, 2, 29, 0, 0, 0, 951782400, 2, "2000-02-29T00:00:00Z"},
      {"past 32-bit time_t", 2038, 1, 19, 3, 14, 8, 2147483648, 2, "2038-01-19T03:14:08Z"},
      {"far future", 2106, 2, 7, 6, 28, 16, 4294967296, 0, "2106-02-07T06:28:16Z"},
      {"year 9999", 9999, 12, 31, 23, 59, 59, 253402300799, 5, "9999-12-31T23:59:59Z"},
      {"year 10000", 10000, 1, 1, 0, 0, 0, 253402300800, 6, "10000-01-01T00:00:00Z"},
      {"year 0", 0, 3, 1, 0, 0, 0, -62162035200, 3, "0000-03-01T00:00:00Z"},
      {"negative year", -1, 12, 31, 0, 0, 0, -62167305600, 5, "-0001-12-31T00:00:00Z"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Instant t =
        Instant::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, 0, Zone::UTC());
    EXPECT_EQ(t.Unix(), c.unix);
    // Starts from the expected seconds and not from t, so that an error made alike in both
    // directions cannot cancel itself out.
    const Civil civil = Instant::FromUnix(c.unix, 0, Zone::UTC()).ToCivil();
    EXPECT_EQ(civil.year, c.year);
    EXPECT_EQ(civil.month, c.month);
    EXPECT_EQ(civil.day, c.day);
    EXPECT_EQ(civil.hour, c.hour);
    EXPECT_EQ(civil.minute, c.minute);
    EXPECT_EQ(civil.second, c.second);
    EXPECT_EQ(civil.weekday, c.weekday);
    EXPECT_EQ(Text(t), c.text);
  }
}

TEST(Instant, FromCivilNormalisesLikeGo) {
  struct Case {
    const char *name;
    std::int64_t year;
    int month, day, hour, minute, second;
    std::int64_t nanos;
    const char *want;
  };
  // A field out of range carries into the larger ones, up or down. Month 0 of 2023 is December
  // 2022, month -12 is December 2021, and so month -13 is November 2021. Day 0 of March is the
  // last day of February, the 29th in 2024. A nanosecond count of -1 borrows a second, and the
  // borrow runs on through minute, hour, day and month into the year before.
  static constexpr Case kCases[] = {
      {"month 13", 2023, 13, 1, 0, 0, 0, 0, "2024-01-01T00:00:00Z"},
      {"month 0", 2023, 0, 15, 0, 0, 0, 0, "2022-12-15T00:00:00Z"},
      {"month -13", 2023, -13, 1, 0, 0, 0, 0, "2021-11-01T00:00:00Z"},
      {"day 0", 2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
      {"day 31 of April", 2023, 4, 31, 0, 0, 0, 0, "2023-05-01T00:00:00Z"},
      {"day 366", 2023, 1, 366, 0, 0, 0, 0, "2024-01-01T00:00:00Z"},
      {"hour 24", 2023, 12, 31, 24, 0, 0, 0, "2024-01-01T00:00:00Z"},
      {"negative minutes", 2023, 1, 1, 0, -1, 0, 0, "2022-12-31T23:59:00Z"},
      {"second 60", 2023, 6, 30, 23, 59, 60, 0, "2023-07-01T00:00:00Z"},
      {"nanos over a second", 2023, 1, 1, 0, 0, 0, 2'500'000'000, "2023-01-01T00:00:02.5Z"},
      {"negative nanos", 2023, 1, 1, 0, 0, 0, -1, "2022-12-31T23:59:59.999999999Z"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Instant t = Instant::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                         c.nanos, Zone::UTC());
    // Needs the form with a fraction: Text would hide the nanoseconds that the last two rows are
    // about.
    EXPECT_EQ(t.FormatRFC3339Nano().value(), c.want);
  }
}

TEST(Instant, FixedZones) {
  const Zone plus530 = Zone::Fixed(5 * 3600 + 30 * 60);
  const Instant t = Instant::FromCivil(2023, 1, 15, 10, 0, 0, 0, plus530);
  // An offset is positive east of UTC and is taken off the clock reading: 10:00 less 5 h 30 min is
  // 04:30 UTC.
  EXPECT_EQ(t.Unix(), Instant::FromCivil(2023, 1, 15, 4, 30, 0, 0, Zone::UTC()).Unix());
  EXPECT_EQ(Text(t), "2023-01-15T10:00:00+05:30");
  const Civil c = t.ToCivil();
  EXPECT_EQ(c.offset, 19800);
  EXPECT_EQ(c.hour, 10);

  // 23:30 at -05:00 is already the next day in UTC; the zone's own date counts.
  const Instant evening = Instant::FromCivil(2023, 1, 15, 23, 30, 0, 0, Zone::Fixed(-5 * 3600));
  EXPECT_EQ(evening.ToCivil().day, 15);
  // 23:30 plus 5 h is 04:30 on the 16th. In changes the zone an instant is read in and leaves the
  // moment alone.
  EXPECT_EQ(evening.In(Zone::UTC()).ToCivil().day, 16);
  EXPECT_EQ(Text(evening), "2023-01-15T23:30:00-05:00");

  // A fixed zone of offset 0 is not UTC, but still prints as Z.
  const Instant fixed0 = Instant::FromUnix(0, 0, Zone::Fixed(0));
  EXPECT_FALSE(fixed0 == Instant::FromUnix(0, 0, Zone::UTC()));
  // SameInstant leaves the zone out of the comparison, where the operator above tells Fixed(0)
  // from UTC.
  EXPECT_TRUE(fixed0.SameInstant(Instant::FromUnix(0, 0, Zone::UTC())));
  EXPECT_EQ(Text(fixed0), "1970-01-01T00:00:00Z");
}

TEST(Instant, LocalZoneBerlin) {
  // Has to outlive all uses of Zone::Local() in the test; its destructor puts the earlier TZ back
  // and resets the local zone again.
  ZoneEnv env("Europe/Berlin");
  struct Case {
    const char *name;
    int month, day, hour, minute;
    const char *want; // as read in UTC
  };
  // Berlin moved 02:00 → 03:00 on 2023-03-26 and 03:00 → 02:00 on 2023-10-29,
  // both at 01:00 UTC.
  static constexpr Case kCases[] = {
      {"winter", 1, 15, 12, 0, "2023-01-15T11:00:00Z"},
      {"summer", 7, 1, 12, 0, "2023-07-01T10:00:00Z"},
      {"before the gap", 3, 26, 1, 59, "2023-03-26T00:59:00Z"},
      {"in the gap", 3, 26, 2, 30, "2023-03-26T01:30:00Z"}, // 03:30 CEST
      {"after the gap", 3, 26, 3, 0, "2023-03-26T01:00:00Z"},
      {"in the overlap", 10, 29, 2, 30, "2023-10-29T01:30:00Z"}, // the later 02:30, CET
      {"after the overlap", 10, 29, 3, 0, "2023-10-29T02:00:00Z"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Go first reads the clock time as if it were UTC to pick an offset, then looks again if the
    // result falls outside that offset's period. For 02:30 in the gap, the first look gives +2 h
    // and so 00:30 UTC, which is before the change at 01:00; the second gives +1 h and so 01:30
    // UTC. For 02:30 in the overlap, the first look gives +1 h and 01:30 UTC, which is after the
    // change, so it stands.
    const Instant t =
        Instant::FromCivil(2023, c.month, c.day, c.hour, c.minute, 0, 0, Zone::Local());
    EXPECT_EQ(Text(t.In(Zone::UTC())), c.want);
  }
  const Instant gap = Instant::FromCivil(2023, 3, 26, 2, 30, 0, 0, Zone::Local());
  // A clock time that was skipped does not come back as it was given: 01:30 UTC is read with the
  // summer offset, one hour later than asked.
  EXPECT_EQ(Text(gap), "2023-03-26T03:30:00+02:00");
  EXPECT_EQ(
      Zone::Local().OffsetAt(Instant::FromCivil(2023, 3, 26, 0, 59, 59, 0, Zone::UTC()).Unix()),
      3600);
  // The second of the change itself already has the new offset, while the second before it,
  // checked above, still has the old one. OffsetAt takes Unix seconds and not a clock reading, so
  // it meets no gap or overlap.
  EXPECT_EQ(Zone::Local().OffsetAt(Instant::FromCivil(2023, 3, 26, 1, 0, 0, 0, Zone::UTC()).Unix()),
            7200);
  // Local dates past 2038 still get their offsets.
  EXPECT_EQ(Text(Instant::FromCivil(2040, 7, 1, 12, 0, 0, 0, Zone::Local())),
            "2040-07-01T12:00:00+02:00");
}

TEST(Instant, LocalZoneNewYork) {
  ZoneEnv env("America/New_York");
  struct Case {
    const char *name;
    int month, day, hour, minute;
    const char *want; // as read locally
  };
  // New York moved 02:00 → 03:00 on 2023-03-12 (07:00 UTC) and 02:00 → 01:00
  // on 2023-11-05 (06:00 UTC). Go's lookup order gives the earlier reading in
  // both cases for a zone west of UTC.
  static constexpr Case kCases[] = {
      {"in the gap", 3, 12, 2, 30, "2023-03-12T01:30:00-05:00"},
      {"after the gap", 3, 12, 3, 0, "2023-03-12T03:00:00-04:00"},
      {"in the overlap", 11, 5, 1, 30, "2023-11-05T01:30:00-04:00"},
      {"after the overlap", 11, 5, 2, 0, "2023-11-05T02:00:00-05:00"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // In the gap, 02:30 read as UTC is still before the change at 07:00, so the first offset is -5
    // h and gives 07:30 UTC, past the change. The second look gives -4 h and 06:30 UTC, which is
    // 01:30 on the winter clock. In the overlap, -4 h gives 05:30 UTC, before the change at 06:00,
    // so the first 01:30 stands.
    EXPECT_EQ(Text(Instant::FromCivil(2023, c.month, c.day, c.hour, c.minute, 0, 0, Zone::Local())),
              c.want);
  }
}

TEST(Instant, AddDateKeepsClockAcrossClockChanges) {
  ZoneEnv env("Europe/Berlin");
  const Instant midnight = Instant::FromCivil(2023, 3, 30, 0, 0, 0, 0, Zone::Local());
  // Eight calendar days back crosses the spring change: still midnight, 191 h.
  const Instant back = midnight.AddDate(0, 0, -8);
  EXPECT_EQ(Text(back), "2023-03-22T00:00:00+01:00");
  // Eight days of 24 h would be 192 h; one hour was skipped on March 26. Taking off a plain 192 h
  // would land at 23:00 on March 21 instead of midnight on the 22nd.
  EXPECT_EQ(midnight.Sub(back), 191 * kHour);

  struct Case {
    const char *name;
    int years, months, days;
    const char *want;
  };
  // The 31st is chosen because the next month has no such day. Adding one month gives February 31,
  // and with 29 days in February 2024 that is March 2: the day is carried over, not cut to the
  // month's end. One year, one month and -2 days give February 29, 2025, which becomes March 1.
  const Instant jan31 = Instant::FromCivil(2024, 1, 31, 12, 0, 0, 0, Zone::UTC());
  static constexpr Case kCases[] = {
      {"month end overflows", 0, 1, 0, "2024-03-02T12:00:00Z"},
      {"February 29 of a common year rolls over", 1, 1, -2, "2025-03-01T12:00:00Z"},
      {"negative days", 0, 0, -31, "2023-12-31T12:00:00Z"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(jan31.AddDate(c.years, c.months, c.days)), c.want);
  }
}

TEST(Date, CountsTheDaysOfTheCalendar) {
  struct Case {
    const char *name;
    std::int64_t year;
    int month, day;
    std::int64_t days; // since 1970-01-01
    std::int64_t wantYear;
    int wantMonth, wantDay;
  };
  // The count is signed, with dates before the epoch below zero. The last three columns are the
  // date after normalising, and they differ from the input only where the month or day was out of
  // range: month 13 of 2023 gives January 2024, day 19723.
  static constexpr Case kCases[] = {
      {"the epoch", 1970, 1, 1, 0, 1970, 1, 1},
      {"a leap day", 2000, 2, 29, 11016, 2000, 2, 29},
      {"after 2038", 2040, 3, 25, 25651, 2040, 3, 25},
      {"year 1", 1, 1, 1, -719162, 1, 1, 1},
      {"year 9999", 9999, 12, 31, 2932896, 9999, 12, 31},
      {"month 13 is January of the next year", 2023, 13, 1, 19723, 2024, 1, 1},
      {"day 0 is the last day of the month before", 2024, 3, 0, 19782, 2024, 2, 29},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Date d = Date::FromCivil(c.year, c.month, c.day);
    EXPECT_EQ(d.Days(), c.days);
    EXPECT_EQ(d.Year(), c.wantYear);
    EXPECT_EQ(d.Month(), c.wantMonth);
    EXPECT_EQ(d.Day(), c.wantDay);
  }
  EXPECT_EQ(Date::FromCivil(2023, 12, 31).Next(), Date::FromCivil(2024, 1, 1));
  EXPECT_EQ(Date::FromCivil(2023, 2, 28).Next(), Date::FromCivil(2023, 3, 1));
  EXPECT_EQ(Date::FromCivil(2024, 3, 1).AddDays(-1), Date::FromCivil(2024, 2, 29));
  // The day of the month is the same on both sides, so the order has to come from the month.
  EXPECT_LT(Date::FromCivil(2023, 4, 21), Date::FromCivil(2023, 5, 21));
}

TEST(Instant, StartOfDateIsTheFirstInstantOfTheDate) {
  struct Case {
    const char *name;
    const char *tz;
    std::int64_t year;
    int month, day;
    const char *want;
  };
  // Midnight is not always the first instant. In São Paulo the clocks jumped from 00:00 to 01:00
  // on 2018-11-04, so that date begins at 01:00. On 2019-02-17 they went back at midnight to
  // 23:00, so the last hour of the 16th ran twice and the 17th begins at the second midnight, with
  // -03:00. The year 1 row shows an offset in hours and minutes only, as the text form has no
  // place for seconds.
  static constexpr Case kCases[] = {
      {"an ordinary day", "Europe/Berlin", 2023, 5, 1, "2023-05-01T00:00:00+02:00"},
      {"23 hours: spring forward", "Europe/Berlin", 2023, 3, 26, "2023-03-26T00:00:00+01:00"},
      {"the day after it", "Europe/Berlin", 2023, 3, 27, "2023-03-27T00:00:00+02:00"},
      {"25 hours: fall back", "Europe/Berlin", 2023, 10, 29, "2023-10-29T00:00:00+02:00"},
      {"the day after it", "Europe/Berlin", 2023, 10, 30, "2023-10-30T00:00:00+01:00"},
      {"west of UTC", "America/New_York", 2023, 11, 5, "2023-11-05T00:00:00-04:00"},
      {"half-hour zone", "Asia/Kolkata", 2023, 5, 1, "2023-05-01T00:00:00+05:30"},
      {"far east", "Pacific/Auckland", 2023, 9, 24, "2023-09-24T00:00:00+12:00"},
      {"midnight skipped: 01:00", "America/Sao_Paulo", 2018, 11, 4, "2018-11-04T01:00:00-02:00"},
      {"midnight at the fall back", "America/Sao_Paulo", 2019, 2, 17, "2019-02-17T00:00:00-03:00"},
      {"after 2038", "Europe/Berlin", 2040, 3, 25, "2040-03-25T00:00:00+01:00"},
      {"year 9999", "Europe/Berlin", 9999, 12, 31, "9999-12-31T00:00:00+01:00"},
      {"year 1, local mean time", "Europe/Berlin", 1, 1, 1, "0001-01-01T00:00:00+00:53"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and destroyed at the end of it, so no row sees the zone of the one
    // before. It must come before the first use of Zone::Local() in the row.
    ZoneEnv env(c.tz);
    const Date date = Date::FromCivil(c.year, c.month, c.day);
    const Instant start = Instant::StartOfDate(date, Zone::Local());
    EXPECT_EQ(Text(start), c.want);
    EXPECT_EQ(start.zone(), Zone::Local());
    EXPECT_EQ(start.CalendarDate(), date);
    // One second earlier must belong to the previous date, which catches a start that is too late.
    // For the skipped midnight, 01:00:00 at -02:00 less a second is 23:59:59 at -03:00 on November
    // 3.
    EXPECT_EQ(start.Add(-kSecond).CalendarDate(), date.AddDays(-1)) << "not the first instant";
  }
  // Fixed zones and UTC do not depend on TZ, so these two checks stand outside the loop without a
  // ZoneEnv.
  EXPECT_EQ(Text(Instant::StartOfDate(Date::FromCivil(2023, 5, 1), Zone::Fixed(-5 * 3600))),
            "2023-05-01T00:00:00-05:00");
  EXPECT_EQ(Text(Instant::StartOfDate(Date::FromCivil(2023, 5, 1), Zone::UTC())),
            "2023-05-01T00:00:00Z");
}

// The finder's dates and spans agree with the calendar date of each second,
// in time order and out of it, across clock changes.
TEST(DateFinder, AgreesWithTheCalendar) {
  struct Case {
    const char *tz;
    std::int64_t year;
    int month, day;
  };
  // The dates lie one or two days before a clock change, so the three days walked from each of
  // them take in the change and the days on both sides of it.
  static constexpr Case kCases[] = {
      {"Europe/Berlin", 2023, 3, 25},     {"Europe/Berlin", 2023, 10, 28},
      {"America/New_York", 2023, 11, 4},  {"America/Sao_Paulo", 2018, 11, 3},
      {"America/Sao_Paulo", 2019, 2, 15}, {"Pacific/Auckland", 2040, 9, 29},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.year));
    ZoneEnv env(c.tz);
    const std::int64_t from =
        Instant::StartOfDate(Date::FromCivil(c.year, c.month, c.day), Zone::Local()).Unix();
    // One finder serves both walks, so anything it keeps from an earlier call is put to the test
    // by the later ones, also when time runs backwards.
    DateFinder finder(Zone::Local());
    const auto check = [&](std::int64_t u) {
      // The reference is let go before the next Find, so nothing here relies on it staying valid.
      const DateFinder::Day &day = finder.Find(u);
      const Date want = Instant::FromUnix(u, 0, Zone::Local()).CalendarDate();
      // A failed ASSERT leaves only the lambda. The loops go on and can report further seconds,
      // which is why u is part of the message.
      ASSERT_EQ(day.date, want) << u;
      ASSERT_EQ(day.start, Instant::StartOfDate(want, Zone::Local()).Unix()) << u;
    };
    // Starts two hours before the first date to cover the end of the day before. A step of 59 s
    // does not divide an hour or a day, so the samples drift through the minute and fall on
    // varying distances from midnight.
    for (std::int64_t u = from - 7200; u < from + 3 * 86400; u += 59)
      check(u);
    // Steps of nearly two hours put about twelve calls in a row into one day and then cross into
    // the day before it.
    for (std::int64_t u = from + 3 * 86400; u > from - 7200; u -= 7001)
      check(u);
  }
}

TEST(Instant, AddAndSub) {
  const Instant t = Instant::FromUnix(10, 999'999'999, Zone::UTC());
  // The nanoseconds stay below a full second: 999'999'999 plus 1 carries, giving second 11 and 0
  // ns.
  EXPECT_EQ(t.Add(1).Unix(), 11);
  EXPECT_EQ(t.Add(1).Nanos(), 0);
  // Takes off 1.999999999 s: 10.999999999 less that is exactly 9, so the borrow and the fraction
  // must both come out right.
  EXPECT_EQ(t.Add(-kSecond - 999'999'999).Unix(), 9);
  EXPECT_EQ(t.Add(-kSecond - 999'999'999).Nanos(), 0);
  EXPECT_EQ(t.Add(1).Sub(t), 1);
  EXPECT_EQ(t.Sub(t.Add(kHour)), -kHour);

  // Differences beyond ±292 years saturate like Go's Sub.
  const Instant zero;
  const Instant far = Instant::FromCivil(3000, 1, 1, 0, 0, 0, 0, Zone::UTC());
  // A Duration counts nanoseconds in 64 bits, which reaches about 292 years; the 2999 years
  // between these two do not fit. The sign is kept, so the reverse difference gives the minimum.
  EXPECT_EQ(far.Sub(zero), std::numeric_limits<Duration>::max());
  EXPECT_EQ(zero.Sub(far), std::numeric_limits<Duration>::min());
  // Add past the seconds range saturates instead of wrapping.
  const Instant last = Instant::FromUnix(std::numeric_limits<std::int64_t>::max(), 0, Zone::UTC());
  // A sum that wrapped would turn negative and sort before last. The check asks for no more than
  // that, and does not fix which value the sum stops at.
  EXPECT_FALSE(last.Add(kHour).Before(last));
}

TEST(Instant, FormatRFC3339Nano) {
  struct Case {
    const char *name;
    Instant t;
    const char *want; // nullptr: fails
  };
  // 1673740800 is 2023-01-15T00:00:00Z. Trailing zeros of the fraction go, so 250'000'000 ns is
  // .25, but leading ones stay, so 1 ns needs all nine digits. With an offset of -09:30 the clock
  // reads 14:30 on the day before. Years 0 and 9999 are the last ones accepted at either end.
  const Case kCases[] = {
      {"whole second", Instant::FromUnix(1673740800, 0, Zone::UTC()), "2023-01-15T00:00:00Z"},
      {"fraction trimmed", Instant::FromUnix(1673740800, 250'000'000, Zone::UTC()),
       "2023-01-15T00:00:00.25Z"},
      {"one nanosecond", Instant::FromUnix(1673740800, 1, Zone::UTC()),
       "2023-01-15T00:00:00.000000001Z"},
      {"negative offset", Instant::FromUnix(1673740800, 0, Zone::Fixed(-(9 * 3600 + 30 * 60))),
       "2023-01-14T14:30:00-09:30"},
      {"zero instant", Instant(), "0001-01-01T00:00:00Z"},
      {"year 0", Instant::FromCivil(0, 1, 1, 0, 0, 0, 0, Zone::UTC()), "0000-01-01T00:00:00Z"},
      {"year 9999", Instant::FromCivil(9999, 12, 31, 23, 59, 59, 0, Zone::UTC()),
       "9999-12-31T23:59:59Z"},
      {"year 10000", Instant::FromCivil(10000, 1, 1, 0, 0, 0, 0, Zone::UTC()), nullptr},
      {"year -1", Instant::FromCivil(-1, 1, 1, 0, 0, 0, 0, Zone::UTC()), nullptr},
      // Year 9999 in UTC but 10000 on the zone's clock: the zone's year counts.
      {"year 10000 locally",
       Instant::FromCivil(9999, 12, 31, 23, 0, 0, 0, Zone::UTC()).In(Zone::Fixed(3600)), nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto text = c.t.FormatRFC3339Nano();
    if (c.want == nullptr) {
      ASSERT_FALSE(text.has_value());
      // Looks for a part of the message only, so the words around it may change without breaking
      // the test.
      EXPECT_NE(text.error().message().find("year outside of range"), std::string::npos);
    } else {
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(*text, c.want);
    }
  }
  // Without the fraction, and never failing.
  EXPECT_EQ(Instant::FromUnix(1673740800, 999'999'999, Zone::UTC()).FormatRFC3339(),
            "2023-01-15T00:00:00Z");
}

TEST(Instant, ParseRFC3339) {
  struct Case {
    const char *name;
    const char *text;
    std::int64_t unix;
    std::int32_t nanos;
    std::optional<int> offset; // nullopt: UTC
  };
  // Digits past the ninth are dropped, not rounded: .1234567899 gives 123'456'789 ns and not
  // 123'456'790.
  static const Case kGood[] = {
      {"utc", "2023-01-15T00:00:00Z", 1673740800, 0, std::nullopt},
      {"fraction", "2023-01-15T00:00:00.5Z", 1673740800, 500'000'000, std::nullopt},
      {"long fraction truncated", "2023-01-15T00:00:00.1234567899Z", 1673740800, 123'456'789,
       std::nullopt},
      {"positive offset", "2023-01-15T01:00:00+01:00", 1673740800, 0, 3600},
      {"negative offset", "2023-01-14T19:00:00-05:00", 1673740800, 0, -18000},
      {"zero offset", "2023-01-15T00:00:00+00:00", 1673740800, 0, 0},
      {"zero instant", "0001-01-01T00:00:00Z", -62135596800, 0, std::nullopt},
      {"leap day", "2024-02-29T23:59:59Z", 1709251199, 0, std::nullopt},
      {"past 2038", "2100-01-01T00:00:00Z", 4102444800, 0, std::nullopt},
  };
  for (const Case &c : kGood) {
    SCOPED_TRACE(c.name);
    const auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanos(), c.nanos);
    // Written as +00:00, the zone must be Fixed(0), which does not equal UTC, while Z gives UTC
    // itself. So the optional has to keep an offset of 0 apart from no offset.
    EXPECT_EQ(t->zone(), c.offset ? Zone::Fixed(*c.offset) : Zone::UTC());
  }

  struct Bad {
    const char *name;
    const char *text;
    const char *message;
  };
  // The quoted text in a message is what was left when parsing stopped, followed by the piece of
  // the layout expected there. Values are checked strictly here: hour 24 and second 60 are
  // refused, while FromCivil would carry them into the next day or minute.
  static constexpr Bad kBad[] = {
      {"bare date", "2023-01-15",
       R"(parsing time "2023-01-15" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"lower-case t", "2023-01-15t00:00:00Z", "cannot parse \"t00:00:00Z\" as \"T\""},
      {"lower-case z", "2023-01-15T00:00:00z", "cannot parse \"z\" as \"Z07:00\""},
      {"no zone", "2023-01-15T00:00:00", "cannot parse \"\" as \"Z07:00\""},
      {"space for T", "2023-01-15 00:00:00Z", "as \"T\""},
      {"short year", "223-01-15T00:00:00Z", "as \"2006\""},
      {"one-digit month", "2023-1-15T00:00:00Z", "as \"01\""},
      {"month 13", "2023-13-01T00:00:00Z",
       R"(parsing time "2023-13-01T00:00:00Z": month out of range)"},
      {"February 29 of a common year", "2023-02-29T00:00:00Z", "day out of range"},
      {"hour 24", "2023-01-15T24:00:00Z", "hour out of range"},
      {"minute 60", "2023-01-15T00:60:00Z", "minute out of range"},
      {"second 60", "2023-01-15T00:00:60Z", "second out of range"},
      {"dot without digits", "2023-01-15T00:00:00.Z", "cannot parse \".Z\" as \"Z07:00\""},
      {"offset without colon", "2023-01-15T00:00:00+0100", "as \":\""},
      {"offset hour 24", "2023-01-15T00:00:00+24:00", "time zone offset out of range"},
      {"trailing text", "2023-01-15T00:00:00Z ", "extra text: \" \""},
      {"leading space", " 2023-01-15T00:00:00Z", "as \"2006\""},
      {"empty", "", "cannot parse \"\" as \"2006\""},
  };
  for (const Bad &c : kBad) {
    SCOPED_TRACE(c.name);
    const auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().message().find(c.message), std::string::npos) << t.error().message();
  }
}

TEST(Instant, FormatParseRoundTrip) {
  // The second sample is one nanosecond after second -1, read at -03:00, so it joins a negative
  // count with a positive fraction: 1969-12-31T20:59:59.000000001-03:00.
  const Instant samples[] = {
      Instant::FromUnix(1673740800, 123'000'000, Zone::UTC()),
      Instant::FromUnix(-1, 1, Zone::Fixed(-3600 * 3)),
      Instant::FromUnix(253402300799, 999'999'999, Zone::UTC()),
      Instant(),
  };
  for (const Instant &t : samples) {
    SCOPED_TRACE(t.FormatRFC3339());
    const auto parsed = ParseRFC3339(t.FormatRFC3339Nano().value());
    ASSERT_TRUE(parsed.has_value());
    // Equality takes in nanoseconds and zone, so the text must carry both: -03:00 has to come back
    // as the same fixed zone and Z as UTC.
    EXPECT_EQ(*parsed, t);
  }
}

TEST(Instant, ParseDate) {
  struct Case {
    const char *name;
    const char *text;
    const char *want;    // as RFC 3339, or nullptr
    const char *message; // the error when want is nullptr
  };
  // Days are checked against the real length of the month: 1900 is divisible by 100 but not by 400
  // and has no February 29, while 2000 has one. Text after a complete date is an error, not
  // ignored, so a full timestamp is refused.
  static constexpr Case kCases[] = {
      {"ordinary", "2023-01-15", "2023-01-15T00:00:00Z", nullptr},
      {"leap day", "2024-02-29", "2024-02-29T00:00:00Z", nullptr},
      {"leap century", "2000-02-29", "2000-02-29T00:00:00Z", nullptr},
      {"year 1", "0001-01-01", "0001-01-01T00:00:00Z", nullptr},
      {"common century", "1900-02-29", nullptr, R"(parsing time "1900-02-29": day out of range)"},
      {"February 30", "2023-02-30", nullptr, R"(parsing time "2023-02-30": day out of range)"},
      {"April 31", "2023-04-31", nullptr, "day out of range"},
      {"day 00", "2023-01-00", nullptr, "day out of range"},
      {"month 00", "2023-00-10", nullptr, "month out of range"},
      {"with time", "2023-01-15T00:00:00Z", nullptr,
       R"(parsing time "2023-01-15T00:00:00Z": extra text: "T00:00:00Z")"},
      {"one-digit day", "2023-01-5", nullptr,
       R"(parsing time "2023-01-5" as "2006-01-02": cannot parse "5" as "02")"},
      {"slashes", "2023/01/15", nullptr, R"(cannot parse "/01/15" as "-")"},
      {"words", "yesterday", nullptr, R"(cannot parse "yesterday" as "2006")"},
      {"empty", "", nullptr, R"(cannot parse "" as "2006")"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto t = ParseDate(c.text);
    if (c.want != nullptr) {
      ASSERT_TRUE(t.has_value()) << t.error().message();
      // A bare date names no zone, and it is read as midnight UTC whatever the local zone is.
      EXPECT_EQ(t->zone(), Zone::UTC());
      EXPECT_EQ(t->FormatRFC3339Nano().value(), c.want);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_NE(t.error().message().find(c.message), std::string::npos) << t.error().message();
    }
  }
}

TEST(Instant, InjectableClock) {
  const Instant fixed = Instant::FromUnix(4102444800, 5, Zone::UTC());
  // The clock is shared beyond this test, so it has to be given back below. The checks in between
  // are EXPECT and not ASSERT, so that a mismatch cannot skip the reset.
  SetClockForTesting([fixed] { return fixed; });
  EXPECT_EQ(Now(), fixed);
  SetClockForTesting({});
  const Instant now = Now();
  // The system clock gives instants in the local zone, whereas the injected one above came back
  // with its own zone, UTC.
  EXPECT_EQ(now.zone(), Zone::Local());
  // The system clock is read again: somewhere after this test was written.
  EXPECT_GT(now.Unix(), 1700000000);
  // The injected time lies in 2100, so this upper bound fails if the reset did not take effect.
  EXPECT_LT(now.Unix(), fixed.Unix());
}

} // namespace
} // namespace ktime
