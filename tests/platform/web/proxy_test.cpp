// A server behind a reverse proxy: which peer's X-Ingress-Path is believed,
// what a handler makes of it (the prefix, the links' base, a cookie's path),
// and a server that serves nobody but its proxy. Loopback addresses other than
// 127.0.0.1 stand for the proxy and for other machines.
#include "platform/web/web.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/web/raw_client.hpp"

namespace {

using webtest::Exchange;

constexpr const char *kProxy = "127.0.0.2";
constexpr const char *kStranger = "127.0.0.3";

// The caller's extra text goes in as it is, so it must consist of whole header lines, each with
// its own line end.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n";
}

// An App whose only route tells what the request context makes of the request.
class Served {
public:
  // Trust and routes are set before Bind, and Serve then runs on its own thread. The checks are
  // EXPECT because ASSERT contains a return and cannot be used in a constructor.
  explicit Served(bool onlyProxy) {
    EXPECT_TRUE(app_.TrustProxy(kProxy, onlyProxy));
    const auto tell = [](web::Context &c) -> base::Status {
      // Four fields split by bars: the peer, the prefix, the base for links and the cookie path.
      // So "direct||../|" is a direct request with no prefix, links going up one level and no
      // cookie path.
      c.Text(200, std::string(c.FromTrustedProxy() ? "proxy" : "direct") + "|" +
                      std::string(c.BasePath()) + "|" + c.LinkBase() + "|" + c.CookiePath());
      return {};
    };
    app_.Handle({"GET"}, "/", tell);
    app_.Handle({"GET"}, "/admin", tell);
    // Port 0 lets the system pick a free one, which Bind hands back.
    auto port = app_.Bind("0", "0.0.0.0");
    EXPECT_TRUE(port);
    port_ = port ? *port : 0;
    thread_ = std::thread([this] { (void)app_.Serve(); });
  }
  ~Served() {
    // Stop has to come first, as join waits for Serve to return. The join in turn must end before
    // app_ is destroyed, because the thread still uses it through this.
    app_.Stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  web::App app_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ProxyTest, PrefixOnlyFromTheTrustedProxy) {
  struct Case {
    const char *name, *from, *target, *headers, *told;
  } cases[] = {
      {"at the root", nullptr, "/", "", "direct|||"},
      {"one level down", nullptr, "/admin", "", "direct|||"},
      {"a trailing slash opens a folder", nullptr, "/admin/", "", "direct||../|"},
      {"the proxy names its prefix", kProxy, "/admin",
       "X-Ingress-Path: /api/hassio_ingress/Ab-_9\r\n",
       "proxy|/api/hassio_ingress/Ab-_9|/api/hassio_ingress/Ab-_9/|/api/hassio_ingress/Ab-_9/"},
      {"a trailing slash of the prefix is dropped", kProxy, "/admin/", "X-Ingress-Path: /k/\r\n",
       "proxy|/k|/k/|/k/"},
      {"the proxy names none", kProxy, "/admin/", "", "proxy||../|"},
      {"anyone else's header is ignored", kStranger, "/admin", "X-Ingress-Path: /evil\r\n",
       "direct|||"},
      {"so is the machine's own", nullptr, "/admin", "X-Ingress-Path: /evil\r\n", "direct|||"},
      {"Host and X-Forwarded-* never give a prefix", kProxy, "/",
       "X-Forwarded-Prefix: /p\r\nX-Forwarded-Host: evil.example\r\n", "proxy|||"},
      {"another host", kProxy, "/", "X-Ingress-Path: //evil.example\r\n", "proxy|||"},
      {"a way up", kProxy, "/", "X-Ingress-Path: /a/../b\r\n", "proxy|||"},
      {"a way up, encoded", kProxy, "/", "X-Ingress-Path: /a/%2E%2e/b\r\n", "proxy|||"},
      {"dots that are a name", kProxy, "/", "X-Ingress-Path: /a/.../b\r\n",
       "proxy|/a/.../b|/a/.../b/|/a/.../b/"},
      {"a relative path", kProxy, "/", "X-Ingress-Path: api/x\r\n", "proxy|||"},
      {"a cookie attribute", kProxy, "/", "X-Ingress-Path: /a; Domain=evil\r\n", "proxy|||"},
      {"markup", kProxy, "/", "X-Ingress-Path: /a\"><script>\r\n", "proxy|||"},
  };
  // One server answers all rows, so a prefix taken from the proxy in one request must not show up
  // in a later one from another peer.
  Served server(false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(server.port(), get(c.target, c.headers), false, c.from);
    ASSERT_TRUE(r);
    // A prefix that is turned down is no error: the request is answered as if the header had not
    // been sent.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.told);
  }
}

TEST(ProxyTest, OnlyTheProxyServed) {
  Served server(true);
  auto proxied = Exchange(server.port(), get("/", "X-Ingress-Path: /k\r\n"), false, kProxy);
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->body, "proxy|/k|/k/|/k/");

  // The machine's own health check still gets through, as a direct request.
  auto own = Exchange(server.port(), get("/", "X-Ingress-Path: /k\r\n"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, "direct|||");

  // The last path has no route but gets 403 and not 404, so the peer is checked before the route
  // is looked up.
  for (const char *path : {"/", "/admin", "/nowhere"}) {
    SCOPED_TRACE(path);
    auto refused = Exchange(server.port(), get(path), false, kStranger);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "Forbidden");
  }
}

TEST(ProxyTest, TrustProxyNeedsAnIPv4Address) {
  // The last address has only three parts, a short form that some address parsers accept; here all
  // four are needed.
  for (const char *address : {"", "supervisor", "::1", "172.30.32"}) {
    SCOPED_TRACE(address);
    web::App app;
    EXPECT_FALSE(app.TrustProxy(address));
  }
}

} // namespace
