// The start-up history update of the real binary against the fake Home
// Assistant (serving the series of energy_series.hpp): which rows the cache
// holds afterwards, what each fault of the peer leaves behind and logs, and
// saves that rebuild the cache while the dashboard is read.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"
#include "integration/series_config.hpp"
#include "integration/series_fixture.hpp"
#include "integration/themes.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {
namespace {

constexpr std::string_view kTZ = kSeriesTZ;
constexpr int kDays = kSeriesDays;

std::int64_t day(int k) {
  return SeriesDay(k);
}

std::string dateOf(int k) {
  return UTCInstant(SeriesDay(k)).FormatRFC3339();
}

// Today's row as the single-day run computes it: its window starts at
// midnight, so yesterday's last readings (meter 1902, fossil 20) count too.
const CacheRow kTodaySingleDay = {0, static_cast<double>(100.0f - 40.0f / 3.0f), 99.0};

CacheRow wholeDay(int k) {
  return WholeDay(k);
}

class History : public SeriesFixture {
protected:
  std::string config(const std::string &installationDate, std::string_view admin = "{}") const {
    return R"({"home_assistant":{"installation_date":)" + installationDate + R"(,"base_url":")" +
           fake_.BaseURL() +
           R"(","api_key":"tok"},"sensors":{"polled_smart_energy_summation":"sensor.energy",)"
           R"("fossil_percentage":"sensor.fossil"},"administrator":)" +
           std::string(admin) + R"(,"dashboard":{"name":"Home","theme":"probe"}})";
  }

  // Rows (1, 1) for the days `from` to `to` back.
  void prefill(int from, int to) {
    std::vector<CacheRow> rows;
    for (int k = from; k >= to; --k)
      rows.push_back({day(k), 1, 1});
    ASSERT_TRUE(WriteCache(dir_ / "database.db", rows));
  }

  std::vector<CacheRow> cache() const {
    auto rows = ReadCache(dir_ / "database.db");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<CacheRow>{};
  }

  std::vector<std::string> logMessages(const Kelvara &app) const {
    std::vector<std::string> out;
    for (const auto &line : Lines(app.Log())) {
      EXPECT_TRUE(IsLogLine(line)) << line;
      out.push_back(LogMessage(line));
    }
    return out;
  }
};

// Six of the eight days cached and the installation long ago: the start-up
// run writes today, finds the window short and refills the last 192 hours,
// which touch nine days; the day eight back only gets a kept row, its meter
// having a single reading in the window.
TEST_F(History, StartUpRefillsAShortWindow) {
  prefill(5, 0);
  dir_.Write("config.json", config("\"" + dateOf(30) + "\""));
  auto app = Launch(dir_, {.tz = std::string(kTZ)});
  ASSERT_TRUE(app) << app.error().message();

  std::vector<CacheRow> want = {{day(8), 10, 0}};
  for (int k = 7; k >= 0; --k)
    want.push_back(wholeDay(k));
  EXPECT_EQ(cache(), want);
  EXPECT_EQ(logMessages(**app), std::vector<std::string>{});

  // Two requests for today, then two for the 192 hours, each with the token.
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto &r : requests) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_TRUE(r.target.starts_with("/api/history/period/")) << r.target;
  }
  EXPECT_NE(requests[0].target.find("filter_entity_id=sensor.fossil"), std::string::npos);
  EXPECT_NE(requests[1].target.find("filter_entity_id=sensor.energy"), std::string::npos);

  // The dashboard shows the eight days of its window, oldest first.
  auto page = (*app)->Get("/");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
  std::string labels;
  for (int d = 7; d >= 0; --d)
    labels += DayLabel(kTZ, day(d)) + ",";
  EXPECT_EQ(page->body, ProbePage("DS", "Home",
                                  "index L=" + labels +
                                      " G=1.6,2.1,2.4,2.5,2.4,2.1,1.6,0.9, E=8,7,6,5,4,3,2,1,"
                                      " GP=50 U=5"));
}

// A full window needs no refill: only today's row changes.
TEST_F(History, FullWindowOnlyRewritesToday) {
  prefill(7, 0);
  dir_.Write("config.json", config("\"" + dateOf(30) + "\""));
  auto app = Launch(dir_, {.tz = std::string(kTZ)});
  ASSERT_TRUE(app) << app.error().message();
  std::vector<CacheRow> want;
  for (int k = 7; k >= 1; --k)
    want.push_back({day(k), 1, 1});
  want.push_back({day(0), kTodaySingleDay.green, kTodaySingleDay.consumption});
  EXPECT_EQ(cache(), want);
  EXPECT_EQ(fake_.Requests().size(), 2u) << "no bulk requests";
  EXPECT_EQ(logMessages(**app), std::vector<std::string>{});
}

