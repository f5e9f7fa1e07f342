// Tests of the day cache: the dashboard's window, the hourly update with its
// refill rule, the bulk refill's overwrite/keep choice, the logged and silent
// failures, and overlapping writers and readers. Each test has its own
// database.db in a temporary folder and, where Home Assistant is involved,
// the in-process fake Home Assistant. Tests whose names contain "Concurrency"
// run several threads and are meant for the ThreadSanitizer build as well.
#include "kelvara/cache/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvara/cache/update_status.hpp"
#include "kelvara/config/config.hpp"
#include "kelvara/history/requests.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/instant.hpp"
#include "platform/time/zone_env.hpp"
#include "support/fake_home_assistant.hpp"

#include "kelvara/test_days.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

using testdays::At;
using testdays::Day;

// A row of the cache table as stored.
struct Row {
  std::int64_t time;
  double green;
  double consumption;
  bool operator==(const Row &) const = default;
};

void PrintTo(const Row &r, std::ostream *os) {
  *os << "{" << r.time << ", " << r.green << ", " << r.consumption << "}";
}

// A process in UTC with a fixed clock, and a fresh database with the cache table.
class CacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    zone_.emplace("UTC");
    SetNow("2023-03-10T15:00:00Z");

    char pattern[] = "/tmp/kelvara-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto db = sqlite::Database::Open((dir_ / "database.db").string());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(CreateCacheTable(**db));
    config.db = *db;
    config.HomeAssistant.InstallationDate =
        ktime::Instant::FromCivil(2023, 3, 1, 0, 0, 0, 0, ktime::Zone::UTC());
  }

  void TearDown() override {
    ktime::SetClockForTesting({});
    config.db.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    zone_.reset(); // the TZ from before the test, whatever the test set
  }

  void SetNow(const char *rfc3339) {
    const ktime::Instant now = At(rfc3339);
    ktime::SetClockForTesting([now] { return now; });
  }

  void Put(const Row &r) {
    auto st = config.db->Prepare("INSERT OR REPLACE INTO cache(time, green_energy_percentage, "
                                 "energy_consumption) VALUES (?,?,?)");
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(st->BindInt64(1, r.time));
    ASSERT_TRUE(st->BindDouble(2, r.green));
    ASSERT_TRUE(st->BindDouble(3, r.consumption));
    ASSERT_TRUE(st->Run());
  }

  // Every row of the table, in key order.
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    auto st = config.db->Prepare("SELECT time, green_energy_percentage, energy_consumption FROM "
                                 "cache ORDER BY time");
    EXPECT_TRUE(st) << st.error().message();
    if (!st)
      return rows;
    while (true) {
      auto more = st->Step();
      EXPECT_TRUE(more) << more.error().message();
      if (!more || !*more)
        break;
      rows.push_back({st->ColumnInt64(0), st->ColumnDouble(1), st->ColumnDouble(2)});
    }
    return rows;
  }

  Config config;
  /// Where the updates run by the tests report.
  UpdateStatus updates;

private:
  fs::path dir_;
  std::optional<ktime::ZoneEnv> zone_;
};

TEST_F(CacheTest, ReadHistoryWindow) {
  // Now is 10 March 15:00 UTC: the bound is 2 March 00:00, excluded.
  struct Case {
    const char *name;
    std::vector<Row> stored;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"empty cache", {}, {}},
      {"row at the bound excluded, the day after it included",
       {{Day(3, 2), 1, 1}, {Day(3, 3), 2, 2}},
       {Day(3, 3)}},
      {"a second after the bound is inside", {{Day(3, 2) + 1, 1, 1}}, {Day(3, 2) + 1}},
      {"full window out of insertion order, ascending",
       {{Day(3, 10), 1, 1},
        {Day(3, 4), 1, 1},
        {Day(3, 9), 1, 1},
        {Day(3, 3), 1, 1},
        {Day(3, 6), 1, 1},
        {Day(3, 5), 1, 1},
        {Day(3, 8), 1, 1},
        {Day(3, 7), 1, 1},
        {Day(2, 20), 1, 1}},
       {Day(3, 3), Day(3, 4), Day(3, 5), Day(3, 6), Day(3, 7), Day(3, 8), Day(3, 9), Day(3, 10)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config.db->Exec("DELETE FROM cache"));
    for (const Row &r : c.stored)
      Put(r);
    auto got = config.readHistory();
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::int64_t> keys;
    for (const HistoryEntry &e : *got)
      keys.push_back(e.Date);
    EXPECT_EQ(keys, c.expected);
  }
}

