// The parser: turns the tokens of one template text into trees, one for the
// text itself and one for each {{define}} and {{block}} in it. Function names
// are checked while parsing, so a call of an unknown function is a parse
// error, as in Go.
//
//   auto trees = tmpl::Parse("index", text, lookup);
//   if (!trees) log(trees.error().message());   // "template: index:3: ..."
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/template/ast.hpp"

namespace tmpl {

/// What a function name in a template refers to.
struct FuncRef {
  Builtin builtin = Builtin::kNone;
  const Func *func = nullptr; ///< for custom functions
};

/// Resolves function names; nullopt for a name that is not defined.
using FuncLookup = std::function<std::optional<FuncRef>(std::string_view name)>;

/// The trees of `text` parsed as the template `name`: first the definitions
/// in the order they appear, last `name` itself. Errors read
/// "template: NAME:LINE: message".
[[nodiscard]] base::Result<std::vector<Tree>> Parse(std::string_view name, std::string_view text,
                                                    const FuncLookup &funcs);

/// True when the tree holds nothing but white space (Go's IsEmptyTree): such a
/// tree never replaces an existing template of the same name.
[[nodiscard]] bool IsEmptyTree(const NodeList &list);

} // namespace tmpl
