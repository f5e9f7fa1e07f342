// TLS sessions on OpenSSL over non-blocking sockets: each SSL call that wants
// to read or write waits for the socket with poll() under the deadline.
//
// OpenSSL is loaded (dlopen) at the first https request, not linked: mapping
// libssl and libcrypto and relocating them costs a process 1.7 MB of resident
// memory before a single call, and most installations talk plain http to a
// Home Assistant on their own network. Its headers give the types; every
// function goes through the table below, checked against those declarations.
//
// One client context serves every session. It is made at the first https
// request, and made again when SSL_CERT_FILE or SSL_CERT_DIR change, which
// name the trusted roots in place of the system's store.
#include "platform/httpclient/tls.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "platform/httpclient/env.hpp"

namespace httpclient {
namespace {

// The OpenSSL 3 functions the client calls.
#define KELVARA_OPENSSL_FUNCTIONS(X)                                                               \
  X(TLS_client_method)                                                                             \
  X(SSL_CTX_new)                                                                                   \
  X(SSL_CTX_free)                                                                                  \
  X(SSL_CTX_ctrl)                                                                                  \
  X(SSL_CTX_set_verify)                                                                            \
  X(SSL_CTX_set_options)                                                                           \
  X(SSL_CTX_set_default_verify_paths)                                                              \
  X(SSL_new)                                                                                       \
  X(SSL_free)                                                                                      \
  X(SSL_set_fd)                                                                                    \
  X(SSL_ctrl)                                                                                      \
  X(SSL_set_hostflags)                                                                             \
  X(SSL_set1_host)                                                                                 \
  X(SSL_get0_param)                                                                                \
  X(SSL_set_connect_state)                                                                         \
  X(SSL_do_handshake)                                                                              \
  X(SSL_get_error)                                                                                 \
  X(SSL_get_verify_result)                                                                         \
  X(SSL_write_ex)                                                                                  \
  X(SSL_read_ex)                                                                                   \
  X(SSL_peek_ex)                                                                                   \
  X(SSL_shutdown)                                                                                  \
  X(X509_VERIFY_PARAM_set1_ip_asc)                                                                 \
  X(X509_verify_cert_error_string)                                                                 \
  X(ERR_get_error)                                                                                 \
  X(ERR_peek_error)                                                                                \
  X(ERR_clear_error)                                                                               \
  X(ERR_error_string_n)                                                                            \
  X(ERR_reason_error_string)

struct OpenSsl {
#define KELVARA_DECLARE(name) decltype(&::name) name = nullptr;
  KELVARA_OPENSSL_FUNCTIONS(KELVARA_DECLARE)
#undef KELVARA_DECLARE
};

// The table, filled at the first call; an error text when OpenSSL cannot be
// loaded. libssl brings libcrypto with it, and dlsym on its handle finds the
// functions of both.
base::Result<const OpenSsl *> openSsl() {
  static const base::Result<const OpenSsl *> loaded = []() -> base::Result<const OpenSsl *> {
    void *handle = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      return base::Fail(std::string("TLS: cannot load OpenSSL 3 (libssl.so.3), which https "
                                    "needs: ") +
                        ::dlerror());
    static OpenSsl table;
#define KELVARA_LOAD(name)                                                                         \
  table.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                        \
  if (table.name == nullptr)                                                                       \
    return base::Fail("TLS: OpenSSL (libssl.so.3) lacks " #name);
    KELVARA_OPENSSL_FUNCTIONS(KELVARA_LOAD)
#undef KELVARA_LOAD
    return &table; // never unloaded: sessions may live until the process ends
  }();
  return loaded;
}

// The loaded table; only called once a session has been started, which
// needs it loaded.
const OpenSsl &api() {
  return **openSsl();
}

struct ContextDeleter {
  void operator()(SSL_CTX *c) const { api().SSL_CTX_free(c); }
};
using ContextHandle = std::unique_ptr<SSL_CTX, ContextDeleter>;

ContextHandle makeContext() {
  const OpenSsl &o = api();
  ContextHandle ctx(o.SSL_CTX_new(o.TLS_client_method()));
  if (!ctx)
    return ctx;
  o.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  o.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Servers that close without a close_notify are common; the HTTP framing
  // tells a complete reply from a cut one.
  o.SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (o.SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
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
  std::string wanted = Getenv("SSL_CERT_FILE") + '\n' + Getenv("SSL_CERT_DIR");
  if (!*current || wanted != *roots) {
    *current = makeContext();
    *roots = wanted;
  }
  return current->get();
}

// OpenSSL's queued errors as text, oldest first, the queue emptied.
std::string queuedErrors() {
  const OpenSsl &o = api();
  std::string out;
  while (unsigned long e = o.ERR_get_error()) {
    char text[256];
    o.ERR_error_string_n(e, text, sizeof text);
    const char *reason = o.ERR_reason_error_string(e);
    if (!out.empty())
      out += "; ";
    out += reason != nullptr ? reason : text;
  }
  return out;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone; plain sockets here use send() with MSG_NOSIGNAL instead. For
// the life of this guard the calling thread blocks SIGPIPE, and a SIGPIPE
// raised meanwhile (it goes to the writing thread) is taken off again, so the
// client never depends on the process ignoring the signal.
class NoSigpipe {
public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    const timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe &) = delete;
  NoSigpipe &operator=(const NoSigpipe &) = delete;

private:
  sigset_t pipe_{}, old_{};
};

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
      NoSigpipe guard;
      (void)api().SSL_shutdown(ssl); // one non-blocking try at a close_notify
      api().SSL_free(ssl);
    }
    api().ERR_clear_error();
  }