TEST_F(CacheTest, ReadHistoryNarrowsValuesToFloat) {
  const float third = 1.0f / 3.0f;
  Put({Day(3, 9), static_cast<double>(third), 2.5});
  Put({Day(3, 10), 0.1, 1e300}); // not written by us: rounded, overflow to infinity
  auto got = config.readHistory();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].GreenEnergyPercentage, third);
  EXPECT_EQ((*got)[0].PolledSmartEnergySummation, 2.5f);
  EXPECT_EQ((*got)[1].GreenEnergyPercentage, 0.1f);
  EXPECT_EQ((*got)[1].PolledSmartEnergySummation, std::numeric_limits<float>::infinity());
}

TEST_F(CacheTest, ReadHistoryStepsBackCalendarDays) {
  // New York: 12 March 2023 has 23 hours. On 14 March the window starts after
  // 6 March 00:00 EST, which lies 8 calendar days but 191 hours back.
  ::setenv("TZ", "America/New_York", 1);
  ktime::ResetLocalZone();
  SetNow("2023-03-14T12:00:00-04:00");
  const std::int64_t bound = At("2023-03-06T00:00:00-05:00").Unix();
  Put({bound, 1, 1});
  Put({bound + 3600, 2, 2});
  // A step of 192 hours would end at 5 March 23:00 and let the first row in.
  auto got = config.readHistory();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Date, bound + 3600);
}

TEST_F(CacheTest, ReadHistoryReportsDatabaseFailure) {
  ASSERT_TRUE(config.db->Exec("DROP TABLE cache"));
  auto got = config.readHistory();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("no such table"), std::string::npos)
      << got.error().message();
}

TEST_F(CacheTest, RefreshWithoutInstallationDateTouchesNothing) {
  Put({Day(3, 9), 1, 1});
  config.HomeAssistant.InstallationDate = ktime::Instant();
  for (auto refresh :
       {+[](const Config &c) { return c.refreshCacheFromInstall(); },
        +[](const Config &c) { return c.refreshCacheFromPast(At("2023-03-02T15:00:00Z")); }}) {
    const base::Status s = refresh(config);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(errNoInstallDate));
    EXPECT_EQ(s.error().message(), "installation date not set");
  }
  EXPECT_EQ(Rows(), (std::vector<Row>{{Day(3, 9), 1, 1}}));
}

constexpr const char *kFossil = "sensor.fossil";
constexpr const char *kEnergy = "sensor.energy";

// A day's samples for the fake: the fossil share's states at 06:00 and 12:00
// (UTC), and the meter rising by `consumption` between its readings at the
// same hours.
struct DaySamples {
  int day; // of March 2023
  const char *fossil;
  float consumption;
};

