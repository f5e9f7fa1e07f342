// GET /metrics of the real binary: off unless KELVARA_METRICS switches it on;
// when on, the figures of the start-up update against the fake Home
// Assistant, the responses counted by status class, and nothing of the
// installation's settings.
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"
#include "integration/series_config.hpp"
#include "integration/series_fixture.hpp"
#include "integration/themes.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {
namespace {

// The samples of an exposition, by series ("name" or "name{labels}"); every
// other line must be a HELP or TYPE comment.
std::map<std::string, double> samples(const std::string &body) {
  std::map<std::string, double> out;
  for (const auto &line : Lines(body)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE "))
      continue;
    // The value follows the last space; splitting at the first one would break a series whose
    // label value contains a space. For example, name{code="2xx"} 1 becomes the key
    // name{code="2xx"} with the value 1.
    const auto space = line.rfind(' ');
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the line is skipped below.
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos)
      continue;
    // A series that appears twice keeps its last value, and text that is not a number reads as 0.
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

class Metrics : public SeriesFixture {
protected:
  // A skip or a failed ASSERT in the base class only returns from the base class's SetUp, so this
  // one has to ask whether to go on. config.json carries the address of fake_ and must exist
  // before a test launches the server.
  void SetUp() override {
    SeriesFixture::SetUp();
    if (setUpStopped())
      return;
    dir_.Write("config.json", SeriesConfigJSON(fake_.BaseURL()));
  }
};

TEST_F(Metrics, OffUnlessTheVariableSwitchesItOn) {
  struct Case {
    const char *name;
    std::optional<std::string> value;
    bool on;
    bool logged; // a line says the value was not understood
  };
  const Case cases[] = {
      {"unset", std::nullopt, false, false},
      {"empty", "", false, false},
      {"0", "0", false, false},
      {"off", "off", false, false},
      {"1", "1", true, false},
      {"TRUE", "TRUE", true, false},
      {"a typo", "enabled", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions options;
    // Without a value the variable is not passed at all, which is a different case from passing it
    // empty.
    if (c.value)
      options.env.emplace_back("KELVARA_METRICS", *c.value);
    auto app = Launch(dir_, options);
    ASSERT_TRUE(app) << app.error().message();
    auto r = (*app)->Get("/metrics");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.on ? 200 : 404);
    // Switched off, the route must look like any unknown path.
    if (!c.on) {
      EXPECT_EQ(r->body, "Cannot GET /metrics");
    }
    // The text searched for quotes the value "enabled", so it is the message of the typo row.
    const bool logged =
        (*app)->Stderr().find("KELVARA_METRICS=\"enabled\" is neither 1 (metrics "
                              "on) nor 0 (off); /metrics stays off") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << (*app)->Outputs();
  }
}

TEST_F(Metrics, ReportsTheUpdateTheCacheAndTheResponses) {
  // Taken before the launch because the update under test runs during start-up.
  const auto before = static_cast<double>(std::time(nullptr));
  auto app = Launch(dir_, {.env = {{"KELVARA_METRICS", "1"}}});
  ASSERT_TRUE(app) << app.error().message();

  // The exact counts below depend on these two requests and no others coming before the scrape.
  ASSERT_EQ((*app)->Get("/")->status, 200);
  ASSERT_EQ((*app)->Get("/no-such-page")->status, 404);
  auto r = (*app)->Get("/metrics");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r->Header("Cache-Control"), "no-store");
  EXPECT_EQ(r->Headers("Set-Cookie").size(), 0u);

  // Not const, since operator[] is used for the lookups; it adds a series that is not there with
  // the value 0. The 1xx and 3xx classes are therefore checked with count(), which tells a missing
  // series from a zero.
  auto m = samples(r->body);
  const auto rows = ReadCache(dir_ / "database.db");
  ASSERT_TRUE(rows) << rows.error().message();
  // The gauge must agree with the rows actually in the database file.
  EXPECT_EQ(m["kelvara_cache_days"], static_cast<double>(rows->size()));
  EXPECT_GE(m["kelvara_update_last_success_timestamp_seconds"], before);
  EXPECT_LE(m["kelvara_update_last_success_timestamp_seconds"],
            static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_EQ(m["kelvara_update_last_failure_timestamp_seconds"], 0);
  EXPECT_EQ(m["kelvara_update_failures_total"], 0);
  EXPECT_GT(m["kelvara_update_duration_seconds"], 0);
  EXPECT_LT(m["kelvara_update_duration_seconds"], 10);
  // The page and the 404 before this scrape; the scrape itself counts from the next.
  EXPECT_EQ(m["kelvara_http_requests_total{code=\"2xx\"}"], 1);
  EXPECT_EQ(m["kelvara_http_requests_total{code=\"4xx\"}"], 1);
  EXPECT_EQ(m["kelvara_http_requests_total{code=\"5xx\"}"], 0);
  EXPECT_EQ(m.count("kelvara_http_requests_total{code=\"1xx\"}"), 1u);
  EXPECT_EQ(m.count("kelvara_http_requests_total{code=\"3xx\"}"), 1u);
  // Ten series are named above: the cache days, two timestamps, the failures, the duration and
  // five status classes. The build info checked below is the eleventh.
  EXPECT_EQ(m.size(), 11u) << r->body;
  bool versioned = false;
  // The version changes from build to build, so the series is recognised by its prefix and its
  // value of 1.
  for (const auto &[series, value] : m)
    versioned |= series.starts_with("kelvara_build_info{version=\"") && value == 1;
  EXPECT_TRUE(versioned) << r->body;

  // Public, so it tells nothing of the settings.
  for (const std::string &secret : {fake_.BaseURL(), std::string("tok"), std::string("sensor."),
                                    std::string("admin"), Sha256Hex("pw")})
    EXPECT_EQ(r->body.find(secret), std::string::npos) << secret;

  auto again = (*app)->Get("/metrics");
  ASSERT_TRUE(again);
  // The page and the first scrape make 2; this second scrape is not yet in its own figures.
  EXPECT_EQ(samples(again->body)["kelvara_http_requests_total{code=\"2xx\"}"], 2);
  auto head = (*app)->Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST_F(Metrics, AFailedUpdateIsCountedAndTimed) {
  // The fault must be set before the launch to meet the start-up update. The server has to come up
  // and serve /metrics all the same.
  fake_.SetFault(fakeha::Fault::k500);
  const auto before = static_cast<double>(std::time(nullptr));
  auto app = Launch(dir_, {.env = {{"KELVARA_METRICS", "1"}}});
  ASSERT_TRUE(app) << app.error().message();
  auto r = (*app)->Get("/metrics");
  ASSERT_TRUE(r) << r.error().message();
  auto m = samples(r->body);
  EXPECT_EQ(m["kelvara_update_failures_total"], 1);
  EXPECT_GE(m["kelvara_update_last_failure_timestamp_seconds"], before);
  // 0 stands for "never": no update has succeeded since the start.
  EXPECT_EQ(m["kelvara_update_last_success_timestamp_seconds"], 0);
  EXPECT_EQ(m["kelvara_cache_days"], 0);
}

} // namespace
} // namespace itest
