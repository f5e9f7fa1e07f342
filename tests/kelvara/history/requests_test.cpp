// Tests of the Home Assistant history client: the requests, their replies
// and failures, against the in-process fake Home Assistant on 127.0.0.1,
// with zones set through TZ and the clock injected.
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
#include "kelvara/history/days.hpp"
#include "kelvara/history/gap_filling.hpp"
#include "kelvara/history/history_test_support.hpp"
#include "kelvara/history/reduction.hpp"

namespace kelvara {
namespace {

using namespace historytest;
using ktime::Instant;
using ktime::Zone;

// ---- Requests to Home Assistant ----

class HistoryRequestTest : public ::testing::Test {
protected:
  // The base URL can be read only after Start has succeeded, so the configuration is filled here
  // and not in a member initialiser. The fake and the client get the same token; tests that want a
  // refusal change one side.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    fake_.SetToken("secret-token");
    config_.HomeAssistant.BaseURL = fake_.BaseURL();
    config_.HomeAssistant.APIKey = "secret-token";
  }
  // The time limit is set through a free function and so outlives the fixture. Resetting it after
  // each test keeps the 300 ms of the timeout test away from the tests that run later.
  void TearDown() override { setHistoryTimeoutForTesting(0); }

  fakeha::FakeHomeAssistant fake_;
  Config config_;
};

// Both ends of the window carry their own offset, because a clock change can fall between them. On
// 26 March 2023 in Berlin the start is written +01:00 and the end +02:00, so the window is 23
// hours less one second. In the query, colons become %3A and the plus sign %2B, while a minus sign
// stays as it is.
TEST_F(HistoryRequestTest, DayWindowRequestLine) {
  struct Case {
    const char *name;
    const char *tz;
    // A function and not a value: Local() depends on the zone in force, and the table is built
    // before ScopedZone sets the zone of the row. The loop calls it once the zone is in place.
    Instant (*t)();
    const char *target;
  };
  // The window follows the zone that the instant itself carries, not the process zone: the row
  // with Utc(2023, 5, 1, 8) runs under Europe/Berlin and still asks from midnight Z to 23:59:59Z.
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
    // The fake gathers requests over the whole test, so the list is emptied for each row;
    // otherwise the count of one below would hold for the first row alone.
    fake_.ClearRequests();
    auto got = config_.getDayHistory("sensor.fossil", c.t());
    ASSERT_TRUE(got) << got.error().message();
    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The rows leave out the tail that is common to them, and it is added here.
    EXPECT_EQ(requests[0].target, c.target + std::string(kThinReply));
  }
}

// The comma between two entities must reach the server unescaped, not as %2C, while the instants
// in the same target are escaped.
TEST_F(HistoryRequestTest, SendsTheTokenOnceAndTheEntityAsItIs) {
  auto got = config_.queryHistory("sensor.a,sensor.b", Utc(2023, 5, 1), Utc(2023, 5, 2));
  ASSERT_TRUE(got) << got.error().message();
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/history/period/2023-05-01T00%3A00%3A00Z?filter_entity_id="
                                "sensor.a,sensor.b&end_time=2023-05-02T00%3A00%3A00Z"
                                "&minimal_response&no_attributes");
  // Counting the matches, instead of looking up one header, also catches a token that is sent
  // twice. Two spellings of the name are accepted, since HTTP header names do not depend on case.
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
  // The offsets are given in seconds: 19800 is 5 h 30 min and comes out as %2B05%3A30, -9000 is 2
  // h 30 min west and comes out as -02%3A30. The 999 ms of the start are cut off, not rounded up
  // to 00:00:01.
  EXPECT_EQ(historyURL("http://ha.local:8123", "sensor.x",
                       Instant::FromCivil(2023, 5, 1, 0, 0, 0, 999'000'000, Zone::Fixed(19800)),
                       Instant::FromCivil(2023, 5, 1, 23, 59, 59, 0, Zone::Fixed(-9000))),
            "http://ha.local:8123/api/history/period/2023-05-01T00%3A00%3A00%2B05%3A30"
            "?filter_entity_id=sensor.x&end_time=2023-05-01T23%3A59%3A59-02%3A30"
            "&minimal_response&no_attributes");
  // A fixed zone with offset 0 is written Z, just like UTC itself, and not as +00:00. The base is
  // put in front as it stands.
  EXPECT_EQ(historyURL("B", "e", Instant::FromCivil(2023, 5, 1, 0, 0, 0, 0, Zone::Fixed(0)),
                       Utc(2023, 5, 2)),
            "B/api/history/period/2023-05-01T00%3A00%3A00Z?filter_entity_id=e"
            "&end_time=2023-05-02T00%3A00%3A00Z&minimal_response&no_attributes");
  // With the last argument true, skip_initial_state goes in before the two parameters that are
  // sent in either case.
  EXPECT_TRUE(historyURL("B", "e", Utc(2023, 5, 1), Utc(2023, 5, 2), true)
                  .ends_with("&skip_initial_state&minimal_response&no_attributes"));
}

