// Tests of the Home Assistant history client, the day arithmetic, the daily
// reductions and the gap filling. Zones are set through TZ (with real clock
// changes: Europe/Berlin, America/New_York) and the clock is injected, so
// every expected day is exact. Requests go to the in-process fake Home
// Assistant on 127.0.0.1; the streamed reductions are checked against the
// whole-reply path with the same bodies cut into pieces of several sizes.
#include "kelvara/history/requests.hpp"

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

#include "kelvara/config/config.hpp"
#include "kelvara/history/body_pipe.hpp"
#include "kelvara/history/days.hpp"
#include "kelvara/history/gap_filling.hpp"
#include "kelvara/history/reduction.hpp"
#include "kelvara/history/reply_reader.hpp"
#include "platform/time/instant.hpp"
#include "support/fake_home_assistant.hpp"

namespace kelvara {
namespace {

using ktime::Instant;
using ktime::Zone;

// Sets the process's local zone for one test and puts the old one back.
class ScopedZone {
public:
  explicit ScopedZone(const char *tz) {
    if (const char *old = std::getenv("TZ"))
      old_ = old;
    ::setenv("TZ", tz, 1);
    ktime::ResetLocalZone();
  }
  ~ScopedZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ktime::ResetLocalZone();
  }
  ScopedZone(const ScopedZone &) = delete;
  ScopedZone &operator=(const ScopedZone &) = delete;

private:
  std::optional<std::string> old_;
};

// Fixes the clock behind ktime::Now() for one test.
class ScopedClock {
public:
  explicit ScopedClock(Instant now) {
    ktime::SetClockForTesting([now] { return now; });
  }
  ~ScopedClock() { ktime::SetClockForTesting({}); }
  ScopedClock(const ScopedClock &) = delete;
  ScopedClock &operator=(const ScopedClock &) = delete;
};

Instant Local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
              std::int64_t nanos = 0) {
  return Instant::FromCivil(year, month, day, hour, minute, second, nanos, Zone::Local());
}

Instant Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
            std::int64_t nanos = 0) {
  return Instant::FromCivil(year, month, day, hour, minute, second, nanos, Zone::UTC());
}

std::string Show(const Instant &t) {
  auto s = t.FormatRFC3339Nano();
  return s ? *s : t.FormatRFC3339();
}

// Floats compared bit for bit, so 0 and -0 differ and NaN equals NaN.
bool SameFloat(float a, float b) {
  return std::isnan(a) ? std::isnan(b)
                       : std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

void ExpectSameDay(const DayData &got, const DayData &want) {
  EXPECT_EQ(got.DayTime, want.DayTime) << Show(got.DayTime) << " vs " << Show(want.DayTime);
  EXPECT_EQ(got.DayNumber, want.DayNumber);
  EXPECT_EQ(got.Measurements, want.Measurements);
  EXPECT_TRUE(SameFloat(got.Value, want.Value)) << got.Value << " vs " << want.Value;
  EXPECT_TRUE(SameFloat(got.High, want.High)) << got.High << " vs " << want.High;
  EXPECT_TRUE(SameFloat(got.Low, want.Low)) << got.Low << " vs " << want.Low;
}

void ExpectSameDays(const std::vector<DayData> &got, const std::vector<DayData> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    ExpectSameDay(got[i], want[i]);
  }
}

DayData Group(Instant dayTime, std::int64_t dayNumber, std::int64_t measurements, float value,
              float high = 0, float low = 0) {
  DayData d;
  d.DayTime = dayTime;
  d.DayNumber = dayNumber;
  d.Measurements = measurements;
  d.Value = value;
  d.High = high;
  d.Low = low;
  return d;
}

HistoryResult Samples(const std::vector<std::string> &states) {
  HistoryResult r;
  Instant t = Utc(2023, 5, 1, 8);
  for (const auto &s : states) {
    r.push_back({t, s});
    t = t.Add(ktime::kMinute);
  }
  return r;
}

// ---- dayStart ----

TEST(DayStartTest, FirstInstantOfTheDate) {
  struct Case {
    const char *name;
    const char *tz;
    Instant (*in)();
    Instant (*want)();
  };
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
    EXPECT_EQ(got.zone(), c.in().zone());
  }
}

// ---- Reading a sample ----

TEST(ParseSampleTest, AcceptsExactlyTheNumberSyntax) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *state;
    std::optional<float> want;
  };
  const Case cases[] = {
      // Decimal forms.
      {"40.5", 40.5f},
      {"-12", -12.0f},
      {"+1.5", 1.5f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"007", 7.0f},
      {"1e3", 1000.0f},
      {"1E+3", 1000.0f},
      {"2.5e-1", 0.25f},
      {"-0", -0.0f},
      {"1234.567", 1234.567f},
      // Rounded once, straight to 32 bits: through a 64-bit double this
      // would land on a tie and round down to 1.
      {"1.0000000596046447753906250001", 0x1.000002p0f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"1e-40", 1e-40f},
      // Too small for 32 bits is zero, with its sign; too large is skipped.
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      {"7e-46", 0.0f},
      {"1e-99999999999999999999", 0.0f},
      {"0.000000000000000000000000000000000000000000000000001", 0.0f},
      {"1e39", std::nullopt},
      {"-1e39", std::nullopt},
      {"3.4028236e38", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"100000000000000000000000000000000000000000", std::nullopt},
      // Hexadecimal with its required power of two.
      {"0x1p-2", 0.25f},
      {"0X1.8P1", 3.0f},
      {"-0x.8p1", -1.0f},
      {"0x1p+4", 16.0f},
      {"0x1p128", std::nullopt},
      {"0x1p-200", 0.0f},
      {"0x1", std::nullopt},
      {"0x1.8", std::nullopt},
      {"0x", std::nullopt},
      {"0xp1", std::nullopt},
      {"0x1p", std::nullopt},
      {"0x1e3", std::nullopt},
      // Words: inf and infinity with a sign, nan without.
      {"inf", kInf},
      {"+Inf", kInf},
      {"-INFINITY", -kInf},
      {"Infinity", kInf},
      {"NaN", kNaN},
      {"nan", kNaN},
      {"+nan", std::nullopt},
      {"-nan", std::nullopt},
      {"infin", std::nullopt},
      {"infinit", std::nullopt},
      {"nana", std::nullopt},
      // Not numbers.
      {"", std::nullopt},
      {"unavailable", std::nullopt},
      {"off", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"\t1", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1,5", std::nullopt},
      {"1_000", std::nullopt},
      {"0x_1p0", std::nullopt},
      {"12abc", std::nullopt},
      {"1d", std::nullopt},
      {"1f", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("state \"") + c.state + "\"");
    const std::optional<float> got = parseSample(c.state);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : 0.0f);
    if (got) {
      EXPECT_TRUE(SameFloat(*got, *c.want)) << *got << " vs " << *c.want;
    }
  }
}

