// Tests of the fake's WebSocket side, spoken to with our own WebSocket
// client: the auth phase, the commands it knows, statistics computed from
// its own samples the way the recorder compiles them, and imported ones.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "platform/httpclient/websocket.hpp"
#include "support/fake_home_assistant.hpp"

namespace {

namespace json = boost::json;
using fakeha::FakeHomeAssistant;

// A text that does not parse fails the test but still yields an instant, since an ASSERT cannot be
// used in a function that returns a value.
ktime::Instant utc(const char *rfc3339) {
  auto t = ktime::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : ktime::Instant();
}

// Made anew for each operation, so every connect, send and receive has its own five seconds.
httpclient::Deadline soon() {
  return httpclient::Deadline::After(5 * ktime::kSecond);
}

// Runs a fake with one meter and one share under a pinned clock, with helpers that talk to it as a
// client would.
class FakeWebSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Hours that have not ended get no computed row, so the clock must stand after the windows
    // asked for. It is noon of the day after the samples.
    ktime::SetClockForTesting([] { return utc("2023-05-02T12:00:00Z"); });
    ASSERT_TRUE(fake.Start());
    // A meter in Wh with a reset, and a share with a gap.
    fake.SetAttributes("sensor.meter", R"({"state_class":"total_increasing",)"
                                       R"("unit_of_measurement":"Wh"})");
    // The readings cover each case of a meter's change: a first reading without one before it, a
    // rise, a drop, and a state that is no number.
    fake.SetSeries("sensor.meter", {{utc("2023-05-01T00:30:00Z"), "1000"},
                                    {utc("2023-05-01T01:15:00Z"), "1500"},
                                    {utc("2023-05-01T01:45:00Z"), "200"},
                                    {utc("2023-05-01T02:10:00Z"), "unavailable"}});
    // Only the first hour has numeric states. From 00:45 on no value is in force, so the later
    // hours have nothing to average and give no rows.
    fake.SetSeries("sensor.fossil", {{utc("2023-05-01T00:00:00Z"), "40"},
                                     {utc("2023-05-01T00:15:00Z"), "60"},
                                     {utc("2023-05-01T00:45:00Z"), "unavailable"}});
  }
  void TearDown() override { ktime::SetClockForTesting({}); }

  // Connects and returns the greeting; a failed expectation when that fails.
  std::unique_ptr<httpclient::WebSocket> connect(std::string *greeting) {
    auto ws = httpclient::WebSocket::Connect(
        "ws://127.0.0.1:" + std::to_string(fake.port()) + "/api/websocket", soon());
    // The message is evaluated only on failure, when there is an error to read. EXPECT lets the
    // helper go on to return null, which callers must check.
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws)
      return nullptr;
    *greeting = receive(**ws);
    return std::move(*ws);
  }

  // Joins the pieces of one message, since a long reply comes in several fragments. On an error it
  // returns what has arrived, and the comparison in the test then fails too.
  static std::string receive(httpclient::WebSocket &ws) {
    std::string text;
    auto s = ws.Receive(
        [&text](std::string_view piece) -> base::Status {
          text.append(piece);
          return {};
        },
        soon());
    EXPECT_TRUE(s) << s.error().message();
    return text;
  }

  // Relies on the fake sending exactly one message for each one it gets. A request that stays
  // unanswered fails in receive() at its deadline.
  static std::string ask(httpclient::WebSocket &ws, const std::string &message) {
    auto s = ws.Send(message, soon());
    EXPECT_TRUE(s) << s.error().message();
    return receive(ws);
  }

  // Returns a connection ready for commands, or null when connecting failed, so tests assert the
  // result before using it. Command ids start afresh on each connection.
  std::unique_ptr<httpclient::WebSocket> authenticated() {
    std::string greeting;
    auto ws = connect(&greeting);
    if (ws) {
      EXPECT_EQ(json::parse(ask(*ws, R"({"type":"auth","access_token":"test-token"})"))
                    .at("type")
                    .as_string(),
                "auth_ok");
    }
    return ws;
  }

  // GoogleTest builds a new fixture for each test, so series, attributes and imported rows do not
  // carry over.
  FakeHomeAssistant fake;
};

