// Tests of Home Assistant's long-term statistics on our side: the reader of a
// statistics_during_period answer (its shapes, its failures, any cut into
// pieces), the grouping of hours into local dates, and the session against
// the fake Home Assistant's WebSocket interface.
#include "kelvara/history/statistics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvara/history/days.hpp"
#include "kelvara/history/requests.hpp"
#include "kelvara/history/statistics_days.hpp"
#include "kelvara/history/statistics_reply.hpp"
#include "platform/time/instant.hpp"
#include "support/fake_home_assistant.hpp"

#include "kelvara/history/history_test_support.hpp"

namespace kelvara {
namespace {

using historytest::ScopedClock;
using historytest::ScopedZone;

struct Hour {
  std::int64_t startMs;
  double value;
  // The values are compared exactly, without a tolerance, so a number must be parsed to the same
  // double as the literal in the table.
  bool operator==(const Hour &) const = default;
};

// GoogleTest finds this function by its name and argument type and uses it to print rows when a
// comparison fails.
void PrintTo(const Hour &h, std::ostream *os) {
  *os << "{" << h.startMs << ", " << h.value << "}";
}

class HourList final : public HourConsumer {
public:
  void Hour(std::int64_t startMs, double value) override { hours.push_back({startMs, value}); }
  // Inside this class the plain name Hour means the method, so the struct has to be named with its
  // namespace.
  std::vector<kelvara::Hour> hours;
};

// The rows read and the verdict, for an answer fed in the given pieces.
struct Outcome {
  std::vector<Hour> hours;
  std::string error; ///< empty: success
  // Comparing rows and message together lets the test demand that a cut changes neither of them,
  // for failed answers as well.
  bool operator==(const Outcome &) const = default;
};

Outcome read(std::string_view type, const std::vector<std::string_view> &pieces) {
  // The reader is given a pointer to the list, so the list is declared first and outlives it.
  HourList list;
  // The replies below are written for this request: id 7 and sensor.meter. An answer with another
  // id is an error, while rows of another entity are skipped.
  StatisticsReplyReader reader(7, "sensor.meter", std::string(type), &list);
  Outcome out;
  for (std::string_view p : pieces)
    if (auto s = reader.Feed(p); !s) {
      // The text of the error doubles as the mark of failure: once it is set, Finish is not called
      // and the rows are dropped.
      out.error = s.error().message();
      break;
    }
  if (out.error.empty())
    if (auto s = reader.Finish(); !s)
      out.error = s.error().message();
  // Rows go to the consumer as they are read, before the verdict is known. In the case with
  // success false after the rows, one row has already arrived when the answer turns out to be a
  // refusal.
  out.hours = std::move(list.hours);
  if (!out.error.empty())
    out.hours.clear(); // rows of a failed answer are never used
  return out;
}

TEST(StatisticsReplyTest, ShapesAndFailures) {
  struct Case {
    const char *name;
    const char *type;
    const char *reply;
    std::vector<Hour> hours;
    const char *error; ///< a part of the message; nullptr: success
  };
  // A row whose value is null or absent is left out, but a row without a start is an error. A
  // start may be written as 3600000.0, since that is a whole number of milliseconds; 0.5 is not.
  // The value 18446744073709551615 does not fit a signed 64-bit integer and must be read as a
  // double. The keys of the answer may come in any order, so success can follow the result.
  const Case cases[] = {
      {"as Home Assistant writes it",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{"sensor.meter":[)"
       R"({"start":1735689600000,"end":1735693200000,"change":0.412},)"
       R"({"start":1735693200000,"end":1735696800000,"change":0.0}]}})",
       {{1735689600000, 0.412}, {1735693200000, 0.0}},
       nullptr},
      {"success after the result, other keys and statistics skipped, spaces",
       "mean",
       R"( { "result" : { "sensor.other" : [ {"start": 1, "mean": 9} ],
             "sensor.meter" : [ { "end": 2, "extra": {"a": [1, {"b": null}]},
                                  "mean": 41.5, "start": 3600000, "min": 1 } ] },
           "type": "result", "id": 7, "success": true } )",
       {{3600000, 41.5}},
       nullptr},
      {"integers and floats, for the start as for the value",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{"sensor.meter":[)"
       R"({"start":3600000.0,"change":2},{"start":7200000,"change":-1.5e-1},)"
       R"({"start":10800000,"change":18446744073709551615}]}})",
       {{3600000, 2.0}, {7200000, -0.15}, {10800000, 18446744073709551615.0}},
       nullptr},
      {"null and absent values leave the hour out",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{"sensor.meter":[)"
       R"({"start":0,"change":null},{"start":3600000},{"start":7200000,"change":1}]}})",
       {{7200000, 1.0}},
       nullptr},
      {"the entity missing from the result",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{"sensor.other":[{"start":0,"change":1}]}})",
       {},
       nullptr},
      {"an empty result",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{}})",
       {},
       nullptr},
      {"success false",
       "change",
       R"({"id":7,"type":"result","success":false,"error":{"code":"unknown_command","message":"Unknown command."}})",
       {},
       "Home Assistant refused the statistics request: unknown_command: Unknown command."},
      {"success false after rows",
       "change",
       R"({"id":7,"result":{"sensor.meter":[{"start":0,"change":1}]},"type":"result",)"
       R"("success":false,"error":{"code":"home_assistant_error"}})",
       {},
       "refused the statistics request: home_assistant_error"},
      {"the answer to another command",
       "change",
       R"({"id":6,"type":"result","success":true,"result":{}})",
       {},
       "id 6, not 7"},
      {"not a result", "change", R"({"id":7,"type":"pong"})", {}, "of type \"pong\""},
      {"no success", "change", R"({"id":7,"type":"result","result":{}})", {}, "without success"},
      {"a row without a start",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{"sensor.meter":[{"change":1}]}})",
       {},
       "without a start"},
      {"a start that is no whole millisecond",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{"sensor.meter":[{"start":0.5}]}})",
       {},
       "not a time in milliseconds"},
      {"rows that are not a list",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{"sensor.meter":{}}})",
       {},
       "not a list"},
      {"a value as text",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{"sensor.meter":[{"start":0,"change":"1"}]}})",
       {},
       "a string as a row's change"},
      {"a list, not an object", "change", "[]", {}, "not an object"},
      {"not JSON", "change", "<html>", {}, "json: "},
      {"cut short", "change", R"({"id":7,"type":"result","success":true,"result":{)", {}, "json: "},
      {"something after the object",
       "change",
       R"({"id":7,"type":"result","success":true,"result":{}} x)",
       {},
       "json: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The answer in one piece is checked against the table; the cut versions are then compared
    // with this outcome, which includes the full error text and not just the part given in the
    // table.
    const Outcome whole = read(c.type, {c.reply});
    EXPECT_EQ(whole.hours, c.hours);
    if (c.error == nullptr)
      EXPECT_EQ(whole.error, "");
    else
      EXPECT_NE(whole.error.find(c.error), std::string::npos) << whole.error;
    // Cut anywhere, and fed a byte at a time, the answer reads the same.
    const std::string_view text = c.reply;
    // The cut runs from 0 up to and including the length, so the first or the second piece is
    // empty at the two ends. An empty piece must change nothing.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_EQ(read(c.type, {text.substr(0, cut), text.substr(cut)}), whole);
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i)
      bytes.push_back(text.substr(i, 1));
    EXPECT_EQ(read(c.type, bytes), whole);
  }
}

