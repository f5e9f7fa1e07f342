// The export of the cached days; see export.hpp.
#include "kelvara/pages/export.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>

#include "kelvara/config/config.hpp"
#include "kelvara/history/days.hpp"
#include "kelvara/pages/history.hpp"
#include "platform/text/text.hpp"
#include "platform/time/format.hpp"
#include "platform/web/web.hpp"
#include "tools/tools.hpp"

namespace kelvara {

namespace {

// A figure of the export: at most three decimals, never "-0"; nothing for a
// value that is not a number (the table may hold an infinity).
std::optional<std::string> figure(float x) {
  if (!std::isfinite(x))
    return std::nullopt;
  // The sign is checked on the finished text, because a tiny negative value may turn into "-0"
  // only once it is rounded.
  const std::string text = tools::FormatThreeDecimals(static_cast<double>(x));
  return text == "-0" ? std::string("0") : text;
}

// One date of the range: its row, or null when the cache has none.
using EachDay = std::function<void(ktime::Date, const DayFigures *)>;

// Walks the calendar and the table's rows side by side, calling f once per date with both ends
// included. With a row for 2 May only, the range 1 to 3 May gives f(1, null), f(2, row), f(3,
// null). This relies on Between returning rows in ascending order, one per date: a row the
// calendar has already passed would hold `next` in place, and later days would come out as null.
void forEachDate(const DayTable &table, ktime::Date first, ktime::Date last, const EachDay &f) {
  if (first > last)
    return;
  const auto rows = table.Between(first, last);
  auto next = rows.begin();
  for (ktime::Date d = first; d <= last; d = d.Next()) {
    const DayFigures *day = nullptr;
    if (next != rows.end() && next->date == d)
      day = &*next++;
    // The row belongs to this walk, so f must use the pointer during the call and not keep it.
    f(d, day);
  }
}

void appendJSONFigure(std::string &out, float x) {
  const auto text = figure(x);
  out += text ? *text : std::string("null");
}

// The range asked for, within [installed, today]; the error names the bad field.
// Only two given dates out of order are an error.
base::Result<std::pair<ktime::Date, ktime::Date>>
requestedRange(web::Context &c, ktime::Date installed, ktime::Date today) {
  std::optional<ktime::Date> asked[2];
  const std::string_view names[2] = {"from", "to"};
  for (int i = 0; i < 2; ++i) {
    const std::string value = c.FormValue(names[i]);
    // An empty field counts as absent and takes the default bound below.
    if (value.empty())
      continue;
    const auto parsed = ktime::ParseDate(value);
    if (!parsed)
      return base::Fail("\"" + std::string(names[i]) + "\" is not a date YYYY-MM-DD");
    asked[i] = parsed->CalendarDate();
  }
  // Compared as asked, before the clamping. With an installation on 10 May, from=1 May and to=5
  // May pass here and become 10 May to 5 May, an inverted pair that forEachDate treats as empty.
  if (asked[0] && asked[1] && *asked[0] > *asked[1])
    return base::Fail("\"from\" is after \"to\"");
  // A range beyond the installation's dates is empty, not an error.
  return std::pair{std::max(asked[0].value_or(installed), installed),
                   std::min(asked[1].value_or(today), today)};
}

base::Result<DayTable> readTable(const Config &config) {
  auto entries = config.readAllDays();
  if (!entries)
    return base::Fail(entries.error());
  return DayTable::FromEntries(*entries);
}

} // namespace

std::string daysCSV(const DayTable &table, ktime::Date first, ktime::Date last) {
  std::string out = "date,consumption_kwh,green_share_percent,green_kwh,source\r\n";
  // An inverted range is valid input, but its negative day count would turn into a huge size_t
  // here. The 40 bytes a row are only an estimate for the reservation.
  if (first <= last)
    out.reserve(out.size() + static_cast<std::size_t>(last.Days() - first.Days() + 1) * 40);
  forEachDate(table, first, last, [&out](ktime::Date d, const DayFigures *day) {
    out += ktime::FormatDate(d);
    if (day != nullptr) {
      // The order must match the header line. A figure that is not finite leaves its cell empty
      // but keeps its comma, so the columns stay aligned.
      for (const float x : {day->consumption, day->greenShare, day->green}) {
        out += ',';
        out += figure(x).value_or(std::string());
      }
      out += ',';
      out += sourceName(day->source);
    } else {
      // Four commas make four empty fields after the date, as many as a full row has.
      out += ",,,,";
    }
    out += "\r\n";
  });
  return out;
}

std::string daysJSON(const DayTable &table, ktime::Date first, ktime::Date last) {
  std::string out = "[";
  forEachDate(table, first, last, [&out](ktime::Date d, const DayFigures *day) {
    // Anything beyond the opening bracket means an object was already written; an empty range thus
    // ends as "[]".
    if (out.size() > 1)
      out += ',';
    out += "{\"date\":\"" + ktime::FormatDate(d) + "\",\"consumption_kwh\":";
    if (day == nullptr) {
      out += "null,\"green_share_percent\":null,\"green_kwh\":null,\"source\":null}";
      return;
    }
    appendJSONFigure(out, day->consumption);
    out += ",\"green_share_percent\":";
    appendJSONFigure(out, day->greenShare);
    out += ",\"green_kwh\":";
    appendJSONFigure(out, day->green);
    out += ",\"source\":\"";
    // Inserted without escaping here and in the CSV, so source names must stay free of quotes,
    // commas and line breaks.
    out += sourceName(day->source);
    out += "\"}";
  });
  out += ']';
  return out;
}

base::Status ServeExportCSV(web::Context &c, const Config &config) {
  const ktime::Date today = localDate(ktime::Now());
  auto table = readTable(config);
  if (!table)
    return base::Fail(table.error());
  const bool installed = !config.HomeAssistant.InstallationDate.IsZero();
  // Without an installation date, the range from tomorrow to today is empty and the file holds the
  // header line only.
  std::string body = installed ? daysCSV(*table, installationDate(config), today)
                               : daysCSV(*table, today.Next(), today);
  c.AddHeader("Content-Disposition",
              "attachment; filename=\"kelvara-" + ktime::FormatDate(today) + ".csv\"");
  c.Send(200, "text/csv; charset=utf-8", std::move(body));
  return {};
}

base::Status ServeDaysAPI(web::Context &c, const Config &config) {
  const ktime::Date today = localDate(ktime::Now());
  // Without an installation date no date is counted.
  const ktime::Date installed =
      config.HomeAssistant.InstallationDate.IsZero() ? today.Next() : installationDate(config);
  // When `installed` is tomorrow, the clamping always yields an empty range, yet malformed dates
  // are still reported.
  const auto range = requestedRange(c, installed, today);
  if (!range) {
    std::string body = "{\"error\":";
    // The messages contain quotation marks around the field names, so they have to be escaped as a
    // JSON string.
    text::AppendJSONString(body, range.error().message());
    body += '}';
    c.Send(400, "application/json", std::move(body));
    // The 400 is already the full answer, so the handler reports success; a failed table read is
    // instead passed to the caller, with nothing sent.
    return {};
  }
  auto table = readTable(config);
  if (!table)
    return base::Fail(table.error());
  c.Send(200, "application/json", daysJSON(*table, range->first, range->second));
  return {};
}

} // namespace kelvara