TEST_F(FakeWebSocketTest, AuthPhaseAndCommands) {
  std::string greeting;
  auto ws = connect(&greeting);
  ASSERT_TRUE(ws);
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(greeting, R"({"type":"auth_required","ha_version":"2026.12.1"})");
  EXPECT_EQ(ask(*ws, R"({"type":"auth","access_token":"test-token"})"),
            R"({"type":"auth_ok","ha_version":"2026.12.1"})");
  EXPECT_EQ(ask(*ws, R"({"id":1,"type":"ping"})"), R"({"id":1,"type":"pong"})");
  // Repeats the id just used. The refusal does not end the connection, which the questions after
  // it depend on.
  EXPECT_EQ(json::parse(ask(*ws, R"({"id":1,"type":"ping"})")).at("error").at("code"), "id_reuse");
  EXPECT_EQ(json::parse(ask(*ws, R"({"id":2,"type":"config/get"})")).at("error").at("code"),
            "unknown_command");
  // Has valid ids and a valid period, so the missing start_time is the only reason to refuse it.
  EXPECT_EQ(json::parse(ask(*ws, R"({"id":3,"type":"recorder/statistics_during_period",)"
                                 R"("statistic_ids":["sensor.meter"],"period":"hour"})"))
                .at("error")
                .at("code"),
            "invalid_start_time");

  std::string again;
  // A second connection, because the first is past its auth phase and would take another auth
  // message as a command without an id.
  auto refused = connect(&again);
  ASSERT_TRUE(refused);
  EXPECT_EQ(ask(*refused, R"({"type":"auth","access_token":"wrong"})"),
            R"({"type":"auth_invalid","message":"Invalid access token or password"})");
  // The refused connection counts too.
  EXPECT_EQ(fake.WebSocketConnections(), 2);
}

// Statistics from the fake's own rows: a meter's hourly change (a reset
// counts from 0; converted to kWh when asked), a share's time-weighted mean
// over its numeric states; only the types asked, each with a fraction.
TEST_F(FakeWebSocketTest, StatisticsFromItsOwnSamples) {
  auto ws = authenticated();
  ASSERT_TRUE(ws);
  const std::string window = R"("start_time":"2023-05-01T00:00:00Z","end_time":)"
                             R"("2023-05-01T04:00:00Z","period":"hour")";
  // The first hour has no reading before 1000, so its change is 0. In the second, 1500 adds 500
  // and the drop to 200 adds 200, which makes 700 Wh or 0.7 kWh. "unavailable" keeps the last
  // reading, so the last two hours still have rows, with a change of 0.
  EXPECT_EQ(ask(*ws, R"({"id":1,"type":"recorder/statistics_during_period",)" + window +
                         R"(,"statistic_ids":["sensor.meter"],"types":["change"],)"
                         R"("units":{"energy":"kWh"}})"),
            R"({"id":1,"type":"result","success":true,"result":{"sensor.meter":[)"
            R"({"start":1682899200000,"end":1682902800000,"change":0.0},)"
            R"({"start":1682902800000,"end":1682906400000,"change":0.7},)"
            R"({"start":1682906400000,"end":1682910000000,"change":0.0},)"
            R"({"start":1682910000000,"end":1682913600000,"change":0.0}]}})");
  // 40 for 15 minutes, 60 for 30, then unavailable: (40·15 + 60·30) / 45.
  EXPECT_EQ(ask(*ws, R"({"id":2,"type":"recorder/statistics_during_period",)" + window +
                         R"(,"statistic_ids":["sensor.fossil","sensor.unknown"],)"
                         R"("types":["mean","change"]})"),
            R"({"id":2,"type":"result","success":true,"result":{"sensor.fossil":[)"
            R"({"start":1682899200000,"end":1682902800000,"mean":53.333333333333336,)"
            R"("change":null}]}})");
  // Without types, a meter's rows hold what a meter has.
  const json::value all =
      json::parse(ask(*ws, R"({"id":3,"type":"recorder/)"
                           R"(statistics_during_period",)" +
                               window + R"(,"statistic_ids":["sensor.meter"]})"));
  // Row 1 is the hour from 01:00, the one with the reset. No units are asked for here, so its
  // values stay in Wh.
  const json::object &row = all.at("result").at("sensor.meter").as_array().at(1).as_object();
  // The six are start, end, last_reset, state, sum and change; a mean, min or max in a meter's row
  // would raise the count.
  EXPECT_EQ(row.size(), 6u) << json::serialize(row);
  EXPECT_TRUE(row.at("last_reset").is_null());
  // as_double throws for a number parsed as an integer, so this also needs the reply to say
  // "200.0" and not "200".
  EXPECT_EQ(row.at("state").as_double(), 200.0);
  EXPECT_EQ(row.at("change").as_double(), 700.0);

  fake.SetStatistics(false);
  // The settings are read once per connection, so the switch shows only on a new one. The result
  // is then an empty object, still a success and not an error.
  auto ws2 = authenticated();
  ASSERT_TRUE(ws2);
  EXPECT_EQ(ask(*ws2, R"({"id":1,"type":"recorder/statistics_during_period",)" + window +
                          R"(,"statistic_ids":["sensor.meter"]})"),
            R"({"id":1,"type":"result","success":true,"result":{}})");
}

