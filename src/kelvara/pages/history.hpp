// The history pages: "/history" (a row per year since the installation
// date), "/history/YYYY" (the twelve months of a year) and "/history/YYYY-MM"
// (the days of a month), each with its period's totals, the totals of the
// period before and of the same period a year earlier. Kept between requests
// like the dashboard (kept_pages.hpp). A path that names no period of the
// installation answers 404; so does every path when the theme has no page
// "history".
#pragma once

#include <string_view>

#include "kelvara/cache/periods.hpp"
#include "platform/error/error.hpp"
#include "platform/template/value.hpp"

namespace web {
class Context;
}

namespace kelvara {

class Config;
class RunningState;

/// The page data of "history" for `period`, over `table`'s days from
/// `installed` to `today` (see docs/themes.md for the keys).
[[nodiscard]] tmpl::Value historyPageData(const DayTable &table, const Period &period,
                                          ktime::Date installed, ktime::Date today);

/// The installation date as the pages count it: the date of the configured
/// instant on its own clock, as the admin form shows it.
[[nodiscard]] ktime::Date installationDate(const Config &config);

/// Answers a request for "/history" or a path below it.
[[nodiscard]] base::Status ServeHistory(web::Context &c, const Config &config,
                                        const RunningState &state);

} // namespace kelvara
