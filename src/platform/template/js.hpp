// JavaScript's lexical rules as the context machine reads them.
//
//   tmpl::NextJSCtx("x = a", tmpl::JSCtx::kRegexp);   // kDivOp: "a / b"
//   tmpl::NextJSCtx("return", tmpl::JSCtx::kDivOp);   // kRegexp: "return /re/"
//   tmpl::IsJSType("text/javascript; charset=utf-8");  // true
#pragma once

#include <string_view>

#include "platform/template/context.hpp"

namespace tmpl {

/// Whether a '/' after the script text `s` starts a regular expression or a
/// division; `preceding` when `s` is only white space.
[[nodiscard]] JSCtx NextJSCtx(std::string_view s, JSCtx preceding);

/// Whether a script element's type attribute names JavaScript (or JSON):
/// parameters and surrounding blanks ignored, letter case too; an empty type
/// is JavaScript.
[[nodiscard]] bool IsJSType(std::string_view mime);

} // namespace tmpl
