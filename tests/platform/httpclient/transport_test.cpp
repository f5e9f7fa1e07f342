// Tests of what the client does below HTTP's semantics: TLS verified against
// a test CA (trusted through SSL_CERT_FILE), proxies (a CONNECT tunnel, proxy
// credentials, the NO_PROXY rules), replies cut or split at every byte, and
// the texts of connection failures. Every server is on 127.0.0.1; no name is
// looked up outside the machine (".invalid" names fail inside the client).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/httpclient.hpp"
#include "platform/httpclient/proxy.hpp"
#include "platform/httpclient/test_support.hpp"
#include "platform/httpclient/tls_support.hpp"
#include "platform/httpclient/url.hpp"

namespace {

using namespace httpclient_test;

std::string base(std::uint16_t port, const char *host = "127.0.0.1", const char *scheme = "http") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

TEST(HttpClientTlsCaTest, VerifiedAgainstTheTrustedCaAndTheName) {
  NoProxyEnv env;
  TestCa ca("trusted");
  TestCa other("other");
  Issued leaf;
  ca.Issue(leaf, "DNS:localhost,DNS:*.example.localhost,IP:127.0.0.1");
  TlsServer server(leaf);
  const char *none = "/nonexistent";
  struct Case {
    const char *name;
    const char *trust;    // SSL_CERT_FILE
    const char *trustDir; // SSL_CERT_DIR
    const char *host;
    const char *error; // part of the message; null: 200 "ok"
  } cases[] = {
      {"name in the certificate", ca.path().c_str(), none, "localhost", nullptr},
      {"address in the certificate", ca.path().c_str(), none, "127.0.0.1", nullptr},
      {"wildcard name", ca.path().c_str(), none, "ha.example.localhost", nullptr},
      {"CA found in a hashed directory", nullptr, ca.directory().c_str(), "localhost", nullptr},
      {"name not in the certificate", ca.path().c_str(), none, "api.localhost",
       "hostname mismatch"},
      {"wildcard covers one label only", ca.path().c_str(), none, "a.b.example.localhost",
       "hostname mismatch"},
      {"another CA is trusted", other.path().c_str(), none, "localhost",
       "trusted with SSL_CERT_FILE"},
      {"another CA's directory", nullptr, other.directory().c_str(), "localhost", "certificate"},
      {"no such CA file", "/nonexistent/ca.pem", none, "localhost", "certificate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust("SSL_CERT_FILE", c.trust);
    ScopedEnv trustDir("SSL_CERT_DIR", c.trustDir);
    Body body;
    auto r = httpclient::Get(request(base(server.port(), c.host, "https") + "/"), body.Sink());
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->statusText, "200 OK");
      EXPECT_EQ(body.text, "ok");
      continue;
    }
    ASSERT_FALSE(r) << r->statusText;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_TRUE(body.text.empty());
  }
}

TEST(HttpClientTlsCaTest, SendsTheNameBySniAndReusesTheSession) {
  NoProxyEnv env;
  TestCa ca("sni");
  Issued leaf;
  ca.Issue(leaf, "DNS:localhost,IP:127.0.0.1");
  TlsServer server(leaf);
  ScopedEnv trust("SSL_CERT_FILE", ca.path().c_str());
  for (const char *host : {"localhost", "localhost", "127.0.0.1"}) {
    Body body;
    auto r = httpclient::Get(request(base(server.port(), host, "https") + "/"), body.Sink());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body.text, "ok");
  }
  // The second request to localhost went over the first one's connection;
  // an address is never sent as an SNI name.
  EXPECT_EQ(server.ServerNames(), (std::vector<std::string>{"localhost", ""}));
}

TEST(HttpClientTlsCaTest, APeerThatHangsUpMidRequestIsAnErrorNotASignal) {
  NoProxyEnv env;
  TestCa ca("hangup");
  Issued leaf;
  ca.Issue(leaf, "DNS:localhost");
  SSL_CTX *ctx = serverContext(leaf);
  {
    // Completes the handshake, then closes with the request unread (a reset).
    LoopbackServer server([ctx](int c, int) {
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c);
      (void)SSL_accept(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    });
    ScopedEnv trust("SSL_CERT_FILE", ca.path().c_str());
    // A request far larger than the socket buffers, so sending goes on after
    // the reset: OpenSSL's write() then fails with EPIPE, which would raise
    // SIGPIPE and end this process.
    httpclient::Request big = request(base(server.port(), "localhost", "https") + "/");
    big.headers.emplace_back("X-Padding", std::string(16 << 20, 'a'));
    Body body;
    auto r = httpclient::Get(big, body.Sink());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }
  SSL_CTX_free(ctx);
}

