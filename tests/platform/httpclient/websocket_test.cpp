// Tests of the WebSocket client against the fake Home Assistant's
// /api/websocket: directly, over TLS (a TLS front verified against a test CA)
// and through a proxy's CONNECT tunnel; a refused upgrade, a message past its
// limit and a peer that does not answer within the deadline.
#include "platform/httpclient/websocket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/httpclient/test_support.hpp"
#include "platform/httpclient/tls_support.hpp"
#include "support/fake_home_assistant.hpp"

namespace {

using namespace httpclient_test;

httpclient::Deadline soon() {
  return httpclient::Deadline::After(5 * ktime::kSecond);
}

// The first message of a connection to `url`, or the failure's text.
std::string greeting(const std::string &url) {
  auto ws = httpclient::WebSocket::Connect(url, soon());
  if (!ws)
    return "error: " + ws.error().message();
  std::string text;
  auto s = (*ws)->Receive(
      [&text](std::string_view piece) -> base::Status {
        text.append(piece);
        return {};
      },
      soon());
  return s ? text : "error: " + s.error().message();
}

constexpr const char *kGreeting = R"({"type":"auth_required","ha_version":"2026.12.1"})";

class WebSocketTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(fake.Start()); }
  [[nodiscard]] std::string url(const char *scheme = "ws", const char *host = "127.0.0.1") const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(fake.port()) +
           "/api/websocket";
  }
  NoProxyEnv env;
  fakeha::FakeHomeAssistant fake;
};

TEST_F(WebSocketTest, DirectlyOverTlsAndThroughATunnel) {
  EXPECT_EQ(greeting(url()), kGreeting);

  TestCa ca("websocket");
  Issued leaf;
  ca.Issue(leaf, "IP:127.0.0.1,DNS:ha.test");
  TlsServer front(leaf, fake.port());
  {
    ScopedEnv trust("SSL_CERT_FILE", ca.path().c_str());
    EXPECT_EQ(greeting("wss://127.0.0.1:" + std::to_string(front.port()) + "/api/websocket"),
              kGreeting);
    // Through a proxy, wss:// as https:// (HTTPS_PROXY) and the name checked.
    TunnelProxy proxy;
    ScopedEnv via("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
    EXPECT_EQ(greeting("wss://ha.test:" + std::to_string(front.port()) + "/api/websocket"),
              kGreeting);
    ASSERT_EQ(proxy.Heads().size(), 1u);
    EXPECT_TRUE(proxy.Heads()[0].starts_with("CONNECT ha.test:")) << proxy.Heads()[0];
  }
  // Not trusted without the test CA.
  EXPECT_NE(greeting("wss://127.0.0.1:" + std::to_string(front.port()) + "/api/websocket")
                .find("certificate"),
            std::string::npos);

  // ws:// through HTTP_PROXY: a tunnel too, as an upgrade cannot be forwarded.
  TunnelProxy plain;
  ScopedEnv via("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(plain.port())).c_str());
  EXPECT_EQ(greeting(url("ws", "ha.test")), kGreeting);
  ASSERT_EQ(plain.Heads().size(), 1u);
  EXPECT_TRUE(plain.Heads()[0].starts_with("CONNECT ha.test:" + std::to_string(fake.port())))
      << plain.Heads()[0];
}

TEST_F(WebSocketTest, Failures) {
  fake.SetWebSocketFault(fakeha::WebSocketFault::kRefuseUpgrade);
  EXPECT_NE(greeting(url()).find("refused the WebSocket upgrade: 403 Forbidden"),
            std::string::npos);
  EXPECT_NE(greeting(url("http")).find("not a WebSocket URL"), std::string::npos);

  fake.SetWebSocketFault(fakeha::WebSocketFault::kSlow);
  fake.SetDelay(10 * ktime::kSecond);
  auto ws = httpclient::WebSocket::Connect(url(), soon());
  ASSERT_TRUE(ws) << ws.error().message();
  const auto drop = [](std::string_view) -> base::Status { return {}; };
  // The greeting is longer than 10 bytes.
  auto tooLong = (*ws)->Receive(drop, soon(), 10);
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message().find("longer than 10 bytes"), std::string::npos)
      << tooLong.error().message();

  auto again = httpclient::WebSocket::Connect(url(), soon());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Receive(drop, soon()));
  ASSERT_TRUE((*again)->Send(R"({"type":"auth","access_token":"test-token"})", soon()));
  ASSERT_TRUE((*again)->Receive(drop, soon()));
  ASSERT_TRUE((*again)->Send(R"({"id":1,"type":"recorder/statistics_during_period",)"
                             R"("start_time":"2023-01-01T00:00:00Z","statistic_ids":["x"],)"
                             R"("period":"hour"})",
                             soon()));
  const auto start = std::chrono::steady_clock::now();
  auto late = (*again)->Receive(drop, httpclient::Deadline::After(300 * ktime::kMillisecond));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(httpclient::errTimeout)) << late.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

} // namespace
