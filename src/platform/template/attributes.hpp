// What an HTML attribute's value holds, by the attribute's name: the
// escaper picks the value's context from it, and a value that names an
// attribute must name a plain one.
//
//   tmpl::AttrType("href");      // AttrContent::kURL
//   tmpl::AttrType("onclick");   // AttrContent::kJS
#pragma once

#include <cstdint>
#include <string_view>

namespace tmpl {

/// The kinds of attribute value; kUnsafe for attributes a value may not name
/// (accept-charset, http-equiv, …), kHTML for srcdoc.
enum class AttrContent : std::uint8_t { kPlain, kUnsafe, kHTML, kURL, kJS, kCSS, kSrcset };

/// The content kind of attribute `name` (lower case): by the table, then by
/// "data-" and namespace prefixes, "on…" handlers and names with src, uri or
/// url in them; kPlain for the rest.
[[nodiscard]] AttrContent AttrType(std::string_view name);

} // namespace tmpl