// Over TLS too, a peer that never stops sending is cut at the deadline: the
// TLS layer's reads ask the clock like the plain ones.
TEST(HttpClientTlsCaTest, AnEndlessStreamOfInterimRepliesIsCutAtTheDeadline) {
  NoProxyEnv env;
  TestCa ca("flood");
  Issued leaf;
  ca.Issue(leaf, "DNS:localhost");
  SSL_CTX *ctx = serverContext(leaf);
  {
    LoopbackServer server([ctx](int c, int) {
      // The client hangs up in the middle of a write: no SIGPIPE here.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c);
      char buf[4096];
      if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {
        const char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
        while (SSL_write(ssl, interim, sizeof interim - 1) > 0) {
        }
      }
      SSL_free(ssl);
      ERR_clear_error();
    });
    ScopedEnv trust("SSL_CERT_FILE", ca.path().c_str());
    const ktime::Duration limit = 1 * ktime::kSecond * testsupport::SlowdownFactor();
    Body body;
    const auto start = std::chrono::steady_clock::now();
    auto r = httpclient::Get(request(base(server.port(), "localhost", "https") + "/", "t", limit),
                             body.Sink());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Timeout: no complete reply arrived"), std::string::npos)
        << r.error().message();
    const double limitSeconds = static_cast<double>(limit) / ktime::kSecond;
    EXPECT_GE(took, limitSeconds * 0.99);
    EXPECT_LT(took, limitSeconds + 2.0 * testsupport::SlowdownFactor());
  }
  SSL_CTX_free(ctx);
}

TEST(HttpClientProxyTunnelTest, HttpsThroughAConnectTunnel) {
  NoProxyEnv env;
  TestCa ca("tunnel");
  Issued leaf;
  ca.Issue(leaf, "DNS:ha.test");
  TlsServer server(leaf);
  TunnelProxy proxy;
  ScopedEnv trust("SSL_CERT_FILE", ca.path().c_str());
  ScopedEnv via("HTTPS_PROXY",
                ("http://kelvara:s%3Acret@127.0.0.1:" + std::to_string(proxy.port())).c_str());
  // ha.test is never looked up here: the proxy connects on our behalf, and
  // the certificate is checked against that name all the same.
  const std::string url = "https://ha.test:" + std::to_string(server.port()) + "/api/";
  for (int i = 0; i < 2; ++i) {
    Body body;
    auto r = httpclient::Get(request(url), body.Sink());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body.text, "ok");
  }
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u); // the tunnel is reused
  EXPECT_TRUE(
      heads[0].starts_with("CONNECT ha.test:" + std::to_string(server.port()) + " HTTP/1.1\r\n"))
      << heads[0];
  // user "kelvara", password "s:cret"
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic a2VsdmFyYTpzOmNyZXQ=\r\n"), std::string::npos)
      << heads[0];
  EXPECT_EQ(heads[0].find("Bearer"), std::string::npos) << heads[0];
  EXPECT_EQ(server.ServerNames(), (std::vector<std::string>{"ha.test"}));

  // A name the certificate does not hold is refused through the tunnel too.
  Issued wrong;
  ca.Issue(wrong, "DNS:other.test");
  TlsServer impostor(wrong);
  Body body;
  auto r = httpclient::Get(request("https://ha.test:" + std::to_string(impostor.port()) + "/"),
                           body.Sink());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("hostname mismatch"), std::string::npos)
      << r.error().message();
}

TEST(HttpClientProxyTunnelTest, PlainProxyGetsTheCredentialsAndAnswers) {
  NoProxyEnv env;
  TunnelProxy proxy;
  ScopedEnv via("HTTP_PROXY", ("user:pw@127.0.0.1:" + std::to_string(proxy.port())).c_str());
  Body body;
  auto r = httpclient::Get(request("http://ha.test:8123/api/?a=b"), body.Sink());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(body.text, "proxied");
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET http://ha.test:8123/api/?a=b HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Host: ha.test:8123\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos)
      << heads[0];
}

