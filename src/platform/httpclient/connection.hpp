// One connection of the client: a TCP socket, maybe with TLS over it, read and
// written under the exchange's deadline (deadline.hpp). The socket is
// non-blocking; every Read and Write checks the deadline before anything
// else, and every wait is bounded by the time left, so no step (name lookup,
// connecting, the handshake, sending, receiving however fast bytes arrive)
// can outlast the exchange's limit.
//
// Thread safety: a Connection is used by one exchange at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/httpclient/deadline.hpp"

namespace httpclient {

class TlsSession;

class Connection {
public:
  /// Looks `host` up and connects to the first of its addresses that answers.
  /// "localhost" and its sub-domains are loopback and ".invalid" names fail,
  /// both without asking a resolver.
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>>
  Open(const std::string &host, const std::string &port, Deadline deadline);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  /// TLS over this connection from now on: the certificate checked against
  /// the trusted roots and `host` (a name or an IP address), the name sent
  /// by SNI.
  [[nodiscard]] base::Status StartTls(const std::string &host, Deadline deadline);
  /// All of `bytes`; errTimeout once the deadline has passed, even when the
  /// peer takes everything at once.
  [[nodiscard]] base::Status Write(std::string_view bytes, Deadline deadline);
  /// Some bytes into `buffer`; 0 when the peer has closed the connection;
  /// errTimeout once the deadline has passed, even with bytes waiting.
  [[nodiscard]] base::Result<std::size_t> Read(char *buffer, std::size_t size, Deadline deadline);
  /// For an idle connection: false when the peer has closed it or sent
  /// something unasked, so it must not carry another request.
  [[nodiscard]] bool LooksReusable();

private:
  explicit Connection(int fd);
  int fd_;
  std::unique_ptr<TlsSession> tls_;
};

} // namespace httpclient