// Imported statistics are answered instead of those computed from the rows,
// as the recorder answers them: the rows starting in the window, a meter's
// change its sum less the sum of the row before the window (0 before the
// first row), converted to the unit asked.
TEST_F(FakeWebSocketTest, ImportedStatisticsAsTheRecorderAnswersThem) {
  // Start of the given hour of the day in milliseconds, the unit of a row's start.
  const auto hour = [](int h) { return utc("2023-05-01T00:00:00Z").Unix() * 1000 + h * 3'600'000; };
  std::vector<fakeha::StatisticsRow> meter, fossil;
  // The order matters to the answer: each change is taken against the row before it, and the
  // search stops at the first row past the window.
  for (int h : {2, 0, 1}) { // sorted when set
    // Running totals, which make the hourly changes 500, 700 and 50.
    const double sum = h == 0 ? 500 : h == 1 ? 1200 : 1250;
    fakeha::StatisticsRow row;
    row.start = hour(h);
    row.sum = sum;
    // Set apart from the sum, so that a reply mixing up the two would not match.
    row.state = 10000 + sum;
    meter.push_back(row);
  }
  // Numbers as Home Assistant writes them, in full or with an exponent.
  const double means[] = {42.5, 50.25, 0.000015}, mins[] = {40, 49, 1e-6}, maxes[] = {45, 51, 1e16};
  // The third hour's values lie around the switch to an exponent: 0.000015 is still written in
  // full, while 1e-6 and 1e16 are not.
  for (int h : {0, 1, 2}) {
    fakeha::StatisticsRow row;
    row.start = hour(h);
    row.mean = means[h];
    row.min = mins[h];
    row.max = maxes[h];
    fossil.push_back(row);
  }
  // The attributes from SetUp still hold, so the meter's kind and unit apply to its imported rows,
  // and they can be converted to kWh.
  fake.SetImportedStatistics("sensor.meter", meter);
  fake.SetImportedStatistics("sensor.fossil", fossil);
  auto ws = authenticated();
  ASSERT_TRUE(ws);

  // `ids` and `types` are JSON pasted into the request as they stand, so `types` can bring a
  // further member such as "units" along. `result` is only the object under "result".
  struct Case {
    const char *what, *start, *end, *ids, *types, *result;
  };
  // In the case from 00:30 to 02:00, the row of 00:00 starts too early and the row of 02:00 is cut
  // off by the exclusive end. The first still supplies the sum before the window, so the one row
  // left has the change 1200 - 500 = 700.
  const Case cases[] = {
      {"the first row's change is its sum", "2023-05-01T00:00:00Z", "2023-05-01T03:00:00Z",
       R"(["sensor.meter"])", R"(["change"],"units":{"energy":"kWh"})",
       R"({"sensor.meter":[{"start":1682899200000,"end":1682902800000,"change":0.5},)"
       R"({"start":1682902800000,"end":1682906400000,"change":0.7},)"
       R"({"start":1682906400000,"end":1682910000000,"change":0.05}]})"},
      {"the row before the window is looked up", "2023-05-01T01:00:00Z", "2023-05-01T03:00:00Z",
       R"(["sensor.meter"])", R"(["change","state","sum"])",
       R"({"sensor.meter":[{"start":1682902800000,"end":1682906400000,"state":11200.0,)"
       R"("sum":1200.0,"change":700.0},{"start":1682906400000,"end":1682910000000,)"
       R"("state":11250.0,"sum":1250.0,"change":50.0}]})"},
      {"rows from the start, before the end", "2023-05-01T00:30:00Z", "2023-05-01T02:00:00Z",
       R"(["sensor.meter","sensor.fossil"])", R"(["mean","change"])",
       R"({"sensor.meter":[{"start":1682902800000,"end":1682906400000,"mean":null,)"
       R"("change":700.0}],"sensor.fossil":[{"start":1682902800000,"end":1682906400000,)"
       R"("mean":50.25,"change":null}]})"},
      {"a measurement's own", "2023-05-01T00:00:00Z", "2023-05-01T05:00:00Z",
       R"(["sensor.fossil"])", R"(["mean","min","max"])",
       R"({"sensor.fossil":[{"start":1682899200000,"end":1682902800000,"max":45.0,)"
       R"("mean":42.5,"min":40.0},{"start":1682902800000,"end":1682906400000,"max":51.0,)"
       R"("mean":50.25,"min":49.0},{"start":1682906400000,"end":1682910000000,"max":1e16,)"
       R"("mean":0.000015,"min":1e-6}]})"},
      {"nothing in the window", "2023-05-01T03:00:00Z", "2023-05-01T05:00:00Z",
       R"(["sensor.meter"])", R"(["change"])", "{}"},
  };
  int id = 0;
  for (const Case &c : cases) {
    // Names the case in a failure, since the comparison below is the same line for all of them.
    SCOPED_TRACE(c.what);
    // All cases share one connection, so each needs a higher id than the last.
    ++id;
    EXPECT_EQ(ask(*ws, R"({"id":)" + std::to_string(id) +
                           R"(,"type":"recorder/statistics_during_period","start_time":")" +
                           c.start + R"(","end_time":")" + c.end + R"(","period":"hour",)" +
                           R"("statistic_ids":)" + c.ids + R"(,"types":)" + c.types + "}"),
              R"({"id":)" + std::to_string(id) + R"(,"type":"result","success":true,"result":)" +
                  c.result + "}");
  }
}

} // namespace