TEST(HttpClientProxyTunnelTest, LoopbackInEverySpellingGoesDirect) {
  NoProxyEnv env;
  TunnelProxy proxy;
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http("HTTP_PROXY", via.c_str());
  CannedServer server([](const std::string &) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  });
  const std::string port = std::to_string(server.port());
  for (const char *host :
       {"127.0.0.1", "127.1", "0x7f000001", "2130706433", "0177.0.0.1", "localhost", "LocalHost.",
        "ha.localhost", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}) {
    SCOPED_TRACE(host);
    Body body;
    auto r =
        httpclient::Get(request(std::string("http://") + host + ":" + port + "/"), body.Sink());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body.text, "direct");
  }
  EXPECT_TRUE(proxy.Heads().empty());
  // Anything else does go through the proxy, mapped addresses included.
  for (const char *host : {"ha.test", "localhost.ha.test", "[::ffff:10.1.2.3]", "128.0.0.1"}) {
    SCOPED_TRACE(host);
    Body body;
    auto r = httpclient::Get(request(std::string("http://") + host + ":8123/"), body.Sink());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body.text, "proxied");
  }
  EXPECT_EQ(proxy.Heads().size(), 4u);
}

TEST(HttpClientProxyTunnelTest, UnusableProxySettingsAreErrors) {
  NoProxyEnv env;
  for (const char *setting : {"socks5://user:secret@127.0.0.1:1080", "http://:8080"}) {
    SCOPED_TRACE(setting);
    ScopedEnv via("HTTP_PROXY", setting);
    Body body;
    auto r = httpclient::Get(request("http://ha.test/api/"), body.Sink());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("HTTP_PROXY"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
}

TEST(HttpClientProxyRulesTest, NoProxyEntries) {
  struct Case {
    const char *list;
    const char *url;
    bool exempt;
  } cases[] = {
      {"*", "http://ha.test/", true},
      {"ha.test", "http://ha.test/", true},
      {"ha.test", "http://api.ha.test/", true},
      {".ha.test", "http://api.ha.test/", true},
      {"*.ha.test", "http://ha.test/", true},
      {"ha.test", "http://evilha.test/", false},
      {"HA.Test", "http://ha.TEST/", true},
      {"other.test, ha.test", "http://ha.test/", true},
      {"other.test ha.test", "http://ha.test/", true},
      {"ha.test:8123", "http://ha.test:8123/", true},
      {"ha.test:8123", "http://ha.test/", false},
      {"192.168.1.10", "http://192.168.1.10:8123/", true},
      {"192.168.1.10", "http://192.168.1.11/", false},
      {"192.168.0.0/16", "http://192.168.7.1/", true},
      {"192.168.0.0/16", "http://192.169.0.1/", false},
      {"10.0.0.0/8", "http://ha.test/", false},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"[fd12::1]", "http://[fd12::1]:8123/", true},
      {"[fd12::1]:8123", "http://[fd12::1]/", false},
      {"127.0.0.0/8", "http://[::ffff:127.0.0.1]/", true},
      {"10.0.0.0/8", "http://[::ffff:10.1.2.3]:8123/", true},
      {"10.0.0.0/8", "http://[::ffff:11.1.2.3]/", false},
      {"::ffff:10.0.0.0/104", "http://10.1.2.3/", true},
      {"::ffff:10.0.0.0/104", "http://11.1.2.3/", false},
      {"[::ffff:10.1.2.3]", "http://10.1.2.3/", true},
      {"10.1.2.3", "http://[::ffff:a01:203]/", true},
      {"10.0.0.0/8", "http://0x0a000001/", true},
      {"10.0.0.0/8", "http://[fd00::a00:1]/", false},
      {"", "http://ha.test/", false},
      {",,", "http://ha.test/", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.url);
    auto t = httpclient::ParseTarget(c.url);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(httpclient::NoProxyMatches(c.list, *t), c.exempt);
  }
}

// The replies of the cut and split tests: each one's body is "hello world".
struct Framed {
  const char *name;
  std::string reply;
};

std::vector<Framed> framedReplies() {
  std::string packed = gzipped("hello world");
  return {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: 1\r\n\r\n"},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(packed.size()) + "\r\n\r\n" + packed},
      {"gzip, chunked", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n" +
                            [&] {
                              // the compressed bytes in chunks of 7
                              std::string out;
                              char size[16];
                              for (std::size_t i = 0; i < packed.size(); i += 7) {
                                std::string part = packed.substr(i, 7);
                                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                                out += size + part + "\r\n";
                              }
                              return out + "0\r\n\r\n";
                            }()},
  };
}

TEST(HttpClientFramingTest, RepliesCutAtEveryByteAreErrors) {
  NoProxyEnv env;
  for (const auto &f : framedReplies()) {
    SCOPED_TRACE(f.name);
    std::size_t cut = 0;
    CannedServer server([&](const std::string &) { return f.reply.substr(0, cut); });
    const std::string url = base(server.port()) + "/";
    for (cut = 0; cut < f.reply.size(); ++cut) {
      SCOPED_TRACE(cut);
      Body body;
      auto r = httpclient::Get(request(url), body.Sink());
      ASSERT_FALSE(r) << "a reply cut after " << cut << " bytes was taken as whole: " << body.text;
      EXPECT_FALSE(r.error().message().empty());
    }
    Body body;
    auto r = httpclient::Get(request(url), body.Sink());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body.text, "hello world");
  }
}

