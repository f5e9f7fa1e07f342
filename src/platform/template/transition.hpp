// How template text moves the context: one function per state that reads a
// run of text and says where it ends up, in the manner of Go's
// html/template transition table. Errors (an attribute name with a quote,
// an ambiguous '/', an unfinished escape) come back as a kError context.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/template/context.hpp"

namespace tmpl {

/// Consumes some of `s` starting in `c`; gives the new context and how many
/// bytes were consumed (at least one unless `s` is empty or an end tag of a
/// special element starts right here).
[[nodiscard]] std::pair<Context, std::size_t> ContextAfterText(Context c, std::string_view s);

/// Moves `c` to where an action needs it: into an attribute name after a tag
/// name, into an unquoted value right after '='.
[[nodiscard]] Context Nudge(Context c);

[[nodiscard]] bool IsComment(State s);
[[nodiscard]] bool IsInScriptLiteral(State s);
/// "<script", "</script" or "<!--" in a script literal, in any letter case.
[[nodiscard]] bool ContainsSpecialScriptTag(std::string_view s);
/// The same, with '<' written as \x3C so that they cannot end the script.
[[nodiscard]] std::string EscapeSpecialScriptTags(std::string_view s);

/// The text of `s` with tags and comments removed, for raw HTML that lands in
/// an attribute value.
[[nodiscard]] std::string StripTags(std::string_view s);

} // namespace tmpl
