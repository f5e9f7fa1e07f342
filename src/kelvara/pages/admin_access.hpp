// Who is the administrator: the session cookie, the log-in with its
// throttling and the log-out. While no password is configured (first run)
// every request is the administrator's; otherwise only a request carrying
// the cookie of a live session is.
//
// The cookie "kelvara_session" holds a random session identifier and nothing
// else: not the user name, not the password, not its hash. It is HttpOnly
// and SameSite=Lax, carries the path Kelvara is served under, and is Secure
// when the browser reached Kelvara over https (its Origin says so, or the
// trusted proxy's X-Forwarded-Proto).
//
//   AdminAccess access;
//   if (!access.IsAuthorized(c, config.Administrator)) ...
//   switch (access.LogIn(c, config.Administrator).result) ...
//
// Thread-safety: every member may be called from any thread at once; the
// session store and the throttle lock inside.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kelvara/pages/login_throttle.hpp"
#include "kelvara/pages/sessions.hpp"

namespace web {
class Context;
}

namespace kelvara {

struct Administrator;

/// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "kelvara_session";

struct AccessLimits {
  SessionLimits sessions;
  ThrottleLimits throttle;
};

/// The limits in use: the defaults, or for tests those named by
/// KELVARA_TEST_ADMIN_LIMITS_MS=<idle>,<absolute>,<first lock> (the longest
/// lock is then 15 first locks).
[[nodiscard]] AccessLimits accessLimitsFromEnvironment();

class AdminAccess {
public:
  explicit AdminAccess(AccessLimits limits = {});

  /// True when no password is configured, or the request carries the cookie
  /// of a live session (whose idle time then starts again).
  [[nodiscard]] bool IsAuthorized(const web::Context &c, const Administrator &admin);

  /// The live session of the request, if any.
  [[nodiscard]] std::optional<Session> CurrentSession(const web::Context &c);

  enum class Outcome { kLoggedIn, kWrong, kRefused };
  struct LogInResult {
    Outcome outcome = Outcome::kWrong;
    /// kRefused: how long the address must still wait.
    std::chrono::seconds wait{0};
  };

  /// A log-in with the form's "username" and "password". Success starts a
  /// session and sets its cookie; a failure counts against the client's
  /// address, and an address with too many recent failures is refused
  /// without its password being looked at. A new wait is logged.
  [[nodiscard]] LogInResult LogIn(web::Context &c, const Administrator &admin);

  /// Ends the request's session on the server and clears its cookie.
  void LogOut(web::Context &c);

private:
  SessionStore sessions_;
  LoginThrottle throttle_;
};

/// "3 minutes", "1 minute", "45 seconds": a wait as the log-in page says it.
[[nodiscard]] std::string describeWait(std::chrono::seconds wait);

} // namespace kelvara