// The hours of a local date are those that start in it; each value is
// rounded to a float and added in time order.
TEST(HourGrouperTest, HoursBelongToTheLocalDateTheyStartIn) {
  // Gives milliseconds, as the statistics use them: Unix() counts seconds. The civil time is read
  // as UTC, so the table does not depend on the process zone, which is set later for each row.
  const auto hour = [](int y, int m, int d, int h, int minute = 0) {
    return ktime::Instant::FromCivil(y, m, d, h, minute, 0, 0, ktime::Zone::UTC()).Unix() * 1000;
  };
  struct Case {
    const char *name;
    const char *tz;
    // Both dates are included; the row for October has the same date twice and yields one day.
    ktime::Date first, last;
    std::int64_t from; ///< the first hour fed, ms
    int hours;         ///< fed one an hour from `from`, each with the value 0.1
    std::vector<std::pair<ktime::Date, std::int64_t>> dates; ///< and their hours
  };
  // Forward: 29 March 23:00 UTC is midnight of 30 March in Berlin, and 24 + 23 + 24 = 71 hours
  // fill the three dates exactly. Back: 26 October 20:00 UTC is 22:00 local time, so of the 30
  // hours two fall before 27 October, 25 in it and three after it. The hours outside the dates
  // must be left out without an error.
  const Case cases[] = {
      {"a clock change forward: 23 hours",
       "Europe/Berlin",
       ktime::Date::FromCivil(2024, 3, 30),
       ktime::Date::FromCivil(2024, 4, 1),
       hour(2024, 3, 29, 23),
       71,
       {{ktime::Date::FromCivil(2024, 3, 30), 24},
        {ktime::Date::FromCivil(2024, 3, 31), 23},
        {ktime::Date::FromCivil(2024, 4, 1), 24}}},
      {"a clock change back: 25 hours",
       "Europe/Berlin",
       ktime::Date::FromCivil(2024, 10, 27),
       ktime::Date::FromCivil(2024, 10, 27),
       hour(2024, 10, 26, 20),
       30,
       {{ktime::Date::FromCivil(2024, 10, 27), 25}}},
      {"half an hour off UTC: the hour from 18:00 UTC is 23:30 of its date",
       "Asia/Kolkata",
       ktime::Date::FromCivil(2024, 5, 1),
       ktime::Date::FromCivil(2024, 5, 2),
       hour(2024, 4, 30, 18),
       48,
       // 30 April 18:00 UTC is 23:30 on 30 April, outside; 30 April 19:00
       // UTC starts 1 May (00:30); 1 May 18:00 UTC is 1 May's last hour.
       {{ktime::Date::FromCivil(2024, 5, 1), 24}, {ktime::Date::FromCivil(2024, 5, 2), 23}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The grouper and localDayStart below both work in the local zone, so the zone has to stay set
    // until the checks are done.
    ScopedZone zone(c.tz);
    for (Rule rule : {Rule::kDelta, Rule::kGreen}) {
      HourGrouper grouper(rule, c.first, c.last);
      for (int i = 0; i < c.hours; ++i)
        grouper.Hour(c.from + std::int64_t{i} * 3'600'000, 0.1);
      const std::vector<DayData> days = grouper.Finish();
      ASSERT_EQ(days.size(), c.dates.size());
      for (std::size_t i = 0; i < days.size(); ++i) {
        const auto [date, n] = c.dates[i];
        EXPECT_EQ(days[i].DayTime, localDayStart(date));
        EXPECT_EQ(days[i].DayNumber, date.Day());
        EXPECT_EQ(days[i].Source, DaySource::kStatistics);
        // The expected sum is built by repeated addition in float because the values are compared
        // exactly; n * 0.1f is rounded differently and need not give the same bits.
        float sum = 0;
        for (std::int64_t k = 0; k < n; ++k)
          sum = sum + 0.1f;
        if (rule == Rule::kDelta) {
          EXPECT_EQ(days[i].Value, sum);
        } else {
          // Under this rule the count of hours is the number of measurements, and the value is 100
          // less their mean. The 23-hour date is therefore divided by 23 and not by 24.
          EXPECT_EQ(days[i].Measurements, n);
          EXPECT_EQ(days[i].Value, 100 - sum / static_cast<float>(n));
        }
      }
    }
  }
}

// Sums are made in 32-bit floats, each value rounded once: 0.1 + 0.2 as
// floats is not the float of 0.3; values beyond the float range are skipped.
TEST(HourGrouperTest, FloatArithmeticInTimeOrder) {
  ScopedZone zone("UTC");
  HourGrouper grouper(Rule::kDelta, ktime::Date::FromCivil(2024, 1, 1),
                      ktime::Date::FromCivil(2024, 1, 1));
  const std::int64_t midnight =
      ktime::Instant::FromCivil(2024, 1, 1, 0, 0, 0, 0, ktime::Zone::UTC()).Unix() * 1000;
  // Near 1e8 neighbouring floats are 8 apart, so adding 0.1 and then 0.2 leaves the sum at 1e8
  // each time. 1e300 is beyond the largest float, about 3.4e38; if it were added, the sum would be
  // infinite.
  grouper.Hour(midnight, 1e8);
  grouper.Hour(midnight + 3'600'000, 0.1);
  grouper.Hour(midnight + 7'200'000, 1e300);
  grouper.Hour(midnight + 10'800'000, 0.2);
  const auto days = grouper.Finish();
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].Value, (1e8f + 0.1f) + 0.2f);
}

