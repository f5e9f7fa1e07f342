// The text forms of dates and times: the digits of each form, dates far
// from today, and the local clock where the form is read on it.
#include "platform/time/format.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "platform/time/zone_env.hpp"

namespace ktime {
namespace {

// A default Date is the epoch, not an unset marker. The year is padded to at least four digits
// with the sign left out of the count, so 33 gives 0033 and -5 gives -0005, while 12345 is written
// whole.
TEST(TimeFormat, DatesAndClockReadings) {
  struct Case {
    const char *name;
    Date date;
    const char *iso, *dayMonth;
  } cases[] = {
      {"epoch", Date(), "1970-01-01", "01/01"},
      {"leap day", Date::FromCivil(2024, 2, 29), "2024-02-29", "29/02"},
      {"last day of a year", Date::FromCivil(2023, 12, 31), "2023-12-31", "31/12"},
      {"year below 1000 padded", Date::FromCivil(33, 6, 5), "0033-06-05", "05/06"},
      {"year past 9999 in full", Date::FromCivil(12345, 1, 2), "12345-01-02", "02/01"},
      {"negative year", Date::FromCivil(-5, 3, 1), "-0005-03-01", "01/03"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDate(c.date), c.iso);
    EXPECT_EQ(FormatDayMonth(c.date), c.dayMonth);
  }
  // Seconds are cut, not rounded: 07:05:59 reads 07:05, not 07:06. FormatClock takes civil fields,
  // so ToCivil has already settled the zone.
  EXPECT_EQ(FormatClock(Instant::FromCivil(2023, 1, 15, 7, 5, 59, 0, Zone::UTC()).ToCivil()),
            "07:05");
  EXPECT_EQ(FormatClock(Instant::FromCivil(2023, 1, 15, 23, 59, 0, 0, Zone::UTC()).ToCivil()),
            "23:59");
}

TEST(TimeFormat, LogStampOnTheLocalClock) {
  // Must be alive before the calls below: FormatLogStamp gets only the seconds, so the zone it
  // shows comes from TZ.
  const ZoneEnv berlin("Europe/Berlin");
  // 2023-07-01 22:30:05 UTC is already the next day in summer time.
  EXPECT_EQ(FormatLogStamp(1688250605), "2023/07/02 00:30:05");
  // Berlin was one hour ahead of UTC in January 1970, so together with the summer case this pins
  // both offsets.
  EXPECT_EQ(FormatLogStamp(0), "1970/01/01 01:00:00");
}

TEST(TimeFormat, GoStringNamesTheZone) {
  const ZoneEnv berlin("Europe/Berlin");
  struct Case {
    const char *name;
    Instant t;
    const char *want;
  } cases[] = {
      {"UTC", Instant::FromUnix(0, 0, Zone::UTC()), "1970-01-01 00:00:00 +0000 UTC"},
      {"fraction without trailing zeros", Instant::FromUnix(0, 120'000'000, Zone::UTC()),
       "1970-01-01 00:00:00.12 +0000 UTC"},
      {"local zone abbreviation", Instant::FromUnix(1688250605, 0, Zone::Local()),
       "2023-07-02 00:30:05 +0200 CEST"},
      {"fixed zone shows its offset twice",
       Instant::FromUnix(0, 0, Zone::Fixed(-(5 * 3600 + 1800))), "1969-12-31 18:30:00 -0530 -0530"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The offset also stands where the abbreviation would be when a fixed zone has no name: -(5 *
    // 3600 + 1800) is -19800 s, written -0530, and it moves the epoch back to 18:30 on the day
    // before.
    EXPECT_EQ(FormatGoString(c.t), c.want);
  }
}

TEST(TimeFormat, HTTPDates) {
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT"); // past 2038

  struct Case {
    const char *name, *text;
    // A nullopt marks text the parser must refuse. The RFC 850 row carries the two-digit year 94,
    // which has to come out as 1994.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"asctime", "Sun Nov  6 08:49:37 1994", 784111777},
      {"leap day", "Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"no leap day", "Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"bad month", "Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"bad hour", "Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"not GMT", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage", "yesterday", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals covers both outcomes at once, as a parsed value never equals nullopt.
    EXPECT_EQ(ParseHTTPDate(c.text), c.want);
  }
}

} // namespace
} // namespace ktime
