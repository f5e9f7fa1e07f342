// The executor: runs an escaped template over a data value and appends the
// output. It only reads the templates, so any number of executions may run at
// once on one set; everything that changes during a run (variables, the page
// bound to "embed") lives in the run itself.
#pragma once

#include <string>

#include "platform/error/error.hpp"
#include "platform/template/ast.hpp"
#include "platform/template/value.hpp"

namespace tmpl {

/// Template calls nested deeper than this end the run with an error.
inline constexpr int kMaxExecDepth = 256;

/// Appends the output of `t` run with `data` to `out`. `embedPage` is the page
/// that "embed" runs (with the same data), or nullptr where there is none.
/// Errors read `template: NAME:LINE:COL: executing "NAME" at <NODE>: …`; on
/// error `out` may hold part of the output (the caller drops it).
[[nodiscard]] base::Status Execute(std::string &out, const Compiled &t, const Value &data,
                                   const Compiled *embedPage);

} // namespace tmpl
