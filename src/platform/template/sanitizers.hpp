// The sanitizers applied to action output at render time: an escaper or a
// filter per kind of place (HTML text, attribute, URL, script, style…), and
// the builtins html, js and urlquery. Which of them an action gets is decided
// once, at load, by the escaping pass (escaper.hpp). Unsafe values that cannot be made safe by
// escaping are replaced by "ZgotmplZ" so that the problem shows on the page.
//
//   std::string out;
//   tmpl::ApplyEscaper(tmpl::Escaper::kURLFilter, "javascript:alert(1)", false, out);
//   // out == "#ZgotmplZ"
#pragma once

#include <string>
#include <string_view>

#include "platform/template/ast.hpp"
#include "platform/template/value.hpp"

namespace tmpl {

/// Replaces a value that is unsafe in its place.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

/// Appends `in` escaped by `e`; `isHTML` when `in` is raw HTML (which goes
/// into HTML text as it is and is made plain text elsewhere). kJSVal takes
/// `in` as text here; EscapeJSValue handles the other kinds.
void ApplyEscaper(Escaper e, std::string_view in, bool isHTML, std::string &out);

/// Appends `v` as a JavaScript literal: text as a quoted string, numbers as
/// numbers, lists as arrays, maps and records as objects, nil as null; never
/// able to close the script element.
void EscapeJSValue(const Value &v, std::string &out);

/// The builtin "js": escaped for a JavaScript string literal.
void AppendJSEscape(std::string &out, std::string_view s);
/// The builtin "urlquery": escaped for a URL query (space as '+').
void AppendQueryEscape(std::string &out, std::string_view s);

} // namespace tmpl
