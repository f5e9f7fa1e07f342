// The administrator's sessions: a successful log-in gets a random
// identifier, which the browser sends back as its one cookie. Sessions live
// in memory only (a restart logs everyone out) and end after an idle limit,
// after an absolute limit, or at log-out. The identifier is random and
// never derives from the password or its stored hash.
//
//   SessionStore sessions;
//   auto id = sessions.Create(SessionStore::Clock::now());   // at log-in
//   if (sessions.Touch(cookie, SessionStore::Clock::now()))  // each request
//   sessions.Remove(cookie);                                 // log-out
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the table, held only for the table operation itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error/error.hpp"

namespace kelvara {

struct SessionLimits {
  std::chrono::milliseconds idle = std::chrono::hours(12);         ///< since the last request
  std::chrono::milliseconds absolute = std::chrono::hours(7 * 24); ///< since the log-in
};

/// What a session remembers besides its times.
struct Session {
  /// A new hash of the password typed at log-in, made when the stored hash
  /// is of the older form; a save that keeps the password writes it.
  std::string renewedPasswordHash;
};

class SessionStore {
public:
  using Clock = std::chrono::steady_clock;

  /// At most `capacity` sessions at once: a new one beyond that ends the
  /// least recently used.
  explicit SessionStore(SessionLimits limits = {}, std::size_t capacity = 64);

  /// Starts a session and returns its identifier: 64 hex digits of 256 bits
  /// from getrandom. Fails only when the system gives no random bytes.
  [[nodiscard]] base::Result<std::string> Create(Clock::time_point now, Session session = {});

  /// The session `id` names when it is live; its idle time starts again.
  /// An expired session is ended.
  [[nodiscard]] std::optional<Session> Touch(std::string_view id, Clock::time_point now);

  /// Ends the session `id` names, if any.
  void Remove(std::string_view id);

  /// The number of sessions held, expired ones not yet dropped included.
  [[nodiscard]] std::size_t Size() const;

private:
  struct Entry {
    Session session;
    Clock::time_point created;
    Clock::time_point lastUsed;
  };

  [[nodiscard]] bool expired(const Entry &e, Clock::time_point now) const;

  const SessionLimits limits_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Keyed by the SHA-256 of the identifier: a lookup's timing tells nothing
  // of the identifiers held, and memory holds no usable cookie.
  std::unordered_map<std::string, Entry> sessions_;
};

} // namespace kelvara
