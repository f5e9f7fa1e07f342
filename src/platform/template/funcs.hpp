// The builtin functions of the template language with Go's meaning: not,
// len, index, slice, the comparisons (eq with several arguments), print,
// printf, println, html, js and urlquery. "and", "or" and "embed" are
// evaluated by the executor itself, since they decide which arguments run.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/template/ast.hpp"
#include "platform/template/value.hpp"

namespace tmpl {

/// The builtin called `name`, if there is one.
[[nodiscard]] std::optional<Builtin> FindBuiltin(std::string_view name);

/// The argument count `b` takes: an error text when `n` arguments are wrong
/// ("wrong number of args for len: want 1 got 2"), else empty.
[[nodiscard]] std::string CheckArity(Builtin b, std::string_view name, std::size_t n);

/// Calls `b` (not and, or or embed) with its arguments.
[[nodiscard]] base::Result<Value> CallBuiltin(Builtin b, std::span<const Value> args);

/// Go's eq: arg0 equals any of the others; errors for values that cannot be
/// compared (an int with a float, lists, maps).
[[nodiscard]] base::Result<bool> Equal(const Value &a, std::span<const Value> others);
/// Go's lt.
[[nodiscard]] base::Result<bool> Less(const Value &a, const Value &b);

} // namespace tmpl
