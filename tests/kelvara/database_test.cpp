// Tests of the day cache: the dashboard's window, the hourly update with its
// refill rule, the bulk refill's overwrite/keep choice, the logged and silent
// failures, and overlapping writers and readers. Each test has its own
// database.db in a temporary folder and, where Home Assistant is involved,
// the in-process fake Home Assistant. Tests whose names contain "Concurrency"
// run several threads and are meant for the ThreadSanitizer build as well.
#include "kelvara/database.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kelvara/api.hpp"
#include "kelvara/config.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

ktime::Instant At(const char *rfc3339) {
  auto t = ktime::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? t->In(ktime::Zone::Local()) : ktime::Instant();
}

// Unix seconds of a UTC date's midnight: the day key in a process in UTC.
std::int64_t Day(int month, int day) {
  return ktime::Instant::FromCivil(2023, month, day, 0, 0, 0, 0, ktime::Zone::UTC()).Unix();
}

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
    if (const char *tz = std::getenv("TZ"))
      oldTZ_ = tz;
    ::setenv("TZ", "UTC", 1);
    ktime::ResetLocalZone();
    SetNow("2023-03-10T15:00:00Z");

    char pattern[] = "/tmp/kelvara-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto db = sqlite::Database::Open((dir_ / "database.db").string());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Exec(kCreateCacheTable));
    config.db = *db;
    config.HomeAssistant.InstallationDate =
        ktime::Instant::FromCivil(2023, 3, 1, 0, 0, 0, 0, ktime::Zone::UTC());
  }

  void TearDown() override {
    ktime::SetClockForTesting({});
    config.db.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (oldTZ_)
      ::setenv("TZ", oldTZ_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ktime::ResetLocalZone();
  }

  void SetNow(const char *rfc3339) {
    const ktime::Instant now = At(rfc3339);
    ktime::SetClockForTesting([now] { return now; });
  }

  void Put(const Row &r) {
    auto st = config.db->Prepare("INSERT OR REPLACE INTO cache VALUES (?,?,?)");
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

private:
  fs::path dir_;
  std::optional<std::string> oldTZ_;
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

} // namespace
} // namespace kelvara
