// Refills against a fake Home Assistant that keeps raw history for a window
// only: the dates before it come from the hourly statistics over one
// WebSocket connection, the others from raw history exactly as before (also
// when Home Assistant thins its replies); without statistics the dates are
// filled and one line says why.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvara/cache/database.hpp"
#include "kelvara/config/config.hpp"
#include "kelvara/history/days.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/instant.hpp"
#include "support/fake_home_assistant.hpp"

#include "kelvara/history/history_test_support.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// A row as stored, its values as bits.
struct StoredRow {
  std::int64_t time;
  std::uint64_t green, consumption;
  std::string source;
  bool operator==(const StoredRow &) const = default;
};

void PrintTo(const StoredRow &r, std::ostream *os) {
  double g = 0, c = 0;
  std::memcpy(&g, &r.green, sizeof g);
  std::memcpy(&c, &r.consumption, sizeof c);
  *os << "{" << r.time << ", " << g << ", " << c << ", " << r.source << "}";
}

class StatisticsRefillTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvara-statistics-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(fake.Start());
    fake.SetGenerator(fakeha::SyntheticGenerator(300));
    config.HomeAssistant.BaseURL = fake.BaseURL();
    config.HomeAssistant.APIKey = "test-token";
    config.HomeAssistant.InstallationDate = start();
    config.Sensors.FossilPercentage = "sensor.fossil";
    config.Sensors.PolledSmartEnergySummation = "sensor.energy";
    NewDatabase();
  }
  void TearDown() override {
    fake.Stop();
    config.db.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static ktime::Instant start() {
    return ktime::Instant::FromCivil(2023, 3, 1, 0, 0, 0, 0, ktime::Zone::UTC());
  }

  void NewDatabase() {
    config.db.reset();
    const fs::path path = dir_ / ("database-" + std::to_string(++databases_) + ".db");
    auto db = sqlite::Database::Open(path.string());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(CreateCacheTable(**db));
    config.db = *db;
  }

  std::vector<StoredRow> Rows() {
    std::vector<StoredRow> rows;
    auto st = config.db->Prepare("SELECT time, green_energy_percentage, energy_consumption, "
                                 "source FROM cache ORDER BY time");
    EXPECT_TRUE(st);
    if (!st)
      return rows;
    EXPECT_TRUE(st->ForEach([&rows](const sqlite::Row &row) -> base::Status {
      StoredRow r{row.Int64(0), 0, 0, row.Text(3)};
      const double g = row.Double(1), c = row.Double(2);
      std::memcpy(&r.green, &g, sizeof g);
      std::memcpy(&r.consumption, &c, sizeof c);
      rows.push_back(r);
      return {};
    }));
    return rows;
  }

  // The log lines written while `run` ran, without their date and time.
  template <class F> std::vector<std::string> LogOf(F run) {
    ::testing::internal::CaptureStderr();
    run();
    std::vector<std::string> lines;
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (std::size_t from = 0; from < err.size();) {
      std::size_t end = err.find('\n', from);
      if (end == std::string::npos)
        end = err.size();
      lines.push_back(err.substr(std::min(from + 20, end), end - std::min(from + 20, end)));
      from = end + 1;
    }
    return lines;
  }

  historytest::ScopedZone zone_{"Europe/Berlin"};
  historytest::ScopedClock clock_{
      ktime::Instant::FromCivil(2023, 4, 12, 9, 30, 0, 0, ktime::Zone::UTC())};
  fakeha::FakeHomeAssistant fake;
  Config config;

private:
  fs::path dir_;
  int databases_ = 0;
};

