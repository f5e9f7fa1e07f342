// Tests of reading a sample's state and of the daily reductions, whole and
// streamed: the streamed reductions are checked against the whole-reply path
// with the same bodies cut into pieces of several sizes.
#include "kelvara/history/reduction.hpp"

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

#include "kelvara/history/history_test_support.hpp"
#include "kelvara/history/reply_reader.hpp"

namespace kelvara {
namespace {

using namespace historytest;
using ktime::Instant;
using ktime::Zone;

// ---- Reading a sample ----

TEST(ParseSampleTest, AcceptsExactlyTheNumberSyntax) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // An empty `want` means the text must be refused outright, which is a different outcome from
  // reading it as 0: "1e-50" wants 0, "1e39" wants nothing.
  struct Case {
    const char *state;
    std::optional<float> want;
  };
  // Several rows sit right beside a rounding limit. "7e-46" is just under half the smallest
  // subnormal float (about 1.4e-45), so it goes to 0, while "1e-45" goes up to that subnormal.
  // "3.4028236e38" lies past the midpoint between the largest float and 2^128, so it overflows,
  // while "3.4028235e38" still rounds to the largest float.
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
    // Both sides must agree on whether there is a number before either optional is dereferenced
    // below, hence ASSERT and not EXPECT.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : 0.0f);
    if (got) {
      // A plain == would fail the NaN rows and let "-0" or "-1e-50" pass with the wrong sign, so
      // the bits are compared.
      EXPECT_TRUE(SameFloat(*got, *c.want)) << *got << " vs " << *c.want;
    }
  }
}

// Plain decimals take a quick path; each must round as the general parser
// does, bit for bit: near the limits of the quick path (2^53, 22 places),
// near float midpoints, with zeros in every place, and many more drawn at
// random.
TEST(ParseSampleTest, PlainDecimalsRoundAsTheGeneralParser) {
  // Hand-picked edges. 16777217 is 2^24 + 1, a tie between two floats that goes to the even one,
  // 16777216. Near 1677721 floats are 0.125 apart, so 1677721.5 is exact while 1677721.6 must
  // become 1677721.625.
  std::vector<std::string> texts = {
      "16777215",       "16777216",    "16777217", "1677721.5", "1677721.6",  "0.0000000001",
      "0.00000000001",  "9999999.999", "100",      "100.000",   "0.30",       "-0",
      "-0.000",         "0",           "1.",       ".1",        "106061.800", "123456.789",
      "5.4611827419371"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull; // a fixed seed: the same cases every run
  // A xorshift generator. Its state must start nonzero, since zero would only ever yield zero;
  // from a nonzero seed it never reaches zero.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // One draw supplies every choice for a text: its low part gives the digits, and higher bits give
  // the length, the place of the point, the extra zeros and the sign.
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t r = next();
    std::uint64_t modulus = 10;
    // The exponent n runs from 0 to 16, so the modulus ends between 10 and 10^17. That fits 64
    // bits and reaches past 2^53 (about 9.007e15), so the digits fall on both sides of that limit.
    for (std::uint64_t n = (r >> 56) % 17; n > 0; --n)
      modulus *= 10; // 1 to 17 digits
    // The text has no leading zeros, so it may be shorter than the modulus allows: 42 drawn below
    // 1000 gives "42", not "042".
    std::string digits = std::to_string(r % modulus);
    // The + 1 lets the point land at either end as well: "42" can become ".42", "4.2" or "42.".
    const std::size_t point = (r >> 40) % (digits.size() + 1);
    digits.insert(point, ".");
    // About one text in four is a candidate for 0 to 3 more zeros. They come after the point,
    // which is already in place, so they lengthen the text without changing its value.
    if ((r >> 50) % 4 == 0)
      digits.append(static_cast<std::size_t>((r >> 52) % 4), '0');
    texts.push_back(((r >> 60) % 2 == 0 ? "-" : "") + digits);
  }
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    std::string_view body = text;
    // The reference is computed from the magnitude, and the sign is put back at the comparison.
    // Rounding to nearest is symmetric, so this loses nothing, and negating 0 gives the -0 that
    // "-0.000" must produce.
    const bool negative = body.starts_with('-');
    if (negative)
      body.remove_prefix(1);
    float want = 0;
    // Converting straight to float rounds only once. Going through a double could round twice and
    // make the reference itself wrong.
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), want);
    ASSERT_EQ(ec, std::errc());
    // The whole text must be consumed, or the reference would be the value of a mere prefix.
    ASSERT_EQ(ptr, body.data() + body.size());
    const std::optional<float> got = parseSample(text);
    ASSERT_TRUE(got.has_value());
    // ASSERT ends the test at the first mismatch, so one broken rule does not print up to 200,000
    // failures.
    ASSERT_TRUE(SameFloat(*got, negative ? -want : want)) << *got << " vs " << want;
  }
}

