// The history pages; see history.hpp.
#include "kelvara/pages/history.hpp"

#include <optional>
#include <string>
#include <utility>

#include "kelvara/config/config.hpp"
#include "kelvara/history/days.hpp"
#include "kelvara/pages/running_state.hpp"
#include "kelvara/pages/templates.hpp"
#include "platform/time/format.hpp"
#include "platform/web/web.hpp"

namespace kelvara {

namespace {

// Turns the cached days into the data of the history pages and answers their requests.
// ServeHistory parses the path into a Period, refuses one outside the installation's dates, and
// hands the page store a render that reads the days into a DayTable and passes it to
// historyPageData. That builds the labels, links, rows and comparisons, all over the same
// installed-to-today bounds. The render runs only when no kept page still holds.
constexpr std::string_view kPrefix = "/history";

// An absent figure becomes an empty value, not 0, so a missing share stays distinct from a share
// of zero.
tmpl::Value optionalNumber(const std::optional<double> &x) {
  return x ? tmpl::Value(*x) : tmpl::Value();
}

// The figures every row and every sum has.
tmpl::Value::Map totalsMap(const Totals &t) {
  return tmpl::Value::Map{
      {"Consumption", tmpl::Value(t.consumption)},    {"Green", tmpl::Value(t.green)},
      {"GreenShare", optionalNumber(t.GreenShare())}, {"Days", tmpl::Value(t.days)},
      {"FilledDays", tmpl::Value(t.filledDays)},      {"Today", tmpl::Value(t.today)},
  };
}

// A path to `period` when it has dates of the installation, else "".
std::string pathIfCounted(const Period &period, ktime::Date installed, ktime::Date today) {
  return period.Overlaps(installed, today) ? period.Path() : std::string();
}

// The totals of `other` beside those of the period shown, and the change.
tmpl::Value comparison(const DayTable &table, const Period &other, const Totals &shown,
                       ktime::Date installed, ktime::Date today) {
  // The shown totals go first into ChangePercent and the ones compared with second; swapping them
  // would turn the change around.
  const Totals totals = table.Sum(other, installed, today);
  tmpl::Value::Map map = totalsMap(totals);
  map.emplace("Change", optionalNumber(ChangePercent(shown, totals)));
  map.emplace("Label", tmpl::Value(other.Label()));
  map.emplace("Link", tmpl::Value(pathIfCounted(other, installed, today)));
  return tmpl::Value(std::move(map));
}

tmpl::Value row(std::string label, std::string date, std::string link, const Totals &totals) {
  tmpl::Value::Map map = totalsMap(totals);
  map.emplace("Label", tmpl::Value(std::move(label)));
  map.emplace("Date", tmpl::Value(std::move(date)));
  map.emplace("Link", tmpl::Value(std::move(link)));
  return tmpl::Value(std::move(map));
}

// The rows of the period: its years, months or days.
tmpl::Value::List rows(const DayTable &table, const Period &period, ktime::Date installed,
                       ktime::Date today) {
  tmpl::Value::List list;
  switch (period.kind()) {
  case Period::Kind::kAll:
    // Each year here has dates of the installation, so its link needs no pathIfCounted. Installed
    // in November 2023 and read in February 2025, the rows are 2023, 2024 and 2025.
    for (std::int64_t year = installed.Year(); year <= today.Year(); ++year) {
      const Period y = Period::Year(year);
      list.push_back(
          row(y.Label(), std::to_string(year), y.Path(), table.Sum(y, installed, today)));
    }
    break;
  case Period::Kind::kYear:
    // All twelve months get a row, also those before the installation or still to come;
    // pathIfCounted leaves their links empty. The date keeps its first seven characters:
    // 2026-03-01 becomes 2026-03.
    for (int month = 1; month <= 12; ++month) {
      const Period m = Period::Month(period.year(), month);
      std::string date = ktime::FormatDate(m.First()).substr(0, 7);
      list.push_back(row(std::string(MonthName(month)), std::move(date),
                         pathIfCounted(m, installed, today), table.Sum(m, installed, today)));
    }
    break;
  case Period::Kind::kMonth: {
    // One row per date; a date without a counted row has zeros and no share.
    const auto counted =
        table.Between(std::max(period.First(), installed), std::min(period.Last(), today));
    // Walks the counted rows and the calendar side by side, without a search per date. This relies
    // on ascending rows, one per date: a row whose date the loop has passed would hold `next`
    // still and leave the rest of the month at zero. Installed on 10 March, the 1st to the 9th get
    // empty totals and `next` moves on the 10th at the earliest.
    auto next = counted.begin();
    for (ktime::Date d = period.First(); d <= period.Last(); d = d.Next()) {
      Totals totals;
      if (next != counted.end() && next->date == d) {
        totals.consumption = static_cast<double>(next->consumption);
        totals.green = static_cast<double>(next->green);
        totals.days = 1;
        totals.filledDays = next->source == DaySource::kFilled ? 1 : 0;
        totals.today = d == today;
        ++next;
      }
      list.push_back(row(ktime::FormatDayMonth(d), ktime::FormatDate(d), std::string(), totals));
    }
    break;
  }
  }
  return list;
}

} // namespace

ktime::Date installationDate(const Config &config) {
  return config.HomeAssistant.InstallationDate.CalendarDate();
}

tmpl::Value historyPageData(const DayTable &table, const Period &period, ktime::Date installed,
                            ktime::Date today) {
  const bool all = period.kind() == Period::Kind::kAll;
  // The whole range has no neighbours or parent, so these are asked for only when `all` is false.
  // A neighbour outside the installation keeps its label but gets no link. Up is linked unchecked,
  // since the larger period contains this one and overlaps whenever this one does.
  const tmpl::Value periodValue(tmpl::Value::Map{
      {"Kind", tmpl::Value(period.KindName())},
      {"Label", tmpl::Value(period.Label())},
      {"Start", tmpl::Value(ktime::FormatDate(all ? installed : period.First()))},
      {"End", tmpl::Value(ktime::FormatDate(all ? today : period.Last()))},
      {"Prev",
       tmpl::Value(all ? std::string() : pathIfCounted(period.Previous(), installed, today))},
      {"Next", tmpl::Value(all ? std::string() : pathIfCounted(period.Next(), installed, today))},
      {"Up", tmpl::Value(all ? std::string() : period.Up().Path())},
      {"PrevLabel", tmpl::Value(all ? std::string() : period.Previous().Label())},
      {"NextLabel", tmpl::Value(all ? std::string() : period.Next().Label())},
      {"UpLabel", tmpl::Value(all ? std::string() : period.Up().Label())},
  });
  const Totals shown = table.Sum(period, installed, today);
  tmpl::Value::Map total = totalsMap(shown);
  total.emplace("Change", tmpl::Value()); // the shown period has nothing to compare with
  return tmpl::Value(tmpl::Value::Map{
      {"Period", periodValue},
      {"Rows", tmpl::Value(rows(table, period, installed, today))},
      {"Total", tmpl::Value(std::move(total))},
      {"Previous",
       all ? tmpl::Value() : comparison(table, period.Previous(), shown, installed, today)},
      {"YearBefore",
       all ? tmpl::Value() : comparison(table, period.YearBefore(), shown, installed, today)},
      {"Today", tmpl::Value(ktime::FormatDate(today))},
      {"Installed", tmpl::Value(ktime::FormatDate(installed))},
  });
}

base::Status ServeHistory(web::Context &c, const Config &config, const RunningState &state) {
  if (!state.engine.Has("history")) {
    c.Text(404, "This theme has no history page.");
    return {};
  }
  if (config.HomeAssistant.InstallationDate.IsZero())
    return config.RenderIndex(c, state); // the dashboard's page that says so
  // Expects a path that begins with the prefix. One slash is dropped at each end:
  // /history/2026-03/ leaves 2026-03, while /history and /history/ both leave an empty text.
  std::string_view rest = c.Path().substr(kPrefix.size());
  if (rest.ends_with('/'))
    rest.remove_suffix(1);
  if (rest.starts_with('/'))
    rest.remove_prefix(1);
  const ktime::Date installed = installationDate(config);
  const ktime::Date today = localDate(ktime::Now());
  const std::optional<Period> period = Period::FromPath(rest);
  if (!period || !period->Overlaps(installed, today)) {
    c.Text(404, "There is no history page " + std::string(c.Path()) + ".");
    return {};
  }
  const Config *cfg = &config;
  // The key is the period's own path, not the requested one, so a trailing slash makes no second
  // kept page. Serve calls the render before it returns, so the references it holds stay valid.
  // The render must not use `today` from above: with a midnight in between, yesterday's page could
  // be kept under the new date.
  return state.kept.Serve(
      config, state.updates, c, period->Path(),
      [cfg, &state, p = *period](std::string &out, std::string_view linkBase) -> base::Status {
        auto entries = cfg->readAllDays();
        if (!entries)
          return base::Fail(entries.error());
        const DayTable table = DayTable::FromEntries(*entries);
        // The date read again: the kept page's inputs are read before this.
        tmpl::Value data =
            historyPageData(table, p, installationDate(*cfg), localDate(ktime::Now()));
        tmpl::Value::Map map = data.AsMap();
        map.emplace("Defaults", getTemplateDefaults(*cfg));
        return state.RenderPage(out, "history", tmpl::Value(std::move(map)), linkBase);
      });
}

} // namespace kelvara
