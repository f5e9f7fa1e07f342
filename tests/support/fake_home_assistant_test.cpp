// Tests of the fake Home Assistant itself, through raw HTTP on a socket: every
// other test that talks to Home Assistant relies on these reply shapes, error
// answers and faults being what the real peer (or a broken one) sends.
#include "support/fake_home_assistant.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/httpclient/websocket.hpp"
#include "support/emulator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using fakeha::FakeHomeAssistant;
using fakeha::Fault;
namespace json = boost::json;

// A text that does not parse fails the test without stopping it, and a default Instant is returned
// so that callers need no check.
ktime::Instant utc(const char *rfc3339) {
  auto t = ktime::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : ktime::Instant();
}

// A parsed reply. Status stays 0 and head and body stay empty when no complete head arrived; raw
// then still holds what did.
struct Reply {
  int status = 0;
  std::string head; ///< status line and headers
  std::string body; ///< de-chunked, still compressed if it was
  std::string raw;

  // The name is matched with its exact case, and the first match wins. The leading line break
  // keeps the status line from matching.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const {
    std::string needle = "\r\n" + std::string(name) + ": ";
    auto at = head.find(needle);
    if (at == std::string::npos)
      return std::nullopt;
    auto start = at + needle.size();
    // The head has no line break after its last header, so find may return npos; the count is then
    // huge and substr cuts it at the end of the head.
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Sends `request` as it is and reads until the server closes.
Reply rawExchange(std::uint16_t port, const std::string &request) {
  // The request must make the server close, as the one from get() does with "Connection: close";
  // the read loop has no timeout and ends only at the close or an error.
  Reply r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect to " << port;
    return r;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    r.raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Without a blank line there is no whole head to parse, so only raw is handed back.
  auto end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos)
    return r;
  r.head = r.raw.substr(0, end);
  // "HTTP/1.1 " is 9 characters long, so the digits of the status start at offset 9.
  r.status = std::atoi(r.head.c_str() + 9);
  std::string rest = r.raw.substr(end + 4);
  if (r.Header("Transfer-Encoding") == "chunked") {
    std::size_t pos = 0;
    // Joins the chunks. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at
    // 3, and the next size line is at 1 + 2 + 5 + 2 = 10, where size 0 ends the loop. A stream cut
    // off early just ends it too, so the faults can be examined without an exception from here.
    while (pos < rest.size()) {
      std::size_t lineEnd = rest.find("\r\n", pos);
      if (lineEnd == std::string::npos)
        break;
      // Chunk sizes are hexadecimal: "10" means 16 bytes.
      std::size_t size = std::stoul(rest.substr(pos, lineEnd - pos), nullptr, 16);
      if (size == 0)
        break;
      r.body += rest.substr(lineEnd + 2, size);
      pos = lineEnd + 2 + size + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

// Builds a request that makes the server close after its reply. An empty token leaves the
// Authorization header out, so that `extra` can supply another; each header in `extra` must bring
// its own line break.
std::string get(std::string_view target, std::string_view token = "test-token",
                std::string_view extra = "") {
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty())
    req += "Authorization: Bearer " + std::string(token) + "\r\n";
  req += extra;
  req += "Connection: close\r\n\r\n";
  return req;
}

// The offset's plus is written %2B because a bare plus in the query is read as a space. The filter
// names the one entity that SetUp stores.
constexpr const char *kDay =
    "/api/history/period/2023-05-01T00%3A00%3A00%2B02%3A00?filter_entity_id=sensor.fossil"
    "&end_time=2023-05-01T23%3A59%3A59%2B02%3A00";

// googletest builds a new fixture for each test, so faults, recorded requests and series set on
// `fake` do not carry over to the next one.
class FakeHomeAssistantTest : public ::testing::Test {
protected:
  // The rows are given out of order on purpose, one of them with an offset (07:00+02:00 is
  // 05:00Z), so the replies show that the fake sorts them by instant. One lies before the window
  // of kDay, one exactly on its end and one after it.
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    // The day above is 2023-04-30T22:00:00Z to 2023-05-01T21:59:59Z.
    fake.SetSeries("sensor.fossil", {{utc("2023-05-01T21:59:59Z"), "at the end"},
                                     {utc("2023-04-30T12:00:00Z"), "41.5"},
                                     {utc("2023-05-01T06:30:00.123456789Z"), "unavailable"},
                                     {utc("2023-05-01T07:00:00+02:00"), "38.25"},
                                     {utc("2023-05-02T07:00:00Z"), "after"}});
  }
  [[nodiscard]] Reply send(const std::string &request) const {
    return rawExchange(fake.port(), request);
  }
  FakeHomeAssistant fake;
};

// Of the five stored rows three come back: the one from 12:00Z the day before is moved to the
// start of the window, and the one at 21:59:59Z is left out because the end is exclusive.
TEST_F(FakeHomeAssistantTest, AnswersWithFullStateObjectsAsHomeAssistantWritesThem) {
  Reply r = send(get(kDay));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  json::value v = json::parse(r.body);
  ASSERT_EQ(v.as_array().size(), 1u);
  const json::array &rows = v.as_array()[0].as_array();
  // The third time shows that nanoseconds are cut to microseconds, not rounded: .123456789 becomes
  // .123456.
  struct Row {
    const char *state;
    const char *time;
  } expected[] = {
      {"41.5", "2023-04-30T22:00:00+00:00"}, // in force at the start, stamped with it
      {"38.25", "2023-05-01T05:00:00+00:00"},
      {"unavailable", "2023-05-01T06:30:00.123456+00:00"},
  };
  // Has to be an ASSERT, as the loop indexes `expected` by the number of rows received.
  ASSERT_EQ(rows.size(), std::size(expected)) << r.body;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const json::object &o = rows[i].as_object();
    // With the exact count, the five keys looked up below are the only ones a row may have.
    EXPECT_EQ(o.size(), 5u);
    EXPECT_EQ(o.at("entity_id"), "sensor.fossil");
    EXPECT_EQ(o.at("state"), expected[i].state);
    EXPECT_EQ(o.at("last_updated"), expected[i].time);
    EXPECT_EQ(o.at("last_changed"), expected[i].time);
    EXPECT_TRUE(o.at("attributes").is_object());
  }
}