TEST_F(HistoryRequestTest, RepliesAndFailures) {
  // The four outcomes a caller can tell apart: samples, success without samples, an error that Is
  // errNon200, and an error that is not. The last covers a reply whose body could not be read or
  // parsed.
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
  // The middle state is no number. queryHistory still returns it as a sample, so three are
  // expected, while historyDelta passes over it and gives 102.5 - 100 = 2.5, a value a float holds
  // exactly.
  fake_.SetSeries("sensor.energy", {{Utc(2023, 5, 1, 8), "100"},
                                    {Utc(2023, 5, 1, 9), "unavailable"},
                                    {Utc(2023, 5, 1, 10), "102.5"}});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetFault(c.fault);
    // A copy, so that the token of the row with the wrong one does not carry over to the rows
    // after it.
    Config config = config_;
    config.HomeAssistant.APIKey = c.token;
    auto got = config.queryHistory("sensor.energy", Utc(2023, 5, 1), Utc(2023, 5, 2));
    // The same fault is put through the raw query and through a form built on a query, to show
    // that the latter passes the outcome on. Noon UTC gives the window of 1 May in UTC, which
    // holds the three samples.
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
      // A reply without samples is no error here: the result is a DayData with its default values.
      ExpectSameDay(*delta, DayData{});
      break;
    case Want::kNon200:
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(errNon200));
      // The status line of the reply follows the fixed text after " - ", so a wrong token ends in
      // " - 401 Unauthorized". Callers test with Is, which must hold in spite of the added text.
      EXPECT_EQ(got.error().message(), errNon200.message() + " - " + c.status);
      ASSERT_FALSE(delta);
      EXPECT_TRUE(delta.error().Is(errNon200));
      break;
    case Want::kError:
      ASSERT_FALSE(got);
      // Here the status was not the trouble but the body, so the error must not pass for
      // errNon200.
      EXPECT_FALSE(got.error().Is(errNon200)) << got.error().message();
      EXPECT_FALSE(delta);
      break;
    }
  }
}

TEST_F(HistoryRequestTest, TimeOutBeforeAndDuringTheBody) {
  // The limit is far below the 20 s the fake waits, so a call that comes back with an error was
  // ended by the limit and not by the fake. One fault holds back the reply, the other stops within
  // the body; the limit has to cover both.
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
  // The first and third rows point at the running fake, which would record a request if one were
  // sent. That gives the check for an empty request list after the loop its weight.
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
  // Starting a server and stopping it again yields a port that was just in use and has no listener
  // any more. The address is read while the server still runs.
  const std::string base = closed.BaseURL();
  closed.Stop();
  config_.HomeAssistant.BaseURL = base;
  auto got = config_.historyAverageAndConvertToGreen("sensor.fossil", Utc(2023, 5, 1, 8));
  EXPECT_FALSE(got);
}

