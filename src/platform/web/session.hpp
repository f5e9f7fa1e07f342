// A session serves one accepted connection until it ends: it reads each
// request, has its host answer it, and writes the response. What it needs of
// the server that accepted it is the host interface below, so that sessions
// know nothing of the listener's threads and timers.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/web/connections.hpp"
#include "platform/web/request.hpp"

namespace web::detail {

/// What a session asks of its server; called from any of the server's
/// threads, so each call is safe to make concurrently.
class SessionHost {
public:
  virtual ~SessionHost() = default;

  /// Whether a connection from `peer` comes from the trusted proxy.
  [[nodiscard]] virtual bool IsTrustedProxy(const boost::asio::ip::address_v4 &peer) const = 0;
  /// Whether a connection from `peer` is served at all.
  [[nodiscard]] virtual bool Admits(const boost::asio::ip::address_v4 &peer) const = 0;
  /// True once a clean stop has begun: responses say "Connection: close".
  [[nodiscard]] virtual bool Closing() const = 0;
  /// Fills `res` for `req`, running the route's handler if there is one.
  virtual void Dispatch(const Request &req, Response &res) = 0;
  /// The registry each session is in for its lifetime.
  [[nodiscard]] virtual Connections &Registry() = 0;
  /// One response with `status` (100 to 999) is going out.
  virtual void CountResponse(int status) = 0;
};

/// Serves `socket` on its own strand; the session keeps itself alive until
/// the connection closes. `host` must outlive every session it is given to.
void StartSession(boost::asio::ip::tcp::socket socket, SessionHost &host);

} // namespace web::detail