TEST_F(FakeHomeAssistantTest, SkipInitialStateLeavesOutTheStampedStart) {
  // Stored rows and generated ones alike; the flag needs no value.
  fake.SetGenerator(fakeha::SyntheticGenerator(3600));
  // `times` holds the expected last_updated of each row, in order.
  struct Case {
    const char *name;
    std::string target;
    std::vector<std::string> times;
  };
  // The entity has no stored series, so the generator answers. The window from 00:30 to 03:00
  // holds the rows just after 01:00 and 02:00; the one after 03:00 is past the end.
  const std::string generated = "/api/history/period/2023-05-01T00%3A30%3A00Z?filter_entity_id="
                                "sensor.energy&end_time=2023-05-01T03%3A00%3A00Z";
  // The fractions such as .979817 come from the generator, so a change to how it places its rows
  // has to be repeated here.
  const Case cases[] = {
      {"stored, without the flag",
       kDay,
       {"2023-04-30T22:00:00+00:00", "2023-05-01T05:00:00+00:00",
        "2023-05-01T06:30:00.123456+00:00"}},
      {"stored, with the flag",
       std::string(kDay) + "&skip_initial_state",
       {"2023-05-01T05:00:00+00:00", "2023-05-01T06:30:00.123456+00:00"}},
      {"generated, without the flag",
       generated,
       {"2023-05-01T00:30:00+00:00", "2023-05-01T01:00:00.979817+00:00",
        "2023-05-01T02:00:00.084546+00:00"}},
      {"generated, with a valued flag",
       generated + "&skip_initial_state=1",
       {"2023-05-01T01:00:00.979817+00:00", "2023-05-01T02:00:00.084546+00:00"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = send(get(c.target));
    ASSERT_EQ(r.status, 200) << r.raw;
    const json::value v = json::parse(r.body);
    std::vector<std::string> times;
    // at(0) throws when the reply has no series, which fails the test instead of comparing an
    // empty list.
    for (const auto &row : v.as_array().at(0).as_array())
      times.emplace_back(row.as_object().at("last_updated").as_string());
    EXPECT_EQ(times, c.times);
  }
}

// The recorder never keeps an integration's attribution: GET /api/states
// shows it, history rows do not.
TEST_F(FakeHomeAssistantTest, HistoryRowsLackTheAttributesTheRecorderLeavesOut) {
  // The fixture sets no attributes for this entity, so both the attribution and the unit come from
  // the fake's own defaults.
  Reply state = send(get("/api/states/sensor.fossil"));
  ASSERT_EQ(state.status, 200) << state.raw;
  EXPECT_TRUE(json::parse(state.body).at("attributes").as_object().contains("attribution"));
  Reply history = send(get(kDay));
  ASSERT_EQ(history.status, 200) << history.raw;
  const json::value v = json::parse(history.body);
  // The first index picks the series and the second its first row.
  const json::object &attributes = v.at(0).at(0).at("attributes").as_object();
  EXPECT_FALSE(attributes.contains("attribution")) << history.body;
  // Shows that only the attribution was dropped and the attributes were not emptied as a whole.
  EXPECT_EQ(attributes.at("unit_of_measurement"), "%");
}

// As the real peer answers: each series' first row whole (with "attributes"
// {} under no_attributes), every later one under minimal_response only
// {"state", "last_changed"}, without last_updated.
TEST_F(FakeHomeAssistantTest, MinimalResponseAndNoAttributesThinTheRows) {
  fake.SetGenerator(fakeha::SyntheticGenerator(3600));
  const std::string generated = "/api/history/period/2023-05-01T00%3A30%3A00Z?filter_entity_id="
                                "sensor.energy&end_time=2023-05-01T03%3A00%3A00Z";
  struct Case {
    const char *name;
    std::string target;
    std::vector<std::string> firstKeys, laterKeys;
    bool emptyAttributes;
  };
  // Both key lists are in alphabetical order, to match what keysOf returns.
  const std::vector<std::string> whole = {"attributes", "entity_id", "last_changed", "last_updated",
                                          "state"};
  const std::vector<std::string> minimal = {"last_changed", "state"};
  // In the last case the stamped start is gone, and the first row that is left, the one just after
  // 01:00, must be the whole one.
  const Case cases[] = {
      {"stored, minimal_response", std::string(kDay) + "&minimal_response", whole, minimal, false},
      {"stored, no_attributes", std::string(kDay) + "&no_attributes", whole, whole, true},
      {"stored, both", std::string(kDay) + "&minimal_response&no_attributes", whole, minimal, true},
      {"generated, both and skip_initial_state",
       generated + "&minimal_response&no_attributes&skip_initial_state", whole, minimal, true},
  };
  // Sorts the keys, so that the comparison does not depend on the order in which the fake writes
  // them.
  const auto keysOf = [](const json::object &o) {
    std::vector<std::string> keys;
    for (const auto &kv : o)
      keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = send(get(c.target));
    ASSERT_EQ(r.status, 200) << r.raw;
    const json::value reply = json::parse(r.body);
    const json::array &rows = reply.as_array().at(0).as_array();
    // With a single row the loop over later rows would check nothing and still pass.
    ASSERT_GE(rows.size(), 2u) << r.body;
    const json::object &first = rows[0].as_object();
    EXPECT_EQ(keysOf(first), c.firstKeys);
    EXPECT_EQ(first.at("attributes").as_object().empty(), c.emptyAttributes);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_EQ(keysOf(rows[i].as_object()), c.laterKeys) << i;
    }
  }
}

// A row whose state equals the row before (the state in force at the start
// included) is left out in both shapes, as significant_changes_only leaves
// it out; with a keep window, older rows are purged, the state in force at
// an older start too.
TEST_F(FakeHomeAssistantTest, UnchangedStatesAndPurgedRowsAreLeftOut) {
  // Fixes the present, as the keep window is counted back from it: the rows of 1 May are then
  // older than two days and those of 9 May are not.
  ktime::SetClockForTesting([] { return utc("2023-05-10T12:00:00Z"); });
  fake.SetSeries("sensor.energy", {{utc("2023-05-01T00:00:00Z"), "1"},
                                   {utc("2023-05-01T06:00:00Z"), "1"},
                                   {utc("2023-05-01T07:00:00Z"), "2"},
                                   {utc("2023-05-01T08:00:00Z"), "2"},
                                   {utc("2023-05-09T08:00:00Z"), "2"},
                                   {utc("2023-05-09T09:00:00Z"), "3"}});
  // The window starts at 03:00, between the first two rows, so the "1" from 00:00 is the state in
  // force at the start.
  const std::string period = "/api/history/period/2023-05-01T03%3A00%3A00Z?filter_entity_id="
                             "sensor.energy&end_time=2023-05-10T00%3A00%3A00Z";
  struct Case {
    const char *name;
    int keepDays;
    const char *flags;
    std::vector<std::string> states;
  };
  // Without flags the "1" is stamped with the start, the "1" of 06:00 repeats it and is dropped,
  // and "2" and "3" each appear once. With skip_initial_state the "1" of 06:00 is still dropped,
  // as it is compared with the state that was left out. With two days kept, the "2" of 9 May comes
  // first and has nothing before it to repeat.
  const Case cases[] = {
      {"full rows", 0, "", {"1", "2", "3"}},
      {"minimal rows", 0, "&minimal_response&no_attributes", {"1", "2", "3"}},
      {"skip_initial_state: the state in force still counts", 0, "&skip_initial_state", {"2", "3"}},
      {"raw history for two days", 2, "&minimal_response", {"2", "3"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Zero days means that nothing is purged, as the first three cases show.
    fake.SetKeepDays(c.keepDays);
    Reply r = send(get(period + c.flags));
    ASSERT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> states;
    const json::value reply = json::parse(r.body);
    for (const auto &row : reply.as_array().at(0).as_array())
      states.emplace_back(row.as_object().at("state").as_string());
    EXPECT_EQ(states, c.states) << r.body;
  }
  // The clock is not part of the fixture, so it is cleared here; the generator test further down
  // reads ktime::Now().
  ktime::SetClockForTesting({});
}

// The series follow the order of the filter, not that of storing. An unknown entity has no series
// at all rather than an empty one, and upper case in the filter is lowered.
TEST_F(FakeHomeAssistantTest, OneSeriesPerEntityWithRowsInTheOrderAsked) {
  fake.SetSeries("sensor.energy", {{utc("2023-05-01T01:00:00Z"), "1000.5"}});
  struct Case {
    const char *filter;
    std::vector<std::string> entities;
  } cases[] = {
      {"sensor.energy,sensor.fossil", {"sensor.energy", "sensor.fossil"}},
      {"sensor.fossil,sensor.unknown,sensor.energy", {"sensor.fossil", "sensor.energy"}},
      {"SENSOR.Energy", {"sensor.energy"}},
      {"sensor.unknown", {}},
  };
  // The entity is read from the first row of each series, so a series without rows would fail here
  // as well.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.filter);
    Reply r =
        send(get(std::string("/api/history/period/2023-05-01T00%3A00%3A00Z?filter_entity_id=") +
                 c.filter + "&end_time=2023-05-02T00%3A00%3A00Z"));
    ASSERT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> got;
    json::value v = json::parse(r.body);
    for (const auto &series : v.as_array())
      got.emplace_back(series.as_array()[0].as_object().at("entity_id").as_string());
    EXPECT_EQ(got, c.entities);
  }
}

// Status and body are compared whole, as a client may tell these refusals apart by their text. The
// entity "a" has no data, yet its requests get 400 for the time and not an empty list.
TEST_F(FakeHomeAssistantTest, RefusesWhatHomeAssistantRefuses) {
  struct Case {
    const char *name;
    std::string request;
    int status;
    const char *body;
  } cases[] = {
      {"wrong token", get(kDay, "nope"), 401, "401: Unauthorized"},
      {"no token", get(kDay, ""), 401, "401: Unauthorized"},
      {"lower-case scheme", get(kDay, "", "Authorization: bearer test-token\r\n"), 401,
       "401: Unauthorized"},
      {"bad start", get("/api/history/period/yesterday?filter_entity_id=sensor.fossil"), 400,
       R"({"message":"Invalid datetime"})"},
      {"bad end", get("/api/history/period/2023-05-01T00%3A00%3A00Z?filter_entity_id=a&end_time=x"),
       400, R"({"message":"Invalid end_time"})"},
      {"raw plus in the end reads as a space",
       get("/api/history/period/2023-05-01T00%3A00%3A00Z?filter_entity_id=a"
           "&end_time=2023-05-01T23%3A59%3A59+02%3A00"),
       400, R"({"message":"Invalid end_time"})"},
      {"no filter", get("/api/history/period/2023-05-01T00%3A00%3A00Z"), 400,
       R"({"message":"filter_entity_id is missing"})"},
      {"other path", get("/api/services"), 404, "404: Not Found"},
  };
  // The lower-case scheme is sent with an empty token, so the only Authorization header is the one
  // in `extra`.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = send(c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.body);
  }
  // A raw plus in the path is an offset, as the path is not form-decoded.
  Reply r = send(get("/api/history/period/2023-05-01T00:00:00+02:00?filter_entity_id=sensor.fossil"
                     "&end_time=2023-05-01T23%3A59%3A59%2B02%3A00"));
  EXPECT_EQ(r.status, 200) << r.raw;
}

// Header names are looked up without regard to case, as "authorization" finds the header sent as
// "Authorization". Values lose the spaces around them, while line and target are kept as sent,
// percent signs included.
TEST_F(FakeHomeAssistantTest, RecordsEachRequestLineAndHeader) {
  Reply r = send(get(kDay, "test-token", "X-Extra:  padded value \r\n"));
  ASSERT_EQ(r.status, 200);
  auto reqs = fake.Requests();
  // Nothing else has been sent since the fixture started, so exactly one request is recorded; the
  // checks below index it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, std::string("GET ") + kDay + " HTTP/1.1");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kDay);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer test-token");
  EXPECT_EQ(reqs[0].Header("X-Extra"), "padded value");
  fake.ClearRequests();
  EXPECT_TRUE(fake.Requests().empty());
}

// Each case runs once on stored rows and once on generated ones, which the fake sends as a stream.
TEST_F(FakeHomeAssistantTest, CompressesOnlyWhenAskedAndEnabled) {
  struct Case {
    const char *name;
    bool enabled;
    const char *accept; // Accept-Encoding, or null
    // Compared directly with what Header returns, so an empty optional demands that the header be
    // absent.
    std::optional<std::string> coding;
  } cases[] = {
      {"gzip asked", true, "gzip", "gzip"},
      {"deflate preferred", true, "gzip, deflate", "deflate"},
      {"not asked", true, nullptr, std::nullopt},
      {"turned off", false, "gzip", std::nullopt},
  };
  for (bool streamed : {false, true}) {
    if (streamed)
      fake.SetGenerator(fakeha::SyntheticGenerator(60));
    std::string target = streamed ? "/api/history/period/2023-05-01T00%3A00%3A00Z"
                                    "?filter_entity_id=sensor.energy"
                                  : kDay;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? " (streamed)" : ""));
      fake.SetGzip(c.enabled);
      std::string extra = c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "";
      Reply r = send(get(target, "test-token", extra));
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Encoding"), c.coding);
      if (c.coding == "gzip") {
        // Every gzip stream starts with the bytes 1f 8b, so the body is really compressed and not
        // just labelled so.
        EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
      }
      if (!c.coding) {
        // Only an uncompressed body can be parsed as it is, since rawExchange does not decompress.
        EXPECT_NO_THROW(json::parse(r.body));
      }
    }
  }
}