// The cache against the fake Home Assistant, with both sensors recording.
class UpdateTest : public CacheTest {
protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_TRUE(fake.Start());
    config.HomeAssistant.BaseURL = fake.BaseURL();
    config.HomeAssistant.APIKey = "test-token";
    config.Sensors.FossilPercentage = kFossil;
    config.Sensors.PolledSmartEnergySummation = kEnergy;
    // Raw history alone: the statistics of dates without it have tests of
    // their own (statistics_refill_test.cpp).
    fake.SetStatistics(false);
  }
  void TearDown() override {
    fake.Stop();
    CacheTest::TearDown();
  }

  void Record(const std::vector<DaySamples> &days) {
    std::vector<fakeha::State> fossil, energy;
    for (const DaySamples &d : days) {
      const auto at = [&](int hour) {
        return ktime::Instant::FromCivil(2023, 3, d.day, hour, 0, 0, 0, ktime::Zone::UTC());
      };
      // Far apart from one day to the next, so that only the day's own two
      // readings make its consumption.
      const float base = 1000.0f + 100.0f * static_cast<float>(d.day);
      // The second reading is the same value written differently: a change
      // of state, as Home Assistant sends only rows whose state changed.
      const std::string text = d.fossil;
      fossil.push_back({at(6), text});
      fossil.push_back({at(12), text + (text.find('.') == std::string::npos ? ".0" : "0")});
      energy.push_back({at(6), std::to_string(base)});
      energy.push_back({at(12), std::to_string(base + d.consumption)});
    }
    fake.SetSeries(kFossil, std::move(fossil));
    fake.SetSeries(kEnergy, std::move(energy));
  }

  // 1 to 10 March, a fossil share of 40 (green 60) and a consumption of d on
  // day d. The day window of 10 March also holds the state in force at its
  // start, 9 March's last reading (1909): today's consumption is 2010 − 1909.
  void RecordTenDays() {
    std::vector<DaySamples> days;
    for (int d = 1; d <= 10; ++d)
      days.push_back({d, "40", static_cast<float>(d)});
    Record(days);
  }

  // The log lines written while `run` ran, without their date and time.
  template <class F> std::vector<std::string> LogOf(F run) {
    ::testing::internal::CaptureStderr();
    run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < err.size()) {
      std::size_t end = err.find('\n', from);
      if (end == std::string::npos)
        end = err.size();
      const std::string line = err.substr(from, end - from);
      // "YYYY/MM/DD HH:MM:SS " comes first.
      lines.push_back(line.size() > 20 && line[4] == '/' && line[19] == ' ' ? line.substr(20)
                                                                            : "unstamped: " + line);
      from = end + 1;
    }
    return lines;
  }

  std::size_t HistoryRequests() {
    std::size_t n = 0;
    for (const auto &r : fake.Requests())
      n += r.target.starts_with("/api/history/") ? 1 : 0;
    return n;
  }

  // A case's start: the cache holding `rows` only, no request seen yet.
  void StartWith(const std::vector<Row> &rows) {
    ASSERT_TRUE(config.db->Exec("DELETE FROM cache"));
    fake.ClearRequests();
    for (const Row &r : rows)
      Put(r);
  }

  fakeha::FakeHomeAssistant fake;
};

constexpr double kTodayConsumption = 2010 - 1909;

// Rows with the same value for every day from `first` to `last` of March.
std::vector<Row> Days(int first, int last, double green, double consumption) {
  std::vector<Row> rows;
  for (int d = first; d <= last; ++d)
    rows.push_back({Day(3, d), green, consumption});
  return rows;
}

// The refilled rows of the worked example: 2 March only from the state in
// force at 2 March 15:00, so with a consumption of 0; the others (60, d).
std::vector<Row> RefilledRows(int first) {
  std::vector<Row> rows;
  for (int d = first; d <= 10; ++d)
    rows.push_back({Day(3, d), 60, d == 2 ? 0.0 : static_cast<double>(d)});
  return rows;
}

TEST_F(UpdateTest, WorkedExample) {
  RecordTenDays();
  struct Case {
    const char *name;
    std::vector<Row> before;
    std::vector<Row> after;
    std::size_t requests;
  };
  std::vector<Row> full = Days(3, 9, 11, 22);
  full.push_back({Day(3, 10), 60, kTodayConsumption});
  const Case cases[] = {
      {"3 to 10 March held: only today's row rewritten", Days(3, 10, 11, 22), full, 2},
      {"5 to 10 March held: 2 to 10 March refilled", Days(5, 10, 11, 22), RefilledRows(2), 4},
      {"empty cache: refilled", {}, RefilledRows(2), 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.before);
    EXPECT_EQ(LogOf([&] { config.UpdateHistory(updates); }), std::vector<std::string>{});
    EXPECT_EQ(Rows(), c.after);
    EXPECT_EQ(HistoryRequests(), c.requests);
    auto window = config.readHistory();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->size(), 8u) << "the next run finds a full window";
  }
}

