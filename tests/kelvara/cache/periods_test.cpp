// The sums over periods: which dates count, the energy-weighted green share,
// the filled days, and the comparisons with the period before and the year
// before.
#include "kelvara/cache/periods.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvara {
namespace {

ktime::Date D(int year, int month, int day) {
  return ktime::Date::FromCivil(year, month, day);
}

// A table with one row per date from `first` to `last`, `use` kWh at `share` %.
DayTable Rows(ktime::Date first, ktime::Date last, float use, float share,
              std::vector<ktime::Date> filled = {}) {
  std::vector<HistoryEntry> entries;
  for (ktime::Date d = first; d <= last; d = d.Next()) {
    HistoryEntry e;
    e.Date = ktime::Instant::StartOfDate(d, ktime::Zone::Local()).Unix();
    e.PolledSmartEnergySummation = use;
    e.GreenEnergyPercentage = share;
    for (const ktime::Date f : filled)
      if (f == d)
        e.Source = DaySource::kFilled;
    entries.push_back(e);
  }
  return DayTable::FromEntries(entries);
}

TEST(Period, FromPath) {
  struct Case {
    const char *rest;
    std::optional<Period> want;
  };
  const Case cases[] = {
      {"", Period::All()},
      {"2026", Period::Year(2026)},
      {"2026-01", Period::Month(2026, 1)},
      {"2026-12", Period::Month(2026, 12)},
      {"2026-13", std::nullopt},
      {"2026-00", std::nullopt},
      {"2026-1", std::nullopt},
      {"2026-011", std::nullopt},
      {"2026/01", std::nullopt},
      {"abc", std::nullopt},
      {"20x6", std::nullopt},
      {"+026", std::nullopt},
      {"202", std::nullopt},
      {"2026-", std::nullopt},
      {"2026-1a", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(Period::FromPath(c.rest), c.want);
  }
}

TEST(Period, Neighbours) {
  EXPECT_EQ(Period::Month(2026, 1).Previous(), Period::Month(2025, 12));
  EXPECT_EQ(Period::Month(2025, 12).Next(), Period::Month(2026, 1));
  EXPECT_EQ(Period::Month(2026, 3).YearBefore(), Period::Month(2025, 3));
  EXPECT_EQ(Period::Month(2026, 3).Up(), Period::Year(2026));
  EXPECT_EQ(Period::Year(2026).Up(), Period::All());
  EXPECT_EQ(Period::Month(2026, 3).Path(), "/history/2026-03");
  EXPECT_EQ(Period::Year(2026).Path(), "/history/2026");
  EXPECT_EQ(Period::All().Path(), "/history");
  EXPECT_EQ(Period::Month(2026, 3).Label(), "March 2026");
}

// 2024 is a leap year: February has 29 dates, the year 366, and the February
// a year later compares with all 29 of them.
TEST(Period, LeapYear) {
  EXPECT_EQ(Period::Month(2024, 2).Last(), D(2024, 2, 29));
  EXPECT_EQ(Period::Month(2023, 2).Last(), D(2023, 2, 28));
  const DayTable table = Rows(D(2023, 1, 1), D(2025, 12, 31), 2, 50);
  const ktime::Date installed = D(2023, 1, 1), today = D(2025, 12, 31);
  EXPECT_EQ(table.Sum(Period::Year(2024), installed, today).days, 366);
  EXPECT_EQ(table.Sum(Period::Year(2023), installed, today).days, 365);
  const Totals feb25 = table.Sum(Period::Month(2025, 2), installed, today);
  const Totals feb24 = table.Sum(Period::Month(2025, 2).YearBefore(), installed, today);
  EXPECT_EQ(feb24.days, 29);
  EXPECT_DOUBLE_EQ(feb24.consumption, 58);
  EXPECT_EQ(feb25.days, 28);
  ASSERT_TRUE(ChangePercent(feb25, feb24));
  EXPECT_DOUBLE_EQ(*ChangePercent(feb25, feb24), (56.0 - 58.0) / 58.0 * 100);
}

// The green share of a period weighs each day by its use: 10 kWh at 80 % and
// 30 kWh at 20 % make 14 green kWh of 40, 35 %, where the mean of the daily
// shares would be 50 %. Filled days count, and are counted apart.
TEST(Totals, MonthWithFilledDays) {
  std::vector<HistoryEntry> entries;
  const auto add = [&](int day, float use, float share, DaySource source) {
    HistoryEntry e;
    e.Date = ktime::Instant::StartOfDate(D(2026, 3, day), ktime::Zone::Local()).Unix();
    e.PolledSmartEnergySummation = use;
    e.GreenEnergyPercentage = share;
    e.Source = source;
    entries.push_back(e);
  };
  add(2, 10, 80, DaySource::kHistory);
  add(3, 30, 20, DaySource::kStatistics);
  add(4, 0, 20, DaySource::kFilled); // a leading filled day: 0 kWh
  add(5, 30, 20, DaySource::kFilled);
  add(1, 5, 100, DaySource::kHistory); // out of order, and before the installation
  const DayTable table = DayTable::FromEntries(entries);
  ASSERT_EQ(table.Days().front().date, D(2026, 3, 1));

  const Totals t = table.Sum(Period::Month(2026, 3), D(2026, 3, 2), D(2026, 3, 20));
  EXPECT_DOUBLE_EQ(t.consumption, 70);
  EXPECT_DOUBLE_EQ(t.green, 20);
  EXPECT_EQ(t.days, 4);
  EXPECT_EQ(t.filledDays, 2);
  EXPECT_FALSE(t.today);
  ASSERT_TRUE(t.GreenShare());
  EXPECT_NEAR(*t.GreenShare(), 20.0 / 70.0 * 100, 1e-9);

  const Totals two = table.Sum(Period::Month(2026, 3), D(2026, 3, 2), D(2026, 3, 3));
  EXPECT_NEAR(*two.GreenShare(), 35, 1e-9);
}

// Only the dates from the installation date to today count: a period wholly
// before the installation has nothing, compares with nothing and is no page;
// the dates after today are not counted, today is and is marked.
TEST(Totals, OnlyInstalledDatesUpToToday) {
  const DayTable table = Rows(D(2025, 11, 1), D(2026, 4, 30), 1, 50);
  const ktime::Date installed = D(2025, 12, 10), today = D(2026, 3, 15);
  const Totals before = table.Sum(Period::Month(2025, 11), installed, today);
  EXPECT_EQ(before.days, 0);
  EXPECT_FALSE(before.GreenShare());
  EXPECT_FALSE(Period::Month(2025, 11).Overlaps(installed, today));
  EXPECT_FALSE(Period::Month(2026, 4).Overlaps(installed, today));
  EXPECT_TRUE(Period::Month(2025, 12).Overlaps(installed, today));
  EXPECT_FALSE(Period::Year(2024).Overlaps(installed, today));

  const Totals december = table.Sum(Period::Month(2025, 12), installed, today);
  EXPECT_EQ(december.days, 22); // 10th to 31st
  EXPECT_FALSE(ChangePercent(december, before));

  const Totals march = table.Sum(Period::Month(2026, 3), installed, today);
  EXPECT_EQ(march.days, 15);
  EXPECT_TRUE(march.today);
  const Totals all = table.Sum(Period::All(), installed, today);
  EXPECT_EQ(all.days, 22 + 31 + 28 + 15);
  EXPECT_TRUE(all.today);
}

TEST(Totals, ChangeNeedsSomethingToCompareWith) {
  Totals shown;
  shown.consumption = 30;
  shown.days = 3;
  Totals other;
  EXPECT_FALSE(ChangePercent(shown, other));
  other.days = 2; // days, but 0 kWh
  EXPECT_FALSE(ChangePercent(shown, other));
  other.consumption = 40;
  EXPECT_DOUBLE_EQ(*ChangePercent(shown, other), -25);
}

} // namespace
} // namespace kelvara
