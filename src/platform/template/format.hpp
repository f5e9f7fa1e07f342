// Go's fmt and strconv formatting rules for template values: the text that
// print, printf and println produce, and the digits of floats as Go writes
// them for their width (32 or 64 bits).
//
//   std::string s = tmpl::Sprintf("%.2f%%", args);   // "59.67%"
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/template/value.hpp"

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

/// fmt.Sprint: operands formatted with %v, a space between two operands when
/// neither is text.
void AppendSprint(std::string &out, std::span<const Value> args);
/// fmt.Sprintln: operands with %v, always a space between, and a newline.
void AppendSprintln(std::string &out, std::span<const Value> args);
/// fmt.Sprintf with Go's verbs, flags, width and precision; mistakes show in
/// the output as Go shows them ("%!d(string=x)", "%!v(MISSING)", …).
void AppendSprintf(std::string &out, std::string_view format, std::span<const Value> args);

} // namespace tmpl
