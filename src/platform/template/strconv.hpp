// strconv's text forms, as Go writes them: float digits for a width of 32 or
// 64 bits, JSON numbers, and quoted strings and runes. No template values
// here, so that values and the fmt verbs can both use them.
//
//   std::string out;
//   tmpl::AppendFloat(out, 59.666668f, /*is32=*/true, 'g', -1);   // "59.666668"
//   tmpl::AppendQuoted(out, "a\tb");                               // "\"a\\tb\""
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl {

/// Appends `f` as strconv.AppendFloat(f, fmt, prec, is32 ? 32 : 64) does, for
/// fmt 'e', 'f' or 'g'; prec -1 asks for the fewest digits that read back as
/// the same value of that width.
void AppendFloat(std::string &out, double f, bool is32, char fmt, int prec);

/// Appends `f` as encoding/json writes a number: positional for 1e-6 <= |f| <
/// 1e21, else with an exponent; shortest digits for its width.
void AppendJSONFloat(std::string &out, double f, bool is32);

/// Appends strconv.Quote(s): a double-quoted Go string literal.
void AppendQuoted(std::string &out, std::string_view s);

/// Appends the code point `r`, decoded from the `width` bytes at the front of
/// `raw`, as it stands inside a Go literal quoted with `quote`: printable
/// text as it is, an invalid byte as \xXX, the rest as escapes.
void AppendQuotedRune(std::string &out, char32_t r, std::size_t width, std::string_view raw,
                      char quote);

} // namespace tmpl