// Each case replaces the fault of the one before on the same server, so a reply must not leave it
// unable to serve the next.
TEST_F(FakeHomeAssistantTest, FaultsOnDemand) {
  struct Case {
    const char *name;
    Fault fault;
    int status;
    // A null here becomes an empty function, which the loop tests before calling; such a case
    // checks the status only.
    std::function<void(const Reply &)> check;
  } cases[] = {
      {"500", Fault::k500, 500, nullptr},
      {"503", Fault::k503, 503, [](const Reply &r) { EXPECT_EQ(r.body, ""); }},
      {"not JSON", Fault::kNotJson, 200,
       [](const Reply &r) { EXPECT_ANY_THROW(json::parse(r.body)); }},
      {"empty list", Fault::kEmptyList, 200, [](const Reply &r) { EXPECT_EQ(r.body, "[]"); }},
      {"null", Fault::kNull, 200, [](const Reply &r) { EXPECT_EQ(r.body, "null"); }},
      {"two series", Fault::kTwoSeries, 200,
       [](const Reply &r) { EXPECT_EQ(json::parse(r.body).as_array().size(), 2u); }},
      {"cut short", Fault::kCutShort, 200,
       [](const Reply &r) {
         // The header promises more bytes than came before the close. The ASSERT below returns
         // from this lambda alone, not from the test.
         auto length = r.Header("Content-Length");
         ASSERT_TRUE(length);
         EXPECT_LT(r.body.size(), std::stoul(*length));
       }},
      {"chunked cut short", Fault::kCutShortChunked, 200,
       [](const Reply &r) { EXPECT_FALSE(r.raw.ends_with("0\r\n\r\n")); }},
      {"other host", Fault::kRedirectOtherHost, 302,
       [&](const Reply &r) {
         EXPECT_EQ(r.Header("Location"),
                   "http://localhost:" + std::to_string(fake.port()) + "/r/0" + kDay);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetFault(c.fault);
    Reply r = send(get(kDay));
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.check)
      c.check(r);
  }
  // A wrong token is refused before the history faults.
  fake.SetFault(Fault::k500);
  EXPECT_EQ(send(get(kDay, "nope")).status, 401);
}

TEST_F(FakeHomeAssistantTest, RedirectChains) {
  // Three hops with status 307 in place of the 302 seen in the fault test.
  fake.SetRedirects(3, 307);
  std::string target = kDay;
  for (int hop = 0; hop < 3; ++hop) {
    SCOPED_TRACE(hop);
    // Redirect hops answer without looking at the token.
    Reply r = send(get(target, ""));
    ASSERT_EQ(r.status, 307) << r.raw;
    auto location = r.Header("Location");
    ASSERT_TRUE(location);
    // The Location is used as the next target as it stands, so it has to be a path without a host.
    target = *location;
  }
  // The number in the path reaches 0 at the last hop, and a target under /r/0 gets the real
  // answer, this time with the token.
  EXPECT_EQ(target, std::string("/r/0") + kDay);
  EXPECT_EQ(send(get(target)).status, 200);
  // Three hops and the final request make four.
  EXPECT_EQ(fake.Requests().size(), 4u);

  // The count is cleared first, so that the redirect seen next comes from SetRedirectTo alone.
  fake.SetRedirects(0);
  fake.SetRedirectTo("http://other.example:81");
  Reply r = send(get(kDay));
  EXPECT_EQ(r.Header("Location"), std::string("http://other.example:81/r/0") + kDay);
}

// The fixture's server is stopped while a reply is held back for an hour, which needs a second
// thread to be the client.
TEST_F(FakeHomeAssistantTest, StopEndsAStalledReply) {
  fake.SetFault(Fault::kSlow);
  fake.SetDelay(3600 * ktime::kSecond);
  std::thread client([&] { (void)send(get(kDay)); });
  // Waits until the request is recorded, so that Stop meets a reply in progress and not an idle
  // server.
  while (fake.Requests().empty())
    std::this_thread::yield();
  fake.Stop(); // would hang for an hour if the wait ignored it
  // Returns only once the client's read loop ends, so the connection has to be closed by then,
  // too.
  client.join();
}

TEST(SyntheticGeneratorTest, DeterministicMeterAndPercentageForAnyWindow) {
  auto gen = fakeha::SyntheticGenerator(600);
  // Calls the generator directly, without a server. The callback's true asks for more rows.
  auto collect = [&](const char *entity, const char *start, const char *end) {
    std::vector<fakeha::State> rows;
    gen(entity, utc(start), utc(end), [&](const fakeha::State &s) {
      rows.push_back(s);
      return true;
    });
    return rows;
  };
  auto energy = collect("sensor.house_energy", "2023-05-01T00:00:00Z", "2023-05-02T00:00:00Z");
  // 24 hours of 6 rows are 144, and the state at the start makes 145.
  ASSERT_EQ(energy.size(), 145u); // the state at the start, then one every 10 minutes
  EXPECT_TRUE(energy[0].at.SameInstant(utc("2023-05-01T00:00:00Z")));
  // 1000 + 0.001 × (seconds since 2020-01-01) of the row in force (23:50 before).
  EXPECT_EQ(energy[0].state, "106061.800");
  // Times must strictly rise, while the meter may stand still but not fall.
  for (std::size_t i = 1; i < energy.size(); ++i) {
    EXPECT_TRUE(energy[i - 1].at.Before(energy[i].at));
    EXPECT_LE(std::stod(energy[i - 1].state), std::stod(energy[i].state));
  }
  // The end is exclusive here as well.
  EXPECT_TRUE(energy.back().at.Before(utc("2023-05-02T00:00:00Z")));
  // A second call for the same window must end in the same state, as the generator may keep
  // nothing between calls that alters its rows.
  EXPECT_EQ(
      collect("sensor.house_energy", "2023-05-01T00:00:00Z", "2023-05-02T00:00:00Z").back().state,
      energy.back().state);

  // Covers a week, so that some of the rows that are words instead of numbers fall into it.
  auto fossil =
      collect("sensor.grid_fossil_fuel_percentage", "2023-05-01T00:00:00Z", "2023-05-08T00:00:00Z");
  int words = 0;
  for (const auto &row : fossil) {
    // These have to be skipped before std::stod, which throws on text that is not a number.
    if (row.state == "unavailable" || row.state == "unknown") {
      ++words;
      continue;
    }
    double v = std::stod(row.state);
    EXPECT_GE(v, 20.0);
    EXPECT_LE(v, 60.0);
  }
  EXPECT_GT(words, 0);

  // An entity name the generator has no series for gives no rows, not even a state at the start.
  EXPECT_TRUE(collect("sensor.other", "2023-05-01T00:00:00Z", "2023-05-02T00:00:00Z").empty());
  // Nothing from the future.
  ktime::Instant now = ktime::Now();
  std::vector<fakeha::State> future;
  // The window runs from an hour ago to two days ahead, so an unlimited generator would go past
  // the present.
  gen("sensor.energy", now.Add(-3600 * ktime::kSecond), now.Add(48 * 3600 * ktime::kSecond),
      [&](const fakeha::State &s) {
        future.push_back(s);
        return true;
      });
  // back() on an empty vector is undefined, so this has to stop the test.
  ASSERT_FALSE(future.empty());
  EXPECT_FALSE(now.Before(future.back().at));
}

// The fraction is left out when it is zero and has six digits otherwise, so half a second becomes
// .500000. 999 nanoseconds are cut to nothing, and 23:15+01:00 is written as 22:15 in UTC.
TEST(FormatTimeTest, MicrosecondsAndPlusZeroOffset) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"2016-05-30T21:43:29.204838Z", "2016-05-30T21:43:29.204838+00:00"},
      {"2016-02-06T22:15:00Z", "2016-02-06T22:15:00+00:00"},
      {"2016-02-06T23:15:00.000000999+01:00", "2016-02-06T22:15:00+00:00"},
      {"2024-02-29T00:00:00.5Z", "2024-02-29T00:00:00.500000+00:00"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fakeha::FormatTime(utc(c.in)), c.out);
  }
}