// Each row says where it came from: raw history, or gap filling for the dates
// without samples (leading and in the middle); today's row is measured, and
// rows written without a source (by an older version) read as measured.
TEST_F(UpdateTest, RowsSayWhereTheyCameFrom) {
  std::vector<DaySamples> days;
  for (int d : {3, 4, 5, 7, 8, 9})
    days.push_back({d, "40", static_cast<float>(d)});
  Record(days);
  ASSERT_TRUE(config.refreshCacheFromPast(At("2023-03-01T00:00:00Z")));
  std::vector<std::pair<std::int64_t, std::string>> sources;
  auto st = config.db->Prepare("SELECT time, source FROM cache ORDER BY time");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->ForEach([&](const sqlite::Row &row) -> base::Status {
    sources.emplace_back(row.Int64(0), row.Text(1));
    return {};
  }));
  std::vector<std::pair<std::int64_t, std::string>> expected;
  for (int d = 1; d <= 10; ++d)
    expected.emplace_back(Day(3, d), d <= 2 || d == 6 || d == 10 ? "filled" : "history");
  EXPECT_EQ(sources, expected);

  Put({Day(3, 5), 50, 5}); // an older version's row: no source
  config.UpdateHistory(updates);
  auto window = config.readHistory();
  ASSERT_TRUE(window);
  std::vector<DaySource> read;
  for (const HistoryEntry &e : *window)
    read.push_back(e.Source);
  const auto H = DaySource::kHistory, F = DaySource::kFilled;
  EXPECT_EQ(read, (std::vector<DaySource>{H, H, H, F, H, H, H, H}))
      << "3 to 10 March: 5 March read as measured, 6 March filled, today measured";
}

TEST_F(UpdateTest, RefillCondition) {
  RecordTenDays();
  const ktime::Instant now = ktime::Now();
  struct Case {
    const char *name;
    std::vector<Row> before;
    ktime::Instant installed;
    bool refill;
  };
  // An extra row inside the window, keyed as another zone's day start.
  std::vector<Row> nine = Days(3, 10, 11, 22);
  nine.push_back({Day(3, 5) + 3600, 11, 22});
  const Case cases[] = {
      {"installed 3 days ago", {}, now.Add(-72 * ktime::kHour), false},
      {"installed exactly 192 hours ago", {}, now.Add(-192 * ktime::kHour), false},
      {"one second more", {}, now.Add(-192 * ktime::kHour - ktime::kSecond), true},
      {"7 rows and today's make 8, zeros included", Days(3, 9, 0, 0), now.AddDate(-1, 0, 0), false},
      {"more than 8 rows", nine, now.AddDate(-1, 0, 0), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.before);
    config.HomeAssistant.InstallationDate = c.installed;
    EXPECT_EQ(LogOf([&] { config.UpdateHistory(updates); }), std::vector<std::string>{});
    EXPECT_EQ(HistoryRequests(), c.refill ? 4u : 2u);
    const std::vector<Row> rows = Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), (Row{Day(3, 10), 60, c.refill ? 10 : kTodayConsumption}));
  }
}

TEST_F(UpdateTest, UnsetInstallationDateIsLoggedAtEveryRun) {
  RecordTenDays();
  config.HomeAssistant.InstallationDate = ktime::Instant();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(LogOf([&] { config.UpdateHistory(updates); }),
              std::vector<std::string>{"Error refreshing cache installation date not set"});
  }
  EXPECT_EQ(Rows(), (std::vector<Row>{{Day(3, 10), 60, kTodayConsumption}}));
  EXPECT_EQ(HistoryRequests(), 4u) << "no bulk request without a date";
}

