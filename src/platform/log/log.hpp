// The process log: one line per call on standard error, prefixed with the local
// date and time as "YYYY/MM/DD HH:MM:SS ". Each line goes out in a single
// write, so lines from many threads never interleave.
#pragma once

#include <string_view>

namespace logline {

/// Writes "<local date> <local time> <message>\n" to standard error.
void Print(std::string_view message);

/// Writes "<local date> <local time> <first> <second>\n" (two parts, one space).
void Print(std::string_view first, std::string_view second);

} // namespace logline
