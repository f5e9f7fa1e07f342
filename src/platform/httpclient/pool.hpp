// The process's idle connections, kept for the next request to the same
// place: at most 100, each closed once it has been idle for 90 s.
//
// Thread safety: Take and Give may be called from any thread. A connection in
// use belongs to its exchange alone: Take hands it out of the pool, and only
// Give brings it back.
#pragma once

#include <memory>
#include <string>

#include "platform/httpclient/connection.hpp"

namespace httpclient {

inline constexpr std::size_t kMaxIdleConnections = 100;
inline constexpr std::chrono::seconds kIdleLimit{90};

/// The most recently idle connection kept under `key` that still looks
/// usable, or none.
[[nodiscard]] std::unique_ptr<Connection> TakeIdle(const std::string &key);

/// Keeps `connection` under `key` for a later request; the oldest idle
/// connection is closed when 100 are kept already.
void GiveIdle(const std::string &key, std::unique_ptr<Connection> connection);

} // namespace httpclient