TEST_F(UpdateTest, CurrentDayWithoutGreenValueKeepsTheOldRow) {
  // No numeric fossil share since 9 March noon: today's green is not a number.
  std::vector<DaySamples> days;
  for (int d = 1; d <= 8; ++d)
    days.push_back({d, "40", static_cast<float>(d)});
  days.push_back({9, "unavailable", 9});
  days.push_back({10, "unavailable", 10});
  Record(days);
  const std::string notNull =
      "Error inserting into cache NOT NULL constraint failed: cache.green_energy_percentage";
  struct Case {
    const char *name;
    std::vector<Row> before;
    std::vector<Row> after;
    std::size_t requests;
  };
  // The bulk green series carries 8 March's value over to 9 and 10 March.
  const std::vector<Row> refilled = RefilledRows(2);
  const Case cases[] = {
      {"full window: today's old row stays", Days(3, 10, 11, 22), Days(3, 10, 11, 22), 2},
      {"the job goes on to its check and refills", Days(5, 9, 11, 22), refilled, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.before);
    EXPECT_EQ(LogOf([&] { config.UpdateHistory(updates); }), std::vector<std::string>{notNull});
    EXPECT_EQ(Rows(), c.after);
    EXPECT_EQ(HistoryRequests(), c.requests);
  }
}

TEST_F(UpdateTest, RunAcrossMidnightReadsTheClockForEachStep) {
  // 9 March green 60; 10 March holds 9 March's last state (40) and 70, 70.
  std::vector<DaySamples> days;
  for (int d = 1; d <= 9; ++d)
    days.push_back({d, "40", static_cast<float>(d)});
  days.push_back({10, "70", 10});
  Record(days);
  config.HomeAssistant.InstallationDate = At("2023-03-08T00:00:00Z"); // no refill
  const ktime::Instant before = At("2023-03-09T23:59:59Z");
  const ktime::Instant after = At("2023-03-10T00:00:01Z");
  auto reads = std::make_shared<int>(0);
  ktime::SetClockForTesting([=] { return (*reads)++ == 0 ? before : after; });
  EXPECT_EQ(LogOf([&] { config.UpdateHistory(updates); }), std::vector<std::string>{});
  // Green of the first reading's day; consumption and key of the next.
  EXPECT_EQ(Rows(), (std::vector<Row>{{Day(3, 10), 60, kTodayConsumption}}));
}

// A failed request logs one line and leaves the status failed, naming the
// sensor; the cache keeps what it had.
TEST_F(UpdateTest, FaultsLeaveTheCacheAsItWas) {
  RecordTenDays();
  const std::vector<Row> before = Days(5, 10, 11, 22); // a refill would be due
  const std::string readFailed =
      "Error updating history could not read sensor.fossil from Home Assistant: ";
  const std::string notNull =
      "Error inserting into cache NOT NULL constraint failed: cache.green_energy_percentage";
  struct Case {
    const char *name;
    fakeha::Fault fault;
    const char *token;
    std::string log;    // the one line logged, or its beginning
    std::string reason; // the status's reason, or its beginning
  };
  const Case cases[] = {
      {"500", fakeha::Fault::k500, "test-token", readFailed, "could not read sensor.fossil"},
      {"503", fakeha::Fault::k503, "test-token", readFailed, "could not read sensor.fossil"},
      {"wrong token", fakeha::Fault::kNone, "other-token", readFailed + "got a non-200",
       "could not read sensor.fossil from Home Assistant"},
      {"not JSON", fakeha::Fault::kNotJson, "test-token", readFailed, "could not read"},
      {"body cut short", fakeha::Fault::kCutShort, "test-token", readFailed, "could not read"},
      {"chunked body cut short", fakeha::Fault::kCutShortChunked, "test-token", readFailed,
       "could not read"},
      // Empty histories are no failure of the request: today's green is not
      // a number, the bulk series are empty and the refill writes nothing.
      {"empty list", fakeha::Fault::kEmptyList, "test-token", notNull,
       "Home Assistant has no usable reading of sensor.fossil for today yet"},
      {"null", fakeha::Fault::kNull, "test-token", notNull,
       "Home Assistant has no usable reading of sensor.fossil for today yet"},
      {"two series", fakeha::Fault::kTwoSeries, "test-token", notNull,
       "Home Assistant has no usable reading of sensor.fossil for today yet"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config.db->Exec("DELETE FROM cache"));
    for (const Row &r : before)
      Put(r);
    fake.SetFault(c.fault);
    config.HomeAssistant.APIKey = c.token;
    const std::uint64_t generation = updates.Generation();
    const auto log = LogOf([&] { config.UpdateHistory(updates); });
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    EXPECT_TRUE(log[0].starts_with(c.log)) << log[0];
    EXPECT_EQ(Rows(), before);

    const UpdateSnapshot status = updates.Read();
    EXPECT_GT(status.Generation, generation);
    ASSERT_TRUE(status.LastFailure);
    EXPECT_TRUE(status.LastFailure->Reason.starts_with(c.reason)) << status.LastFailure->Reason;
    EXPECT_TRUE(status.LastFailure->At.SameInstant(ktime::Now()));
  }
}

