// The dashboard "/" of the real binary over a cache prepared beforehand; Home
// Assistant is unreachable, so the start-up update changes nothing (and says
// so in one log line).
#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/themes.hpp"

namespace itest {
namespace {

std::string configured(std::string_view date = "\"2023-03-01T00:00:00Z\"") {
  return R"({"home_assistant":{"installation_date":)" + std::string(date) +
         R"(,"base_url":"http://127.0.0.1:9"},"dashboard":{"theme":"probe","name":"Home"}})";
}

struct Day {
  int daysBack;
  double green;
  double consumption;
};

TEST(Dashboard, ShowsTheLastEightCachedDays) {
  const std::string tz = "UTC";
  // The rows and labels of every case are taken now: no case may run past midnight.
  if (const std::int64_t second = std::time(nullptr) - LocalDayStart(tz);
      second < 60 || second > 86400 - 60)
    GTEST_SKIP() << "too close to midnight (UTC)";
  auto label = [&](int daysBack) { return DayLabel(tz, LocalDayStart(tz, daysBack)); };
  auto labels = [&](std::initializer_list<int> days) {
    std::string out;
    for (int d : days)
      out += label(d) + ",";
    return out;
  };
  struct Case {
    const char *name;
    std::vector<Day> rows;
    std::string page;
  };
  const Case cases[] = {
      {"empty cache", {}, "index L= G= E= GP=0 U=0"},
      {"only today", {{0, 50, 8}}, "index L=" + labels({0}) + " G=4, E=8, GP=0 U=0"},
      {"four days",
       {{3, 50, 8}, {2, 25, 12}, {1, 75, 4}, {0, 100, 2}},
       "index L=" + labels({3, 2, 1, 0}) + " G=4,3,3,2, E=8,12,4,2, GP=50 U=8"},
      {"means floored to two decimals",
       {{3, 0, 1}, {2, 0, 2}, {1, 100, 2}, {0, 0, 5}},
       "index L=" + labels({3, 2, 1, 0}) + " G=0,0,2,0, E=1,2,2,5, GP=33.33 U=1.66"},
      {"eight of ten days, the day eight back excluded",
       {{9, 99, 99},
        {8, 99, 99},
        {7, 10, 1},
        {6, 20, 2},
        {5, 30, 3},
        {4, 40, 4},
        {3, 50, 5},
        {2, 60, 6},
        {1, 70, 7},
        {0, 80, 8}},
       "index L=" + labels({7, 6, 5, 4, 3, 2, 1, 0}) +
           " G=0.1,0.4,0.9,1.6,2.5,3.6,4.9,6.4, E=1,2,3,4,5,6,7,8, GP=40 U=4"},
      {"gaps in the week",
       {{6, 40, 10}, {0, 60, 20}},
       "index L=" + labels({6, 0}) + " G=4,12, E=10,20, GP=40 U=10"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.WriteTheme("probe", ProbeTheme());
    dir.Write("config.json", configured());
    std::vector<CacheRow> rows;
    for (const auto &d : c.rows)
      rows.push_back({LocalDayStart(tz, d.daysBack), d.green, d.consumption});
    ASSERT_TRUE(WriteCache(dir / "database.db", rows));
    auto app = Launch(dir, {.tz = tz});
    ASSERT_TRUE(app) << app.error().message();
    auto r = (*app)->Get("/");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, ProbePage("DS", "Home", c.page));
    const auto log = Lines((*app)->Log());
    // Once per update: the start-up one, and the hourly one as well when the
    // test runs across a full hour.
    ASSERT_GE(log.size(), 1u) << "an unreachable Home Assistant is logged";
    ASSERT_LE(log.size(), 2u) << (*app)->Outputs();
    for (const auto &line : log)
      EXPECT_TRUE(LogMessage(line).starts_with("Error updating history could not read")) << line;
    auto after = ReadCache(dir / "database.db");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, [&] {
      auto sorted = rows;
      std::sort(sorted.begin(), sorted.end(),
                [](const CacheRow &a, const CacheRow &b) { return a.time < b.time; });
      return sorted;
    }()) << "the dashboard only reads";
  }
}

// Rows keyed at the day starts of another zone are labelled in the zone the
// process runs in now: UTC midnight is the evening before in UTC-5.
TEST(Dashboard, LabelsUseTheProcessZone) {
  const std::string tz = "XYZ5"; // five hours behind UTC, no daylight saving
  WorkDir dir;
  dir.WriteTheme("probe", ProbeTheme());
  dir.Write("config.json", configured());
  const std::int64_t days[] = {LocalDayStart("UTC", 3), LocalDayStart("UTC", 2)};
  ASSERT_TRUE(WriteCache(dir / "database.db", {{days[0], 50, 2}, {days[1], 50, 4}}));
  auto app = Launch(dir, {.tz = tz});
  ASSERT_TRUE(app) << app.error().message();
  auto r = (*app)->Get("/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, ProbePage("DS", "Home",
                               "index L=" + DayLabel(tz, days[0]) + "," + DayLabel(tz, days[1]) +
                                   ", G=1,2, E=2,4, GP=50 U=2"));
  EXPECT_NE(DayLabel(tz, days[0]), DayLabel("UTC", days[0]));
}

TEST(Dashboard, UnsetInstallationDateShowsTheConfigurationError) {
  const char *dates[] = {"null", "\"0001-01-01T00:00:00Z\""};
  for (const char *date : dates) {
    SCOPED_TRACE(date);
    WorkDir dir;
    dir.WriteTheme("probe", ProbeTheme());
    dir.Write("config.json", configured(date));
    ASSERT_TRUE(WriteCache(dir / "database.db", {{LocalDayStart("UTC", 0), 50, 8}}));
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    auto r = (*app)->Get("/");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.starts_with("<base>DS:Home|config-error The installation date is not set!"))
        << r->body;
    EXPECT_NE(r->body.find("This is normal if you"), std::string::npos) << r->body;
  }
}

// A cache that cannot be read is the handler's error: 500 with its text.
TEST(Dashboard, UnreadableCacheAnswers500) {
  WorkDir dir;
  dir.WriteTheme("probe", ProbeTheme());
  dir.Write("config.json", configured());
  // A table of that name with other columns makes the reading statement fail.
  auto st = ExecSQL(dir / "database.db", "CREATE TABLE cache (x, y);");
  ASSERT_TRUE(st) << st.error().message();
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  auto r = (*app)->Get("/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(r->body.find("no such column"), std::string::npos) << r->body;
}

} // namespace
} // namespace itest
