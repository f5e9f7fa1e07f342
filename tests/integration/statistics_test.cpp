// Saves far back through the real binary, against a fake Home Assistant that
// keeps raw history for ten days only and hourly statistics for everything,
// as a real installation does: the older dates come from the statistics, the
// recent ones from raw history exactly as before, and when the statistics
// cannot be had the older dates are filled and the save says why.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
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

constexpr std::string_view kTZ = "Europe/Berlin"; // two clock changes a year
constexpr int kDaysBack = 400;
constexpr int kKeepDays = 10;
constexpr std::int64_t kStep = 600;

// The `source` of each row, by key.
std::map<std::int64_t, std::string> sources(const std::filesystem::path &db) {
  std::map<std::int64_t, std::string> out;
  sqlite3 *h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT time, source FROM cache", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto *text = sqlite3_column_text(st, 1);
        out[sqlite3_column_int64(st, 0)] = text ? reinterpret_cast<const char *>(text) : "NULL";
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// What the client makes of the statistics of one local date: the hours that
// start in it, each value rounded to a float and added in time order.
struct DateFigures {
  float changeSum = 0;
  float meanSum = 0;
  int means = 0;
};

class Statistics : public ::testing::Test {
protected:
  void SetUp() override {
    const std::int64_t second = std::time(nullptr) - LocalDayStart(kTZ);
    if (second < 2 * 3600 || second > 86400 - 2 * 3600)
      GTEST_SKIP() << "too close to midnight in " << kTZ << " or UTC";
    ASSERT_TRUE(fake_.Start());
    fake_.SetToken("tok");
    fake_.SetGenerator(fakeha::SyntheticGenerator(kStep));
    fake_.SetKeepDays(kKeepDays);
  }

  // A fresh working folder in kTZ, installed three days ago, then saved with
  // the installation date kDaysBack UTC dates back; the page answered.
  std::string saveFarBack(WorkDir &dir, std::unique_ptr<Kelvara> &app) {
    ThemeFiles theme = ProbeTheme();
    for (auto &[name, text] : theme)
      if (name == "admin.html")
        text = "admin{{with .Warning}} warning={{.Header}}|{{if .IsSuccess}}success{{else}}"
               "failure{{end}}|advice={{.Advice}}{{end}}";
    dir.WriteTheme("probe", theme);
    // Installed three days ago (no refill at start-up), no administrator.
    dir.Write("config.json",
              R"({"home_assistant":{"installation_date":")" + SeriesDate(3) +
                  R"(T00:00:00Z","base_url":")" + fake_.BaseURL() +
                  R"(","api_key":"tok"},"sensors":{"polled_smart_energy_summation":)"
                  R"("sensor.energy","fossil_percentage":"sensor.fossil"},"administrator":{},)"
                  R"("dashboard":{"name":"Home","theme":"probe"}})");
    auto launched = Launch(dir, {.tz = std::string(kTZ)});
    if (!launched)
      return "launch: " + launched.error().message();
    app = std::move(*launched);
    fake_.ClearRequests();
    auto r = app->PostForm("/admin",
                           FormBody(SeriesForm(fake_.BaseURL(), "Saved", SeriesDate(kDaysBack))));
    return r ? r->body : "error: " + r.error().message();
  }

  // The date, k days back, in which raw history begins.
  static int firstRawDate() {
    const std::int64_t cutoff = std::time(nullptr) - kKeepDays * 86400;
    int k = 0;
    while (LocalDayStart(kTZ, k) > cutoff)
      ++k;
    return k;
  }

  // The statistics of the dates kDaysBack to `last` days back, as the fake
  // computes them.
  std::map<std::int64_t, DateFigures> expected(int last) const {
    const auto rows = [](std::string_view entity) {
      return [entity](const ktime::Instant &s, const ktime::Instant &e, const fakeha::Emit &emit) {
        fakeha::SyntheticGenerator(kStep)(entity, s, e, emit);
      };
    };
    const auto at = [](int k) {
      return ktime::Instant::FromUnix(LocalDayStart(kTZ, k), 0, ktime::Zone::UTC());
    };
    const auto meter = fakeha::HourlyStatistics(
        rows("sensor.energy"), fakeha::StatisticKind::kMeter, at(kDaysBack), at(last - 1));
    const auto share = fakeha::HourlyStatistics(
        rows("sensor.fossil"), fakeha::StatisticKind::kMeasurement, at(kDaysBack), at(last - 1));
    std::map<std::int64_t, DateFigures> out;
    std::vector<std::int64_t> starts; // of the dates kDaysBack … last − 1 back
    for (int k = kDaysBack; k >= last - 1; --k)
      starts.push_back(LocalDayStart(kTZ, k));
    const auto dateOf = [&](std::int64_t ms) {
      const auto after = std::upper_bound(starts.begin(), starts.end(), ms / 1000);
      if (after == starts.begin() || after == starts.end())
        return std::int64_t{0};
      return *std::prev(after);
    };
    for (const auto &r : meter)
      if (const auto key = dateOf(r.start); key != 0 && r.change)
        out[key].changeSum = out[key].changeSum + static_cast<float>(*r.change);
    for (const auto &r : share)
      if (const auto key = dateOf(r.start); key != 0 && r.mean) {
        out[key].meanSum = out[key].meanSum + static_cast<float>(*r.mean);
        ++out[key].means;
      }
    return out;
  }

  std::vector<std::string> logMessages(const Kelvara &app) const {
    std::vector<std::string> out;
    for (const auto &line : Lines(app.Stderr()))
      out.push_back(LogMessage(line));
    return out;
  }

  fakeha::FakeHomeAssistant fake_;
};

