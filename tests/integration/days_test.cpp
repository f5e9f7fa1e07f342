// A day is a local calendar day, through the real binary: saves of the admin
// form that rebuild the cache from an installation date far back, in zones
// west and east of UTC, against the fake Home Assistant. The series differ
// from date to date, so a day keyed wrongly or carried over shows.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/series_config.hpp"
#include "integration/themes.hpp"
#include "platform/time/instant.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {
namespace {

// Local dates with readings: today and the days before it.
constexpr int kDays = 110;

// For the local date k days back, two readings just after its midnight: the
// meter reads 1000 + 200·(kDays − k), then k + 1 more; the fossil share is
// 10·(k mod 9) + 10 at both (the second written with one more zero). A whole date's row is thus (90
// − 10·(k mod 9), k + 1), distinct from every other date's within a month and beyond.
struct Series {
  std::string tz;

  std::int64_t day(int k) const { return LocalDayStart(tz, k); }
  static double fossil(int k) { return 10.0 * (k % 9) + 10.0; }
  static int meter(int k) { return 1000 + 200 * (kDays - k); }

  CacheRow wholeDay(int k) const { return {day(k), 100.0 - fossil(k), static_cast<double>(k + 1)}; }

  void load(fakeha::FakeHomeAssistant &fake) const {
    std::vector<fakeha::State> energy, fossilShare;
    for (int k = kDays - 1; k >= 0; --k) {
      const auto at = [&](int seconds) {
        return ktime::Instant::FromUnix(day(k) + seconds, 0, ktime::Zone::UTC());
      };
      energy.push_back({at(60), std::to_string(meter(k))});
      energy.push_back({at(120), std::to_string(meter(k) + k + 1)});
      fossilShare.push_back({at(60), std::to_string(fossil(k))});
      // The same value written differently: a change of state, as Home
      // Assistant sends only rows whose state changed.
      fossilShare.push_back({at(120), std::to_string(fossil(k)) + "0"});
    }
    fake.SetSeries("sensor.energy", energy);
    fake.SetSeries("sensor.fossil", fossilShare);
  }

  // True when today's readings lie in the past and no run of a few minutes
  // can straddle the local midnight.
  bool usableNow() const {
    const std::int64_t second = std::time(nullptr) - day(0);
    return second >= 300 && second <= 86400 - 300;
  }
};

// A zone west of UTC whose clock reads 07:37 now (or, before 07:40 UTC,
// half the UTC clock), so that 00:00 UTC of today is the evening before, as
// in New York every morning.
std::string zoneOfASevenThirtySevenMorning() {
  const std::int64_t utc = std::time(nullptr) % 86400;
  const std::int64_t west = utc > 7 * 3600 + 40 * 60 ? utc - (7 * 3600 + 37 * 60) : utc / 2;
  char tz[64];
  std::snprintf(tz, sizeof tz, "KLV%02d:%02d:%02d", static_cast<int>(west / 3600),
                static_cast<int>(west / 60 % 60), static_cast<int>(west % 60));
  return tz;
}

class Days : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    fake_.SetToken("tok");
    dir_.WriteTheme("probe", ProbeTheme());
  }

  // A configuration installed three days ago (no refill at start-up).
  std::string config() const {
    return R"({"home_assistant":{"installation_date":")" + SeriesDate(3) +
           R"(T00:00:00Z","base_url":")" + fake_.BaseURL() +
           R"(","api_key":"tok"},"sensors":{"polled_smart_energy_summation":"sensor.energy",)"
           R"("fossil_percentage":"sensor.fossil"},"administrator":{},)"
           R"("dashboard":{"name":"Home","theme":"probe"}})";
  }

  // The binary in `dir` and `series.tz`, installed three days ago, the fake
  // serving `series`; the requests of its start-up forgotten.
  base::Result<std::unique_ptr<Kelvara>> launch(const WorkDir &dir, const Series &series) {
    series.load(fake_);
    dir.Write("config.json", config());
    auto app = Launch(dir, {.tz = series.tz});
    fake_.ClearRequests();
    return app;
  }

  // Saves the form with the installation date `daysBack` UTC dates back;
  // the page answered.
  std::string save(const Kelvara &app, int daysBack) const {
    auto r = app.PostForm("/admin",
                          FormBody(SeriesForm(fake_.BaseURL(), "Saved", SeriesDate(daysBack))));
    return r ? r->body : "error: " + r.error().message();
  }

  // The history requests received (a save also checks the sensors).
  std::vector<fakeha::RecordedRequest> historyRequests() const {
    std::vector<fakeha::RecordedRequest> out;
    for (auto &r : fake_.Requests())
      if (r.target.starts_with("/api/history/"))
        out.push_back(std::move(r));
    return out;
  }

  std::vector<CacheRow> cache() const {
    auto rows = ReadCache(dir_ / "database.db");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<CacheRow>{};
  }

  fakeha::FakeHomeAssistant fake_;
  WorkDir dir_;
};

