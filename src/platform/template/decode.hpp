// Text decoded as a browser reads it: HTML character references in
// attribute values, escapes in CSS.
//
//   tmpl::UnescapeHTML("a&amp;b&#x3C;");   // "a&b<"
//   tmpl::DecodeCSS("\\41 B");              // "AB"
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

/// HTML character references in `s` decoded (the ones that matter to the
/// context: quotes, markup, URL and script punctuation, numeric references).
[[nodiscard]] std::string UnescapeHTML(std::string_view s);

/// Decodes CSS escapes ("\41 " is 'A').
[[nodiscard]] std::string DecodeCSS(std::string_view s);

} // namespace tmpl
