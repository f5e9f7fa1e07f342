// Pages and administration: the page defaults, the dashboard, the log-in, the
// admin panel and its save. The handlers are methods of Config (config.hpp);
// this header adds what start-up wires in.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/config.hpp"
#include "platform/error/error.hpp"
#include "platform/template/value.hpp"

namespace tmpl {
class Engine;
}

namespace kelvara {

/// The fixed errors of saveAdminForm.
inline const base::Error errNoChanges = base::Error::Fixed("no changes from previous config");
inline const base::Error errMissingField = base::Error::Fixed("required field is missing");

/// The admin page's notice.
struct Warning {
  std::string Header;
  std::string Body;     ///< HTML, already safe to insert
  std::string BodyHTML; ///< filled by RenderAdminPanel, inserted unescaped
  bool IsSuccess = false;
};

/// The engine every page is rendered with; set once at start-up, before
/// serving, and only read afterwards.
void UsePageEngine(const tmpl::Engine &engine);

/// Renders `page` in the layout "base" and answers it as the page, or returns
/// the render's error (nothing of the page is sent then).
[[nodiscard]] base::Status RenderPage(web::Context &c, std::string_view page,
                                      const tmpl::Value &data);

/// The page defaults of `config`: DashboardName, HeaderLinks, FooterLinks.
[[nodiscard]] tmpl::Value getTemplateDefaults(const Config &config);
/// {"Default": page defaults}.
[[nodiscard]] tmpl::Value TemplateDefaultsMap(const Config &config);

/// Mean of all values but the last (the current day), floored to two decimals.
[[nodiscard]] float averageExcludingCurrentDay(std::span<const float> data);

/// The failure notice's body: the five HTML special characters escaped in one pass.
[[nodiscard]] std::string escapeNoticeText(std::string_view text);

/// The root handler's first-run cookies and the log-in cookies.
void setAdminCookies(web::Context &c, std::string_view username, std::string_view passwordHash);

/// Registers "divide" and "HTMLDateFormat" on `engine`.
void AddTemplateFunctions(tmpl::Engine &engine);

} // namespace kelvara
