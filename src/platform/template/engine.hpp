// The template engine of a theme folder: loads every template below the
// folder once, escapes them for their HTML contexts, and renders a page
// inside a layout that places it with "embed".
//
//   tmpl::Engine engine("./templates/default", ".html");
//   engine.AddFunc("divide", divide);            // before Load
//   if (auto st = engine.Load(); !st) std::cout << "views: " << st.error().message() << "\n";
//   std::string body;
//   auto st = engine.Render(body, "index", data, "base");
//
// Thread safety: AddFunc, Load and AddTemplate set the engine up and must not
// run at the same time as anything else. After that the engine is only read,
// and any number of threads may call Render at once; the page bound to
// "embed" belongs to one render alone.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/template/ast.hpp"
#include "platform/template/escaper.hpp"
#include "platform/template/value.hpp"

namespace tmpl {

class Engine {
public:
  /// An engine for the templates below `folder` whose names end in `extension`.
  Engine(std::string folder, std::string extension);
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  /// Makes `fn` callable from templates as `name`; only before loading, since
  /// a call of an unknown name is a parse error. A name of a builtin replaces
  /// it, except "embed", which stays the engine's.
  void AddFunc(std::string name, Func fn);

  /// Walks the folder recursively in lexical order of paths and parses every
  /// file whose path is longer than the extension and ends in it (letter case
  /// counts) as the template named by its path relative to the folder, with
  /// "/" between folders and without the extension. The first file that
  /// cannot be read or parsed ends the walk with its error, keeping what was
  /// parsed before; a missing folder fails at once. The templates are then
  /// escaped; the first escaping error is returned if the walk succeeded.
  /// Runs once: later calls return the first call's result.
  [[nodiscard]] base::Status Load();

  /// Parses `text` as the template `name` (with its definitions) into the
  /// set and escapes the set again; for tests and programs that build
  /// templates from strings. Returns the parse error, or the first escaping
  /// error of any template.
  [[nodiscard]] base::Status AddTemplate(std::string_view name, std::string_view text);

  /// Appends `page` rendered in `layout` to `out`: the layout runs with
  /// `data`, and its "embed" runs the page with the same data. Fails with
  /// "render: template P does not exist", "render: layout L does not exist",
  /// the template's escaping error, or the first execution error; then `out`
  /// is left as it was.
  [[nodiscard]] base::Status Render(std::string &out, std::string_view page, const Value &data,
                                    std::string_view layout) const;

  /// Appends template `name` run alone with `data` ("embed" unbound).
  [[nodiscard]] base::Status Execute(std::string &out, std::string_view name,
                                     const Value &data) const;

  /// True when the set holds a template `name`.
  [[nodiscard]] bool Has(std::string_view name) const;

private:
  [[nodiscard]] base::Status load();
  [[nodiscard]] base::Status render(std::string &out, std::string_view page, const Value &data,
                                    std::string_view layout) const;
  [[nodiscard]] base::Status parseInto(std::string_view name, std::string_view text);
  [[nodiscard]] base::Status walk(const std::string &dir, const std::string &relPrefix);
  [[nodiscard]] base::Status escapeSet();
  [[nodiscard]] base::Result<const Compiled *> entry(std::string_view name) const;

  std::string folder_;
  std::string extension_;
  std::map<std::string, Func, std::less<>> funcs_;
  TreeMap trees_;
  Escaped escaped_;
  std::optional<base::Status> loadResult_;
  /// Size of the largest page so far, to reserve output space up front.
  mutable std::atomic<std::size_t> sizeHint_{4096};
};

} // namespace tmpl
