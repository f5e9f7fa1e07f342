// The history pages, the CSV export and /api/days of the real binary over a
// cache prepared beforehand (Home Assistant unreachable: nothing is written
// while the tests run). The installation is 400 days old and every one of
// its dates has a row of 2 kWh at 25 % green, a filled one on each first of
// a month; there are rows before the installation date too, which no page
// counts. The process runs in UTC.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/themes.hpp"

namespace itest {
namespace {

using namespace std::chrono;

// Long enough for the comparisons: the first day of the same month a year ago is at most 30 + 366
// = 396 days back, so that month lies wholly within the installation, and last year always
// overlaps it. With both ends counted the installation has 401 dates.
constexpr int kAge = 400; // days from the installation date to today

// Every total as "consumption green share days filled [change]".
const std::string kTotals =
    R"({{define "t"}}{{printf "%.2f %.2f" .Consumption .Green}} )"
    R"({{with .GreenShare}}{{printf "%.0f" .}}{{else}}-{{end}} {{.Days}} {{.FilledDays}})"
    R"({{if .Today}} today{{end}}{{with .Change}} {{printf "%+.1f" .}}{{end}}{{end}})";

// The probe theme plus a history.html that prints every field of the page between bars, so a test
// can compare the whole page as one string. A missing comparison leaves nothing after "P=" or
// "Y=". The definition of "t" may follow its uses because a template is parsed whole before it
// runs, and it prints nothing by itself.
ThemeFiles HistoryTheme() {
  ThemeFiles files = ProbeTheme();
  files.emplace_back(
      "history.html",
      "history {{with .Period}}{{.Kind}}|{{.Label}}|{{.Start}}|{{.End}}|{{.Prev}}|{{.Next}}|"
      "{{.Up}}{{end}}|T={{template \"t\" .Total}}|P={{with .Previous}}{{template \"t\" .}}{{end}}"
      "|Y={{with .YearBefore}}{{template \"t\" .}}{{end}}|R={{len .Rows}}" +
          kTotals);
  return files;
}

// system_clock counts in UTC, so this is the UTC date, the same as that of the server process.
year_month_day Today() {
  return year_month_day{floor<days>(system_clock::now())};
}

std::string Iso(year_month_day d) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return text;
}

// The month always has two digits, as in /history/2024-02; the one-digit form is among the paths
// that must answer 404.
std::string MonthPath(year_month m) {
  char text[32];
  std::snprintf(text, sizeof text, "/history/%04d-%02u", static_cast<int>(m.year()),
                static_cast<unsigned>(m.month()));
  return text;
}

// What the fixture's rows add up to over [first, last] within the installation.
std::string Totals(sys_days first, sys_days last, const char *change = nullptr) {
  const sys_days today{Today()};
  const sys_days installed = today - days(kAge);
  // Dates before the installation and after today do not count, although the former have rows in
  // the database. A range wholly outside ends up with first after last: the loop does not run and
  // the share prints as "-".
  first = std::max(first, installed);
  last = std::min(last, today);
  long counted = 0, filled = 0;
  for (sys_days d = first; d <= last; d += days(1)) {
    ++counted;
    if (year_month_day{d}.day() == day(1))
      ++filled;
  }
  char text[96];
  // Each date adds 2 kWh, 25 % of it green, which is 0.5 kWh. A past month of 31 days gives "62.00
  // 15.50 25 31 1", the last figure being its first day, which is a filled one. The layout must
  // match the template "t" of kTotals, with " today" before the change.
  std::snprintf(text, sizeof text, "%.2f %.2f %s %ld %ld%s%s%s", 2.0 * counted, 0.5 * counted,
                counted ? "25" : "-", counted, filled,
                first <= today && today <= last ? " today" : "", change ? " " : "",
                change ? change : "");
  return text;
}

// The change in percent from the other period to the one shown. Every date has the same
// consumption, so the ratio of the counted dates is the ratio of the totals. On the 10th of a
// month after one of 31 days it is (10 - 31) / 31 * 100, printed as "-67.7". The other period must
// have at least one counted date, or this divides by zero.
std::string Change(sys_days shownFirst, sys_days shownLast, sys_days otherFirst,
                   sys_days otherLast) {
  const sys_days today{Today()};
  const sys_days installed = today - days(kAge);
  const auto count = [&](sys_days a, sys_days b) {
    a = std::max(a, installed);
    b = std::min(b, today);
    // Both ends belong to the range, hence the + 1; a range clipped to nothing counts 0.
    return a <= b ? (b - a).count() + 1 : 0;
  };
  const double shown = count(shownFirst, shownLast), other = count(otherFirst, otherLast);
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f", (shown - other) / other * 100);
  return text;
}

std::string MonthLabel(year_month m) {
  static const char *const names[] = {"January",   "February", "March",    "April",
                                      "May",       "June",     "July",     "August",
                                      "September", "October",  "November", "December"};
  return std::string(names[static_cast<unsigned>(m.month()) - 1]) + " " +
         std::to_string(static_cast<int>(m.year()));
}

class Periods : public ::testing::Test {
protected:
  // Theme, configuration and database are all written before the launch. The server finds a
  // finished cache and has a Home Assistant address it cannot reach, so the rows stay as they are
  // inserted here.
  void SetUp() override {
    const sys_days today{Today()};
    installed_ = today - days(kAge);
    dir_.WriteTheme("probe", HistoryTheme());
    dir_.Write("config.json", R"({"home_assistant":{"installation_date":")" +
                                  Iso(year_month_day{installed_}) +
                                  R"(T00:00:00Z","base_url":"http://127.0.0.1:9"},)"
                                  R"("dashboard":{"theme":"probe","name":"Home"}})");
    // One transaction for all the inserts; otherwise SQLite would commit each row on its own,
    // which is much slower.
    std::string sql = "CREATE TABLE cache (time NUMERIC NOT NULL, green_energy_percentage REAL "
                      "NOT NULL, energy_consumption REAL NOT NULL, source TEXT, PRIMARY KEY(time));"
                      "BEGIN;";
    // Starts 40 days before the installation, which makes 40 + 400 + 1 = 441 rows. The early ones
    // are there to be left out: a page or an export that counted them would give wrong totals.
    for (sys_days d = installed_ - days(40); d <= today; d += days(1)) {
      const bool filled = year_month_day{d}.day() == day(1);
      // The key of a row is midnight UTC of its date in Unix seconds. AChangedRowShowsAtOnce
      // computes it the same way to find today's row.
      sql += "INSERT INTO cache VALUES (" +
             std::to_string(duration_cast<seconds>(d.time_since_epoch()).count()) + ",25,2,'" +
             (filled ? "filled" : "history") + "');";
    }
    sql += "COMMIT;";
    ASSERT_TRUE(ExecSQL(dir_ / "database.db", sql));
    auto app = Launch(dir_);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
  }

  // A request that fails is recorded and gives an empty Response, so the caller can go on and its
  // own checks fail as well.
  Response Get(const std::string &path) {
    auto r = app_->Get(path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Response{};
  }

  WorkDir dir_;
  std::unique_ptr<Kelvara> app_;
  sys_days installed_;
};

