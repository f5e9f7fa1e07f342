// The administrator's sessions; see sessions.hpp.
#include "kelvara/pages/sessions.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/text/text.hpp"
#include "tools/tools.hpp"

namespace kelvara {

namespace {

// Keeps the sessions in a map under the hash of their identifier; the identifier itself goes only
// to the caller of Create, and Touch and Remove hash what they are given to find the entry. One
// mutex guards the map, while random bytes and hashes are made before it is taken. No timer clears
// expired entries: they go when touched, removed or when a full store needs room.
constexpr std::size_t kIdBytes = 32;

base::Result<std::string> randomId() {
  unsigned char bytes[kIdBytes];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; after 20 of 32
  // bytes the next call asks for the other 12.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return base::Fail("session identifier: getrandom: " + std::system_category().message(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string id;
  text::AppendHex(id, bytes, sizeof bytes);
  return id;
}

} // namespace

// At least 1, because Create on an empty store of capacity 0 would erase the end iterator.
SessionStore::SessionStore(SessionLimits limits, std::size_t capacity)
    : limits_(limits), capacity_(capacity == 0 ? 1 : capacity) {}

// Both limits are inclusive. `created` never moves, so steady use cannot carry a session past the
// absolute limit.
bool SessionStore::expired(const Entry &e, Clock::time_point now) const {
  return now - e.lastUsed >= limits_.idle || now - e.created >= limits_.absolute;
}

base::Result<std::string> SessionStore::Create(Clock::time_point now, Session session) {
  auto id = randomId();
  if (!id)
    return id;
  std::string key = tools::Hash(*id);
  std::lock_guard lock(mu_);
  if (sessions_.size() >= capacity_) {
    std::erase_if(sessions_, [&](const auto &kv) { return expired(kv.second, now); });
  }
  // Still full when nothing had expired: the session unused for longest makes way, so with last
  // uses at 10, 5 and 8 the one at 5 goes.
  if (sessions_.size() >= capacity_) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.lastUsed < oldest->second.lastUsed)
        oldest = it;
    sessions_.erase(oldest);
  }
  sessions_[std::move(key)] = Entry{std::move(session), now, now};
  return id;
}

std::optional<Session> SessionStore::Touch(std::string_view id, Clock::time_point now) {
  if (id.empty())
    return std::nullopt;
  const std::string key = tools::Hash(id);
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end())
    return std::nullopt;
  // Checked before `lastUsed` is renewed, or a late request would revive an idle session.
  if (expired(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  return it->second.session;
}

void SessionStore::Remove(std::string_view id) {
  if (id.empty())
    return;
  const std::string key = tools::Hash(id);
  std::lock_guard lock(mu_);
  sessions_.erase(key);
}

std::size_t SessionStore::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

} // namespace kelvara
