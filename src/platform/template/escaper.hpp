// Contextual auto-escaping, decided once when the templates are loaded: the
// escaper follows the HTML context through each template's text and gives
// every action the escaping for the place its output lands in. A template
// called from a context other than HTML text is escaped again for that
// context, under a mangled name.
//
// Errors (branches that end in different contexts, a template that does not
// end in HTML text, an action whose context cannot be decided) name the
// template and the line: "template: base:12: {{if}} branches end in …".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/error/error.hpp"
#include "platform/template/ast.hpp"

namespace tmpl {

using TreeMap = std::map<std::string, Tree, std::less<>>;
using CompiledMap = std::map<std::string, std::shared_ptr<Compiled>, std::less<>>;

/// The escaped templates of a set, ready to execute.
struct Escaped {
  /// Every escaped template by name; entry points under their own names,
  /// copies for other start contexts under mangled ones. Template calls in
  /// them point at their targets in this map.
  CompiledMap compiled;
  /// Templates that cannot be executed as pages or layouts, with the reason.
  std::map<std::string, base::Error, std::less<>> errors;
};

/// Escapes every template of `trees` as an entry point starting in HTML text.
[[nodiscard]] Escaped EscapeAll(const TreeMap &trees);

} // namespace tmpl