// Set up with the day the meter was installed, 100 days back: every date of
// the period gets its own row, and the dashboard's eight are right.
TEST_F(Days, SaveHundredDaysBackFillsEveryDateRight) {
  const Series series{"Europe/Berlin"};
  if (!series.usableNow())
    GTEST_SKIP() << "too close to midnight in " << series.tz;
  auto app = launch(dir_, series);
  ASSERT_TRUE(app) << app.error().message();

  const std::string body = save(**app, 100);
  EXPECT_NE(body.find("warning=Restart needed|"), std::string::npos) << body;

  // 00:00 UTC is 01:00 or 02:00 in Berlin, after the readings of that date:
  // its row holds only the state in force then, a single reading.
  std::vector<CacheRow> want = {{series.day(100), 100.0 - Series::fossil(100), 0}};
  for (int k = 99; k >= 0; --k)
    want.push_back(series.wholeDay(k));
  EXPECT_EQ(cache(), want);

  // 101 local dates: 15 pieces per sensor, fossil first, each piece after
  // the first of a sensor without the initial state.
  const auto requests = historyRequests();
  ASSERT_EQ(requests.size(), 30u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].target);
    const bool fossil = i < 15;
    EXPECT_NE(requests[i].target.find(fossil ? "sensor.fossil" : "sensor.energy"),
              std::string::npos);
    EXPECT_EQ(requests[i].target.ends_with("&skip_initial_state&minimal_response&no_attributes"),
              i % 15 != 0);
  }
  EXPECT_TRUE(
      requests[0].target.starts_with("/api/history/period/" + SeriesDate(100) + "T00%3A00%3A00Z?"));
}

// West of UTC, 00:00 UTC of the installation date is the evening before;
// saving in the morning, when the local clock is earlier than that evening's,
// succeeds and fills each date.
TEST_F(Days, SaveInTheMorningWestOfUTCSucceeds) {
  for (const std::string &tz :
       {std::string("America/New_York"), zoneOfASevenThirtySevenMorning()}) {
    SCOPED_TRACE(tz);
    const Series series{tz};
    if (!series.usableNow())
      continue;
    WorkDir dir;
    dir.WriteTheme("probe", ProbeTheme());
    auto app = launch(dir, series);
    ASSERT_TRUE(app) << app.error().message();

    const std::string body = save(**app, 9);
    EXPECT_NE(body.find("warning=Restart needed|"), std::string::npos) << body;
    EXPECT_EQ(body.find("gap filling"), std::string::npos) << body;
    EXPECT_TRUE(dir.Exists("config.json"));
    auto rows = ReadCache(dir / "database.db");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_GE(rows->size(), 8u);
    const std::vector<CacheRow> window(rows->end() - 8, rows->end());
    std::vector<CacheRow> want;
    for (int k = 7; k >= 0; --k)
      want.push_back(series.wholeDay(k));
    EXPECT_EQ(window, want);
    EXPECT_EQ((*app)->Log(), "");
  }
}

// A 30-day refill in UTC comes as five pieces per sensor, from midnight to
// midnight, and its rows are those of one whole reply: the first date with
// the state in force at the start, every other date whole.
TEST_F(Days, ThirtyDayRefillComesInPieces) {
  const Series series{"UTC"};
  if (!series.usableNow())
    GTEST_SKIP() << "too close to midnight (UTC)";
  auto app = launch(dir_, series);
  ASSERT_TRUE(app) << app.error().message();

  const std::string body = save(**app, 30);
  EXPECT_NE(body.find("warning=Restart needed|"), std::string::npos) << body;

  const auto midnight = [&](int k) {
    return ktime::Instant::FromUnix(series.day(k), 0, ktime::Zone::UTC()).FormatRFC3339();
  };
  const auto escaped = [](std::string s) {
    for (std::size_t at; (at = s.find(':')) != std::string::npos;)
      s.replace(at, 1, "%3A");
    return s;
  };
  // The expected targets; the last piece of each sensor ends now, so only
  // its beginning is known.
  struct Piece {
    std::string target;
    bool endsNow;
  };
  std::vector<Piece> want;
  for (const char *entity : {"sensor.fossil", "sensor.energy"}) {
    for (int from = 30; from > 0; from -= 7) {
      const bool last = from - 7 <= 0;
      std::string t = "/api/history/period/" + escaped(midnight(from)) +
                      "?filter_entity_id=" + entity + "&end_time=";
      if (!last)
        t += escaped(midnight(from - 7)) + (from == 30 ? "" : "&skip_initial_state") +
             "&minimal_response&no_attributes";
      want.push_back({t, last});
    }
  }
  const auto requests = historyRequests();
  ASSERT_EQ(requests.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string &got = requests[i].target;
    if (!want[i].endsNow) {
      EXPECT_EQ(got, want[i].target);
    } else {
      EXPECT_TRUE(got.starts_with(want[i].target)) << got;
      EXPECT_TRUE(got.ends_with("&skip_initial_state&minimal_response&no_attributes")) << got;
    }
  }

  // One whole reply would count the state in force at 00:00 (the day
  // before's last readings) into the first date; so do the pieces.
  const float green = 100.0f - (static_cast<float>(Series::fossil(31)) +
                                2.0f * static_cast<float>(Series::fossil(30))) /
                                   3.0f;
  const auto consumption = static_cast<float>((Series::meter(30) + 31) - (Series::meter(31) + 32));
  std::vector<CacheRow> rows = {{series.day(30), green, consumption}};
  for (int k = 29; k >= 0; --k)
    rows.push_back(series.wholeDay(k));
  EXPECT_EQ(cache(), rows);
}

} // namespace
} // namespace itest
