// The day cache: the hourly update of the current day's row, the bulk refills
// from a past instant, the dashboard's read of the last eight days and the
// read of every row for the history pages and the export.
//
// Every statement runs on its own, outside any transaction, so each row is
// committed as it is written; rows are keyed by the Unix seconds of the local
// day's start, and the last overwriting statement for a day wins. The shared
// database handle serializes the statements of all threads, so overlapping
// runs, saves and dashboard reads never lock each other out.
#include "kelvara/cache/database.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/cache/update_status.hpp"
#include "kelvara/history/days.hpp"
#include "kelvara/history/narrow.hpp"
#include "kelvara/history/requests.hpp"
#include "kelvara/history/statistics.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

namespace {

constexpr std::string_view kInsertCurrentDay =
    "INSERT OR REPLACE INTO cache(time,green_energy_percentage,energy_consumption,source) "
    "VALUES (?,?,?,?);";
constexpr std::string_view kBulkReplace =
    "INSERT OR REPLACE INTO cache(time, "
    "green_energy_percentage, energy_consumption, source) values(?,?,?,?)";
constexpr std::string_view kBulkIgnore =
    "INSERT OR IGNORE INTO cache(time, "
    "green_energy_percentage, energy_consumption, source) values(?,?,?,?)";
constexpr std::string_view kReadWindow =
    "SELECT time, green_energy_percentage, energy_consumption, source FROM cache WHERE time > ?";
constexpr std::string_view kReadAll =
    "SELECT time, green_energy_percentage, energy_consumption, source FROM cache ORDER BY time";

/// The refill period, and how long an installation must run before refills.
constexpr ktime::Duration kRefillPeriod = 8 * 24 * ktime::kHour;

/// The number of rows in a complete dashboard window.
constexpr std::size_t kWindowRows = 8;

base::Result<sqlite::Database *> handle(const Config &config) {
  if (!config.db)
    return base::Fail("the cache database is not open");
  return config.db.get();
}

// Binds one row and runs the statement. The values are 32-bit floats widened
// exactly; a NaN goes in as NULL, which the NOT NULL columns refuse (or, with
// INSERT OR IGNORE, skip).
base::Status writeRow(sqlite::Statement &st, std::int64_t key, float green, float consumption,
                      DaySource source) {
  if (auto s = st.BindInt64(1, key); !s)
    return s;
  if (auto s = st.BindDouble(2, static_cast<double>(green)); !s)
    return s;
  if (auto s = st.BindDouble(3, static_cast<double>(consumption)); !s)
    return s;
  if (auto s = st.BindText(4, sourceName(source)); !s)
    return s;
  return st.Run();
}

// Today's row always comes from today's raw history.
base::Status writeCurrentDay(const Config &config, std::int64_t key, float green,
                             float consumption) {
  auto db = handle(config);
  if (!db)
    return base::Fail(db.error());
  auto st = (*db)->Prepare(kInsertCurrentDay);
  if (!st)
    return base::Fail(st.error());
  return writeRow(*st, key, green, consumption, DaySource::kHistory);
}

bool byDate(const HistoryEntry &a, const HistoryEntry &b) {
  return a.Date < b.Date;
}

// Runs a prepared read of the four columns, appending each row to `entries`.
base::Status readRows(sqlite::Statement &st, std::vector<HistoryEntry> &entries) {
  return st.ForEach([&entries](const sqlite::Row &row) -> base::Status {
    entries.push_back(HistoryEntry{row.Int64(0), narrowToFloat(row.Double(1)),
                                   narrowToFloat(row.Double(2)), sourceFromName(row.Text(3))});
    return {};
  });
}

// What went wrong in a history update: what failed and why.
struct UpdateFailure {
  std::string reason;
  std::string detail;
};

// One history update; what failed, for the update status, or nothing when all
// went well. Each failure is logged in one line; a failed write of today's row
// still lets the window check and the refill run.
std::optional<UpdateFailure> runUpdate(const Config &config) {
  const auto &sensors = config.Sensors;
  const auto logged = [](std::string reason, const base::Error &e) {
    logline::Print("Error updating history", reason + ": " + e.message());
    return UpdateFailure{std::move(reason), e.message()};
  };
  const auto readFailed = [&logged](std::string_view entity, std::string_view role,
                                    const base::Error &e) {
    std::string what =
        entity.empty() ? "the " + std::string(role) + " sensor" : std::string(entity);
    return logged("could not read " + what + " from Home Assistant", e);
  };
  // Three separate clock readings: a run that straddles midnight may take the
  // green percentage of one day and the consumption and the key of the next.
  const auto green = config.historyAverageAndConvertToGreen(sensors.FossilPercentage, ktime::Now());
  if (!green)
    return readFailed(sensors.FossilPercentage, "fossil share", green.error());
  const auto consumption = config.historyDelta(sensors.PolledSmartEnergySummation, ktime::Now());
  if (!consumption)
    return readFailed(sensors.PolledSmartEnergySummation, "energy meter", consumption.error());

  std::optional<UpdateFailure> failure;
  const std::int64_t key = dayStart(ktime::Now()).Unix();
  if (auto s = writeCurrentDay(config, key, green->Value, consumption->Value); !s) {
    logline::Print("Error inserting into cache", s.error().message());
    // A day without any usable sample gives NaN, which the table refuses:
    // say so rather than only quote the database.
    failure =
        UpdateFailure{std::isnan(green->Value) ? "Home Assistant has no usable reading of " +
                                                     sensors.FossilPercentage + " for today yet"
                                               : "could not write today's figures",
                      s.error().message()};
  }

  const auto cached = config.readHistory();
  if (!cached)
    return logged("could not read the cache", cached.error());

  const ktime::Instant now = ktime::Now();
  // Sub saturates, so an unset date (year 1) reads as far more than 192 hours.
  if (cached->size() != kWindowRows &&
      now.Sub(config.HomeAssistant.InstallationDate) > kRefillPeriod) {
    if (auto s = config.refreshCacheFromPast(now.Add(-kRefillPeriod)); !s) {
      logline::Print("Error refreshing cache", s.error().message());
      if (!failure)
        failure = UpdateFailure{"could not refill the last eight days", s.error().message()};
    }
  }
  return failure;
}

} // namespace