// The zone and the clock are fixed because the results depend on both: samples are grouped by
// local date, and the filling runs up to the end, which is taken from the injected clock.
TEST_F(HistoryRequestTest, BulkFormsReduceAndFillTheReply) {
  ScopedZone zone("Europe/Berlin");
  ScopedClock clock(Local(2023, 5, 3, 12));
  // The times are in UTC to show the grouping by local date. 22:30 UTC on 30 April is 00:30 on 1
  // May in Berlin, and 22:00 UTC on 2 May is midnight of 3 May, so "20" belongs to 3 May.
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
  // 1 May has 30 and 50, mean 40, so 100 - 40 = 60 from two measurements. 2 May has no readable
  // sample and takes over the 60 with a count of 0. 3 May has a lone 20 and gives 80.
  ExpectSameDays(*green, {Group(Local(2023, 5, 1), 1, 2, 60), Group(Local(2023, 5, 2), 2, 0, 60),
                          Group(Local(2023, 5, 3), 3, 1, 80)});

  auto delta = config_.historyBulkDelta("sensor.energy", start, end);
  ASSERT_TRUE(delta) << delta.error().message();
  // Each day is its last reading less its first: 107 - 100 = 7, then 110 - 107 = 3 with "off"
  // passed over, then 111 - 111 = 0 from a single reading. The rise from 110 to 111 between two
  // dates is counted in neither.
  ExpectSameDays(*delta, {Group(Local(2023, 5, 1), 1, 0, 7, 107, 100),
                          Group(Local(2023, 5, 2), 2, 0, 3, 110, 107),
                          Group(Local(2023, 5, 3), 3, 0, 0, 111, 111)});

  // Two series: the reply counts as empty, and so does the filled list.
  fake_.SetFault(fakeha::Fault::kTwoSeries);
  auto two = config_.historyBulkDelta("sensor.energy", start, end);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_TRUE(two->empty());

  fake_.SetFault(fakeha::Fault::kNone);
  // Now the fake expects another token than the configuration sends. The fault was set back first,
  // so the refusal comes from the token alone.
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
  // Builds the request target for one piece; skip is true for the pieces after the first. The
  // instants are passed in already escaped, exactly as they must appear.
  const auto target = [&](const char *entity, const char *from, const char *to, bool skip) {
    return period + from + "?filter_entity_id=" + entity + "&end_time=" + to +
           (skip ? "&skip_initial_state" : "") + std::string(kThinReply);
  };
  struct Case {
    const char *name;
    Instant start;
    // The rows are plain function pointers and cannot capture, so the target builder is handed to
    // them as an argument.
    std::vector<std::string> (*targets)(const decltype(target) &);
  };
  const Case cases[] = {
      {"32 dates across the spring move: five pieces", Utc(2023, 3, 12),
       [](const decltype(target) &t) {
         // 12 March to 12 April is 32 dates, cut as 7 + 7 + 7 + 7 + 4. The first start is written
         // Z because it comes from the caller in UTC; the cuts in between are local midnights with
         // the Berlin offset. The third piece spans the clock change and lasts 167 hours, not 168.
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
         // The start late on 3 April still counts as a whole date, so the first piece is 3 to 9
         // April and ends at midnight of 10 April. The dates 10, 11 and 12 April remain.
         return std::vector<std::string>{t("sensor.energy", "2023-04-03T22%3A00%3A00%2B02%3A00",
                                           "2023-04-10T00%3A00%3A00%2B02%3A00", false),
                                         t("sensor.energy", "2023-04-10T00%3A00%3A00%2B02%3A00",
                                           "2023-04-12T09%3A30%3A00%2B02%3A00", true)};
       }},
      {"192 hours back touch 9 dates: one request", Local(2023, 4, 4, 9, 30),
       [](const decltype(target) &t) {
         // 192 hours are 8 days, but from 09:30 to 09:30 they touch the 9 dates from 4 to 12
         // April. That is not more than 9, so the period is not cut.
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
      // The reference for the days: the whole period from one queryHistory call, reduced and
      // filled here step by step with the same functions whatever the number of pieces.
      auto whole = config_.queryHistory(entity, c.start, end);
      ASSERT_TRUE(whole) << whole.error().message();
      // Guards against a comparison of empty lists, which would succeed without showing anything.
      ASSERT_GT(whole->size(), 100u);
      auto want = fillMissing(reduceByDay(rule, *whole), c.start, end);
      ASSERT_TRUE(want) << want.error().message();

      // Drops the request made for the reference, so that the list holds just the pieces.
      fake_.ClearRequests();
      auto got = energy ? config_.historyBulkDelta(entity, c.start, end)
                        : config_.historyBulkAverageAndConvertToGreen(entity, c.start, end);
      ASSERT_TRUE(got) << got.error().message();
      ExpectSameDays(*got, *want);
      // The expected targets are written for sensor.energy; for the other entity the comparison of
      // the days has to do.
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
  // The readable samples of 1 May are 40.5, 39.5 and 41, mean 121 / 3, which gives 59.666668 as a
  // float. The "0" of 2 May lies outside the window; with it the count would be 4 and the value
  // 69.75.
  fake_.SetSeries("sensor.fossil", {{Local(2023, 5, 1, 1), "40.5"},
                                    {Local(2023, 5, 1, 2), "unavailable"},
                                    {Local(2023, 5, 1, 3), "39.5"},
                                    {Local(2023, 5, 1, 4), "41"},
                                    {Local(2023, 5, 2, 4), "0"}});
  auto green = config_.historyAverageAndConvertToGreen("sensor.fossil", Local(2023, 5, 1, 12));
  ASSERT_TRUE(green) << green.error().message();
  // The single-day form leaves the day's time and number at their defaults, hence the empty
  // instant and the 0.
  ExpectSameDay(*green, Group({}, 0, 3, 59.666668f));

  auto none = config_.historyAverageAndConvertToGreen("sensor.other", Local(2023, 5, 1, 12));
  ASSERT_TRUE(none) << none.error().message();
  // NaN is unequal to itself, so this cannot be an equality check. The average over no samples
  // thus differs from historyDelta, which gives a default DayData.
  EXPECT_TRUE(std::isnan(none->Value));
  EXPECT_EQ(none->Measurements, 0);
}

TEST_F(HistoryRequestTest, ConcurrencyRequestsShareNothing) {
  // Runs of the hourly job and an admin save may reduce at the same time;
  // each must get exactly its own reply.
  fake_.SetGenerator(fakeha::SyntheticGenerator(60));
  // Zone and clock are set before the threads start and stay in force until after the joins, so
  // the threads do not see them change.
  ScopedZone zone("UTC");
  ScopedClock clock(Utc(2023, 5, 4, 12));
  const Instant start = Utc(2023, 5, 1, 12), end = ktime::Now();
  auto wantDelta = config_.historyBulkDelta("sensor.energy", start, end);
  auto wantGreen = config_.historyBulkAverageAndConvertToGreen("sensor.fossil", start, end);
  ASSERT_TRUE(wantDelta && wantGreen);
  // Noon of 1 May to noon of 4 May is three days long but touches four dates.
  ASSERT_EQ(wantDelta->size(), 4u);

  // The list has its full size before the threads start. Each thread writes its own element, so no
  // lock is needed and no element moves.
  std::vector<base::Result<std::vector<DayData>>> results(8, std::vector<DayData>{});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // Even threads ask for the deltas and odd ones for the averages, so a reply that reached the
      // wrong caller would show as days of the other kind.
      results[i] = i % 2 == 0
                       ? config_.historyBulkDelta("sensor.energy", start, end)
                       : config_.historyBulkAverageAndConvertToGreen("sensor.fossil", start, end);
    });
  for (auto &t : threads)
    t.join();
  // Results are read after the joins above; reading earlier would race with the writes.
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    ASSERT_TRUE(results[i]) << results[i].error().message();
    ExpectSameDays(*results[i], i % 2 == 0 ? *wantDelta : *wantGreen);
  }
}

TEST_F(HistoryRequestTest, GzipReplyIsDecoded) {
  // Compressed bytes are not JSON, so the two samples can come out only if the body was
  // decompressed before parsing.
  fake_.SetGzip(true);
  fake_.SetSeries("sensor.energy", {{Utc(2023, 5, 1, 8), "100"}, {Utc(2023, 5, 1, 10), "102.5"}});
  auto got = config_.queryHistory("sensor.energy", Utc(2023, 5, 1), Utc(2023, 5, 2));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 2u);
}

} // namespace
} // namespace kelvara
