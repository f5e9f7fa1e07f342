// The cached days summed over calendar periods: a month, a year, or all of
// the installation's days, for the history pages and the export. A period
// counts only its dates from the installation date up to today; today counts
// with what it has so far.
//
// The green share of a period is weighted by energy, the period's green kWh
// over its kWh, which is not the mean of the daily shares the dashboard
// shows: a day with little use weighs little here.
//
//   const DayTable table = DayTable::FromEntries(*entries);
//   const Period month = Period::Month(2026, 3);
//   const Totals shown = table.Sum(month, installed, today);
//   const Totals before = table.Sum(month.Previous(), installed, today);
//   std::optional<double> change = ChangePercent(shown, before);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/cache/database.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

/// One cached day as the pages count it.
struct DayFigures {
  ktime::Date date;
  float consumption = 0; ///< kWh
  float greenShare = 0;  ///< percent
  float green = 0; ///< kWh: greenShare / 100 × consumption, in single precision as "/" has it
  DaySource source = DaySource::kHistory;
};

/// A calendar period on the local clock.
class Period {
public:
  enum class Kind : std::uint8_t { kAll, kYear, kMonth };

  /// Every date the installation has.
  static Period All() { return Period(Kind::kAll, 0, 0); }
  static Period Year(std::int64_t year) { return Period(Kind::kYear, year, 0); }
  /// `month` 1..12.
  static Period Month(std::int64_t year, int month) { return Period(Kind::kMonth, year, month); }

  /// The period a history path names below "/history": "" (all), "YYYY" or
  /// "YYYY-MM" (a month 01..12); nothing for any other text.
  [[nodiscard]] static std::optional<Period> FromPath(std::string_view rest);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::int64_t year() const { return year_; }
  [[nodiscard]] int month() const { return month_; }

  /// The first and the last date; for All, the widest dates there are (the
  /// installation date and today bound every sum).
  [[nodiscard]] ktime::Date First() const;
  [[nodiscard]] ktime::Date Last() const;
  /// The period of the same kind just before, and the same period a year
  /// earlier (All has neither: itself).
  [[nodiscard]] Period Previous() const;
  [[nodiscard]] Period Next() const;
  [[nodiscard]] Period YearBefore() const;
  /// The year a month lies in, All for a year (and for All).
  [[nodiscard]] Period Up() const;
  /// Whether any of its dates lies from `installed` to `today`.
  [[nodiscard]] bool Overlaps(ktime::Date installed, ktime::Date today) const;

  /// "/history", "/history/2026", "/history/2026-03".
  [[nodiscard]] std::string Path() const;
  /// "All years", "2026", "March 2026".
  [[nodiscard]] std::string Label() const;
  /// "all", "year", "month".
  [[nodiscard]] std::string_view KindName() const;

  bool operator==(const Period &) const = default;

private:
  Period(Kind kind, std::int64_t year, int month) : kind_(kind), year_(year), month_(month) {}
  Kind kind_;
  std::int64_t year_;
  int month_;
};

/// "January" … "December"; `month` 1..12.
[[nodiscard]] std::string_view MonthName(int month);

/// What a period's counted days add up to.
struct Totals {
  double consumption = 0;      ///< kWh
  double green = 0;            ///< kWh
  std::int64_t days = 0;       ///< dates with a cached row
  std::int64_t filledDays = 0; ///< of those, rows made by gap filling
  bool today = false;          ///< today is among the counted dates

  /// green / consumption in percent; nothing without consumption.
  [[nodiscard]] std::optional<double> GreenShare() const;
};

/// The change from `other`'s consumption to `shown`'s, in percent of
/// `other`'s; nothing when `other` has no day or no consumption to compare with.
[[nodiscard]] std::optional<double> ChangePercent(const Totals &shown, const Totals &other);

/// The cached days in date order.
class DayTable {
public:
  /// From the cache's rows (keys in Unix seconds of the local day's start),
  /// in any order; a date's last row wins.
  [[nodiscard]] static DayTable FromEntries(std::span<const HistoryEntry> entries);

  [[nodiscard]] const std::vector<DayFigures> &Days() const { return days_; }
  /// The days from `first` to `last`, both included.
  [[nodiscard]] std::span<const DayFigures> Between(ktime::Date first, ktime::Date last) const;
  /// The totals of `period`'s dates from `installed` to `today`.
  [[nodiscard]] Totals Sum(const Period &period, ktime::Date installed, ktime::Date today) const;

private:
  std::vector<DayFigures> days_;
};

} // namespace kelvara