// One set of samples through both reply shapes (full state objects, and the
// minimal reply whose later rows carry only state and last_changed): every
// row written is the same to the bit.
TEST_F(StatisticsRefillTest, BothReplyShapesWriteTheSameRows) {
  struct Case {
    const char *name;
    std::vector<fakeha::State> fossil, energy; ///< stored rows; none: the generator
  };
  const auto at = [](int day, int hour, int micros) {
    return ktime::Instant::FromCivil(2023, 4, day, hour, 0, 0, micros * 1000, ktime::Zone::UTC());
  };
  const Case cases[] = {
      {"five-minute samples with fractions of a second and words", {}, {}},
      {"stored rows with repeats, words and a reset",
       {{at(2, 1, 5), "40"},
        {at(2, 2, 0), "40"},
        {at(2, 3, 999999), "unavailable"},
        {at(3, 22, 1), "55.5"},
        {at(4, 0, 0), "55.5"},
        {at(9, 12, 7), "12"}},
       {{at(2, 1, 5), "100.5"},
        {at(2, 5, 0), "101"},
        {at(3, 0, 0), "101"},
        {at(3, 23, 500000), "unknown"},
        {at(4, 6, 0), "0.25"},
        {at(9, 6, 0), "3"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fossil.empty()) {
      fake.SetSeries("sensor.fossil", c.fossil);
      fake.SetSeries("sensor.energy", c.energy);
    }
    std::vector<StoredRow> shapes[2];
    for (bool thin : {true, false}) {
      NewDatabase();
      fake.SetHonourFlags(thin);
      ASSERT_TRUE(config.refreshCacheFromPast(
          ktime::Instant::FromCivil(2023, 3, 30, 0, 0, 0, 0, ktime::Zone::UTC())));
      shapes[thin ? 0 : 1] = Rows();
    }
    EXPECT_EQ(shapes[0].size(), 14u);
    EXPECT_EQ(shapes[0], shapes[1]);
  }
  EXPECT_EQ(fake.WebSocketConnections(), 2) << "the stored rows left dates without samples";
}

// Raw history for the last ten days: the dates before it and its first one,
// which has only the samples after the purge, come from the statistics, over
// one connection for both sensors; a refill that raw history covers (the
// hourly job's 192 hours) opens none.
TEST_F(StatisticsRefillTest, StatisticsOnlyForTheDatesRawHistoryLacks) {
  fake.SetKeepDays(10);
  std::optional<std::string> why;
  EXPECT_EQ(LogOf([&] { ASSERT_TRUE(config.refreshCacheFromPast(start(), &why)); }),
            std::vector<std::string>{});
  EXPECT_FALSE(why);
  EXPECT_EQ(fake.WebSocketConnections(), 1);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 43u); // 1 March to 12 April
  const ktime::Date firstRaw = localDate(ktime::Now().Add(-10 * 24 * ktime::kHour));
  for (const StoredRow &r : rows) {
    const ktime::Date date = localDate(ktime::Instant::FromUnix(r.time, 0, ktime::Zone::UTC()));
    EXPECT_EQ(r.source, firstRaw < date ? "history" : "statistics") << r.time;
  }
  ASSERT_TRUE(config.refreshCacheFromPast(ktime::Now().Add(-192 * ktime::kHour)));
  EXPECT_EQ(fake.WebSocketConnections(), 1);
}

// Statistics that cannot be had: the refill succeeds as before, the dates
// without raw history are filled, one line says why.
TEST_F(StatisticsRefillTest, WithoutStatisticsTheDatesAreFilledAndOneLineSaysWhy) {
  fake.SetKeepDays(10);
  fake.SetWebSocketFault(fakeha::WebSocketFault::kUnknownCommand);
  std::optional<std::string> why;
  const auto log = LogOf([&] { ASSERT_TRUE(config.refreshCacheFromPast(start(), &why)); });
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("unknown_command"), std::string::npos) << *why;
  EXPECT_EQ(log, std::vector<std::string>{"Error reading long-term statistics " + *why});
  const ktime::Date firstRaw = localDate(ktime::Now().Add(-10 * 24 * ktime::kHour));
  for (const StoredRow &r : Rows()) {
    const ktime::Date date = localDate(ktime::Instant::FromUnix(r.time, 0, ktime::Zone::UTC()));
    EXPECT_EQ(r.source, date < firstRaw ? "filled" : "history") << r.time;
  }
}

} // namespace
} // namespace kelvara
