// TLS sessions on OpenSSL over non-blocking sockets: each SSL call that wants
// to read or write waits for the socket with poll() under the deadline.
//
// One client context serves every session. It is made at the first https
// request, so a process that talks plain http never sets OpenSSL up, and it
// is made again when SSL_CERT_FILE or SSL_CERT_DIR change, which name the
// trusted roots in place of the system's store.
#include "platform/httpclient/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>

namespace httpclient {
namespace {

std::string getenvString(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

struct ContextDeleter {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using ContextHandle = std::unique_ptr<SSL_CTX, ContextDeleter>;

ContextHandle makeContext() {
  ContextHandle ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx)
    return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Servers that close without a close_notify are common; the HTTP framing
  // tells a complete reply from a cut one.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    return nullptr;
  return ctx;
}

// The shared context; sessions hold a reference of their own (SSL_new), so
// a context replaced here lives on until its last session ends.
SSL_CTX *sharedContext() {
  static std::mutex mutex;
  static ContextHandle *current = new ContextHandle; // never freed: sessions on any thread
  static std::string *roots = new std::string;
  std::lock_guard lock(mutex);
  std::string wanted = getenvString("SSL_CERT_FILE") + '\n' + getenvString("SSL_CERT_DIR");
  if (!*current || wanted != *roots) {
    *current = makeContext();
    *roots = wanted;
  }
  return current->get();
}

// OpenSSL's queued errors as text, oldest first, the queue emptied.
std::string queuedErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    const char *reason = ERR_reason_error_string(e);
    if (!out.empty())
      out += "; ";
    out += reason != nullptr ? reason : text;
  }
  return out;
}

bool isIpAddress(const std::string &host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace

struct TlsSession::Impl {
  SSL *ssl = nullptr;
  int fd = -1;
  ~Impl() {
    if (ssl != nullptr) {
      (void)SSL_shutdown(ssl); // one non-blocking try at a close_notify
      SSL_free(ssl);
    }
    ERR_clear_error();
  }

  // Waits for what the last SSL call returning `rc` asked for. False: that
  // call failed for good (the caller reads the reason).
  base::Status await(int rc, Clock::time_point deadline, bool &failed) {
    int error = SSL_get_error(ssl, rc);
    failed = false;
    if (error == SSL_ERROR_WANT_READ)
      return WaitReady(fd, false, deadline);
    if (error == SSL_ERROR_WANT_WRITE)
      return WaitReady(fd, true, deadline);
    failed = true;
    return {};
  }
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

base::Result<std::unique_ptr<TlsSession>> TlsSession::Start(int fd, const std::string &host,
                                                            Clock::time_point deadline) {
  ERR_clear_error();
  SSL_CTX *ctx = sharedContext();
  if (ctx == nullptr)
    return base::Fail("TLS: cannot set up the client context: " + queuedErrors());
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->ssl = SSL_new(ctx);
  if (impl->ssl == nullptr || SSL_set_fd(impl->ssl, fd) != 1)
    return base::Fail("TLS: cannot start a session: " + queuedErrors());
  SSL_set_hostflags(impl->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIpAddress(host)) {
    // An address is checked against the certificate's IP entries; SNI is for names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), host.c_str()) != 1)
      return base::Fail("TLS: cannot check the address " + host);
  } else if (SSL_set1_host(impl->ssl, host.c_str()) != 1 ||
             SSL_set_tlsext_host_name(impl->ssl, host.c_str()) != 1) {
    return base::Fail("TLS: cannot check the name " + host);
  }
  SSL_set_connect_state(impl->ssl);
  for (;;) {
    int rc = SSL_do_handshake(impl->ssl);
    if (rc == 1)
      break;
    bool failed = false;
    auto waited = impl->await(rc, deadline, failed);
    if (!waited)
      return base::Fail(waited.error().Is(errTimeout)
                            ? errTimeout.Wrap("Timeout during the TLS handshake")
                            : waited.error());
    if (!failed)
      continue;
    long verdict = SSL_get_verify_result(impl->ssl);
    if (verdict != X509_V_OK) {
      ERR_clear_error();
      return base::Fail(
          "TLS: the server's certificate is not trusted: certificate verify failed: " +
          std::string(X509_verify_cert_error_string(verdict)));
    }
    std::string reasons = queuedErrors();
    if (reasons.empty())
      reasons = "the server closed the connection";
    return base::Fail("TLS handshake failed: " + reasons);
  }
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

base::Status TlsSession::Write(std::string_view bytes, Clock::time_point deadline) {
  ERR_clear_error();
  while (!bytes.empty()) {
    std::size_t written = 0;
    int rc = SSL_write_ex(impl_->ssl, bytes.data(), bytes.size(), &written);
    if (rc == 1) {
      bytes.remove_prefix(written);
      continue;
    }
    bool failed = false;
    if (auto waited = impl_->await(rc, deadline, failed); !waited)
      return waited;
    if (failed) {
      std::string reasons = queuedErrors();
      return base::Fail("TLS: send failed" + (reasons.empty() ? "" : ": " + reasons));
    }
  }
  return {};
}

base::Result<std::size_t> TlsSession::Read(char *buffer, std::size_t size,
                                           Clock::time_point deadline) {
  ERR_clear_error();
  for (;;) {
    std::size_t got = 0;
    int rc = SSL_read_ex(impl_->ssl, buffer, size, &got);
    if (rc == 1)
      return got;
    int error = SSL_get_error(impl_->ssl, rc);
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
      return 0; // closed: the parser tells a complete reply from a cut one
    bool failed = false;
    if (auto waited = impl_->await(rc, deadline, failed); !waited)
      return base::Fail(waited.error());
    if (failed) {
      std::string reasons = queuedErrors();
      return base::Fail("TLS: receive failed" + (reasons.empty() ? "" : ": " + reasons));
    }
  }
}

bool TlsSession::LooksReusable() {
  ERR_clear_error();
  char byte;
  std::size_t got = 0;
  int rc = SSL_peek_ex(impl_->ssl, &byte, 1, &got);
  bool quiet = rc != 1 && SSL_get_error(impl_->ssl, rc) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  return quiet;
}

} // namespace httpclient
