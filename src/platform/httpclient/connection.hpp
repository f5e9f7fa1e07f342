// One connection of the client: a TCP socket, maybe with TLS over it, read and
// written under the exchange's deadline. The socket is non-blocking and every
// wait is a poll() bounded by the time left, so no step (name lookup,
// connecting, the handshake, sending, waiting for bytes) can outlast the
// exchange's limit.
//
// Thread safety: a Connection is used by one exchange at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace httpclient {

using Clock = std::chrono::steady_clock;

/// What every step returns when the exchange's time is up; the exchange adds
/// what it was waiting for.
inline const base::Error errTimeout = base::Error::Fixed("Timeout");

class TlsSession;

class Connection {
public:
  /// Looks `host` up and connects to the first of its addresses that answers.
  /// "localhost" and its sub-domains are loopback and ".invalid" names fail,
  /// both without asking a resolver.
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>>
  Open(const std::string &host, const std::string &port, Clock::time_point deadline);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  /// TLS over this connection from now on: the certificate checked against
  /// the trusted roots and `host` (a name or an IP address), the name sent
  /// by SNI.
  [[nodiscard]] base::Status StartTls(const std::string &host, Clock::time_point deadline);
  [[nodiscard]] base::Status Write(std::string_view bytes, Clock::time_point deadline);
  /// Some bytes into `buffer`; 0 when the peer has closed the connection.
  [[nodiscard]] base::Result<std::size_t> Read(char *buffer, std::size_t size,
                                               Clock::time_point deadline);
  /// For an idle connection: false when the peer has closed it or sent
  /// something unasked, so it must not carry another request.
  [[nodiscard]] bool LooksReusable();

private:
  explicit Connection(int fd);
  int fd_;
  std::unique_ptr<TlsSession> tls_;
};

/// Waits until `fd` can be read (or written, `forWrite`), at most until
/// `deadline`; errTimeout then.
[[nodiscard]] base::Status WaitReady(int fd, bool forWrite, Clock::time_point deadline);

} // namespace httpclient