// The program with `flags`, its standard output on a pipe; the port it
// printed on its first line (0 when that line was not "PORT=<n>").
struct Program {
  pid_t pid = -1;
  int out = -1;
  std::uint16_t port = 0;

  explicit Program(const std::vector<std::string> &flags) {
    // The command and its arguments are prepared before the fork, so the child has only system
    // calls left to make until it is replaced.
    auto command = testsupport::EmulatedCommand(FAKE_HOME_ASSISTANT_BINARY, flags);
    auto argv = testsupport::Argv(command);
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    pid = ::fork();
    // If the program cannot be run, _exit leaves with 127 without running the test process's own
    // exit handlers in the child.
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end by now; while it held one, the reads would
    // not see the end of the stream when the child exits.
    out = fds[0];
    std::string line;
    char c;
    // Reads byte by byte so that nothing after the first line is taken from the pipe; a test reads
    // the remainder itself. If the child exits without a line, the read returns 0 and the port
    // stays 0.
    while (::read(out, &c, 1) == 1 && c != '\n')
      line += c;
    if (line.starts_with("PORT="))
      port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~Program() {
    // The pid is -1 after Stop or a failed fork, and kill with -1 would signal every process the
    // user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
      ::close(out);
  }
  // A copy would signal and wait for the same child and close the same descriptor a second time.
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  /// Sends SIGTERM and waits; the exit status as waitpid gives it.
  int Stop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been waited for, so its number may be given to another process; this keeps the
    // destructor from signalling it.
    pid = -1;
    return status;
  }
};

