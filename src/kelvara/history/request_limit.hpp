// The time limit of each request to Home Assistant, REST and WebSocket
// alike: one place for it, below both kinds of request.
#pragma once

#include "platform/time/instant.hpp"

namespace kelvara {

/// The limit of each request to Home Assistant, the whole exchange: 10 s
/// (or what setHistoryTimeoutForTesting set).
[[nodiscard]] ktime::Duration requestTimeout();

/// Replaces the 10 s limit of every history request (tests only; 0 restores it).
void setHistoryTimeoutForTesting(ktime::Duration timeout);

} // namespace kelvara