constexpr const char *kMeter = "sensor.energy";
constexpr const char *kShare = "sensor.fossil";

// The session against the fake Home Assistant, in Berlin, on 12 April 2023.
class StatisticsSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    // expected() below builds its rows from a generator with the same argument; the two must be
    // changed together or the days no longer agree.
    fake_.SetGenerator(fakeha::SyntheticGenerator(900));
    ha_.BaseURL = fake_.BaseURL();
    ha_.APIKey = "test-token";
  }
  // The failure test shortens the limit, which is kept outside the fixture and has to be reset for
  // the tests after it.
  void TearDown() override { setHistoryTimeoutForTesting(0); }

  // The days the fake's own statistics give, grouped here.
  std::vector<DayData> expected(Rule rule, const char *entity, ktime::Date first,
                                ktime::Date last) {
    // The rows are computed directly, without the WebSocket, from the generator the fake also
    // uses. The period ends at the midnight after the last date, so that date is covered whole
    // whatever its length.
    const auto rows = fakeha::HourlyStatistics(
        [entity](const ktime::Instant &s, const ktime::Instant &e, const fakeha::Emit &emit) {
          fakeha::SyntheticGenerator(900)(entity, s, e, emit);
        },
        rule == Rule::kDelta ? fakeha::StatisticKind::kMeter : fakeha::StatisticKind::kMeasurement,
        localDayStart(first), localDayStart(last.Next()));
    HourGrouper grouper(rule, first, last);
    // Meter rows carry a change and measurement rows a mean, so the rule decides which of the two
    // is read; reading the other one would access an empty value.
    for (const auto &r : rows)
      grouper.Hour(r.start, rule == Rule::kDelta ? *r.change : *r.mean);
    return grouper.Finish();
  }

  // The order of these members matters: they are initialised from top to bottom, and the clock's
  // starting time is a civil time in the local zone. With the clock first, 09:30 would be taken in
  // whatever zone the process had before.
  ScopedZone zone_{"Europe/Berlin"};
  ScopedClock clock_{ktime::Instant::FromCivil(2023, 4, 12, 9, 30, 0, 0, ktime::Zone::Local())};
  fakeha::FakeHomeAssistant fake_;
  HomeAssistant ha_;
};

