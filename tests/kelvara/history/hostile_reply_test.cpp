// The history requests against a hostile Home Assistant (the fake's hostile
// faults): whatever it sends, a request ends by its 10-second deadline or at
// once with an error that says what and for which sensor, the memory it
// takes stays small, and nothing of it holds up the next request. A text
// that never ends is not kept and ends with the deadline; one that ends past
// the bound fails the reply there.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include "kelvara/config/config.hpp"
#include "kelvara/history/reply_reader.hpp"
#include "kelvara/history/requests.hpp"
#include "kelvara/history/sensor_check.hpp"
#include "platform/httpclient/deadline.hpp"
#include "platform/httpclient/test_support.hpp"
#include "platform/time/instant.hpp"
#include "support/fake_home_assistant.hpp"

namespace kelvara {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers keep shadow memory beside every byte the process touches, and
// AddressSanitizer holds freed blocks back for a while before reusing them.
constexpr long kShadowFactor = 4;
#else
constexpr long kShadowFactor = 1;
#endif

using fakeha::Fault;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Peak resident memory from now on, above what is resident now.
class PeakMemory {
public:
  PeakMemory() {
    // "5" resets the peak (VmHWM) to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = statusKB("VmRSS");
  }
  [[nodiscard]] long GrowthKB() const { return statusKB("VmHWM") - start_; }

private:
  long start_ = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Hostile {
  const char *name;
  Fault fault;
  bool bulk;            ///< the bulk form (day groups) rather than one day
  const char *expected; ///< in the error's message
  bool timeout;         ///< ends by the deadline rather than at once
};

void PrintTo(const Hostile &h, std::ostream *os) {
  *os << h.name;
}

// Each case may wait for the whole 10 s, so each runs as a test of its own
// and they run side by side.
class HostileReplyTest : public ::testing::TestWithParam<Hostile> {
protected:
  void SetUp() override {
    ASSERT_TRUE(hostile_.Start());
    ASSERT_TRUE(healthy_.Start());
    healthy_.SetGenerator(fakeha::SyntheticGenerator());
    config_.HomeAssistant.APIKey = "test-token";
  }

