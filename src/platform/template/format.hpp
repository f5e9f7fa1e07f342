// Go's fmt formatting rules for template values: the text that print,
// printf and println produce (the digits themselves are strconv.hpp's).
//
//   std::string s = tmpl::Sprintf("%.2f%%", args);   // "59.67%"
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/template/value.hpp"

namespace tmpl {

/// fmt.Sprint: operands formatted with %v, a space between two operands when
/// neither is text.
void AppendSprint(std::string &out, std::span<const Value> args);
/// fmt.Sprintln: operands with %v, always a space between, and a newline.
void AppendSprintln(std::string &out, std::span<const Value> args);
/// fmt.Sprintf with Go's verbs, flags, width and precision; mistakes show in
/// the output as Go shows them ("%!d(string=x)", "%!v(MISSING)", …).
void AppendSprintf(std::string &out, std::string_view format, std::span<const Value> args);

} // namespace tmpl