// The days the fake's statistics give, as statistics.
void ExpectStatisticsDays(const std::vector<DayData> &got, const std::vector<DayData> &want) {
  historytest::ExpectSameDays(got, want);
  for (const DayData &d : got)
    EXPECT_EQ(d.Source, DaySource::kStatistics);
}

// Both sensors over one connection, a long period in pieces of 365 dates, the
// clock change of 26 March grouped as 23 hours.
TEST_F(StatisticsSessionTest, OneConnectionAndPiecesOfAYear) {
  // One session serves both calls to Days; that is what the check for a single connection rests
  // on.
  StatisticsSession session(ha_);
  const ktime::Date first = ktime::Date::FromCivil(2022, 1, 1);
  const ktime::Date last = ktime::Date::FromCivil(2023, 4, 10);
  auto meter = session.Days(Rule::kDelta, kMeter, first, last);
  ASSERT_TRUE(meter) << meter.error().message();
  auto share = session.Days(Rule::kGreen, kShare, first, last);
  ASSERT_TRUE(share) << share.error().message();
  ExpectStatisticsDays(*meter, expected(Rule::kDelta, kMeter, first, last));
  ExpectStatisticsDays(*share, expected(Rule::kGreen, kShare, first, last));
  // Every date from first to last must be there, 365 in 2022 and 100 in 2023, so 465 days.
  EXPECT_EQ(meter->size(), static_cast<std::size_t>(last.Days() - first.Days() + 1));
  EXPECT_EQ(fake_.WebSocketConnections(), 1);

  // The fake records other messages too, such as the one with the access token, so the commands
  // are picked out by name.
  std::vector<std::string> commands;
  for (const std::string &m : fake_.WebSocketMessages())
    if (m.find("statistics_during_period") != std::string::npos)
      commands.push_back(m);
  // 465 dates make two pieces, 365 and 100, for each of the two sensors. Commands 0 and 1 are for
  // the meter, 2 and 3 for the share.
  ASSERT_EQ(commands.size(), 4u);
  // The end is exclusive: the first piece ends at the midnight with which 2023 begins. Each end is
  // written with the offset in force at that time, +01:00 here and +02:00 for the end of the
  // second piece.
  EXPECT_NE(commands[0].find(R"("start_time":"2022-01-01T00:00:00+01:00","end_time":)"
                             R"("2023-01-01T00:00:00+01:00")"),
            std::string::npos)
      << commands[0];
  EXPECT_NE(commands[0].find(R"("statistic_ids":["sensor.energy"],"period":"hour",)"
                             R"("types":["change"],"units":{"energy":"kWh"})"),
            std::string::npos)
      << commands[0];
  EXPECT_NE(commands[1].find(R"("end_time":"2023-04-11T00:00:00+02:00")"), std::string::npos)
      << commands[1];
  EXPECT_NE(commands[3].find(R"("types":["mean"])"), std::string::npos) << commands[3];
  // The unit kWh is requested for the meter's changes; the command for the mean carries no units
  // at all.
  EXPECT_EQ(commands[3].find("units"), std::string::npos) << commands[3];
  EXPECT_NE(fake_.WebSocketMessages().front().find(R"("access_token":"test-token")"),
            std::string::npos);
}