// The status follows the runs: a failure is kept with the time it began
// until a run succeeds, which clears it.
TEST_F(UpdateTest, StatusRemembersTheLastOutcome) {
  RecordTenDays();
  config.HomeAssistant.InstallationDate = At("2023-03-08T00:00:00Z"); // no refill
  EXPECT_EQ(updates.Generation(), 0u);
  EXPECT_FALSE(updates.Read().LastSuccess);

  config.UpdateHistory(updates);
  UpdateSnapshot status = updates.Read();
  ASSERT_TRUE(status.LastSuccess);
  EXPECT_TRUE(status.LastSuccess->SameInstant(ktime::Now()));
  EXPECT_FALSE(status.LastFailure);
  EXPECT_EQ(status.Generation, 1u);

  // Two failed runs an hour apart: the failure dates from the first.
  const ktime::Instant first = ktime::Now().Add(ktime::kHour);
  const ktime::Instant second = first.Add(ktime::kHour);
  fake.SetFault(fakeha::Fault::k500);
  for (const ktime::Instant &t : {first, second}) {
    ktime::SetClockForTesting([t] { return t; });
    (void)LogOf([&] { config.UpdateHistory(updates); });
  }
  status = updates.Read();
  ASSERT_TRUE(status.LastFailure);
  EXPECT_TRUE(status.LastFailure->Since.SameInstant(first));
  EXPECT_TRUE(status.LastFailure->At.SameInstant(second));
  ASSERT_TRUE(status.LastSuccess) << "the last success is kept through failures";
  EXPECT_EQ(status.Generation, 3u);

  fake.SetFault(fakeha::Fault::kNone);
  EXPECT_EQ(LogOf([&] { config.UpdateHistory(updates); }), std::vector<std::string>{});
  status = updates.Read();
  EXPECT_FALSE(status.LastFailure);
  ASSERT_TRUE(status.LastSuccess);
  EXPECT_TRUE(status.LastSuccess->SameInstant(second));
  EXPECT_EQ(status.Generation, 4u);
}

// A refill that fails after a good day's row still makes the run a failure.
TEST_F(UpdateTest, FailedRefillFailsTheRun) {
  RecordTenDays();
  config.HomeAssistant.InstallationDate = ktime::Instant();
  (void)LogOf([&] { config.UpdateHistory(updates); });
  const UpdateSnapshot status = updates.Read();
  ASSERT_TRUE(status.LastFailure);
  EXPECT_EQ(status.LastFailure->Reason, "could not refill the last eight days");
  EXPECT_EQ(status.LastFailure->Detail, "installation date not set");
}

// Time-outs and a peer that is gone are logged once per run, like any failed request.
TEST_F(UpdateTest, TimedOutRequestsAreLoggedOnce) {
  RecordTenDays();
  const std::vector<Row> before = Days(5, 10, 11, 22);
  for (const Row &r : before)
    Put(r);
  // A short time-out instead of 10 s; the fake holds out far longer.
  setHistoryTimeoutForTesting(200 * ktime::kMillisecond);
  fake.SetDelay(30 * ktime::kSecond);
  for (fakeha::Fault fault : {fakeha::Fault::kSlow, fakeha::Fault::kStallBody}) {
    SCOPED_TRACE(static_cast<int>(fault));
    fake.SetFault(fault);
    const auto log = LogOf([&] { config.UpdateHistory(updates); });
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    EXPECT_TRUE(log[0].starts_with("Error updating history could not read sensor.fossil"))
        << log[0];
    EXPECT_EQ(Rows(), before);
  }
  setHistoryTimeoutForTesting(0);
}

