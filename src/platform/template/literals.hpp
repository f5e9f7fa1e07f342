// The constants a template may write: Go's quoted strings and runes, and Go
// number literals, read as the parser meets them.
//
//   std::string s;
//   tmpl::Unquote(R"("a\tb")", s);            // true, s == "a\tb" with a tab
//   tmpl::Value v; std::string why;
//   tmpl::ParseNumber("0x1F", v, why);         // true, v is the int 31
#pragma once

#include <string>
#include <string_view>

#include "platform/template/value.hpp"

namespace tmpl {

/// strconv.Unquote for "…", `…` and '…': the text in `out` and true, or
/// false for a malformed literal. A '…' literal must hold one code point,
/// which also goes to `*rune` when `rune` is given.
[[nodiscard]] bool Unquote(std::string_view in, std::string &out, char32_t *rune = nullptr);

/// A Go number literal as an ideal constant in `out`: an int unless it is
/// written with a fraction or an exponent; false with the reason in `why`
/// for a literal Go refuses or cannot hold.
[[nodiscard]] bool ParseNumber(std::string_view text, Value &out, std::string &why);

} // namespace tmpl