// A refill through Config with raw history for the last ten days: the dates
// before it and the first raw date (its samples begin at the purge, not at
// midnight) come from the statistics, the later ones exactly as raw history
// alone gives them. A refill that raw history covers from its first date, or
// one without statistics, is raw history alone.
TEST_F(StatisticsSessionTest, TheFirstRawDateAfterMissingDatesComesFromStatistics) {
  struct Case {
    const char *name;
    ktime::Instant start;
    fakeha::WebSocketFault fault;
    bool statistics;
    std::optional<ktime::Date> lastFromStatistics; ///< none: all as raw history alone
  };
  // Ten days before 12 April 09:30 is 2 April 09:30. Raw history thus holds just part of 2 April,
  // and 3 April is the first date it covers from midnight.
  const ktime::Date firstRaw = ktime::Date::FromCivil(2023, 4, 2);
  // With raw history from 2 April, a start on 25 March lacks dates. In the first row the 9 dates
  // from 25 March to 2 April come from statistics and the 10 from 3 to 12 April from raw history.
  // A start 192 hours back is 4 April, which raw history still holds.
  const Case cases[] = {
      {"raw history begins after the first date", historytest::Local(2023, 3, 25),
       fakeha::WebSocketFault::kNone, true, firstRaw},
      {"raw history covers the first date (the hourly 192 hours)",
       ktime::Now().Add(-192 * ktime::kHour), fakeha::WebSocketFault::kNone, true, std::nullopt},
      {"statistics fail", historytest::Local(2023, 3, 25), fakeha::WebSocketFault::kUnknownCommand,
       true, std::nullopt},
      {"no statistics kept", historytest::Local(2023, 3, 25), fakeha::WebSocketFault::kNone, false,
       std::nullopt},
  };
  fake_.SetKeepDays(10);
  // Checks the date above against the injected clock, so that a change of the clock or the kept
  // days fails here and not in the comparisons further down.
  ASSERT_EQ(localDate(ktime::Now().Add(-10 * 24 * ktime::kHour)), firstRaw);
  Config config;
  config.HomeAssistant = ha_;
  for (const Case &c : cases) {
    for (const Rule rule : {Rule::kDelta, Rule::kGreen}) {
      SCOPED_TRACE(std::string(c.name) + (rule == Rule::kDelta ? ", meter" : ", share"));
      fake_.SetWebSocketFault(c.fault);
      fake_.SetStatistics(c.statistics);
      const char *entity = rule == Rule::kDelta ? kMeter : kShare;
      // A null session means raw history alone. The same function therefore gives both the
      // reference and the result under test.
      const auto bulk = [&](StatisticsSession *session) {
        return rule == Rule::kDelta
                   ? config.historyBulkDelta(entity, c.start, ktime::Now(), session)
                   : config.historyBulkAverageAndConvertToGreen(entity, c.start, ktime::Now(),
                                                                session);
      };
      auto rawOnly = bulk(nullptr);
      ASSERT_TRUE(rawOnly) << rawOnly.error().message();
      // The count of connections goes on across the rows, so the check further down needs the
      // value from just before this one.
      const int before = fake_.WebSocketConnections();
      // A new session for each row and rule, because a session keeps its first failure and would
      // carry it into the next row.
      StatisticsSession session(ha_);
      auto got = bulk(&session);
      // Failing or missing statistics must not fail the refill; the raw days are returned instead.
      ASSERT_TRUE(got) << got.error().message();
      // Both lists must be equally long, since the loop below reads them with one index.
      ASSERT_EQ(got->size(), rawOnly->size());
      ASSERT_FALSE(got->empty());
      std::vector<DayData> fromStatistics, later, laterRaw;
      for (std::size_t i = 0; i < got->size(); ++i) {
        // True for dates up to and including the last one from statistics. Without such a date it
        // is false for every day, and the whole list is then compared with raw history.
        const bool statistics =
            c.lastFromStatistics && !(*c.lastFromStatistics < localDate((*got)[i].DayTime));
        (statistics ? fromStatistics : later).push_back((*got)[i]);
        if (!statistics)
          laterRaw.push_back((*rawOnly)[i]);
      }
      if (c.lastFromStatistics)
        ExpectStatisticsDays(fromStatistics,
                             expected(rule, entity, localDate(c.start), *c.lastFromStatistics));
      historytest::ExpectSameDays(later, laterRaw);
      for (std::size_t i = 0; i < later.size(); ++i)
        EXPECT_EQ(later[i].Source, laterRaw[i].Source) << i;
      // Holds for the row where raw history suffices: the session was passed in but must not even
      // connect. In the rows with a fault or without statistics a connection attempt is
      // legitimate, so nothing is asserted there.
      if (!c.lastFromStatistics && c.fault == fakeha::WebSocketFault::kNone && c.statistics) {
        EXPECT_EQ(fake_.WebSocketConnections(), before) << "raw history has every date";
      }
    }
  }
}