TEST(HttpClientFramingTest, RepliesSplitAtEveryByteReadTheSame) {
  NoProxyEnv env;
  for (const auto &f : framedReplies()) {
    SCOPED_TRACE(f.name);
    CannedServer server([&](const std::string &) { return f.reply; });
    for (std::size_t split = 1; split < f.reply.size(); ++split) {
      SCOPED_TRACE(split);
      server.PauseAt({split});
      Body body;
      auto r = httpclient::Get(request(base(server.port()) + "/"), body.Sink());
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(body.text, "hello world");
    }
  }
}

TEST(HttpClientFramingTest, BadBodiesAreErrors) {
  NoProxyEnv env;
  struct Case {
    const char *name;
    std::string reply;
    const char *error;
  } cases[] = {
      {"not gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       "gzip"},
      {"an encoding not asked for",
       "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 5\r\n\r\nhello", "br"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       "malformed"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server([&](const std::string &) { return c.reply; });
    Body body;
    auto r = httpclient::Get(request(base(server.port()) + "/"), body.Sink());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

TEST(HttpClientFramingTest, ConnectionFailuresSayWhatFailed) {
  NoProxyEnv env;
  std::uint16_t port = LoopbackServer([](int, int) {}).port(); // nothing listens there any more
  struct Case {
    const char *name;
    std::string url;
    const char *error;
  } cases[] = {
      {"refused", base(port) + "/api/", "Connection refused"},
      {"no such host", "http://ha.invalid:8123/api/", "cannot resolve host name \"ha.invalid\""},
      {"https, refused", base(port, "127.0.0.1", "https") + "/", "Connection refused"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Body body;
    auto r = httpclient::Get(request(c.url), body.Sink());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("GET \"" + c.url + "\": ")) << r.error().message();
  }
  // A plain-HTTP server that answers a TLS handshake with an HTTP error.
  LoopbackServer plain([](int c, int) {
    const char reply[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
  });
  Body body;
  auto r = httpclient::Get(request(base(plain.port(), "127.0.0.1", "https") + "/"), body.Sink());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("TLS handshake failed"), std::string::npos)
      << r.error().message();
}

// A server that keeps each connection open after its first reply and closes
// it, unanswered, when a second request comes on it: a keep-alive connection
// that the server dropped just as the client reused it.
class ForgetfulServer {
public:
  ForgetfulServer() : server_([this](int c, int listener) { answer(c, listener); }) {}

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  [[nodiscard]] int Connections() const { return connections_; }

private:
  void answer(int c, int listener) {
    ++connections_;
    (void)ReadHead(c);
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh";
    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    // Wait for the next request (or the end of the test), then drop it.
    pollfd p[2] = {{c, POLLIN, 0}, {listener, POLLIN, 0}};
    (void)::poll(p, 2, 5000);
  }

  std::atomic<int> connections_{0};
  LoopbackServer server_;
};

TEST(HttpClientPoolTest, ARequestOnAConnectionTheServerDroppedIsSentAgain) {
  NoProxyEnv env;
  ForgetfulServer server;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Body body;
    auto r = httpclient::Get(request(base(server.port()) + "/"), body.Sink());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body.text, "fresh");
  }
  EXPECT_EQ(server.Connections(), 3);
}

} // namespace