// Plain decimals take a quick path; each must round as the general parser
// does, bit for bit: near the limits of the quick path (2^53, 22 places),
// near float midpoints, with zeros in every place, and many more drawn at
// random.
TEST(ParseSampleTest, PlainDecimalsRoundAsTheGeneralParser) {
  std::vector<std::string> texts = {
      "16777215",       "16777216",    "16777217", "1677721.5", "1677721.6",  "0.0000000001",
      "0.00000000001",  "9999999.999", "100",      "100.000",   "0.30",       "-0",
      "-0.000",         "0",           "1.",       ".1",        "106061.800", "123456.789",
      "5.4611827419371"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull; // a fixed seed: the same cases every run
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t r = next();
    std::uint64_t modulus = 10;
    for (std::uint64_t n = (r >> 56) % 17; n > 0; --n)
      modulus *= 10; // 1 to 17 digits
    std::string digits = std::to_string(r % modulus);
    const std::size_t point = (r >> 40) % (digits.size() + 1);
    digits.insert(point, ".");
    if ((r >> 50) % 4 == 0)
      digits.append(static_cast<std::size_t>((r >> 52) % 4), '0');
    texts.push_back(((r >> 60) % 2 == 0 ? "-" : "") + digits);
  }
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    std::string_view body = text;
    const bool negative = body.starts_with('-');
    if (negative)
      body.remove_prefix(1);
    float want = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), want);
    ASSERT_EQ(ec, std::errc());
    ASSERT_EQ(ptr, body.data() + body.size());
    const std::optional<float> got = parseSample(text);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(SameFloat(*got, negative ? -want : want)) << *got << " vs " << want;
  }
}

// ---- The reductions ----

TEST(ReduceDayTest, WorkedExamplesAndEdges) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    Rule rule;
    std::vector<std::string> states;
    DayData want;
  };
  const Case cases[] = {
      {"green: three of four parse",
       Rule::kGreen,
       {"40.5", "unavailable", "39.5", "41"},
       Group({}, 0, 3, 59.666668f)},
      {"green: only words", Rule::kGreen, {"unavailable", "unknown"}, Group({}, 0, 0, kNaN)},
      {"green: no sample", Rule::kGreen, {}, Group({}, 0, 0, kNaN)},
      {"delta: rising readings",
       Rule::kDelta,
       {"100.5", "101", "unavailable", "103.25"},
       Group({}, 0, 0, 2.75f, 103.25f, 100.5f)},
      {"delta: a first 0 is no low",
       Rule::kDelta,
       {"0", "12.5", "13"},
       Group({}, 0, 0, 0.5f, 13, 12.5f)},
      {"delta: 0 replaces 5, then 7 replaces the 0",
       Rule::kDelta,
       {"5", "0", "7"},
       Group({}, 0, 0, 0, 7, 7)},
      {"delta: one reading", Rule::kDelta, {"42.5"}, Group({}, 0, 0, 0, 42.5f, 42.5f)},
      {"delta: no parsed sample", Rule::kDelta, {"off", " 5", ""}, Group({}, 0, 0, 0)},
      {"delta: readings at or below 0 keep High at 0",
       Rule::kDelta,
       {"-3", "-1", "0"},
       Group({}, 0, 0, 3, 0, -3)},
      {"delta: out of range skipped, underflow is 0",
       Rule::kDelta,
       {"10", "1e39", "1e-50", "12"},
       Group({}, 0, 0, 0, 12, 12)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameDay(reduceDay(c.rule, Samples(c.states)), c.want);
  }
}