  fakeha::FakeHomeAssistant hostile_, healthy_;
  Config config_;
};

TEST_P(HostileReplyTest, EndsInTimeInLittleMemoryAndHoldsNothingUp) {
  const Hostile &c = GetParam();
  httpclient_test::NoProxyEnv env;
  hostile_.SetFault(c.fault);
  config_.HomeAssistant.BaseURL = hostile_.BaseURL();
  const ktime::Instant now = ktime::Now();

  PeakMemory memory;
  const auto start = std::chrono::steady_clock::now();
  base::Status outcome;
  if (c.bulk) {
    auto days = config_.historyBulkDelta("sensor.energy", now.Add(-3 * 24 * ktime::kHour), now);
    if (!days)
      outcome = base::Fail(days.error());
  } else {
    auto day = config_.historyDelta("sensor.energy", now);
    if (!day)
      outcome = base::Fail(day.error());
  }
  const double took = secondsSince(start);
  ASSERT_FALSE(outcome);
  const base::Error &error = outcome.error();
  EXPECT_NE(error.message().find(c.expected), std::string::npos) << error.message();
  EXPECT_NE(error.message().find("sensor.energy"), std::string::npos) << error.message();
  EXPECT_EQ(error.Is(httpclient::errTimeout), c.timeout) << error.message();
  const double margin = 1.5 * testsupport::SlowdownFactor();
  if (c.timeout) {
    EXPECT_GE(took, 9.99);
    EXPECT_LT(took, 10.0 + margin);
  } else {
    EXPECT_LT(took, margin);
  }
  const long growth = memory.GrowthKB();
  RecordProperty("peak_above_idle_kB", static_cast<int>(growth));
  EXPECT_LE(growth, 16 * 1024 * kShadowFactor) << "peak above idle, kB";

  // The next request, to a healthy Home Assistant, goes through at once.
  config_.HomeAssistant.BaseURL = healthy_.BaseURL();
  const auto next = std::chrono::steady_clock::now();
  auto day = config_.historyDelta("sensor.energy", ktime::Now());
  ASSERT_TRUE(day) << day.error().message();
  EXPECT_GT(day->Value, 0.0f);
  EXPECT_LT(secondsSince(next), margin);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileReplyTest,
    ::testing::Values(
        Hostile{"EndlessInterimReplies", Fault::kEndlessInterim, false, "no complete reply", true},
        Hostile{"EndlessBody", Fault::kEndlessBody, true, "the body did not arrive", true},
        Hostile{"HugeChunkSize", Fault::kHugeChunkSize, false, "malformed reply", false},
        Hostile{"EndlessState", Fault::kLongState, false, "the body did not arrive", true},
        Hostile{"LongKey", Fault::kLongKey, false, "the body did not arrive", true},
        Hostile{"LongAttribute", Fault::kLongAttribute, false, "the body did not arrive", true},
        Hostile{"GzipBombOfOneString", Fault::kGzipBombString, false, "the body did not arrive",
                true},
        Hostile{"GzipBombOfOrdinaryRows", Fault::kGzipBombRows, true, "the body did not arrive",
                true}),
    [](const ::testing::TestParamInfo<Hostile> &p) { return std::string(p.param.name); });

// Replies that are not JSON of the right shape say whose reply it was.
TEST(HostileReplyErrorsTest, JsonErrorsNameTheSensor) {
  httpclient_test::NoProxyEnv env;
  const std::string deep = "[[{\"attributes\":" + std::string(20000, '[');
  struct Case {
    const char *name;
    std::string body;
    const char *expected;
    bool tooLarge = false;
  } cases[] = {
      {"incomplete", "[[{\"state\":\"1\"", "json: incomplete JSON"},
      {"too deep", deep, "json: too deep"},
      {"a long last_updated", "[[{\"last_updated\":\"" + std::string(5000, '1') + "\"}]]",
       "json: a last_updated longer than 4096 bytes", true},
      {"a long state", "[[{\"state\":\"" + std::string(4097, '1') + "\"}]]",
       "json: a state longer than 4096 bytes", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    httpclient_test::CannedServer server([&c](const std::string &) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
             c.body;
    });
    Config config;
    config.HomeAssistant.BaseURL = "http://127.0.0.1:" + std::to_string(server.port());
    auto day = config.historyDelta("sensor.energy", ktime::Now());
    ASSERT_FALSE(day);
    EXPECT_NE(day.error().message().find(c.expected), std::string::npos) << day.error().message();
    EXPECT_TRUE(day.error().message().starts_with("the history of \"sensor.energy\": "))
        << day.error().message();
    EXPECT_EQ(day.error().Is(errReplyTooLarge), c.tooLarge);
  }
}

// A state object too large to be one is refused with advice that fits: the
// peer answered, so "could not reach" would send the administrator astray.
TEST(HostileReplyErrorsTest, AnOversizeStateIsNotCalledUnreachable) {
  httpclient_test::NoProxyEnv env;
  fakeha::FakeHomeAssistant fake;
  ASSERT_TRUE(fake.Start());
  fake.SetAttributes("sensor.energy", R"({"unit_of_measurement":"kWh","junk":")" +
                                          std::string(300 * 1024, 'j') + "\"}");
  HomeAssistant ha;
  ha.BaseURL = fake.BaseURL();
  ha.APIKey = "test-token";
  Sensors sensors;
  sensors.PolledSmartEnergySummation = "sensor.energy";
  sensors.FossilPercentage = "sensor.fossil";
  auto checked = checkSensors(ha, sensors);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().error.Is(errReplyTooLarge)) << checked.error().error.message();
  EXPECT_NE(checked.error().error.message().find("\"sensor.energy\""), std::string::npos)
      << checked.error().error.message();
  EXPECT_EQ(checked.error().advice, oversizeAdvice(ha.BaseURL));
  EXPECT_NE(checked.error().advice, unreachableAdvice(ha.BaseURL));
}

} // namespace
} // namespace kelvara
