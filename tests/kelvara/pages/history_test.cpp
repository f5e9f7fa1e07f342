// The history pages' data (the links between periods, the rows, the
// comparisons) and the export's text, from a table of days.
#include "kelvara/pages/history.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kelvara/pages/export.hpp"

namespace kelvara {
namespace {

ktime::Date D(int year, int month, int day) {
  return ktime::Date::FromCivil(year, month, day);
}

// Takes use before share, while HistoryEntry is filled with share before use. Both are floats, so
// a swapped pair would compile without a word. The time is the local start of the day in Unix
// seconds.
HistoryEntry Row(ktime::Date d, float use, float share, DaySource source = DaySource::kHistory) {
  return HistoryEntry{ktime::Instant::StartOfDate(d, ktime::Zone::Local()).Unix(), share, use,
                      source};
}

// Gives a reference into v, so v must outlive the result. A key that is absent reads as nil, and
// the static keeps that reference valid after the return.
const tmpl::Value &At(const tmpl::Value &v, const char *key) {
  static const tmpl::Value nil;
  const auto &map = v.AsMap();
  const auto found = map.find(key);
  return found == map.end() ? nil : found->second;
}

std::string Text(const tmpl::Value &v, const char *key) {
  return std::string(At(v, key).AsText());
}

TEST(HistoryPage, LinksBetweenPeriods) {
  // No days are needed here: the links, the bounds and the number of rows follow from the period,
  // the installation date and today.
  const DayTable table = DayTable::FromEntries(std::vector<HistoryEntry>{});
  const ktime::Date installed = D(2025, 11, 20), today = D(2026, 2, 3);
  struct Case {
    Period period;
    const char *kind, *label, *start, *end, *prev, *next, *up;
    std::size_t rows;
  };
  // The whole history runs from the installation to today, with a row for each year. Years and
  // months keep their calendar bounds, so 2025 starts on 1 January though the installation came in
  // November, and February 2026 ends on the 28th though today is the 3rd. A link is empty where
  // the neighbouring period lies wholly before the installation or after today.
  const Case cases[] = {
      {Period::All(), "all", "All years", "2025-11-20", "2026-02-03", "", "", "", 2},
      {Period::Year(2025), "year", "2025", "2025-01-01", "2025-12-31", "", "/history/2026",
       "/history", 12},
      {Period::Year(2026), "year", "2026", "2026-01-01", "2026-12-31", "/history/2025", "",
       "/history", 12},
      {Period::Month(2025, 11), "month", "November 2025", "2025-11-01", "2025-11-30", "",
       "/history/2025-12", "/history/2025", 30},
      {Period::Month(2026, 2), "month", "February 2026", "2026-02-01", "2026-02-28",
       "/history/2026-01", "", "/history/2026", 28},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const tmpl::Value data = historyPageData(table, c.period, installed, today);
    const tmpl::Value &p = At(data, "Period");
    EXPECT_EQ(Text(p, "Kind"), c.kind);
    EXPECT_EQ(Text(p, "Label"), c.label);
    EXPECT_EQ(Text(p, "Start"), c.start);
    EXPECT_EQ(Text(p, "End"), c.end);
    EXPECT_EQ(Text(p, "Prev"), c.prev);
    EXPECT_EQ(Text(p, "Next"), c.next);
    EXPECT_EQ(Text(p, "Up"), c.up);
    EXPECT_EQ(At(data, "Rows").AsList().size(), c.rows);
  }
}

TEST(HistoryPage, RowsAndComparisons) {
  // The rows of the two earlier months fall on later days of the month than today's 3rd. They
  // count all the same, as a comparison takes in the whole month and not just its first three
  // days.
  const std::vector<HistoryEntry> entries = {
      Row(D(2025, 2, 10), 10, 50),                         // the same month a year earlier
      Row(D(2026, 1, 31), 20, 25),                         // the month before
      Row(D(2026, 2, 1), 4, 50, DaySource::kFilled),       //
      Row(D(2026, 2, 2), 12, 100, DaySource::kStatistics), //
      Row(D(2026, 2, 3), 2, 0),                            // today
  };
  const DayTable table = DayTable::FromEntries(entries);
  const tmpl::Value data =
      historyPageData(table, Period::Month(2026, 2), D(2025, 1, 1), D(2026, 2, 3));

  const tmpl::Value &total = At(data, "Total");
  // Consumption is 4 + 12 + 2 = 18, and green is 4 at 50%, 12 at 100% and 2 at 0%, which makes 14.
  // The share is weighted by consumption, about 77.8%, where a plain mean of the three shares
  // would be 50%.
  EXPECT_DOUBLE_EQ(At(total, "Consumption").AsFloat(), 18);
  EXPECT_DOUBLE_EQ(At(total, "Green").AsFloat(), 14);
  EXPECT_NEAR(At(total, "GreenShare").AsFloat(), 14.0 / 18 * 100, 1e-9);
  EXPECT_EQ(At(total, "Days").AsInt(), 3);
  EXPECT_EQ(At(total, "FilledDays").AsInt(), 1);

  const tmpl::Value &previous = At(data, "Previous");
  EXPECT_EQ(Text(previous, "Label"), "January 2026");
  EXPECT_DOUBLE_EQ(At(previous, "Consumption").AsFloat(), 20);
  // Change is a percentage of the earlier period's consumption: (18 - 20) / 20 is -10%, and below
  // (18 - 10) / 10 is 80%.
  EXPECT_DOUBLE_EQ(At(previous, "Change").AsFloat(), -10);
  const tmpl::Value &yearBefore = At(data, "YearBefore");
  EXPECT_EQ(Text(yearBefore, "Label"), "February 2025");
  EXPECT_DOUBLE_EQ(At(yearBefore, "Change").AsFloat(), 80);

  const auto &rows = At(data, "Rows").AsList();
  // Fatal on failure, because the rows are indexed below. Days still to come have a row too.
  ASSERT_EQ(rows.size(), 28u);
  EXPECT_EQ(Text(rows[0], "Label"), "01/02");
  EXPECT_EQ(Text(rows[0], "Date"), "2026-02-01");
  EXPECT_EQ(At(rows[0], "FilledDays").AsInt(), 1);
  EXPECT_TRUE(At(rows[2], "Today").AsBool());
  // A share of 0 is a measured figure, while a day without data has a nil share, as the next row
  // shows.
  EXPECT_TRUE(At(rows[2], "GreenShare").AsFloat() == 0);
  EXPECT_EQ(At(rows[3], "Days").AsInt(), 0);
  EXPECT_TRUE(At(rows[3], "GreenShare").IsNil());
}

// The whole history has nothing to compare with; a period before the
// installation compares with nothing.
TEST(HistoryPage, NothingToCompare) {
  const DayTable table = DayTable::FromEntries(std::vector{Row(D(2026, 1, 5), 3, 10)});
  const tmpl::Value all = historyPageData(table, Period::All(), D(2026, 1, 5), D(2026, 1, 9));
  EXPECT_TRUE(At(all, "Previous").IsNil());
  EXPECT_TRUE(At(all, "YearBefore").IsNil());
  const tmpl::Value month =
      historyPageData(table, Period::Month(2026, 1), D(2026, 1, 5), D(2026, 1, 9));
  // December 2025 lies before the installation, yet the comparison is there, with zero days. Its
  // change is nil, since there is no consumption to take a percentage of, and its link is empty.
  EXPECT_EQ(At(At(month, "Previous"), "Days").AsInt(), 0);
  EXPECT_TRUE(At(At(month, "Previous"), "Change").IsNil());
  EXPECT_EQ(Text(At(month, "Previous"), "Link"), "");
}

TEST(Export, CSVAndJSON) {
  const DayTable table = DayTable::FromEntries(std::vector{
      Row(D(2026, 1, 1), 12.3456f, 41.25f), Row(D(2026, 1, 3), 0.0004f, 100, DaySource::kFilled),
      Row(D(2026, 1, 4), 2, 33.3333f, DaySource::kStatistics)});
  // Figures have at most three decimals, without trailing zeros: 12.3456 at 41.25% green is
  // 5.09256, written 5.093. A day without a row keeps its line with empty fields, which sets it
  // apart from 3 January, whose 0.0004 rounds to 0.
  EXPECT_EQ(daysCSV(table, D(2026, 1, 1), D(2026, 1, 4)),
            "date,consumption_kwh,green_share_percent,green_kwh,source\r\n"
            "2026-01-01,12.346,41.25,5.093,history\r\n"
            "2026-01-02,,,,\r\n"
            "2026-01-03,0,100,0,filled\r\n"
            "2026-01-04,2,33.333,0.667,statistics\r\n");
  // A range that ends before it starts holds no days, which leaves the header alone.
  EXPECT_EQ(daysCSV(table, D(2026, 1, 5), D(2026, 1, 4)),
            "date,consumption_kwh,green_share_percent,green_kwh,source\r\n");
  // Here a day without a row has null for each figure and for its source, where the CSV leaves the
  // fields empty.
  EXPECT_EQ(daysJSON(table, D(2026, 1, 2), D(2026, 1, 3)),
            R"([{"date":"2026-01-02","consumption_kwh":null,"green_share_percent":null,)"
            R"("green_kwh":null,"source":null},{"date":"2026-01-03","consumption_kwh":0,)"
            R"("green_share_percent":100,"green_kwh":0,"source":"filled"}])");
  EXPECT_EQ(daysJSON(table, D(2026, 2, 1), D(2026, 1, 31)), "[]");
}

} // namespace
} // namespace kelvara