TEST(ReduceByDayTest, GroupsByTheLocalDate) {
  struct Sample {
    Instant (*at)();
    const char *state;
  };
  struct Case {
    const char *name;
    const char *tz;
    Rule rule;
    std::vector<Sample> samples;
    std::vector<DayData> (*want)();
  };
  const Case cases[] = {
      {"green in a zone at +02:00",
       "Europe/Berlin",
       Rule::kGreen,
       {{[] { return Utc(2023, 4, 30, 22, 30); }, "30"},
        {[] { return Utc(2023, 5, 1, 10); }, "50"},
        {[] { return Utc(2023, 5, 2, 21); }, "unavailable"},
        {[] { return Utc(2023, 5, 2, 22); }, "20"}},
       [] {
         return std::vector<DayData>{Group(Local(2023, 5, 1), 1, 2, 60),
                                     Group(Local(2023, 5, 3), 3, 1, 80)};
       }},
      {"delta over three days",
       "Europe/Berlin",
       Rule::kDelta,
       {{[] { return Local(2023, 5, 1, 8); }, "100"},
        {[] { return Local(2023, 5, 1, 12); }, "104"},
        {[] { return Local(2023, 5, 1, 20); }, "107"},
        {[] { return Local(2023, 5, 2, 9); }, "off"},
        {[] { return Local(2023, 5, 2, 10); }, "107"},
        {[] { return Local(2023, 5, 2, 18); }, "110"},
        {[] { return Local(2023, 5, 3, 9); }, "111"}},
       [] {
         return std::vector<DayData>{Group(Local(2023, 5, 1), 1, 0, 7, 107, 100),
                                     Group(Local(2023, 5, 2), 2, 0, 3, 110, 107),
                                     Group(Local(2023, 5, 3), 3, 0, 0, 111, 111)};
       }},
      {"21 April and 21 May are groups of their own",
       "Asia/Tokyo",
       Rule::kDelta,
       {{[] { return Local(2023, 4, 20, 12); }, "1"},
        {[] { return Local(2023, 4, 21, 12); }, "10"},
        {[] { return Local(2023, 5, 21, 12); }, "50"},
        {[] { return Local(2023, 5, 22, 12); }, "60"}},
       [] {
         return std::vector<DayData>{Group(Local(2023, 4, 20), 20, 0, 0, 1, 1),
                                     Group(Local(2023, 4, 21), 21, 0, 0, 10, 10),
                                     Group(Local(2023, 5, 21), 21, 0, 0, 50, 50),
                                     Group(Local(2023, 5, 22), 22, 0, 0, 60, 60)};
       }},
      {"the spring move day is one group from its midnight",
       "Europe/Berlin",
       Rule::kGreen,
       {{[] { return Local(2023, 3, 25, 23, 59); }, "40"},
        {[] { return Local(2023, 3, 26, 1); }, "10"},
        {[] { return Local(2023, 3, 26, 10); }, "20"},
        {[] { return Local(2023, 3, 27, 0, 0, 1); }, "30"}},
       [] {
         return std::vector<DayData>{Group(Local(2023, 3, 25), 25, 1, 60),
                                     Group(Local(2023, 3, 26), 26, 2, 85),
                                     Group(Local(2023, 3, 27), 27, 1, 70)};
       }},
      {"the autumn move day is one group, both 02:30 included",
       "Europe/Berlin",
       Rule::kGreen,
       {{[] { return Utc(2023, 10, 29, 0, 30); }, "10"},  // 02:30 summer time
        {[] { return Utc(2023, 10, 29, 1, 30); }, "20"},  // 02:30 winter time
        {[] { return Utc(2023, 10, 29, 22, 59); }, "30"}, // 23:59
        {[] { return Utc(2023, 10, 29, 23, 0); }, "40"}}, // 30 October 00:00
       [] {
         return std::vector<DayData>{Group(Local(2023, 10, 29), 29, 3, 80),
                                     Group(Local(2023, 10, 30), 30, 1, 60)};
       }},
      {"out of order samples go back to their date's group",
       "Pacific/Auckland",
       Rule::kGreen,
       {{[] { return Local(2023, 4, 1, 12); }, "10"},
        {[] { return Local(2023, 4, 2, 12); }, "20"},
        {[] { return Local(2023, 4, 1, 13); }, "30"}},
       [] {
         return std::vector<DayData>{Group(Local(2023, 4, 1), 1, 2, 80),
                                     Group(Local(2023, 4, 2), 2, 1, 80)};
       }},
      {"a group's DayTime keeps its first sample's fraction",
       "Asia/Kolkata",
       Rule::kGreen,
       {{[] { return Local(2023, 5, 4, 0, 30, 12, 345'678'000); }, "25"},
        {[] { return Local(2023, 5, 4, 9); }, "35"}},
       [] {
         return std::vector<DayData>{Group(Local(2023, 5, 4, 0, 0, 0, 345'678'000), 4, 2, 70)};
       }},
      {"samples in any zone are read on the local clock",
       "Asia/Tokyo",
       Rule::kGreen,
       {{[] { return Instant::FromCivil(2023, 5, 4, 23, 0, 0, 0, Zone::Fixed(-5 * 3600)); }, "50"}},
       [] { return std::vector<DayData>{Group(Local(2023, 5, 5), 5, 1, 50)}; }},
      {"no parsed sample, no group",
       "UTC",
       Rule::kGreen,
       {{[] { return Utc(2023, 5, 4, 9); }, "unknown"}},
       [] { return std::vector<DayData>{}; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedZone zone(c.tz);
    HistoryResult samples;
    for (const auto &s : c.samples)
      samples.push_back({s.at(), s.state});
    ExpectSameDays(reduceByDay(c.rule, samples), c.want());
  }
}

// ---- Gap filling ----

// March in Tokyo has no clock change; the clock reads 10 March 15:00.
class FillMissingTest : public ::testing::Test {
protected:
  // A known day of March: distinct values in every field.
  static DayData Known(int day) {
    return Group(Local(2023, 3, day), day, 100 + day, static_cast<float>(day) * 1.5f,
                 static_cast<float>(day) + 0.25f, static_cast<float>(day) - 0.25f);
  }
  static DayData Inserted(int month, int day, float value) {
    return Group(Local(2023, month, day), day, 0, value);
  }
  static std::vector<DayData> KnownDays(std::initializer_list<int> days) {
    std::vector<DayData> out;
    for (int d : days)
      out.push_back(Known(d));
    return out;
  }

  ScopedZone zone_{"Asia/Tokyo"};
  ScopedClock clock_{Local(2023, 3, 10, 15)};
};

TEST_F(FillMissingTest, FillsToOneEntryPerDay) {
  struct Case {
    const char *name;
    std::vector<DayData> days;
    std::vector<DayData> want;
  };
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

TEST_F(FillMissingTest, MonthsAreToldApart) {
  // 4 March, then 5 April: every date between is inserted with 4 March's value.
  const std::vector<DayData> days = {Known(4), Group(Local(2023, 4, 5), 5, 1, 99.0f, 0, 0)};
  ScopedClock later(Local(2023, 4, 5, 15));
  auto got = fillMissing(days, Local(2023, 3, 4, 15), Local(2023, 4, 5, 15));
  ASSERT_TRUE(got) << got.error().message();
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
  ExpectSameDays(*got, {Inserted(3, 8, 0), Known(9), Inserted(3, 10, Known(9).Value)});
  auto none = fillMissing(KnownDays({6}), Local(2023, 3, 8, 15), Local(2023, 3, 10, 15));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(FillMissingTest, DatesFromTheStartsDateToTodayMakeThePeriod) {
  struct Case {
    const char *name;
    Instant start;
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
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errLogicBug)) << got.error().message();
    EXPECT_NE(log.find(" You've found a logic bug! Open a bug report ASAP.\n"), std::string::npos)
        << log;
  }
}

TEST_F(FillMissingTest, EmptyInputLogsNothing) {
  ::testing::internal::CaptureStderr();
  auto got = fillMissing({}, Local(2023, 3, 2, 15), Local(2023, 3, 10, 14));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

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
    ExpectSameDays(*got, {Group(Local(2023, 3, 25), 25, 0, 0), days[0],
                          Group(Local(2023, 3, 27), 27, 0, 5), Group(Local(2023, 3, 28), 28, 0, 5),
                          days[1]});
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
  const auto hasSamples = [](int i, int dates) { return i != 0 && i != dates - 1 && i % 7 != 2; };
  for (const TimeZone &z : zones) {
    ScopedZone zone(z.tz);
    for (const Period &p : periods) {
      SCOPED_TRACE(std::string(z.tz) + ": " + p.name);
      // Date i of the period, and its midnight on the local clock.
      const int first = p.startAtUTCMidnight && z.westOfUTC ? -1 : 0;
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
        ASSERT_EQ(to, midnight(i + 1).Add(-ktime::kSecond)) << Show(to);
        if (!hasSamples(i, p.dates))
          continue;
        const Instant early = Local(p.year, p.month, p.day + i, 0, 0, 30);
        const Instant late = Local(p.year, p.month, p.day + i, 23, 59, 30);
        ASSERT_EQ(dayStart(early), midnight(i));
        ASSERT_EQ(dayStart(late), midnight(i)) << Show(dayStart(late));
        const float reading = 10000.0f + 1000.0f * static_cast<float>(i);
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
      std::size_t known = 0;
      float carried = 0;
      for (int i = first; i <= last; ++i) {
        if (hasSamples(i, p.dates)) {
          want.push_back(wantGroups[known++]);
          carried = want.back().Value;
        } else {
          want.push_back(Group(midnight(i), dayOfMonth(i), 0, carried));
        }
      }
      ExpectSameDays(*filled, want);
    }
  }
}

// ---- Reading a reply ----

constexpr std::string_view kOneSample =
    R"([[{"entity_id":"sensor.x","state":"41.5","attributes":{"unit":"%"},)"
    R"("last_changed":"2023-05-01T08:00:00+00:00","last_updated":"2023-05-01T08:00:00.5+02:00"}]])";

TEST(ParseHistoryReplyTest, ReadsTheShapeOfTheReply) {
  const Instant t0 = Instant::FromCivil(2023, 5, 1, 8, 0, 0, 500'000'000, Zone::Fixed(7200));
  struct Case {
    const char *name;
    std::string body;
    bool error;
    HistoryResult want;
  };
  const Case cases[] = {
      {"one series, keys in any order, fraction and offset kept",
       std::string(kOneSample),
       false,
       {{t0, "41.5"}}},
      {"empty list", "[]", false, {}},
      {"null", "null", false, {}},
      {"null with whitespace around", " \r\n\tnull \n", false, {}},
      {"one empty series", "[[]]", false, {}},
      {"one null series", "[null]", false, {}},
      {"two series", R"([[{"state":"1"}],[{"state":"2"}]])", false, {}},
      {"a second empty series", R"([[{"state":"1"}],[]])", false, {}},
      {"a null element is an empty sample", "[[null]]", false, {{Instant(), ""}}},
      {"keys matched without regard to case",
       R"([[{"STATE":"1","Last_Updated":"2023-05-01T08:00:00.5+02:00"}]])",
       false,
       {{t0, "1"}}},
      {"the long s folds to s", "[[{\"\xC5\xBFtate\":\"3\"}]]", false, {{Instant(), "3"}}},
      {"escaped key and value", R"([[{"st\u0061te":"4\u0030"}]])", false, {{Instant(), "40"}}},
      {"other keys skipped however deep",
       R"([[{"attributes":{"state":"9","a":[1,2.5,-3e400,{"b":[true,false,null,"x"]}]},"state":"2",)"
       R"("context":[[[]]],"n":12345678901234567890123}]])",
       false,
       {{Instant(), "2"}}},
      {"a repeated key: the last wins",
       R"([[{"state":"1","state":"2"}]])",
       false,
       {{Instant(), "2"}}},
      {"null leaves a field as it was",
       R"([[{"state":"1","state":null,"last_updated":null}]])",
       false,
       {{Instant(), "1"}}},
      {"an unknown word as state",
       R"([[{"state":"unavailable"},{"state":""}]])",
       false,
       {{Instant(), "unavailable"}, {Instant(), ""}}},
      // Errors: not JSON, or JSON of another shape.
      {"empty body", "", true, {}},
      {"not JSON", "<html><body>Not JSON</body></html>", true, {}},
      {"cut short", R"([[{"state":"1"})", true, {}},
      {"trailing garbage", "[] x", true, {}},
      {"two values", "[][]", true, {}},
      {"a later JSON error wins over two series",
       R"([[{"state":"1"}],[{"state":"2"}]] ])",
       true,
       {}},
      {"trailing comma", R"([[{"state":"1"},]])", true, {}},
      {"comment", "[] // done", true, {}},
      {"object at the top", R"({"message":"Invalid datetime"})", true, {}},
      {"string at the top", R"("[]")", true, {}},
      {"number at the top", "200", true, {}},
      {"number as a series", "[1]", true, {}},
      {"object as a series", R"([{"state":"1"}])", true, {}},
      {"number as a sample", "[[1]]", true, {}},
      {"string as a sample", R"([["1"]])", true, {}},
      {"array as a sample", "[[[]]]", true, {}},
      {"bad shape in a second series", R"([[],[true]])", true, {}},
      {"number as state", R"([[{"state":41.5}]])", true, {}},
      {"object as state", R"([[{"state":{}}]])", true, {}},
      {"bool as state", R"([[{"state":true}]])", true, {}},
      {"number as last_updated", R"([[{"last_updated":1682928000}]])", true, {}},
      {"array as last_updated", R"([[{"last_updated":[]}]])", true, {}},
      {"last_updated not RFC 3339", R"([[{"last_updated":"2023-05-01 08:00:00"}]])", true, {}},
      {"last_updated without a zone", R"([[{"last_updated":"2023-05-01T08:00:00"}]])", true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseHistoryReply(c.body);
    ASSERT_EQ(!got, c.error) << (got ? "no error" : got.error().message());
    if (!got) {
      EXPECT_FALSE(got.error().message().empty());
      continue;
    }
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].LastUpdated, c.want[i].LastUpdated) << Show((*got)[i].LastUpdated);
      EXPECT_EQ((*got)[i].State, c.want[i].State);
    }
  }
}

