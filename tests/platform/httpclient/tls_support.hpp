// TLS and proxies for the client's tests: certificates made here with OpenSSL
// (a test CA trusted through SSL_CERT_FILE or a hashed directory), a TLS
// server on 127.0.0.1 that answers "ok" or fronts another server, and a proxy
// that opens CONNECT tunnels.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/httpclient/test_support.hpp"

namespace httpclient_test {

// A certificate and its key, made here with OpenSSL.
struct Issued {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  Issued() = default;
  Issued(const Issued &) = delete;
  Issued &operator=(const Issued &) = delete;
  ~Issued() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

inline void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`: a CA's own when `ca` is null, else one that `ca`
// signs for the names in `san` ("DNS:localhost,IP:127.0.0.1").
inline void issue(Issued &out, const char *cn, const Issued *ca, const char *san) {
  static std::atomic<long> serial{1};
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME *name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                             -1, -1, 0);
  X509 *issuer = ca ? ca->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer));
  if (ca == nullptr) {
    addExtension(out.cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(out.cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(out.cert, issuer, NID_basic_constraints, "CA:FALSE");
    addExtension(out.cert, issuer, NID_subject_alt_name, san);
  }
  X509_sign(out.cert, ca ? ca->key : out.key, EVP_sha256());
}

// A CA written to a PEM file, to be trusted through SSL_CERT_FILE.
class TestCa {
public:
  explicit TestCa(const char *name) {
    issue(ca_, name, nullptr, nullptr);
    path_ = (std::filesystem::temp_directory_path() /
             ("kelvara-test-ca-" + std::to_string(::getpid()) + "-" + name + ".pem"))
                .string();
    FILE *f = std::fopen(path_.c_str(), "w");
    PEM_write_X509(f, ca_.cert);
    std::fclose(f);
    // A directory that holds it under its subject hash, as the system's store
    // (/etc/ssl/certs) holds its roots.
    dir_ = path_ + ".d";
    std::filesystem::create_directory(dir_);
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca_.cert));
    std::filesystem::copy_file(path_, std::filesystem::path(dir_) / hashed);
  }
  ~TestCa() {
    std::filesystem::remove(path_);
    std::filesystem::remove_all(dir_);
  }
  TestCa(const TestCa &) = delete;
  TestCa &operator=(const TestCa &) = delete;

  void Issue(Issued &leaf, const char *san) const { issue(leaf, "server", &ca_, san); }
  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] const std::string &directory() const { return dir_; }

private:
  Issued ca_;
  std::string path_, dir_;
};

// A server-side TLS context holding `leaf`'s certificate and key.
inline SSL_CTX *serverContext(const Issued &leaf) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, leaf.cert);
  SSL_CTX_use_PrivateKey(ctx, leaf.key);
  return ctx;
}

// A TLS server on 127.0.0.1 with the given certificate. It answers each
// request with 200 "ok" and keeps the connection open, and records the SNI
// name of each handshake.
class TlsServer {
public:
  /// With `forwardTo`, the decrypted bytes of each connection are relayed to
  /// 127.0.0.1:`forwardTo` and back (a TLS front for another server).
  explicit TlsServer(const Issued &leaf, std::uint16_t forwardTo = 0) : forwardTo_(forwardTo) {
    ctx_ = serverContext(leaf);
    server_.emplace([this](int c, int listener) { handshake(c, listener); });
  }
  ~TlsServer() {
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer &) = delete;
  TlsServer &operator=(const TlsServer &) = delete;

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] std::vector<std::string> ServerNames() {
    std::lock_guard lock(mu_);
    return names_;
  }

private:
  void handshake(int c, int listener) {
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard lock(mu_);
        names_.emplace_back(sni ? sni : "");
      }
      if (forwardTo_ != 0)
        relay(ssl, c, listener);
      else
        serve(ssl, c, listener);
    }
    ERR_clear_error();
    SSL_free(ssl);
  }

  // Answers requests until the client goes or the listener closes.
  void serve(SSL *ssl, int c, int listener) {
    std::string in;
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {listener, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && (::poll(p, 2, 5000) <= 0 || p[1].revents != 0))
        return;
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0)
        return;
      in.append(buf, static_cast<std::size_t>(n));
      while (in.find("\r\n\r\n") != std::string::npos) {
        in.erase(0, in.find("\r\n\r\n") + 4);
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        SSL_write(ssl, reply, sizeof reply - 1);
      }
    }
  }

  // Relays between the TLS connection and the server behind it.
  void relay(SSL *ssl, int c, int listener) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(forwardTo_);
    if (::connect(up, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(up);
      return;
    }
    char buf[16384];
    for (;;) {
      pollfd p[3] = {{c, POLLIN, 0}, {up, POLLIN, 0}, {listener, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && (::poll(p, 3, 5000) <= 0 || p[2].revents != 0))
        break;
      if (SSL_pending(ssl) > 0 || p[0].revents != 0) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || ::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
          break;
      } else {
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n)
          break;
      }
    }
    ::close(up);
  }

  std::uint16_t forwardTo_ = 0;
  SSL_CTX *ctx_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> names_;
  std::optional<LoopbackServer> server_;
};

// A proxy on 127.0.0.1 that opens CONNECT tunnels to 127.0.0.1 whatever the
// host asked for, and answers plain proxy requests itself with 200 "proxied".
class TunnelProxy {
public:
  TunnelProxy() : server_([this](int c, int listener) { answer(c, listener); }) {}

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  [[nodiscard]] std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

private:
  void answer(int c, int listener) {
    std::string head = ReadHead(c);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (head.starts_with("CONNECT ")) {
      tunnel(c, listener, head);
      return;
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
                         "proxied";
    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
  }

  void tunnel(int c, int listener, const std::string &head) {
    // "CONNECT host:port HTTP/1.1"
    auto line = head.substr(0, head.find("\r\n"));
    auto authority = line.substr(8, line.rfind(' ') - 8);
    auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(up, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)::send(c, bad, sizeof bad - 1, MSG_NOSIGNAL);
      ::close(up);
      return;
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
    char buf[16384];
    for (;;) {
      pollfd p[3] = {{c, POLLIN, 0}, {up, POLLIN, 0}, {listener, POLLIN, 0}};
      if (::poll(p, 3, 5000) <= 0 || p[2].revents != 0)
        break;
      int from = (p[0].revents != 0) ? c : up, to = from == c ? up : c;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
        break;
    }
    ::close(up);
  }

  std::mutex mu_;
  std::vector<std::string> heads_;
  LoopbackServer server_;
};

} // namespace httpclient_test
