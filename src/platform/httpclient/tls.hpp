// TLS for the client's connections, on OpenSSL. The server's certificate is
// always verified against the trusted roots (the system's, or those that
// SSL_CERT_FILE / SSL_CERT_DIR name) and against the host name or IP address
// of the URL; there is no way to turn the check off. <openssl/ssl.h> stays out
// of this header.
//
// Thread safety: one session per connection, used by one exchange at a time;
// the shared client context is made and replaced under a lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/httpclient/deadline.hpp"

namespace httpclient {

class TlsSession {
public:
  /// Handshakes over the connected socket `fd` (non-blocking), which stays
  /// owned by the caller.
  [[nodiscard]] static base::Result<std::unique_ptr<TlsSession>>
  Start(int fd, const std::string &host, Deadline deadline);
  ~TlsSession();
  TlsSession(const TlsSession &) = delete;
  TlsSession &operator=(const TlsSession &) = delete;

  [[nodiscard]] base::Status Write(std::string_view bytes, Deadline deadline);
  /// 0 when the peer has ended the session or closed the connection.
  [[nodiscard]] base::Result<std::size_t> Read(char *buffer, std::size_t size, Deadline deadline);
  /// Whether an idle session may carry another request: reads whatever the
  /// server sent meanwhile (session tickets are fine; data or an alert is not).
  [[nodiscard]] bool LooksReusable();

private:
  struct Impl;
  explicit TlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace httpclient
