// The fake's WebSocket side (for fake_home_assistant.cpp only): the
// connection after its upgrade request has been read, served the way Home
// Assistant's /api/websocket serves it: the auth phase, then commands with
// increasing ids, of which ping, supported_features and
// recorder/statistics_during_period are known.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_home_assistant.hpp"

namespace fakeha {

/// What a WebSocket connection needs of the fake; read once per connection.
struct WebSocketPeer {
  std::string token;
  WebSocketFault fault = WebSocketFault::kNone;
  bool statistics = true;                    ///< false: every result is empty
  std::function<bool(ktime::Duration)> wait; ///< false when the fake stops first
  ktime::Duration delay = 0;                 ///< how long kSlow waits
  /// The rows of an entity for a window, with no keep window applied; an
  /// unknown entity emits none.
  std::function<void(std::string_view entity, const ktime::Instant &, const ktime::Instant &,
                     const Emit &)>
      rows;
  /// The entity's imported statistics in a window (ImportedStatistics), or
  /// nothing when it has none and its statistics are computed from its rows.
  std::function<std::optional<std::vector<StatisticsRow>>(
      std::string_view entity, const ktime::Instant &, const ktime::Instant &)>
      imported;
  /// The entity's attributes as JSON text.
  std::function<std::string(std::string_view entity)> attributes;
  /// Each text message the client sends, as it came.
  std::function<void(std::string)> record;
};

/// Serves one upgraded connection on `fd` (left open); `request` is the
/// upgrade request's head with its blank line, as read.
void ServeWebSocket(int fd, std::string_view request, const WebSocketPeer &peer);

} // namespace fakeha