// Installed three days ago: fewer than eight rows, but the installation is
// not 192 hours old, so there is no refill.
TEST_F(History, RecentInstallationIsNotRefilled) {
  dir_.Write("config.json", config("\"" + dateOf(3) + "\""));
  auto app = Launch(dir_, {.tz = std::string(kTZ)});
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(cache(),
            (std::vector<CacheRow>{{day(0), kTodaySingleDay.green, kTodaySingleDay.consumption}}));
  EXPECT_EQ(fake_.Requests().size(), 2u);
  EXPECT_EQ(logMessages(**app), std::vector<std::string>{});
}

// No installation date: today's row is written, the refill refuses and says so.
TEST_F(History, UnsetInstallationDateLogsTheRefusedRefill) {
  prefill(5, 0);
  dir_.Write("config.json", config("null"));
  auto app = Launch(dir_, {.tz = std::string(kTZ)});
  ASSERT_TRUE(app) << app.error().message();
  std::vector<CacheRow> want;
  for (int k = 5; k >= 1; --k)
    want.push_back({day(k), 1, 1});
  want.push_back({day(0), kTodaySingleDay.green, kTodaySingleDay.consumption});
  EXPECT_EQ(cache(), want);
  EXPECT_EQ(logMessages(**app),
            std::vector<std::string>{"Error refreshing cache installation date not set"});
  EXPECT_EQ(fake_.Requests().size(), 2u) << "nothing is fetched for the refused refill";
}

// Whatever goes wrong at the peer, the cache keeps what it had. A failed
// request is logged in one line; a reply without a series leaves today's
// green share not a number, which the table refuses, and that is logged.
// Either way the dashboard says that its last update failed.
TEST_F(History, PeerFaultsLeaveTheCacheAsItWas) {
  fake_.SetStatistics(false); // the raw history's faults alone
  const std::string readFailed =
      "Error updating history could not read sensor.fossil from Home Assistant: ";
  const std::string notNull = "Error inserting into cache NOT NULL constraint failed: "
                              "cache.green_energy_percentage";
  struct Case {
    const char *name;
    fakeha::Fault fault;
    std::string token;
    std::string log; // the one line logged, or its beginning
  };
  const Case cases[] = {
      {"500", fakeha::Fault::k500, "tok", readFailed},
      {"503", fakeha::Fault::k503, "tok", readFailed},
      {"wrong token", fakeha::Fault::kNone, "other", readFailed},
      {"not JSON", fakeha::Fault::kNotJson, "tok", readFailed},
      {"body cut short", fakeha::Fault::kCutShort, "tok", readFailed},
      {"chunked body cut short", fakeha::Fault::kCutShortChunked, "tok", readFailed},
      {"redirect to another host drops the token", fakeha::Fault::kRedirectOtherHost, "tok",
       readFailed},
      {"empty list", fakeha::Fault::kEmptyList, "tok", notNull},
      {"null", fakeha::Fault::kNull, "tok", notNull},
      {"two series", fakeha::Fault::kTwoSeries, "tok", notNull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.WriteTheme("probe", FreshnessTheme());
    std::vector<CacheRow> before;
    for (int k = 5; k >= 0; --k)
      before.push_back({day(k), 50.0 + k, 10.0 + k});
    ASSERT_TRUE(WriteCache(dir / "database.db", before));
    dir.Write("config.json", config("\"" + dateOf(30) + "\""));
    fake_.SetFault(c.fault);
    fake_.SetToken(c.token);
    auto app = Launch(dir, {.tz = std::string(kTZ)});
    ASSERT_TRUE(app) << app.error().message();
    auto after = ReadCache(dir / "database.db");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, before);
    const auto log = logMessages(**app);
    // Once per update: the start-up one, and the hourly one as well when the
    // test runs across a full hour.
    ASSERT_GE(log.size(), 1u) << (*app)->Outputs();
    ASSERT_LE(log.size(), 2u) << (*app)->Outputs();
    for (const auto &line : log)
      EXPECT_TRUE(line.starts_with(c.log)) << line;
    auto page = (*app)->Get("/");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->status, 200) << "the dashboard still shows the cache";
    EXPECT_NE(page->body.find("failed=true stale=true current=true success= newest=" +
                              DayLabel(kTZ, day(0))),
              std::string::npos)
        << page->body;
  }
}

// The update status as the index page receives it: after a good start-up
// run the time of the success and no failure; the figures are today's.
TEST_F(History, SuccessfulUpdateReachesThePage) {
  prefill(7, 0);
  dir_.WriteTheme("probe", FreshnessTheme());
  dir_.Write("config.json", config("\"" + dateOf(30) + "\""));
  const std::time_t before = std::time(nullptr);
  auto app = Launch(dir_, {.tz = std::string(kTZ)});
  ASSERT_TRUE(app) << app.error().message();
  auto page = (*app)->Get("/");
  ASSERT_TRUE(page) << page.error().message();
  const std::string today = DayLabel(kTZ, day(0));
  // The start-up run ended within the few seconds since `before`.
  std::string times;
  for (std::time_t t = before; t <= std::time(nullptr); ++t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char hhmm[8];
    std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
    if (page->body.find("success=" + std::string(hhmm) + " ") != std::string::npos)
      times = hhmm;
  }
  EXPECT_FALSE(times.empty()) << page->body;
  EXPECT_NE(page->body.find("failed=false stale=false current=true success=" + times +
                            " newest=" + today + " today=" + today + " reason=|"),
            std::string::npos)
      << page->body;
}

