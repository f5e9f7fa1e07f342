// The running state; see running_state.hpp.
#include "kelvara/pages/running_state.hpp"

#include <utility>

#include "kelvara/pages/templates.hpp"
#include "platform/web/web.hpp"

namespace kelvara {

// Builds the one engine that renders the pages and registers the template functions on it before
// any template is loaded. The overload taking a request renders into a local string through the
// other overload and answers only with a finished page, so a render error leaves the response
// without a body from here.
RunningState::RunningState(std::string themeFolder) : engine(std::move(themeFolder), ".html") {
  AddTemplateFunctions(engine);
}

base::Status RunningState::RenderPage(std::string &out, std::string_view page,
                                      const tmpl::Value &data, std::string_view linkBase) const {
  if (data.kind() != tmpl::Value::Kind::kMap)
    return engine.Render(out, page, data, "base");
  // A shallow copy: the values themselves are shared.
  tmpl::Value::Map withBase = data.AsMap();
  // Replaces a "Base" that `data` already holds; the caller's own map stays unchanged.
  withBase.insert_or_assign("Base", tmpl::Value(linkBase));
  return engine.Render(out, page, tmpl::Value(std::move(withBase)), "base");
}

base::Status RunningState::RenderPage(web::Context &c, std::string_view page,
                                      const tmpl::Value &data) const {
  std::string out;
  if (auto st = RenderPage(out, page, data, c.LinkBase()); !st)
    return st;
  c.Html(std::move(out));
  return {};
}

} // namespace kelvara