// ---- The reductions ----

TEST(ReduceDayTest, WorkedExamplesAndEdges) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // The expected days carry a default DayTime and day number 0, because reducing a single day is
  // expected to leave the date unset.
  struct Case {
    const char *name;
    Rule rule;
    std::vector<std::string> states;
    DayData want;
  };
  // Green wants 100 minus the mean of the parsed samples: (40.5 + 39.5 + 41) / 3 is 40.3333,
  // giving 59.6667 with Measurements 3, and NaN when nothing parses. Delta wants High minus Low,
  // leaves Measurements at 0 and gives 0 when nothing parses. A Low of 0 counts as not yet set: in
  // 5, 0, 7 the 0 undercuts the 5, then the 7 takes its place, so Low and High are both 7 and the
  // value is 0.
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
    // Samples() spaces the states one minute apart from 08:00 UTC.
    ExpectSameDay(reduceDay(c.rule, Samples(c.states)), c.want);
  }
}

TEST(ReduceByDayTest, GroupsByTheLocalDate) {
  // The instant is a function, not a value, because Local() reads the process's zone when called.
  // The table is built before any row's zone is set, so a stored instant would be taken in the
  // wrong zone.
  struct Sample {
    Instant (*at)();
    const char *state;
  };
  struct Case {
    const char *name;
    const char *tz;
    Rule rule;
    std::vector<Sample> samples;
    // Deferred for the same reason: the expected midnights must be computed in the row's own zone.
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
         // 22:30 UTC on 30 April is already 00:30 on 1 May in Berlin, so 30 and 50 share a group:
         // 100 - 40 = 60. The only sample of 2 May is a word, so that date has no group, and 22:00
         // UTC on 2 May opens 3 May.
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
         // Each day counts only the rise among its own samples: 107 - 100 = 7, then 110 - 107 = 3.
         // The step from 110 to 111 across midnight belongs to neither day, and a day with one
         // reading gives 0.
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
         // Both 21sts carry DayNumber 21, so the number alone cannot identify a group. Merged,
         // they would show a rise of 50 - 10 = 40 instead of two zeros.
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
         // Clocks jump from 02:00 to 03:00 on 26 March, so the day's midnight is at +01:00 while
         // its 10:00 sample is at +02:00. Both belong to one group: 100 - (10 + 20) / 2 = 85.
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
         // This day lasts 25 hours. The samples 10, 20 and 30 average 20, giving 80, and 23:00 UTC
         // is already midnight of the 30th.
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
         // The third sample must rejoin the first group, not open another 1 April. Both values
         // come out as 80, so it is the count of 2 against 1 that shows where the sample went.
         return std::vector<DayData>{Group(Local(2023, 4, 1), 1, 2, 80),
                                     Group(Local(2023, 4, 2), 2, 1, 80)};
       }},
      {"a group's DayTime keeps its first sample's fraction",
       "Asia/Kolkata",
       Rule::kGreen,
       {{[] { return Local(2023, 5, 4, 0, 30, 12, 345'678'000); }, "25"},
        {[] { return Local(2023, 5, 4, 9); }, "35"}},
       [] {
         // Hours, minutes and seconds are cleared but the fraction stays: 00:30:12.345678 becomes
         // 00:00:00.345678. The later 09:00 sample, which has no fraction, does not change it.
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
    // Must come before the calls to at() and want() and outlive reduceByDay(), since all of them
    // depend on the local zone. It is restored at the end of each row.
    ScopedZone zone(c.tz);
    HistoryResult samples;
    for (const auto &s : c.samples)
      samples.push_back({s.at(), s.state});
    ExpectSameDays(reduceByDay(c.rule, samples), c.want());
  }
}