// The program: one "PORT=<n>" line once it listens, then requests are served.
TEST(FakeHomeAssistantProgramTest, PrintsItsPortAndServesSyntheticData) {
  // The process number in the name keeps test runs that go on at the same time from sharing a log.
  auto log = std::filesystem::temp_directory_path() /
             ("fake_ha_log_" + std::to_string(::getpid()) + ".txt");
  // Removes a leftover of the same name, so that the first line read below belongs to this run.
  std::filesystem::remove(log);
  Program program(
      {"--port", "0", "--token", "tk", "--step-seconds", "3600", "--log", log.string()});
  // Port 0 among the flags lets the system choose, and the chosen one is never 0, so 0 here means
  // that no PORT line came.
  ASSERT_NE(program.port, 0);
  const std::uint16_t port = program.port;

  Reply r =
      rawExchange(port, get("/api/history/period/2023-05-01T00%3A00%3A00Z"
                            "?filter_entity_id=sensor.energy&end_time=2023-05-01T03%3A00%3A00Z",
                            "tk"));
  EXPECT_EQ(r.status, 200) << r.raw;
  // The state at 00:00 (of the row just before it), then the rows just after
  // 00:00, 01:00 and 02:00.
  EXPECT_EQ(json::parse(r.body).as_array().at(0).as_array().size(), 4u);
  // The default token of get() is refused, which shows that --token replaced it.
  EXPECT_EQ(rawExchange(port, get("/api/", "test-token")).status, 401);

  const int status = program.Stop();
  // A normal exit with 0 means that sigwait took the SIGTERM and main ran to its end; without the
  // mask the signal would have killed the process.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string rest;
  char c;
  // Read after Stop, as the stream only ends once the program has closed its side; before that
  // this loop would block.
  while (::read(program.out, &c, 1) == 1)
    rest += c;
  EXPECT_EQ(rest, ""); // exactly one line on stdout
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_TRUE(first.starts_with("GET /api/history/period/2023-05-01T00%3A00%3A00Z?")) << first;
  std::filesystem::remove(log);
}