TEST_F(UpdateTest, UnreachableHomeAssistantIsLoggedOnce) {
  Put({Day(3, 9), 11, 22});
  fake.Stop();
  const auto log = LogOf([&] { config.UpdateHistory(updates); });
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_TRUE(log[0].starts_with("Error updating history could not read sensor.fossil")) << log[0];
  EXPECT_EQ(Rows(), (std::vector<Row>{{Day(3, 9), 11, 22}}));
  EXPECT_TRUE(updates.Read().LastFailure);
}

TEST_F(UpdateTest, RefreshOverwritesOnlyWithTwoNonZeroValues) {
  // From 3 March 00:00 with no state before it: one group per day, 3 to 10.
  Record({
      {3, "40", 5},   // (60, 5) overwrites
      {4, "100", 5},  // green 0: the stored row stays
      {5, "100", 5},  // green 0, no row: (0, 5) added
      {6, "40", 0},   // consumption 0: the stored row stays
      {7, "40", 0},   // consumption 0, no row: (60, 0) added
      {8, "nan", 0},  // NaN with a zero: kept, so skipped without failure
      {9, "40", 5},   // (60, 5) added
      {10, "nan", 5}, // NaN counts as non-zero: overwriting fails on NULL
  });
  for (int d : {3, 4, 6})
    Put({Day(3, d), 11, 22});
  const base::Status s = config.refreshCacheFromPast(At("2023-03-03T00:00:00Z"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "NOT NULL constraint failed: cache.green_energy_percentage");
  EXPECT_EQ(Rows(), (std::vector<Row>{{Day(3, 3), 60, 5},
                                      {Day(3, 4), 11, 22},
                                      {Day(3, 5), 0, 5},
                                      {Day(3, 6), 11, 22},
                                      {Day(3, 7), 60, 0},
                                      {Day(3, 9), 60, 5}}));
}

TEST_F(UpdateTest, RefreshStopsAtAFailedSeriesBeforeWriting) {
  RecordTenDays();
  Put({Day(3, 9), 11, 22});
  // No fossil ID: Home Assistant answers 400, so the green series fails.
  config.Sensors.FossilPercentage = "";
  base::Status s;
  EXPECT_EQ(LogOf([&] { s = config.refreshCacheFromPast(At("2023-03-02T16:00:00Z")); }),
            std::vector<std::string>{});
  EXPECT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errNon200)) << s.error().message();
  EXPECT_EQ(HistoryRequests(), 1u) << "no consumption request after the green failure";
  EXPECT_EQ(Rows(), (std::vector<Row>{{Day(3, 9), 11, 22}}));
}

TEST_F(UpdateTest, RefreshFromAClockTimeLaterThanNowsFillsEveryDate) {
  // 2 March 16:00 to 10 March 15:00: fewer than 192 hours, yet nine dates.
  RecordTenDays();
  base::Status s;
  EXPECT_EQ(LogOf([&] { s = config.refreshCacheFromPast(At("2023-03-02T16:00:00Z")); }),
            std::vector<std::string>{});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Rows(), RefilledRows(2));
}

// On the day the clock moves forward (Berlin, 26 March 2023, at 10:00 summer
// time) today's row is keyed at that date's midnight, still winter time, and
// the refill writes one row per date, none twice: the window holds 8 dates.
TEST_F(UpdateTest, ClockChangeDayIsOneRowKeyedAtItsMidnight) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ktime::ResetLocalZone();
  std::vector<DaySamples> days;
  for (int d = 10; d <= 26; ++d)
    days.push_back({d, "40", static_cast<float>(d)});
  Record(days);
  SetNow("2023-03-26T08:00:00Z");
  const auto midnight = [](int day) {
    return ktime::Instant::FromCivil(2023, 3, day, 0, 0, 0, 0, ktime::Zone::Local()).Unix();
  };
  ASSERT_EQ(midnight(26), At("2023-03-25T23:00:00Z").Unix());
  ASSERT_EQ(midnight(27), At("2023-03-26T22:00:00Z").Unix());

  EXPECT_EQ(LogOf([&] { config.UpdateHistory(updates); }), std::vector<std::string>{});
  // The refill starts 192 hours back, at 09:00 on 18 March, after that
  // day's first reading: its row holds the rest of the day.
  std::vector<Row> want;
  for (int d = 18; d <= 25; ++d)
    want.push_back({midnight(d), 60, static_cast<double>(d)});
  want.push_back({midnight(26), 60, kTodayConsumption});
  EXPECT_EQ(Rows(), want);
  EXPECT_EQ(HistoryRequests(), 4u);
  auto window = config.readHistory();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size(), 8u);
}