TEST_F(Periods, EachPageHasItsTotalsAndComparisons) {
  const year_month_day today = Today();
  const year_month thisMonth = today.year() / today.month();
  // Subtracting from a year_month carries over the year: one month before 2024-01 is 2023-12.
  const year_month lastMonth = thisMonth - months(1);
  const sys_days monthFirst{thisMonth / 1}, monthLast{thisMonth / last};
  const sys_days prevFirst{lastMonth / 1}, prevLast{lastMonth / last};
  const sys_days yearAgoFirst{(thisMonth - years(1)) / 1},
      yearAgoLast{(thisMonth - years(1)) / last};
  const int y = static_cast<int>(today.year());
  const sys_days yearFirst{today.year() / 1 / 1}, yearLast{today.year() / 12 / 31};
  const sys_days lastYearFirst{(today.year() - years(1)) / 1 / 1},
      lastYearLast{(today.year() - years(1)) / 12 / 31};
  // The 400 days can touch three calendar years: on 2025-01-20 the installation date is
  // 2023-12-17, so /history lists 3 rows.
  const int installedYear = static_cast<int>(year_month_day{installed_}.year());

  struct Case {
    std::string path, page;
  };
  // The bars after the two dates hold the links to the previous, next and upper page. The next one
  // is empty because a later period lies in the future, and /history has none of the three. For a
  // year, "previous" and "year before" are the same period; for a month they are last month and
  // the same month a year ago. A year lists all 12 months and a month all its days, including
  // those still to come.
  const Case cases[] = {
      {"/history", "history all|All years|" + Iso(year_month_day{installed_}) + "|" + Iso(today) +
                       "||||T=" + Totals(installed_, sys_days{today}) +
                       "|P=|Y=|R=" + std::to_string(y - installedYear + 1)},
      {"/history/" + std::to_string(y),
       "history year|" + std::to_string(y) + "|" + Iso(year_month_day{yearFirst}) + "|" +
           Iso(year_month_day{yearLast}) + "|/history/" + std::to_string(y - 1) +
           "||/history|T=" + Totals(yearFirst, yearLast) + "|P=" +
           Totals(lastYearFirst, lastYearLast,
                  Change(yearFirst, yearLast, lastYearFirst, lastYearLast).c_str()) +
           "|Y=" +
           Totals(lastYearFirst, lastYearLast,
                  Change(yearFirst, yearLast, lastYearFirst, lastYearLast).c_str()) +
           "|R=12"},
      {MonthPath(thisMonth),
       "history month|" + MonthLabel(thisMonth) + "|" + Iso(year_month_day{monthFirst}) + "|" +
           Iso(year_month_day{monthLast}) + "|" + MonthPath(lastMonth) + "||/history/" +
           std::to_string(y) + "|T=" + Totals(monthFirst, monthLast) + "|P=" +
           Totals(prevFirst, prevLast, Change(monthFirst, monthLast, prevFirst, prevLast).c_str()) +
           "|Y=" +
           Totals(yearAgoFirst, yearAgoLast,
                  Change(monthFirst, monthLast, yearAgoFirst, yearAgoLast).c_str()) +
           "|R=" + std::to_string((monthLast - monthFirst).count() + 1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ProbePage("DS", "Home", c.page));
  }
}

// A row written by another program shows on the very next request.
TEST_F(Periods, AChangedRowShowsAtOnce) {
  const year_month_day today = Today();
  const std::string path = MonthPath(today.year() / today.month());
  const Response before = Get(path);
  ASSERT_EQ(before.status, 200);
  // Without a change the page must stay the same, so the difference found below comes from the
  // update alone.
  EXPECT_EQ(Get(path).body, before.body);
  const auto key = duration_cast<seconds>(sys_days{today}.time_since_epoch()).count();
  // Written straight to the database file while the server is running. Today's row goes from 2 to
  // 102 kWh, which adds 100 to the month.
  ASSERT_TRUE(
      ExecSQL(dir_ / "database.db",
              "UPDATE cache SET energy_consumption = 102 WHERE time = " + std::to_string(key)));
  const Response after = Get(path);
  EXPECT_NE(after.body, before.body);
  // The month began after the installation: its dates so far are all counted.
  char total[32];
  // On the 15th this is 2 * 15 + 100, "T=130.00 ". The trailing space makes sure that the whole
  // number is matched.
  std::snprintf(total, sizeof total, "T=%.2f ", 2.0 * static_cast<unsigned>(today.day()) + 100);
  EXPECT_NE(after.body.find(total), std::string::npos) << after.body;
}

TEST_F(Periods, PathsThatNameNoPeriodAnswer404) {
  const year_month_day today = Today();
  const int y = static_cast<int>(today.year());
  const int installedYear = static_cast<int>(year_month_day{installed_}.year());
  // Besides malformed paths, these are periods just outside the installation. The month before the
  // installation does have rows in the database, so it is the installation date that decides, not
  // the presence of rows.
  const std::string paths[] = {
      "/history/2026-13",
      "/history/abc",
      "/history/" + std::to_string(y + 1),
      "/history/" + std::to_string(installedYear - 1),
      MonthPath(today.year() / today.month() + months(1)),
      MonthPath(year_month_day{installed_}.year() / year_month_day{installed_}.month() - months(1)),
      "/history/" + std::to_string(y) + "-1",
      "/history/" + std::to_string(y) + "/01",
      "/history/0000",
  };
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    const Response r = Get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "There is no history page " + path + ".");
  }
}

