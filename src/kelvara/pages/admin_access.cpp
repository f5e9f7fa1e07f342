// The administrator's session cookie, log-in and log-out; see admin_access.hpp.
#include "kelvara/pages/admin_access.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "kelvara/config/config.hpp"
#include "kelvara/config/password.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/web/web.hpp"

namespace kelvara {

namespace {

using Clock = std::chrono::steady_clock;

// The path under which Kelvara is served, or none: the browser then takes the
// folder of the page that set the cookie, which is that path too.
std::string cookiePath(const web::Context &c) {
  const std::string path = c.CookiePath();
  return path.empty() ? std::string() : "; path=" + path;
}

// Whether the browser reached us over https: a browser names its page's
// origin on every form post, and a trusted proxy that ends TLS says so.
bool overHttps(const web::Context &c) {
  if (text::StartsWithIgnoreCase(c.Header("Origin"), "https://"))
    return true;
  return c.FromTrustedProxy() && text::StartsWithIgnoreCase(c.Header("X-Forwarded-Proto"), "https");
}

std::string cookieAttributes(const web::Context &c) {
  std::string attributes = cookiePath(c) + "; HttpOnly; SameSite=Lax";
  if (overHttps(c))
    attributes += "; Secure";
  return attributes;
}

// The address a log-in is counted against: the peer's, or, from the trusted
// reverse proxy (through which every visitor comes), the client that proxy
// names last in X-Forwarded-For, so that one guesser does not lock out all.
std::string clientAddress(const web::Context &c) {
  if (c.FromTrustedProxy()) {
    const std::string forwarded = c.Header("X-Forwarded-For");
    const std::size_t comma = forwarded.rfind(',');
    const std::string_view last =
        text::Trim(std::string_view(forwarded).substr(comma == std::string::npos ? 0 : comma + 1));
    if (!last.empty())
      return std::string(last) + " (through the proxy)";
  }
  const std::string_view address = c.RemoteAddress();
  return address.empty() ? std::string("unknown") : std::string(address);
}

long envField(const char *&p) {
  char *end = nullptr;
  const long value = std::strtol(p, &end, 10);
  p = *end == ',' ? end + 1 : end;
  return value;
}

} // namespace

AccessLimits accessLimitsFromEnvironment() {
  AccessLimits limits;
  const char *env = std::getenv("KELVARA_TEST_ADMIN_LIMITS_MS");
  if (env == nullptr)
    return limits;
  const long idle = envField(env);
  const long absolute = envField(env);
  const long lock = envField(env);
  if (idle > 0 && absolute > 0 && lock > 0) {
    limits.sessions = {std::chrono::milliseconds(idle), std::chrono::milliseconds(absolute)};
    limits.throttle.firstLock = std::chrono::milliseconds(lock);
    limits.throttle.maxLock = 15 * std::chrono::milliseconds(lock);
  }
  return limits;
}

std::string describeWait(std::chrono::seconds wait) {
  if (wait < std::chrono::minutes(1)) {
    const long s = static_cast<long>(std::max<std::int64_t>(wait.count(), 1));
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
  }
  const long m = static_cast<long>((wait.count() + 59) / 60);
  return std::to_string(m) + (m == 1 ? " minute" : " minutes");
}

AdminAccess::AdminAccess(AccessLimits limits)
    : sessions_(limits.sessions), throttle_(limits.throttle) {}

bool AdminAccess::IsAuthorized(const web::Context &c, const Administrator &admin) {
  if (admin.PasswordHash.empty())
    return true;
  return CurrentSession(c).has_value();
}

std::optional<Session> AdminAccess::CurrentSession(const web::Context &c) {
  return sessions_.Touch(c.Cookie(kSessionCookie), Clock::now());
}

AdminAccess::LogInResult AdminAccess::LogIn(web::Context &c, const Administrator &admin) {
  const std::string address = clientAddress(c);
  const auto ceilSeconds = [](Clock::duration d) {
    return std::chrono::ceil<std::chrono::seconds>(d);
  };
  if (const auto wait = throttle_.Wait(address, Clock::now()); wait > Clock::duration::zero())
    return {Outcome::kRefused, ceilSeconds(wait)};

  const std::string password = c.FormValue("password");
  // Both checked in full, so that neither result shows in the time taken.
  const bool user = ConstantTimeEquals(c.FormValue("username"), admin.Username);
  const bool pass = VerifyPassword(password, admin.PasswordHash);
  if (!(user && pass)) {
    const auto lock = throttle_.Failed(address, Clock::now());
    if (lock == Clock::duration::zero())
      return {Outcome::kWrong, {}};
    const auto wait = ceilSeconds(lock);
    logline::Print("Log-in refused:", "too many wrong passwords from " + address +
                                          "; its next attempt is heard in " + describeWait(wait));
    return {Outcome::kRefused, wait};
  }
  throttle_.Succeeded(address);

  Session session;
  // The stored hash is of the older form: the next save that keeps the
  // password writes this one instead.
  if (IsLegacyPasswordHash(admin.PasswordHash)) {
    if (auto renewed = HashPassword(password))
      session.renewedPasswordHash = std::move(*renewed);
  }
  auto id = sessions_.Create(Clock::now(), std::move(session));
  if (!id) {
    logline::Print("Log-in failed:", id.error().message());
    return {Outcome::kWrong, {}};
  }
  c.AddHeader("Set-Cookie", std::string(kSessionCookie) + "=" + *id + cookieAttributes(c));
  return {Outcome::kLoggedIn, {}};
}

void AdminAccess::LogOut(web::Context &c) {
  sessions_.Remove(c.Cookie(kSessionCookie));
  c.AddHeader("Set-Cookie", std::string(kSessionCookie) + "=" + cookieAttributes(c) +
                                "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

} // namespace kelvara
