// The exposition of /metrics as Prometheus reads it, and the switch's values.
#include "kelvara/pages/metrics.hpp"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

// The whole output is compared as one string, so the order of the families, the wording of each
// HELP line and the TYPE lines are all fixed here. Adding or rewording a family means changing
// this expectation too.
TEST(Metrics, RendersEveryFamilyInTheTextFormat) {
  MetricsValues v;
  v.Version = "1.2~git3.abc";
  // The 250000000 nanoseconds come out as .25 without trailing zeros, while the failure below, on
  // a whole second, prints with no decimal point.
  v.Updates.LastSuccess = ktime::Instant::FromUnix(1767225600, 250000000, ktime::Zone::UTC());
  v.Updates.LastFailedAt = ktime::Instant::FromUnix(1767222000, 0, ktime::Zone::UTC());
  v.Updates.LastDuration = 1500 * ktime::kMillisecond;
  v.Updates.Failures = 3;
  v.CacheDays = 8;
  // Slot i counts the status class i + 1, so 120 in slot 1 becomes code="2xx". A class with no
  // responses still gets its line, as 1xx shows with 0.
  v.Responses = {0, 120, 4, 7, 1};
  EXPECT_EQ(RenderMetrics(v),
            "# HELP kelvara_build_info The version of the running Kelvara; always 1.\n"
            "# TYPE kelvara_build_info gauge\n"
            "kelvara_build_info{version=\"1.2~git3.abc\"} 1\n"
            "# HELP kelvara_update_last_success_timestamp_seconds When the last history update "
            "that succeeded ended, in Unix time; 0 before the first.\n"
            "# TYPE kelvara_update_last_success_timestamp_seconds gauge\n"
            "kelvara_update_last_success_timestamp_seconds 1767225600.25\n"
            "# HELP kelvara_update_last_failure_timestamp_seconds When the last history update "
            "that failed ended, in Unix time; 0 before the first.\n"
            "# TYPE kelvara_update_last_failure_timestamp_seconds gauge\n"
            "kelvara_update_last_failure_timestamp_seconds 1767222000\n"
            "# HELP kelvara_update_duration_seconds How long the last history update took, "
            "whatever its outcome; 0 before the first.\n"
            "# TYPE kelvara_update_duration_seconds gauge\n"
            "kelvara_update_duration_seconds 1.5\n"
            "# HELP kelvara_update_failures_total History updates that failed since start-up.\n"
            "# TYPE kelvara_update_failures_total counter\n"
            "kelvara_update_failures_total 3\n"
            "# HELP kelvara_cache_days Days of the dashboard's eight-day window that the cache "
            "holds.\n"
            "# TYPE kelvara_cache_days gauge\n"
            "kelvara_cache_days 8\n"
            "# HELP kelvara_http_requests_total HTTP responses sent since start-up, by status "
            "class.\n"
            "# TYPE kelvara_http_requests_total counter\n"
            "kelvara_http_requests_total{code=\"1xx\"} 0\n"
            "kelvara_http_requests_total{code=\"2xx\"} 120\n"
            "kelvara_http_requests_total{code=\"3xx\"} 4\n"
            "kelvara_http_requests_total{code=\"4xx\"} 7\n"
            "kelvara_http_requests_total{code=\"5xx\"} 1\n");
}

TEST(Metrics, EscapesTheVersionAndLeavesOutAnUnreadableCache) {
  MetricsValues v;
  // A quote, a backslash and a line feed must each come out as a two-character escape; a raw line
  // feed would split the sample over two lines.
  v.Version = "a\"b\\c\nd";
  const std::string out = RenderMetrics(v);
  EXPECT_NE(out.find("kelvara_build_info{version=\"a\\\"b\\\\c\\nd\"} 1\n"), std::string::npos)
      << out;
  // CacheDays was never set. Searching for the bare name also covers the HELP and TYPE lines, so
  // the family has to vanish as a whole, whereas an update that never happened is still reported
  // as 0.
  EXPECT_EQ(out.find("kelvara_cache_days"), std::string::npos) << out;
  EXPECT_NE(out.find("kelvara_update_last_success_timestamp_seconds 0\n"), std::string::npos);
}

TEST(Metrics, TheSwitchTakesTheUsualWordsAndRefusesOthers) {
  struct Case {
    const char *value;
    std::optional<bool> on; // empty: an error
  };
  // Null stands for a variable that is not set and counts as off, like the empty text. Letter case
  // does not matter, but blanks are not trimmed and no number besides 0 and 1 is taken.
  const Case cases[] = {{nullptr, false},
                        {"", false},
                        {"0", false},
                        {"false", false},
                        {"No", false},
                        {"OFF", false},
                        {"1", true},
                        {"true", true},
                        {"Yes", true},
                        {"on", true},
                        {"2", std::nullopt},
                        {" 1", std::nullopt},
                        {"enabled", std::nullopt}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const auto got = MetricsEnabled(c.value);
    // This asks whether a value is expected at all, not whether it is true: the row "0" holds
    // false and still takes this branch.
    if (c.on) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.on);
    } else {
      ASSERT_FALSE(got);
      // The message quotes the value exactly as given, blank included for " 1". Building a string
      // from null would be undefined, but the null row expects a value and so never gets here.
      EXPECT_EQ(got.error().message(), "KELVARA_METRICS=\"" + std::string(c.value) +
                                           "\" is neither 1 (metrics on) nor 0 (off)");
    }
  }
}

} // namespace
} // namespace kelvara