// Saves rebuild the cache on request threads while the dashboard is read
// from many others: every read answers a whole page, both saves succeed,
// config.json holds one complete record, and no row is lost.
TEST_F(History, ConcurrentSavesAndReadsLoseNothing) {
  dir_.Write("config.json", config("\"" + dateOf(30) + "\""));
  auto app = Launch(dir_, {.tz = std::string(kTZ)});
  ASSERT_TRUE(app) << app.error().message();
  const Kelvara &k = **app;

  auto form = [&](const std::string &name) {
    return FormBody(SeriesForm(fake_.BaseURL(), name, dateOf(kDays - 1).substr(0, 10)));
  };
  std::vector<std::string> saveBodies(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      auto r = k.PostForm("/admin", form("Save " + std::to_string(i)));
      saveBodies[static_cast<std::size_t>(i)] = r ? r->body : "error: " + r.error().message();
    });
  std::atomic<int> whole{0}, broken{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto r = k.Get("/");
        if (r && r->status == 200 && r->body.starts_with("<base>DS:Home|index L=") &&
            r->body.ends_with("</base>"))
          ++whole;
        else
          ++broken;
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(whole.load(), 90);
  for (const auto &body : saveBodies)
    EXPECT_NE(body.find("warning=Restart needed|"), std::string::npos) << body;

  std::vector<CacheRow> want = {{day(kDays - 1), 0, 10}};
  for (int d = kDays - 2; d >= 0; --d)
    want.push_back(wholeDay(d));
  EXPECT_EQ(cache(), want);

  const auto saved = dir_.Read("config.json");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->find("\"name\":\"Save 0\"") != std::string::npos ||
              saved->find("\"name\":\"Save 1\"") != std::string::npos)
      << *saved;
  EXPECT_TRUE(saved->ends_with("}}")) << *saved;
  EXPECT_EQ(logMessages(k), std::vector<std::string>{});
}

// The dashboard page is kept between requests, yet every change of the cache
// shows on the very next request: an UPDATE by another process (as the sqlite3
// shell would make) and rows the process writes itself (a save rebuilding the
// cache). Each answer is compared with a fresh render: a second process started
// on a copy of the database, its Home Assistant unreachable so it writes nothing.
TEST_F(History, DashboardShowsEveryChangeOnTheNextRequest) {
  prefill(7, 0);
  dir_.Write("config.json", config("\"" + dateOf(30) + "\""));
  auto app = Launch(dir_, {.tz = std::string(kTZ)});
  ASSERT_TRUE(app) << app.error().message();

  auto get = [&] {
    auto r = (*app)->Get("/");
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(r ? r->status : 0, 200);
    return r ? r->body : std::string();
  };
  auto fresh = [&] {
    WorkDir copy;
    copy.WriteTheme("probe", ProbeTheme());
    copy.Write("config.json", R"({"home_assistant":{"installation_date":")" + dateOf(30) +
                                  R"(","base_url":"http://127.0.0.1:9"},)"
                                  R"("dashboard":{"name":"Home","theme":"probe"}})");
    std::filesystem::copy_file(dir_ / "database.db", copy / "database.db");
    auto other = Launch(copy, {.tz = std::string(kTZ)});
    EXPECT_TRUE(other) << other.error().message();
    if (!other)
      return std::string();
    auto r = (*other)->Get("/");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->body : std::string();
  };

  const std::string first = get();
  EXPECT_EQ(first, fresh());
  EXPECT_EQ(get(), first);

  ASSERT_TRUE(ExecSQL(
      dir_ / "database.db",
      "UPDATE cache SET energy_consumption = 42 WHERE time = " + std::to_string(day(3)) + ";"));
  const std::string updated = get();
  EXPECT_NE(updated, first);
  EXPECT_NE(updated.find(",42,"), std::string::npos) << updated;
  EXPECT_EQ(updated, fresh());

  auto saved = (*app)->PostForm(
      "/admin", FormBody(SeriesForm(fake_.BaseURL(), "Home", dateOf(kDays - 1).substr(0, 10))));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_NE(saved->body.find("warning=Restart needed|"), std::string::npos) << saved->body;
  const std::string rebuilt = get();
  EXPECT_NE(rebuilt, updated);
  EXPECT_EQ(rebuilt, fresh());
  EXPECT_EQ(get(), rebuilt);
}

} // namespace
} // namespace itest
