// The administrator's side: the log-in and log-out, the admin panel and the
// save of its form. The handlers are methods of Config (config.hpp); this
// header adds the notice record and what start-up wires in.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace web {
class Context;
}

namespace kelvara {

/// The fixed errors of a save of the admin form.
inline const base::Error errNoChanges = base::Error::Fixed("no changes from previous config");
inline const base::Error errMissingField = base::Error::Fixed("required field is missing");
/// An installation date after today; wrapped with both dates.
inline const base::Error errFutureDate = base::Error::Fixed("installation date is in the future");
/// "Keep the current password" while there is none.
inline const base::Error errNoPasswordToKeep =
    base::Error::Fixed("there is no current password to keep: choose one");

/// The admin page's notice.
struct Warning {
  std::string Header;
  std::string Body;     ///< HTML, already safe to insert
  std::string BodyHTML; ///< filled by RenderAdminPanel, inserted unescaped
  bool IsSuccess = false;
  /// One plain sentence on what to do about a failure the administrator can
  /// mend; empty otherwise. Plain text, escaped by the template.
  std::string Advice;
  bool IsInfo = false; ///< not a failure either: there was nothing to save
};

/// The failure notice's body: the five HTML special characters escaped in one pass.
[[nodiscard]] std::string escapeNoticeText(std::string_view text);

class RunningState;

/// When another site's page sent the request (web/cross_origin.hpp), answers
/// it 403 with the reason and returns true; the caller then does nothing else.
[[nodiscard]] bool refuseCrossOrigin(web::Context &c);

/// POST /logout: ends the administrator's session on the server, clears its
/// cookie and sends the browser to the log-in.
[[nodiscard]] base::Status Logout(web::Context &c, RunningState &state);

/// Why a typed Home Assistant address cannot be used ("it has a path
/// (/api)"), or empty when it can. `formatted` is formatURL's result, empty
/// when formatURL refused the address.
[[nodiscard]] std::string addressProblem(std::string_view typed, std::string_view formatted);

} // namespace kelvara