// A realistic reply: full state objects of quarter-hourly readings with
// words now and then, over 2 and 3 May in UTC (three local days in Berlin).
std::string RealisticReply(bool fossil) {
  std::string out = "[[";
  const Instant start = Utc(2023, 5, 2, 0, 0, 7, 123'456'000);
  for (int i = 0; i < 2 * 96; ++i) {
    if (i > 0)
      out += ',';
    const Instant at = start.Add(i * 15 * ktime::kMinute);
    std::string state;
    if (i % 97 == 5)
      state = "unavailable";
    else if (fossil)
      state = std::to_string(30 + (i * 7) % 40) + "." + std::to_string(i % 10);
    else
      state = std::to_string(1000 + i / 3) + "." + std::to_string((i * 37) % 1000);
    out += R"({"entity_id":"sensor.x","state":")" + state +
           R"(","attributes":{"unit_of_measurement":"kWh","friendly_name":"Meter \"main\"",)"
           R"("list":[1,2,{"x":null}]},"last_changed":")" +
           fakeha::FormatTime(at) + R"(","last_updated":")" + fakeha::FormatTime(at) +
           R"(","context":{"id":"01H","parent_id":null}})";
  }
  out += "]]";
  return out;
}

TEST(ReplyReducerTest, StreamingEqualsReadingTheWholeReply) {
  ScopedZone zone("Europe/Berlin");
  std::vector<std::string> bodies = {
      RealisticReply(true),
      RealisticReply(false),
      std::string(kOneSample),
      "[]",
      "null",
      "[[]]",
      "[[null]]",
      R"([[{"state":"40","last_updated":"2023-05-01T10:00:00Z"},{"state":"unavailable"}]])",
      R"([[{"state":"40","last_updated":"2023-05-01T10:00:00Z"}],[{"state":"50"}]])",
      R"([[{"state":"40","last_updated":"2023-05-01T10:00:00Z"}],[{"state":"50"}]] x)",
      R"([[{"state":"40","last_updated":"2023-05-01T10:00:00Z"}],[1]])",
      R"([[{"st\u0061te":"4\u0030","last_updated":"2023-05-01T10:00:00.123456789+05:30"}]])",
      R"([[{"state":"40","last_updated":"2023-05-01T10:00:00Z"})",
      R"([[{"state":"40","last_updated":"2023-05-01T10:00:00"}]])",
      // Bad \u escapes (lone surrogates, a pair that is none, a non-hex
      // digit), in a value and in a key, near the end of the body and not.
      R"([[{"state":"4\uDE01","last_updated":"2023-05-01T10:00:00Z"}]])",
      R"([[{"S\uDc00tate":"4","last_updated":"2023-05-01T10:00:00Z"}]])",
      R"([[{"state":"\uD83D\u0041","last_updated":"2023-05-01T10:00:00Z"}]])",
      R"([[{"state":"\uD83D\u0041"}]])",
      R"([[{"state":"\uD83Dx"}]])",
      R"([[{"state":"\u00G1","last_updated":"2023-05-01T10:00:00Z"}]])",
      "not json",
      "",
  };
  std::string cut = bodies[0].substr(0, bodies[0].size() / 2);
  bodies.push_back(cut);
  bodies.push_back(bodies[1] + " \n");

  struct Mode {
    const char *name;
    Rule rule;
    ReplyReducer::Form form;
  };
  const Mode modes[] = {
      {"green, single day", Rule::kGreen, ReplyReducer::Form::kSingleDay},
      {"delta, single day", Rule::kDelta, ReplyReducer::Form::kSingleDay},
      {"green, by day", Rule::kGreen, ReplyReducer::Form::kByDay},
      {"delta, by day", Rule::kDelta, ReplyReducer::Form::kByDay},
  };
  for (std::size_t b = 0; b < bodies.size(); ++b) {
    const std::string &body = bodies[b];
    SCOPED_TRACE("body " + std::to_string(b) + ": " + body.substr(0, 60));
    auto whole = parseHistoryReply(body);
    for (const auto &m : modes) {
      SCOPED_TRACE(m.name);
      std::vector<DayData> want;
      if (whole) {
        if (m.form == ReplyReducer::Form::kSingleDay)
          want = {reduceDay(m.rule, *whole)};
        else
          want = reduceByDay(m.rule, *whole);
      }
      for (std::size_t size : {std::size_t{1}, std::size_t{7}, body.size() + 1}) {
        SCOPED_TRACE("pieces of " + std::to_string(size));
        ReplyReducer reducer(m.rule, m.form);
        base::Status fed;
        for (std::size_t at = 0; at < body.size() && fed; at += size)
          fed = reducer.Feed(std::string_view(body).substr(at, size));
        auto got = fed ? reducer.Finish()
                       : base::Result<std::vector<DayData>>(std::unexpected(fed.error()));
        ASSERT_EQ(got.has_value(), whole.has_value())
            << (got ? std::string("no error") : got.error().message());
        if (got) {
          ExpectSameDays(*got, want);
        } else {
          EXPECT_EQ(got.error().message(), whole.error().message());
        }
      }
    }
  }
}

