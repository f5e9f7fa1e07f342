// Helpers shared by the template tests: run one template text with data.
#pragma once

#include <string>
#include <string_view>

#include "platform/template/engine.hpp"

namespace tmpl::testing {

/// The output of `text` run as a template with `data`, or "ERROR: " and the
/// error's message.
inline std::string RunTemplate(std::string_view text, const Value &data = Value()) {
  Engine e("", ".html");
  if (auto st = e.AddTemplate("t", text); !st)
    return "ERROR: " + st.error().message();
  std::string out;
  if (auto st = e.Execute(out, "t", data); !st)
    return "ERROR: " + st.error().message();
  return out;
}

} // namespace tmpl::testing
