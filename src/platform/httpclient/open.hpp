// A connection made the way Get makes one, for what runs its own protocol over
// it (the WebSocket client): the proxy the environment names for the target,
// TLS verified for https, all under one deadline.
#pragma once

#include <memory>

#include "platform/error/error.hpp"
#include "platform/httpclient/connection.hpp"
#include "platform/httpclient/deadline.hpp"
#include "platform/httpclient/url.hpp"

namespace httpclient {

/// A new connection to `target`, directly or through its proxy; through the
/// proxy's CONNECT tunnel for https, and for http too with `tunnel` (an
/// upgraded connection cannot go through a proxy's request forwarding).
[[nodiscard]] base::Result<std::unique_ptr<Connection>>
OpenConnection(const Target &target, bool tunnel, Deadline deadline);

} // namespace httpclient