// --rows: stored rows (Unix microseconds, the state) and attributes from a
// file, answered instead of the synthetic data.
TEST(FakeHomeAssistantProgramTest, AnswersStoredRowsFromAFile) {
  auto rows = std::filesystem::temp_directory_path() /
              ("fake_ha_rows_" + std::to_string(::getpid()) + ".json");
  {
    // The braces around this close the file, and so write it out, before the program starts to
    // read it.
    std::ofstream f(rows);
    f << R"({"series":{"sensor.meter":[[1682899200000000,"10.5"],[1682902800250000,"11"]]},)"
      << R"("attributes":{"sensor.meter":{"unit_of_measurement":"Wh"}}})";
  }
  Program program({"--rows", rows.string()});
  ASSERT_NE(program.port, 0);
  Reply r = rawExchange(program.port,
                        get("/api/history/period/2023-05-01T00%3A30%3A00Z"
                            "?filter_entity_id=sensor.meter&end_time=2023-05-01T03%3A00%3A00Z"));
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::value reply = json::parse(r.body);
  const json::array &series = reply.as_array().at(0).as_array();
  // The first row is from 00:00 and the second from 01:00:00.25. The window opens at 00:30, so the
  // first is stamped with that time and the second keeps its own.
  ASSERT_EQ(series.size(), 2u) << r.body;
  EXPECT_EQ(series[0].at("state"), "10.5");
  EXPECT_EQ(series[0].at("last_updated"), "2023-05-01T00:30:00+00:00");
  EXPECT_EQ(series[1].at("last_updated"), "2023-05-01T01:00:00.250000+00:00");
  EXPECT_EQ(series[1].at("attributes").at("unit_of_measurement"), "Wh");
  // A wait status of 0 as a whole means a normal exit with code 0.
  EXPECT_EQ(program.Stop(), 0);
  std::filesystem::remove(rows);
}