TEST_F(StatisticsSessionTest, FailuresAreKeptAndNotRetried) {
  struct Case {
    const char *name;
    fakeha::WebSocketFault fault;
    const char *token;
    const char *error;
  };
  const Case cases[] = {
      {"a proxy refuses the upgrade", fakeha::WebSocketFault::kRefuseUpgrade, "test-token",
       "refused the WebSocket upgrade: 403 Forbidden"},
      {"a wrong token", fakeha::WebSocketFault::kNone, "wrong",
       "refused the token on its WebSocket interface: Invalid access token or password"},
      {"auth_invalid", fakeha::WebSocketFault::kAuthInvalid, "test-token",
       "Invalid access token or password"},
      {"too old for the command", fakeha::WebSocketFault::kUnknownCommand, "test-token",
       "refused the statistics request: unknown_command: Unknown command."},
      {"success false", fakeha::WebSocketFault::kFailure, "test-token",
       "refused the statistics request: home_assistant_error"},
      {"closed in mid-exchange", fakeha::WebSocketFault::kCloseOnCommand, "test-token", "receive"},
      {"no answer within the limit", fakeha::WebSocketFault::kSlow, "test-token", "Timeout"},
  };
  // The limit of 300 ms, the bound of 2 s checked below and the fake's delay of 5 s belong
  // together. The slow case has to end by the limit, and a call that waited for the answer would
  // exceed the bound.
  setHistoryTimeoutForTesting(300 * ktime::kMillisecond);
  fake_.SetDelay(5 * ktime::kSecond);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetWebSocketFault(c.fault);
    const int before = fake_.WebSocketConnections();
    // Set in every row, so the wrong token does not stay on for the next one, and set before the
    // session is made from these settings.
    ha_.APIKey = c.token;
    StatisticsSession session(ha_);
    const auto start = std::chrono::steady_clock::now();
    auto days = session.Days(Rule::kDelta, kMeter, ktime::Date::FromCivil(2023, 1, 1),
                             ktime::Date::FromCivil(2023, 1, 5));
    ASSERT_FALSE(days);
    EXPECT_NE(days.error().message().find(c.error), std::string::npos) << days.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(session.Failure());
    // The second call asks with another rule and another entity and still gets the first message:
    // the failure belongs to the session, not to one sensor.
    auto again = session.Days(Rule::kGreen, kShare, ktime::Date::FromCivil(2023, 1, 1),
                              ktime::Date::FromCivil(2023, 1, 5));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), days.error().message());
    EXPECT_LE(fake_.WebSocketConnections() - before, 1) << "never a second connection";
  }
}

} // namespace
} // namespace kelvara
