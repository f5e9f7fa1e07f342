// Pages: the template engine every page is rendered with, the page defaults,
// the template functions and the dashboard. The administration pages are in
// admin.hpp. The handlers are methods of Config (config.hpp); this header adds
// what start-up wires in.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/config/config.hpp"
#include "platform/error/error.hpp"
#include "platform/template/value.hpp"

namespace tmpl {
class Engine;
}

namespace kelvara {

/// The engine every page is rendered with; set once at start-up, before
/// serving, and only read afterwards.
void UsePageEngine(const tmpl::Engine &engine);

/// Renders `page` in the layout "base" and answers it as the page, or returns
/// the render's error (nothing of the page is sent then). Besides `data` (a
/// map) the page gets "Base", what its links put before a path of the server
/// (web::Context::LinkBase: "" at the root, the prefix with a trailing "/"
/// when a trusted proxy names one).
[[nodiscard]] base::Status RenderPage(web::Context &c, std::string_view page,
                                      const tmpl::Value &data);
/// The same render appended to `out`, with `linkBase` as "Base".
[[nodiscard]] base::Status RenderPage(std::string &out, std::string_view page,
                                      const tmpl::Value &data, std::string_view linkBase);

/// `destination` made to work under the links' base: a path of this server
/// ("/admin") is put below `linkBase` ("admin", "/prefix/admin"; "./" for "/"
/// at the root); anything else (a full address, a relative path, "#top")
/// stays as it is.
[[nodiscard]] std::string underBase(std::string_view linkBase, std::string_view destination);

/// The page defaults of `config`: DashboardName, HeaderLinks, FooterLinks.
[[nodiscard]] tmpl::Value getTemplateDefaults(const Config &config);
/// {"Default": page defaults}.
[[nodiscard]] tmpl::Value TemplateDefaultsMap(const Config &config);

/// Mean of all values but the last (the current day), floored to two decimals.
[[nodiscard]] float averageExcludingCurrentDay(std::span<const float> data);

/// The page data of a list of links: nil when absent, else a list of records.
[[nodiscard]] tmpl::Value linksValue(const LinkList &links);

/// Registers "divide", "HTMLDateFormat" and "withBase" on `engine`.
void AddTemplateFunctions(tmpl::Engine &engine);

} // namespace kelvara