TEST_F(Periods, ExportHasEveryDateOfTheInstallation) {
  const Response r = Get("/export.csv");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"kelvara-" + Iso(Today()) + ".csv\"");
  std::string want = "date,consumption_kwh,green_share_percent,green_kwh,source\r\n";
  // The dates must come in ascending order without a gap, with CRLF line ends and numbers without
  // padding. The rows before the installation must not appear.
  for (sys_days d = installed_; d <= sys_days{Today()}; d += days(1))
    want += Iso(year_month_day{d}) + ",2,25,0.5," +
            (year_month_day{d}.day() == day(1) ? "filled" : "history") + "\r\n";
  EXPECT_EQ(r.body, want);
}

TEST_F(Periods, DaysAPI) {
  const year_month_day today = Today();
  const std::string yesterday = Iso(year_month_day{sys_days{today} - days(1)});
  // The expected object for yesterday. A date ending in "-01" is a first of the month, which the
  // fixture stores as filled.
  const std::string line = [&](const std::string &date) {
    const bool filled = date.ends_with("-01");
    return R"({"date":")" + date + R"(","consumption_kwh":2,"green_share_percent":25,)" +
           R"("green_kwh":0.5,"source":")" + (filled ? "filled" : "history") + "\"}";
  }(yesterday);
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The order of the two dates is checked only when both are given: a lone "from" far in the
  // future, or a lone "to" long past, is a valid but empty range. A date must also exist in the
  // calendar, so February 30 is refused like month 13.
  const Case cases[] = {
      {"?from=" + yesterday + "&to=" + yesterday, 200, "[" + line + "]"},
      // Dates outside the installation are left out.
      {"?from=1999-01-01&to=" + Iso(year_month_day{installed_}), 200,
       "[" +
           [&] {
             std::string l = line;
             l.replace(l.find(yesterday), yesterday.size(), Iso(year_month_day{installed_}));
             // The object was built for yesterday, so its source is right for the installation
             // date unless one of the two is a first of the month. Then everything after the 10
             // characters of "source":" is replaced; a count larger than the rest of the string
             // simply stops at its end.
             if (year_month_day{installed_}.day() == day(1) || yesterday.ends_with("-01")) {
               const bool filled = year_month_day{installed_}.day() == day(1);
               l.replace(l.find(R"("source":")") + 10, l.size(),
                         std::string(filled ? "filled" : "history") + "\"}");
             }
             return l;
           }() +
           "]"},
      {"?from=2999-01-01", 200, "[]"},
      {"?to=1999-01-01", 200, "[]"},
      {"?from=2026-13-01", 400, R"({"error":"\"from\" is not a date YYYY-MM-DD"})"},
      {"?to=yesterday", 400, R"({"error":"\"to\" is not a date YYYY-MM-DD"})"},
      {"?from=2026-02-30", 400, R"({"error":"\"from\" is not a date YYYY-MM-DD"})"},
      {"?from=2026-03-02&to=2026-03-01", 400, R"({"error":"\"from\" is after \"to\""})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const Response r = Get("/api/days" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
  const Response all = Get("/api/days");
  ASSERT_EQ(all.status, 200);
  std::size_t objects = 0;
  // Counts the objects by their opening key, moving on one character after each match so that it
  // is not found again.
  for (std::size_t at = all.body.find("{\"date\""); at != std::string::npos;
       at = all.body.find("{\"date\"", at + 1))
    ++objects;
  // Without bounds the answer covers the whole installation, both ends included: 400 + 1 dates.
  EXPECT_EQ(objects, static_cast<std::size_t>(kAge + 1));
}

// A theme without a history page keeps working; the route says it has none.
TEST(HistoryWithoutTheme, Answers404) {
  WorkDir dir;
  // The probe theme as it is, without the history.html that HistoryTheme adds.
  dir.WriteTheme("probe", ProbeTheme());
  dir.Write("config.json",
            R"({"home_assistant":{"installation_date":"2023-03-01T00:00:00Z",)"
            R"("base_url":"http://127.0.0.1:9"},"dashboard":{"theme":"probe","name":"Home"}})");
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  // 2024 and its February come after the installation date, so it is the theme, not the period,
  // that makes these answer 404; the text tells the two cases apart.
  for (const char *path : {"/history", "/history/2024", "/history/2024-02"}) {
    SCOPED_TRACE(path);
    auto r = (*app)->Get(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "This theme has no history page.");
  }
  auto r = (*app)->Get("/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

} // namespace
} // namespace itest