// The reply read on a second thread gives what reading it on the receiving
// thread gives: the same days, or the same error, whatever the cuts of the
// pieces and blocks and whether the transfer itself fails.
TEST(BodyPipeTest, PipelinedReadingEqualsReadingOnTheReceivingThread) {
  ScopedZone zone("Europe/Berlin");
  const std::string good = RealisticReply(false);
  // Not JSON at the start of the second sample, and of the last.
  std::string badEarly = good;
  badEarly[good.find("},{") + 2] = '#';
  std::string badLate = good;
  badLate[good.rfind("},{") + 2] = '#';
  const std::string bodies[] = {
      good,
      badEarly,
      badLate,
      good.substr(0, good.size() / 2), // cut short: the reader fails at its end
      R"([[{"state":"40","last_updated":"2023-05-01T10:00:00Z"}],[1]])",
      R"([[{"state":"40","last_updated":"yesterday"}]])",
      "",
  };
  struct Outcome {
    base::Result<httpclient::Response> response;
    std::string seen;     ///< the bytes the reader was given, in order
    std::size_t sent = 0; ///< the bytes the transfer handed to its sink
    std::optional<base::Result<std::vector<DayData>>> days;
  };
  const auto run = [](bool pipelined, const std::string &body, std::size_t piece, std::size_t block,
                      bool transferFails) {
    Outcome out{base::Fail("not run"), {}, 0, std::nullopt};
    ReplyReducer reducer(Rule::kDelta, ReplyReducer::Form::kByDay);
    const std::size_t end = transferFails ? body.size() * 2 / 3 : body.size();
    out.response = receiveInto(
        pipelined,
        [&](std::string_view p) {
          out.seen.append(p);
          return reducer.Feed(p);
        },
        [&](const httpclient::BodySink &sink) -> base::Result<httpclient::Response> {
          for (std::size_t at = 0; at < end; at += piece) {
            const std::string_view p = std::string_view(body).substr(at, std::min(piece, end - at));
            out.sent += p.size();
            if (auto s = sink(p); !s)
              return base::Fail(s.error());
          }
          if (transferFails)
            return base::Fail("GET \"x\": transfer closed before the end of the body");
          return httpclient::Response{200, "200 OK"};
        },
        block);
    if (out.response)
      out.days = reducer.Finish();
    return out;
  };
  for (std::size_t b = 0; b < std::size(bodies); ++b) {
    const std::string &body = bodies[b];
    for (bool transferFails : {false, true}) {
      for (std::size_t piece :
           {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size() + 1}) {
        const Outcome want = run(false, body, piece, 0, transferFails);
        for (std::size_t block : {std::size_t{7}, std::size_t{1000}, kBodyBlockSize}) {
          SCOPED_TRACE("body " + std::to_string(b) + ", pieces of " + std::to_string(piece) +
                       ", blocks of " + std::to_string(block) +
                       (transferFails ? ", transfer fails" : ""));
          const Outcome got = run(true, body, piece, block, transferFails);
          ASSERT_EQ(got.response.has_value(), want.response.has_value());
          if (!want.response) {
            EXPECT_EQ(got.response.error().message(), want.response.error().message());
          } else {
            EXPECT_EQ(got.response->statusText, want.response->statusText);
            EXPECT_EQ(got.seen, want.seen);
            ASSERT_EQ(got.days->has_value(), want.days->has_value());
            if (*want.days) {
              ExpectSameDays(**got.days, **want.days);
            } else {
              EXPECT_EQ(got.days->error().message(), want.days->error().message());
            }
          }
          EXPECT_EQ(got.seen, body.substr(0, got.seen.size()));
          // An early error stops the transfer, a few blocks after it at most.
          if (b == 1 && block == 1000 && piece < 4096) {
            EXPECT_LT(got.sent, 10 * block);
          }
        }
      }
    }
  }
}

// ---- Requests to Home Assistant ----

class HistoryRequestTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    fake_.SetToken("secret-token");
    config_.HomeAssistant.BaseURL = fake_.BaseURL();
    config_.HomeAssistant.APIKey = "secret-token";
  }
  void TearDown() override { setHistoryTimeoutForTesting(0); }

  fakeha::FakeHomeAssistant fake_;
  Config config_;
};

TEST_F(HistoryRequestTest, DayWindowRequestLine) {
  struct Case {
    const char *name;
    const char *tz;
    Instant (*t)();
    const char *target;
  };
  const Case cases[] = {
      {"local zone at +02:00", "Europe/Berlin", [] { return Local(2023, 5, 1, 12, 34, 56, 789); },
       "/api/history/period/2023-05-01T00%3A00%3A00%2B02%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-05-01T23%3A59%3A59%2B02%3A00"},
      {"at midnight", "Europe/Berlin", [] { return Local(2023, 5, 1); },
       "/api/history/period/2023-05-01T00%3A00%3A00%2B02%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-05-01T23%3A59%3A59%2B02%3A00"},
      {"half a second before midnight", "Europe/Berlin",
       [] { return Local(2023, 5, 1, 23, 59, 59, 500'000'000); },
       "/api/history/period/2023-05-01T00%3A00%3A00%2B02%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-05-01T23%3A59%3A59%2B02%3A00"},
      {"UTC is written Z", "Europe/Berlin", [] { return Utc(2023, 5, 1, 8); },
       "/api/history/period/2023-05-01T00%3A00%3A00Z?filter_entity_id=sensor.fossil"
       "&end_time=2023-05-01T23%3A59%3A59Z"},
      {"a zero offset is written Z too", "Europe/London", [] { return Local(2023, 1, 5, 8); },
       "/api/history/period/2023-01-05T00%3A00%3A00Z?filter_entity_id=sensor.fossil"
       "&end_time=2023-01-05T23%3A59%3A59Z"},
      {"west of UTC", "America/New_York", [] { return Local(2023, 5, 1, 8); },
       "/api/history/period/2023-05-01T00%3A00%3A00-04%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-05-01T23%3A59%3A59-04%3A00"},
      // A day with a clock change is still the whole date, 23 or 25 hours.
      {"spring move day, before the move", "Europe/Berlin", [] { return Local(2023, 3, 26, 1); },
       "/api/history/period/2023-03-26T00%3A00%3A00%2B01%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-03-26T23%3A59%3A59%2B02%3A00"},
      {"spring move day, after the move", "Europe/Berlin", [] { return Local(2023, 3, 26, 10); },
       "/api/history/period/2023-03-26T00%3A00%3A00%2B01%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-03-26T23%3A59%3A59%2B02%3A00"},
      {"autumn move day, before the move", "Europe/Berlin", [] { return Local(2023, 10, 29, 1); },
       "/api/history/period/2023-10-29T00%3A00%3A00%2B02%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-10-29T23%3A59%3A59%2B01%3A00"},
      {"autumn move day, after the move", "Europe/Berlin", [] { return Local(2023, 10, 29, 10); },
       "/api/history/period/2023-10-29T00%3A00%3A00%2B02%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-10-29T23%3A59%3A59%2B01%3A00"},
      {"New York autumn move day", "America/New_York", [] { return Local(2023, 11, 5, 7, 37); },
       "/api/history/period/2023-11-05T00%3A00%3A00-04%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-11-05T23%3A59%3A59-05%3A00"},
      {"Auckland spring move day", "Pacific/Auckland", [] { return Local(2023, 9, 24, 12); },
       "/api/history/period/2023-09-24T00%3A00%3A00%2B12%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2023-09-24T23%3A59%3A59%2B13%3A00"},
      {"Kolkata after 2038", "Asia/Kolkata", [] { return Local(2040, 2, 29, 12); },
       "/api/history/period/2040-02-29T00%3A00%3A00%2B05%3A30?filter_entity_id=sensor.fossil"
       "&end_time=2040-02-29T23%3A59%3A59%2B05%3A30"},
      {"midnight skipped: the date starts at 01:00", "America/Sao_Paulo",
       [] { return Local(2018, 11, 4, 12); },
       "/api/history/period/2018-11-04T01%3A00%3A00-02%3A00?filter_entity_id=sensor.fossil"
       "&end_time=2018-11-04T23%3A59%3A59-02%3A00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedZone zone(c.tz);
    fake_.ClearRequests();
    auto got = config_.getDayHistory("sensor.fossil", c.t());
    ASSERT_TRUE(got) << got.error().message();
    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target + std::string(kThinReply));
  }
}

TEST_F(HistoryRequestTest, SendsTheTokenOnceAndTheEntityAsItIs) {
  auto got = config_.queryHistory("sensor.a,sensor.b", Utc(2023, 5, 1), Utc(2023, 5, 2));
  ASSERT_TRUE(got) << got.error().message();
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/history/period/2023-05-01T00%3A00%3A00Z?filter_entity_id="
                                "sensor.a,sensor.b&end_time=2023-05-02T00%3A00%3A00Z"
                                "&minimal_response&no_attributes");
  int authorizations = 0;
  for (const auto &[name, value] : requests[0].headers) {
    if (name == "Authorization" || name == "authorization") {
      ++authorizations;
      EXPECT_EQ(value, "Bearer secret-token");
    }
  }
  EXPECT_EQ(authorizations, 1);
}

TEST(HistoryURLTest, EscapesTheInstantsAsQueryComponents) {
  EXPECT_EQ(historyURL("http://ha.local:8123", "sensor.x",
                       Instant::FromCivil(2023, 5, 1, 0, 0, 0, 999'000'000, Zone::Fixed(19800)),
                       Instant::FromCivil(2023, 5, 1, 23, 59, 59, 0, Zone::Fixed(-9000))),
            "http://ha.local:8123/api/history/period/2023-05-01T00%3A00%3A00%2B05%3A30"
            "?filter_entity_id=sensor.x&end_time=2023-05-01T23%3A59%3A59-02%3A30"
            "&minimal_response&no_attributes");
  EXPECT_EQ(historyURL("B", "e", Instant::FromCivil(2023, 5, 1, 0, 0, 0, 0, Zone::Fixed(0)),
                       Utc(2023, 5, 2)),
            "B/api/history/period/2023-05-01T00%3A00%3A00Z?filter_entity_id=e"
            "&end_time=2023-05-02T00%3A00%3A00Z&minimal_response&no_attributes");
  EXPECT_TRUE(historyURL("B", "e", Utc(2023, 5, 1), Utc(2023, 5, 2), true)
                  .ends_with("&skip_initial_state&minimal_response&no_attributes"));
}