TEST_F(UpdateTest, RefreshPairsOnlyThePositionsBothSeriesHave) {
  struct Case {
    const char *name;
    bool fossil, energy;
  };
  const Case cases[] = {
      {"no green samples", false, true},
      {"no consumption samples", true, false},
      {"neither", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordTenDays();
    if (!c.fossil)
      fake.SetSeries(kFossil, {});
    if (!c.energy)
      fake.SetSeries(kEnergy, {});
    Put({Day(3, 9), 11, 22});
    EXPECT_TRUE(config.refreshCacheFromPast(At("2023-03-02T15:00:00Z")));
    EXPECT_EQ(Rows(), (std::vector<Row>{{Day(3, 9), 11, 22}}));
  }
}

TEST_F(UpdateTest, RefreshFromInstallStartsAtTheInstallationDate) {
  RecordTenDays();
  // As the admin form stores it: 00:00 UTC of the date.
  config.HomeAssistant.InstallationDate =
      ktime::Instant::FromCivil(2023, 3, 7, 0, 0, 0, 0, ktime::Zone::UTC());
  ASSERT_TRUE(config.refreshCacheFromInstall());
  // 7 March also holds the state in force at the start, 6 March's last
  // reading (1606): 1707 − 1606.
  EXPECT_EQ(
      Rows(),
      (std::vector<Row>{
          {Day(3, 7), 60, 101}, {Day(3, 8), 60, 8}, {Day(3, 9), 60, 9}, {Day(3, 10), 60, 10}}));
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto &r : requests)
    EXPECT_EQ(r.target.rfind("/api/history/period/2023-03-07T00%3A00%3A00Z?", 0), 0u) << r.target;
}

TEST_F(UpdateTest, ConcurrencyOverlappingRunsAndReadsLoseNothing) {
  RecordTenDays();
  constexpr int kWriters = 4, kRunsEach = 3, kReaders = 4, kReadsEach = 40;
  std::vector<std::string> log = LogOf([&] {
    std::vector<std::thread> threads;
    std::vector<std::string> readErrors[kReaders];
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&] {
        for (int i = 0; i < kRunsEach; ++i)
          config.UpdateHistory(updates);
      });
    threads.emplace_back([&] { EXPECT_TRUE(config.refreshCacheFromInstall()); });
    for (int r = 0; r < kReaders; ++r)
      threads.emplace_back([&, r] {
        for (int i = 0; i < kReadsEach; ++i) {
          auto got = config.readHistory();
          if (!got) {
            readErrors[r].push_back(got.error().message());
            continue;
          }
          if (!std::is_sorted(
                  got->begin(), got->end(),
                  [](const HistoryEntry &a, const HistoryEntry &b) { return a.Date < b.Date; }))
            readErrors[r].push_back("rows out of order");
        }
      });
    for (std::thread &t : threads)
      t.join();
    for (int r = 0; r < kReaders; ++r)
      EXPECT_EQ(readErrors[r], std::vector<std::string>{});
  });
  EXPECT_EQ(log, std::vector<std::string>{});

  // 1 March comes from the refresh since installation alone, 2 March from it
  // too (the hourly refills only keep a consumption of 0 there); today's row
  // is whichever overwriting statement came last.
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_TRUE(rows[9].consumption == 10 || rows[9].consumption == kTodayConsumption)
      << rows[9].consumption;
  rows[9].consumption = 10;
  std::vector<Row> want;
  for (int d = 1; d <= 10; ++d)
    want.push_back({Day(3, d), 60, static_cast<double>(d)});
  EXPECT_EQ(rows, want);
}

} // namespace
} // namespace kelvara