// The older dates and the first raw date (only part of its samples are left)
// come from the statistics with the values they give, the later ones from raw
// history as a save with all raw history gives them, and the dashboard is the
// same page.
TEST_F(Statistics, OldDatesComeFromStatisticsAndRecentOnesFromRawHistory) {
  WorkDir withStatistics, allRaw;
  std::unique_ptr<Kelvara> a, b;
  const std::string saved = saveFarBack(withStatistics, a);
  EXPECT_NE(saved.find("warning=Restart needed|success|advice=<"), std::string::npos) << saved;
  EXPECT_EQ(fake_.WebSocketConnections(), 1) << "one connection for both sensors";
  // One command per sensor and piece of at most 365 dates.
  int commands = 0;
  for (const auto &m : fake_.WebSocketMessages())
    if (m.find("recorder/statistics_during_period") != std::string::npos) {
      ++commands;
      EXPECT_NE(m.find(R"("period":"hour")"), std::string::npos) << m;
      if (m.find("sensor.energy") != std::string::npos) {
        EXPECT_NE(m.find(R"("units":{"energy":"kWh"})"), std::string::npos) << m;
      }
    }
  EXPECT_EQ(commands, 4);

  fake_.SetKeepDays(0);
  const std::string savedRaw = saveFarBack(allRaw, b);
  EXPECT_NE(savedRaw.find("warning=Restart needed|success|advice=<"), std::string::npos);

  const int raw = firstRawDate();
  const auto want = expected(raw);
  const auto rows = ReadCache(withStatistics / "database.db");
  const auto rawRows = ReadCache(allRaw / "database.db");
  ASSERT_TRUE(rows && rawRows);
  const auto source = sources(withStatistics / "database.db");
  std::map<std::int64_t, CacheRow> rawByKey;
  for (const CacheRow &r : *rawRows)
    rawByKey[r.time] = r;
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kDaysBack + 1));
  for (int k = kDaysBack; k >= 0; --k) {
    SCOPED_TRACE("k = " + std::to_string(k));
    const std::int64_t key = LocalDayStart(kTZ, k);
    const CacheRow &row = (*rows)[static_cast<std::size_t>(kDaysBack - k)];
    ASSERT_EQ(row.time, key);
    if (k >= raw) {
      EXPECT_EQ(source.at(key), "statistics");
      const DateFigures &f = want.at(key);
      EXPECT_EQ(static_cast<float>(row.consumption), f.changeSum);
      EXPECT_EQ(static_cast<float>(row.green), 100 - f.meanSum / static_cast<float>(f.means));
      // 23 hours on the date the clocks go forward, 25 when they go back.
      EXPECT_EQ(f.means * 3600, LocalDayStart(kTZ, k - 1) - key);
    } else {
      EXPECT_EQ(source.at(key), "history");
      EXPECT_EQ(row, rawByKey.at(key));
    }
  }
  auto pageA = a->Get("/");
  auto pageB = b->Get("/");
  ASSERT_TRUE(pageA && pageB);
  EXPECT_EQ(pageA->body, pageB->body);
  EXPECT_EQ(pageA->status, 200);
}

// Without statistics (a proxy that refuses the upgrade) the older dates are
// filled as before and marked so; one log line and the notice say why.
TEST_F(Statistics, RefusedWebSocketFillsTheOldDatesAndSaysWhy) {
  fake_.SetWebSocketFault(fakeha::WebSocketFault::kRefuseUpgrade);
  WorkDir dir;
  std::unique_ptr<Kelvara> app;
  const std::string saved = saveFarBack(dir, app);
  EXPECT_NE(saved.find("warning=Restart needed|success|advice=Older days could not be read from "
                       "Home Assistant&#39;s long-term statistics"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("403 Forbidden"), std::string::npos) << saved;

  const int raw = firstRawDate();
  const auto source = sources(dir / "database.db");
  ASSERT_EQ(source.size(), static_cast<std::size_t>(kDaysBack + 1));
  for (int k = kDaysBack; k >= 0; --k) {
    SCOPED_TRACE("k = " + std::to_string(k));
    EXPECT_EQ(source.at(LocalDayStart(kTZ, k)), k > raw ? "filled" : "history");
  }
  int lines = 0;
  for (const std::string &m : logMessages(*app))
    if (m.starts_with("Error reading long-term statistics ")) {
      ++lines;
      EXPECT_NE(m.find("refused the WebSocket upgrade: 403 Forbidden"), std::string::npos) << m;
    }
  EXPECT_EQ(lines, 1) << app->Stderr();
}

} // namespace
} // namespace itest