TEST_F(HistoryRequestTest, RepliesAndFailures) {
  enum class Want { kSamples, kEmpty, kNon200, kError };
  struct Case {
    const char *name;
    fakeha::Fault fault;
    const char *token;
    Want want;
    const char *status = "";
  };
  const Case cases[] = {
      {"one series", fakeha::Fault::kNone, "secret-token", Want::kSamples},
      {"wrong token", fakeha::Fault::kNone, "other", Want::kNon200, "401 Unauthorized"},
      {"server error", fakeha::Fault::k500, "secret-token", Want::kNon200,
       "500 Internal Server Error"},
      {"unavailable", fakeha::Fault::k503, "secret-token", Want::kNon200,
       "503 Service Unavailable"},
      {"not JSON", fakeha::Fault::kNotJson, "secret-token", Want::kError},
      {"two series", fakeha::Fault::kTwoSeries, "secret-token", Want::kEmpty},
      {"empty list", fakeha::Fault::kEmptyList, "secret-token", Want::kEmpty},
      {"null", fakeha::Fault::kNull, "secret-token", Want::kEmpty},
      {"body cut short", fakeha::Fault::kCutShort, "secret-token", Want::kError},
      {"chunked body cut short", fakeha::Fault::kCutShortChunked, "secret-token", Want::kError},
  };
  fake_.SetSeries("sensor.energy", {{Utc(2023, 5, 1, 8), "100"},
                                    {Utc(2023, 5, 1, 9), "unavailable"},
                                    {Utc(2023, 5, 1, 10), "102.5"}});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetFault(c.fault);
    Config config = config_;
    config.HomeAssistant.APIKey = c.token;
    auto got = config.queryHistory("sensor.energy", Utc(2023, 5, 1), Utc(2023, 5, 2));
    auto delta = config.historyDelta("sensor.energy", Utc(2023, 5, 1, 12));
    switch (c.want) {
    case Want::kSamples:
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), 3u);
      EXPECT_EQ((*got)[2].State, "102.5");
      EXPECT_TRUE((*got)[2].LastUpdated.SameInstant(Utc(2023, 5, 1, 10)));
      ASSERT_TRUE(delta) << delta.error().message();
      EXPECT_EQ(delta->Value, 2.5f);
      break;
    case Want::kEmpty:
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->empty());
      ASSERT_TRUE(delta) << delta.error().message();
      ExpectSameDay(*delta, DayData{});
      break;
    case Want::kNon200:
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(errNon200));
      EXPECT_EQ(got.error().message(), errNon200.message() + " - " + c.status);
      ASSERT_FALSE(delta);
      EXPECT_TRUE(delta.error().Is(errNon200));
      break;
    case Want::kError:
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().Is(errNon200)) << got.error().message();
      EXPECT_FALSE(delta);
      break;
    }
  }
}

TEST_F(HistoryRequestTest, TimeOutBeforeAndDuringTheBody) {
  setHistoryTimeoutForTesting(300 * ktime::kMillisecond);
  fake_.SetDelay(20 * ktime::kSecond); // Stop in TearDown ends the wait
  fake_.SetSeries("sensor.energy", {{Utc(2023, 5, 1, 8), "100"}, {Utc(2023, 5, 1, 10), "102.5"}});
  for (auto fault : {fakeha::Fault::kSlow, fakeha::Fault::kStallBody}) {
    SCOPED_TRACE(static_cast<int>(fault));
    fake_.SetFault(fault);
    auto got = config_.historyBulkDelta("sensor.energy", Utc(2023, 5, 1), Utc(2023, 5, 2));
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(errNon200));
  }
}

TEST_F(HistoryRequestTest, UnusableAddressFailsBeforeAnyRequest) {
  struct Case {
    const char *name;
    std::string base;
    const char *entity;
  };
  const Case cases[] = {
      {"a space in the entity", fake_.BaseURL(), "sensor. x"},
      {"no scheme", "127.0.0.1:1", "sensor.x"},
      {"a stray character", fake_.BaseURL() + "\\", "sensor.x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Config config = config_;
    config.HomeAssistant.BaseURL = c.base;
    auto got = config.queryHistory(c.entity, Utc(2023, 5, 1), Utc(2023, 5, 2));
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(errNon200));
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(HistoryRequestTest, RefusedConnectionIsAnError) {
  fakeha::FakeHomeAssistant closed;
  ASSERT_TRUE(closed.Start());
  const std::string base = closed.BaseURL();
  closed.Stop();
  config_.HomeAssistant.BaseURL = base;
  auto got = config_.historyAverageAndConvertToGreen("sensor.fossil", Utc(2023, 5, 1, 8));
  EXPECT_FALSE(got);
}

TEST_F(HistoryRequestTest, BulkFormsReduceAndFillTheReply) {
  ScopedZone zone("Europe/Berlin");
  ScopedClock clock(Local(2023, 5, 3, 12));
  fake_.SetSeries("sensor.fossil", {{Utc(2023, 4, 30, 22, 30), "30"},
                                    {Utc(2023, 5, 1, 10), "50"},
                                    {Utc(2023, 5, 2, 21), "unavailable"},
                                    {Utc(2023, 5, 2, 22), "20"}});
  fake_.SetSeries("sensor.energy", {{Local(2023, 5, 1, 8), "100"},
                                    {Local(2023, 5, 1, 12), "104"},
                                    {Local(2023, 5, 1, 20), "107"},
                                    {Local(2023, 5, 2, 9), "off"},
                                    {Local(2023, 5, 2, 10), "107"},
                                    {Local(2023, 5, 2, 18), "110"},
                                    {Local(2023, 5, 3, 9), "111"}});
  const Instant start = Local(2023, 5, 1), end = ktime::Now();

  auto green = config_.historyBulkAverageAndConvertToGreen("sensor.fossil", start, end);
  ASSERT_TRUE(green) << green.error().message();
  ExpectSameDays(*green, {Group(Local(2023, 5, 1), 1, 2, 60), Group(Local(2023, 5, 2), 2, 0, 60),
                          Group(Local(2023, 5, 3), 3, 1, 80)});

  auto delta = config_.historyBulkDelta("sensor.energy", start, end);
  ASSERT_TRUE(delta) << delta.error().message();
  ExpectSameDays(*delta, {Group(Local(2023, 5, 1), 1, 0, 7, 107, 100),
                          Group(Local(2023, 5, 2), 2, 0, 3, 110, 107),
                          Group(Local(2023, 5, 3), 3, 0, 0, 111, 111)});

  // Two series: the reply counts as empty, and so does the filled list.
  fake_.SetFault(fakeha::Fault::kTwoSeries);
  auto two = config_.historyBulkDelta("sensor.energy", start, end);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_TRUE(two->empty());

  fake_.SetFault(fakeha::Fault::kNone);
  fake_.SetToken("changed");
  auto refused = config_.historyBulkAverageAndConvertToGreen("sensor.fossil", start, end);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errNon200));
}