TEST(ReplyReducerTest, StreamingEqualsReadingTheWholeReply) {
  // Berlin splits the two UTC days of the realistic replies over three local dates, so the by-day
  // modes have several groups to compare.
  ScopedZone zone("Europe/Berlin");
  // The two realistic replies must stay first: the truncated and the padded bodies below are made
  // from entries 0 and 1.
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
  // Texts past the bound: the error, and which error comes first, must not
  // depend on the cuts (here a bad character later in the same string).
  const std::string longText(kLongestText + 1, '1');
  // One character past the bound is the shortest text that exceeds it. The rows put it in a state,
  // in last_changed and in a key.
  bodies.push_back(R"([[{"state":")" + longText + R"("}]])");
  // Not a raw literal, so the body holds a real control character after the overlong run. The next
  // row does the same with a broken escape.
  bodies.push_back(R"([[{"state":")" + longText + "\x01\"}]]");
  bodies.push_back(R"([[{"state":")" + longText + R"(\u00G1"}]])");
  bodies.push_back(R"([[{"last_changed":")" + longText + R"("}]])");
  bodies.push_back(R"([[{")" + longText + R"(":"1","state":"2"}]])");
  // Ends partway through the reply, after many complete samples have already been reduced, and so
  // must still end as the whole-reply path does.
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
    // The reference, parsed once per body. It holds either the samples that every mode reduces or
    // the error that every cut must reproduce.
    auto whole = parseHistoryReply(body);
    for (const auto &m : modes) {
      SCOPED_TRACE(m.name);
      // Stays empty when the whole reply fails to parse; only the errors are compared then.
      std::vector<DayData> want;
      if (whole) {
        // Finish() returns a list in both forms, so the single day is wrapped as a list of one. It
        // is there even without samples, where green's value is NaN.
        if (m.form == ReplyReducer::Form::kSingleDay)
          want = {reduceDay(m.rule, *whole)};
        else
          want = reduceByDay(m.rule, *whole);
      }
      // Pieces of 1 cut inside every escape, key and number, pieces of 7 cut at shifting places,
      // and the last size passes the body in one piece.
      for (std::size_t size : {std::size_t{1}, std::size_t{7}, body.size() + 1}) {
        SCOPED_TRACE("pieces of " + std::to_string(size));
        ReplyReducer reducer(m.rule, m.form);
        base::Status fed;
        // Feeding stops at the first error. An empty body is never fed at all, so its outcome
        // comes from Finish() alone.
        for (std::size_t at = 0; at < body.size() && fed; at += size)
          fed = reducer.Feed(std::string_view(body).substr(at, size));
        // An error may surface while feeding or only at the end, depending on the cuts. Both are
        // folded into one result, so the checks below do not care which call reported it, and
        // Finish() is not called after a failed Feed().
        auto got = fed ? reducer.Finish()
                       : base::Result<std::vector<DayData>>(std::unexpected(fed.error()));
        ASSERT_EQ(got.has_value(), whole.has_value())
            << (got ? std::string("no error") : got.error().message());
        if (got) {
          ExpectSameDays(*got, want);
        } else {
          // The wording must match exactly, so a message that varied with the piece size would
          // fail here.
          EXPECT_EQ(got.error().message(), whole.error().message());
        }
      }
    }
  }
}

// The reply read on a second thread gives what reading it on the receiving
// thread gives: the same days, or the same error, whatever the cuts of the
// pieces and blocks and whether the transfer itself fails.

} // namespace
} // namespace kelvara