  // Waits for what the last SSL call returning `rc` asked for; `failed`
  // when that call failed for good instead (the caller reads the reason).
  base::Status await(int rc, Deadline deadline, bool &failed) {
    int error = api().SSL_get_error(ssl, rc);
    failed = false;
    if (error == SSL_ERROR_WANT_READ)
      return deadline.Wait(fd, false);
    if (error == SSL_ERROR_WANT_WRITE)
      return deadline.Wait(fd, true);
    failed = true;
    return {};
  }
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

base::Result<std::unique_ptr<TlsSession>> TlsSession::Start(int fd, const std::string &host,
                                                            Deadline deadline) {
  if (auto loaded = openSsl(); !loaded)
    return base::Fail(loaded.error());
  const OpenSsl &o = api();
  o.ERR_clear_error();
  SSL_CTX *ctx = sharedContext();
  if (ctx == nullptr)
    return base::Fail("TLS: cannot set up the client context: " + queuedErrors());
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->ssl = o.SSL_new(ctx);
  if (impl->ssl == nullptr || o.SSL_set_fd(impl->ssl, fd) != 1)
    return base::Fail("TLS: cannot start a session: " + queuedErrors());
  o.SSL_set_hostflags(impl->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIpAddress(host)) {
    // An address is checked against the certificate's IP entries; SNI is for names only.
    if (o.X509_VERIFY_PARAM_set1_ip_asc(o.SSL_get0_param(impl->ssl), host.c_str()) != 1)
      return base::Fail("TLS: cannot check the address " + host);
  } else if (o.SSL_set1_host(impl->ssl, host.c_str()) != 1 ||
             o.SSL_ctrl(impl->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char *>(host.c_str())) != 1) {
    return base::Fail("TLS: cannot check the name " + host);
  }
  o.SSL_set_connect_state(impl->ssl);
  NoSigpipe guard;
  for (;;) {
    int rc = o.SSL_do_handshake(impl->ssl);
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
    long verdict = o.SSL_get_verify_result(impl->ssl);
    if (verdict != X509_V_OK) {
      o.ERR_clear_error();
      std::string hint;
      if (verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
          verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
          verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)
        hint = " (a certificate of your own CA can be trusted with SSL_CERT_FILE)";
      return base::Fail(
          "TLS: the server's certificate is not trusted: certificate verify failed: " +
          std::string(o.X509_verify_cert_error_string(verdict)) + hint);
    }
    std::string reasons = queuedErrors();
    if (reasons.empty())
      reasons = "the server closed the connection";
    return base::Fail("TLS handshake failed: " + reasons);
  }
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

base::Status TlsSession::Write(std::string_view bytes, Deadline deadline) {
  const OpenSsl &o = api();
  o.ERR_clear_error();
  NoSigpipe guard;
  while (!bytes.empty()) {
    std::size_t written = 0;
    int rc = o.SSL_write_ex(impl_->ssl, bytes.data(), bytes.size(), &written);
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

base::Result<std::size_t> TlsSession::Read(char *buffer, std::size_t size, Deadline deadline) {
  const OpenSsl &o = api();
  o.ERR_clear_error();
  NoSigpipe guard; // a read may answer the peer (a key update)
  for (;;) {
    std::size_t got = 0;
    int rc = o.SSL_read_ex(impl_->ssl, buffer, size, &got);
    if (rc == 1)
      return got;
    int error = o.SSL_get_error(impl_->ssl, rc);
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && o.ERR_peek_error() == 0))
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
  const OpenSsl &o = api();
  o.ERR_clear_error();
  char byte;
  std::size_t got = 0;
  int rc = o.SSL_peek_ex(impl_->ssl, &byte, 1, &got);
  bool quiet = rc != 1 && o.SSL_get_error(impl_->ssl, rc) == SSL_ERROR_WANT_READ;
  o.ERR_clear_error();
  return quiet;
}

} // namespace httpclient