// Over more than 9 local dates a bulk form asks in pieces of at most 7 dates,
// from local midnight to local midnight, the pieces after the first without
// the initial state; its days come out as from the whole reply at once.
TEST_F(HistoryRequestTest, LongPeriodsComeInPiecesThatAddUpToTheWholeReply) {
  ScopedZone zone("Europe/Berlin");
  ScopedClock clock(Local(2023, 4, 12, 9, 30));
  fake_.SetGenerator(fakeha::SyntheticGenerator(300));
  const std::string period = "/api/history/period/";
  const auto target = [&](const char *entity, const char *from, const char *to, bool skip) {
    return period + from + "?filter_entity_id=" + entity + "&end_time=" + to +
           (skip ? "&skip_initial_state" : "") + std::string(kThinReply);
  };
  struct Case {
    const char *name;
    Instant start;
    std::vector<std::string> (*targets)(const decltype(target) &);
  };
  const Case cases[] = {
      {"32 dates across the spring move: five pieces", Utc(2023, 3, 12),
       [](const decltype(target) &t) {
         return std::vector<std::string>{t("sensor.energy", "2023-03-12T00%3A00%3A00Z",
                                           "2023-03-19T00%3A00%3A00%2B01%3A00", false),
                                         t("sensor.energy", "2023-03-19T00%3A00%3A00%2B01%3A00",
                                           "2023-03-26T00%3A00%3A00%2B01%3A00", true),
                                         t("sensor.energy", "2023-03-26T00%3A00%3A00%2B01%3A00",
                                           "2023-04-02T00%3A00%3A00%2B02%3A00", true),
                                         t("sensor.energy", "2023-04-02T00%3A00%3A00%2B02%3A00",
                                           "2023-04-09T00%3A00%3A00%2B02%3A00", true),
                                         t("sensor.energy", "2023-04-09T00%3A00%3A00%2B02%3A00",
                                           "2023-04-12T09%3A30%3A00%2B02%3A00", true)};
       }},
      {"10 dates: seven, then three", Local(2023, 4, 3, 22),
       [](const decltype(target) &t) {
         return std::vector<std::string>{t("sensor.energy", "2023-04-03T22%3A00%3A00%2B02%3A00",
                                           "2023-04-10T00%3A00%3A00%2B02%3A00", false),
                                         t("sensor.energy", "2023-04-10T00%3A00%3A00%2B02%3A00",
                                           "2023-04-12T09%3A30%3A00%2B02%3A00", true)};
       }},
      {"192 hours back touch 9 dates: one request", Local(2023, 4, 4, 9, 30),
       [](const decltype(target) &t) {
         return std::vector<std::string>{t("sensor.energy", "2023-04-04T09%3A30%3A00%2B02%3A00",
                                           "2023-04-12T09%3A30%3A00%2B02%3A00", false)};
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Instant end = ktime::Now();
    for (const char *entity : {"sensor.energy", "sensor.fossil"}) {
      SCOPED_TRACE(entity);
      const bool energy = std::string_view(entity) == "sensor.energy";
      const Rule rule = energy ? Rule::kDelta : Rule::kGreen;
      auto whole = config_.queryHistory(entity, c.start, end);
      ASSERT_TRUE(whole) << whole.error().message();
      ASSERT_GT(whole->size(), 100u);
      auto want = fillMissing(reduceByDay(rule, *whole), c.start, end);
      ASSERT_TRUE(want) << want.error().message();

      fake_.ClearRequests();
      auto got = energy ? config_.historyBulkDelta(entity, c.start, end)
                        : config_.historyBulkAverageAndConvertToGreen(entity, c.start, end);
      ASSERT_TRUE(got) << got.error().message();
      ExpectSameDays(*got, *want);
      if (energy) {
        std::vector<std::string> targets;
        for (const auto &r : fake_.Requests())
          targets.push_back(r.target);
        EXPECT_EQ(targets, c.targets(target));
      }
    }
  }
}

TEST_F(HistoryRequestTest, SingleDayFormsOverTheDayWindow) {
  ScopedZone zone("Europe/Berlin");
  fake_.SetSeries("sensor.fossil", {{Local(2023, 5, 1, 1), "40.5"},
                                    {Local(2023, 5, 1, 2), "unavailable"},
                                    {Local(2023, 5, 1, 3), "39.5"},
                                    {Local(2023, 5, 1, 4), "41"},
                                    {Local(2023, 5, 2, 4), "0"}});
  auto green = config_.historyAverageAndConvertToGreen("sensor.fossil", Local(2023, 5, 1, 12));
  ASSERT_TRUE(green) << green.error().message();
  ExpectSameDay(*green, Group({}, 0, 3, 59.666668f));

  auto none = config_.historyAverageAndConvertToGreen("sensor.other", Local(2023, 5, 1, 12));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(std::isnan(none->Value));
  EXPECT_EQ(none->Measurements, 0);
}

TEST_F(HistoryRequestTest, ConcurrencyRequestsShareNothing) {
  // Runs of the hourly job and an admin save may reduce at the same time;
  // each must get exactly its own reply.
  fake_.SetGenerator(fakeha::SyntheticGenerator(60));
  ScopedZone zone("UTC");
  ScopedClock clock(Utc(2023, 5, 4, 12));
  const Instant start = Utc(2023, 5, 1, 12), end = ktime::Now();
  auto wantDelta = config_.historyBulkDelta("sensor.energy", start, end);
  auto wantGreen = config_.historyBulkAverageAndConvertToGreen("sensor.fossil", start, end);
  ASSERT_TRUE(wantDelta && wantGreen);
  ASSERT_EQ(wantDelta->size(), 4u);

  std::vector<base::Result<std::vector<DayData>>> results(8, std::vector<DayData>{});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      results[i] = i % 2 == 0
                       ? config_.historyBulkDelta("sensor.energy", start, end)
                       : config_.historyBulkAverageAndConvertToGreen("sensor.fossil", start, end);
    });
  for (auto &t : threads)
    t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    ASSERT_TRUE(results[i]) << results[i].error().message();
    ExpectSameDays(*results[i], i % 2 == 0 ? *wantDelta : *wantGreen);
  }
}

TEST_F(HistoryRequestTest, GzipReplyIsDecoded) {
  fake_.SetGzip(true);
  fake_.SetSeries("sensor.energy", {{Utc(2023, 5, 1, 8), "100"}, {Utc(2023, 5, 1, 10), "102.5"}});
  auto got = config_.queryHistory("sensor.energy", Utc(2023, 5, 1), Utc(2023, 5, 2));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 2u);
}

} // namespace
} // namespace kelvara