// --statistics: imported hourly statistics from a file, as given to
// recorder/import_statistics, answered over the WebSocket instead of those
// the synthetic rows would give; a file that is not such statistics is refused.
TEST(FakeHomeAssistantProgramTest, AnswersImportedStatisticsFromAFile) {
  auto stats = std::filesystem::temp_directory_path() /
               ("fake_ha_statistics_" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream f(stats);
    // The two entities differ on purpose: one has only state and sum, the other only mean, min and
    // max.
    f << R"({"sensor.house_energy":[{"start":"2023-05-01T00:00:00+00:00","state":10.5,"sum":0.5},)"
      << R"({"start":"2023-05-01T01:00:00+00:00","state":11.25,"sum":1.25}],)"
      << R"("sensor.grid_fossil":[{"start":"2023-05-01T01:00:00Z","mean":41.5,"min":40,"max":43}]})";
  }
  Program program({"--statistics", stats.string()});
  ASSERT_NE(program.port, 0);
  // One point in time, 5 seconds ahead, limits the connection and every message on it together.
  const auto deadline = httpclient::Deadline::After(5 * ktime::kSecond);
  auto ws = httpclient::WebSocket::Connect(
      "ws://127.0.0.1:" + std::to_string(program.port) + "/api/websocket", deadline);
  ASSERT_TRUE(ws) << ws.error().message();
  // Joins the pieces of one message. On an error the test is marked as failed, and whatever had
  // arrived is returned.
  const auto receive = [&] {
    std::string text;
    auto s = (*ws)->Receive(
        [&text](std::string_view piece) -> base::Status {
          text.append(piece);
          return {};
        },
        deadline);
    EXPECT_TRUE(s) << s.error().message();
    return text;
  };
  (void)receive(); // auth_required
  // The server speaks first and takes commands only after auth_ok, so the order of these messages
  // is fixed.
  ASSERT_TRUE((*ws)->Send(R"({"type":"auth","access_token":"test-token"})", deadline));
  ASSERT_EQ(json::parse(receive()).at("type"), "auth_ok");
  ASSERT_TRUE((*ws)->Send(R"({"id":1,"type":"recorder/statistics_during_period",)"
                          R"("start_time":"2023-05-01T00:00:00Z","period":"hour",)"
                          R"("statistic_ids":["sensor.house_energy","sensor.grid_fossil"],)"
                          R"("types":["change","mean"],"units":{"energy":"kWh"}})",
                          deadline));
  // The change is the difference of the sums: 0.5 for the first hour, which has none before it,
  // then 1.25 - 0.5 = 0.75. An end is its start plus 3,600,000 ms. A type that was asked for but
  // not stored is null, and the text is compared whole, so the order of the keys counts.
  EXPECT_EQ(receive(), R"({"id":1,"type":"result","success":true,"result":{"sensor.house_energy":[)"
                       R"({"start":1682899200000,"end":1682902800000,"mean":null,"change":0.5},)"
                       R"({"start":1682902800000,"end":1682906400000,"mean":null,"change":0.75}],)"
                       R"("sensor.grid_fossil":[{"start":1682902800000,"end":1682906400000,)"
                       R"("mean":41.5,"change":null}]}})");
  // Closes the client's side before the program is told to stop.
  ws->reset();
  EXPECT_EQ(program.Stop(), 0);

  // Three ways to fail: a start that is not a time, a document that is not an object, and a row
  // without a start.
  for (const char *bad : {R"({"sensor.x":[{"start":"yesterday","sum":1}]})", R"([1,2])",
                          R"({"sensor.x":[{"sum":1}]})"}) {
    SCOPED_TRACE(bad);
    {
      // Opening the file anew empties it, so each case holds only its own text.
      std::ofstream f(stats);
      f << bad;
    }
    // The constructor returns here because the program exits and the pipe ends, not because a line
    // was printed.
    Program refused({"--statistics", stats.string()});
    EXPECT_EQ(refused.port, 0);
    const int status = refused.Stop();
    // The program blocks SIGTERM before it reads its flags, so the signal from Stop cannot replace
    // the exit status 2 that usage gives.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  }
  std::filesystem::remove(stats);
}

} // namespace
