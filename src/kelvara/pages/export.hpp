// The cached days taken out: "/export.csv" (RFC 4180, a line per date from
// the installation date to today) and "/api/days" (the same as JSON, for a
// range of dates). Public like the dashboard and read-only; neither says
// anything of the configuration.
//
//   date,consumption_kwh,green_share_percent,green_kwh,source
//   2026-03-01,12.5,41.2,5.15,history
//   2026-03-02,,,,          <- a date with no cached row
#pragma once

#include <string>

#include "kelvara/cache/periods.hpp"
#include "platform/error/error.hpp"

namespace web {
class Context;
}

namespace kelvara {

class Config;

/// The CSV of `table`'s days from `first` to `last`, header included, lines
/// ended by CRLF; numbers with a point and at most three decimals.
[[nodiscard]] std::string daysCSV(const DayTable &table, ktime::Date first, ktime::Date last);
/// The same days as a JSON array of objects with the CSV's five fields;
/// a date without a row has nulls.
[[nodiscard]] std::string daysJSON(const DayTable &table, ktime::Date first, ktime::Date last);

/// GET /export.csv: the whole range, as an attachment "kelvara-YYYY-MM-DD.csv".
[[nodiscard]] base::Status ServeExportCSV(web::Context &c, const Config &config);
/// GET /api/days?from=YYYY-MM-DD&to=YYYY-MM-DD, both optional (default: the
/// whole range); a bad date answers 400 with {"error": "..."}.
[[nodiscard]] base::Status ServeDaysAPI(web::Context &c, const Config &config);

} // namespace kelvara