void Config::UpdateHistory(UpdateStatus &status) const {
  const UpdateTimer timer;
  const std::optional<UpdateFailure> failure = runUpdate(*this);
  if (failure)
    status.RecordFailure(ktime::Now(), failure->reason, failure->detail, timer.Elapsed());
  else
    status.RecordSuccess(ktime::Now(), timer.Elapsed());
}

base::Status Config::refreshCacheFromPast(const ktime::Instant &pastTime,
                                          std::optional<std::string> *statisticsFailure) const {
  if (HomeAssistant.InstallationDate.IsZero())
    return base::Fail(errNoInstallDate);

  // Asked only for dates without raw samples (and the first date raw history has
  // after them): one connection for both sensors.
  StatisticsSession statistics(HomeAssistant);
  const auto green = historyBulkAverageAndConvertToGreen(Sensors.FossilPercentage, pastTime,
                                                         ktime::Now(), &statistics);
  if (!green)
    return base::Fail(green.error());
  const auto consumption =
      historyBulkDelta(Sensors.PolledSmartEnergySummation, pastTime, ktime::Now(), &statistics);
  if (!consumption)
    return base::Fail(consumption.error());
  if (const auto &failure = statistics.Failure()) {
    // The refill goes on: those dates are gap-filled, and marked so.
    logline::Print("Error reading long-term statistics", failure->message());
    if (statisticsFailure)
      *statisticsFailure = failure->message();
  }

  auto database = handle(*this);
  if (!database)
    return base::Fail(database.error());
  // Declared in this order so that, on every way out, stmtIgnore is finalized
  // before stmtReplace.
  auto stmtReplace = (*database)->Prepare(kBulkReplace);
  if (!stmtReplace)
    return base::Fail(stmtReplace.error());
  auto stmtIgnore = (*database)->Prepare(kBulkIgnore);
  if (!stmtIgnore)
    return base::Fail(stmtIgnore.error());

  // Both series cover the same days when both have samples, but their ends
  // come from separate clock readings and a series without samples is empty:
  // pair only the positions both have.
  const std::size_t days = std::min(green->size(), consumption->size());
  for (std::size_t k = 0; k < days; ++k) {
    const DayData &day = (*green)[k];
    const float used = (*consumption)[k].Value;
    // A zero from either sensor never overwrites a stored day but fills a
    // missing one. NaN compares unequal to 0, so it counts as non-zero.
    sqlite::Statement &st = (day.Value != 0.0f && used != 0.0f) ? *stmtReplace : *stmtIgnore;
    // A row is as good as its weaker half: filled over statistics over history.
    const DaySource source = std::max(day.Source, (*consumption)[k].Source);
    if (auto s = writeRow(st, day.DayTime.Unix(), day.Value, used, source); !s)
      return s;
  }
  return {};
}

base::Status Config::refreshCacheFromInstall(std::optional<std::string> *statisticsFailure) const {
  return refreshCacheFromPast(HomeAssistant.InstallationDate, statisticsFailure);
}

base::Result<std::vector<HistoryEntry>> Config::readHistory() const {
  auto database = handle(*this);
  if (!database)
    return base::Fail(database.error());
  // The start of the date eight dates back, so that the window is the
  // current date and the seven before it, also across clock changes.
  const std::int64_t bound = dayStartDatesBefore(ktime::Now(), 8).Unix();

  // Kept prepared between requests (compiling it costs more than running it),
  // and all rows read under one hold of the connection's lock.
  auto st = (*database)->PrepareCached(kReadWindow);
  if (!st)
    return base::Fail(st.error());
  if (auto s = st->BindInt64(1, bound); !s)
    return base::Fail(s.error());

  std::vector<HistoryEntry> entries;
  entries.reserve(kWindowRows); // no allocation while the lock is held, normally
  if (auto s = readRows(*st, entries); !s)
    return base::Fail(s.error());
  // The dashboard takes the last entry as the current day. SQLite answers the
  // condition on the key by walking its unique index, so the rows normally
  // come in ascending key order already; the sort keeps that promise should
  // the query plan ever change.
  if (!std::is_sorted(entries.begin(), entries.end(), byDate))
    std::stable_sort(entries.begin(), entries.end(), byDate);
  return entries;
}

base::Result<std::vector<HistoryEntry>> Config::readAllDays() const {
  auto database = handle(*this);
  if (!database)
    return base::Fail(database.error());
  auto st = (*database)->PrepareCached(kReadAll);
  if (!st)
    return base::Fail(st.error());
  std::vector<HistoryEntry> entries;
  if (auto s = readRows(*st, entries); !s)
    return base::Fail(s.error());
  return entries;
}

} // namespace kelvara
