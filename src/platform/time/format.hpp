// Every text form of a date or time that the program writes, and the HTTP
// date it also reads: one place for the digits, so that pages, headers, logs
// and stored files agree. RFC 3339 text of an instant is Instant's own
// (FormatRFC3339, FormatRFC3339Nano, defined in format.cpp with the rest);
// RFC 3339 and calendar-date reading stay in instant.hpp.
//
//   ktime::FormatDate(ktime::Date::FromCivil(2023, 1, 15));   // "2023-01-15"
//   ktime::FormatDayMonth(ktime::Date::FromCivil(2023, 1, 15)); // "15/01"
//   ktime::FormatHTTPDate(784111777);        // "Sun, 06 Nov 1994 08:49:37 GMT"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/instant.hpp"

namespace ktime {

/// "YYYY-MM-DD"; the year has at least four digits, a negative one a '-'.
[[nodiscard]] std::string FormatDate(Date date);

/// "DD/MM", as the dashboard labels its days.
[[nodiscard]] std::string FormatDayMonth(Date date);

/// "HH:MM" of a clock reading.
[[nodiscard]] std::string FormatClock(const Civil &reading);

/// "YYYY/MM/DD HH:MM:SS" of `unix_seconds` on the local clock: the stamp at
/// the start of each log line.
[[nodiscard]] std::string FormatLogStamp(std::int64_t unix_seconds);

/// Go's time.Time String(), which templates print for an instant:
/// "2006-01-02 15:04:05.999999999 -0700 MST" (the fraction only when not
/// zero, trailing zeros dropped); the zone name is "UTC", the local zone's
/// abbreviation from the C library, or the numeric offset again for a fixed
/// zone.
[[nodiscard]] std::string FormatGoString(const Instant &t);

/// Unix seconds as an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string FormatHTTPDate(std::int64_t unix_seconds);

/// Unix seconds of an HTTP date in any of its three forms (IMF-fixdate,
/// RFC 850, asctime); nullopt when `text` is none of them.
[[nodiscard]] std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

} // namespace ktime
