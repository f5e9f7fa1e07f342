// The listener: handlers that block hold up no other request, a clean stop
// answers the request in flight, bind errors, and a stop from a handler.
#include "platform/web/web.hpp"

#include <gtest/gtest.h>

#include "platform/web/server_fixture.hpp"

namespace webtest {
namespace {

TEST_F(ServerTest, BlockedHandlersHoldUpNoOtherRequest) {
  start();
  // More blocked handlers than the server has base threads.
  constexpr int kBlocked = 6;
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    slow.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(slow.back()->Send(get("GET", "/slow")));
  }
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(
        cv_.wait_for(lock, std::chrono::seconds(5), [this] { return blocked_ == kBlocked; }))
        << "only " << blocked_ << " slow handlers started";
  }
  for (int i = 0; i < 3; ++i) {
    auto r = exchange(get("GET", "/"));
    ASSERT_TRUE(r) << "a request waited behind the blocked handlers";
    EXPECT_EQ(r->body, "<p>root</p>");
    auto a = exchange(get("GET", "/assets/app.css"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  release();
  for (auto &c : slow) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow done");
  }
}

// A clean stop: the listener and the idle connections close at once, the
// request in flight is answered with "Connection: close", then Serve returns.
TEST_F(ServerTest, ShutdownAnswersTheRequestInFlight) {
  start();
  Connection idle(port_);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  std::optional<Reply> slow;
  std::thread client([&] { slow = exchange("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"); });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [this] { return blocked_ == 1; }));
  }
  std::thread stopper([this] { app_.Shutdown(std::chrono::seconds(5)); });
  EXPECT_TRUE(idle.Closed());
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !Connection(port_).ok();
    if (!refused)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused) << "the listener is closed";
  release();
  client.join();
  stopper.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "slow done");
  EXPECT_EQ(slow->Header("Connection"), "close");
  server_.join();
  EXPECT_TRUE(served_);
}

TEST(AppTest, BindErrors) {
  struct Case {
    const char *name, *port, *host;
  } cases[] = {
      {"empty port", "", "127.0.0.1"},
      {"not a number", "http", "127.0.0.1"},
      {"negative", "-1", "127.0.0.1"},
      {"out of range", "65536", "127.0.0.1"},
      {"with a host part", "localhost:80", "127.0.0.1"},
      {"not an IPv4 address", "0", "::1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    web::App app;
    auto bound = app.Bind(c.port, c.host);
    EXPECT_FALSE(bound);
  }
  web::App first;
  auto port = first.Bind("0", "127.0.0.1");
  ASSERT_TRUE(port);
  web::App second;
  auto taken = second.Bind(std::to_string(*port), "127.0.0.1");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("bind"), std::string::npos) << taken.error().message();
  web::App third;
  auto listened = third.Listen(std::to_string(*port));
  ASSERT_FALSE(listened) << "Listen fails at once when the port is taken";
}

TEST(AppTest, StopEndsServeFromAHandler) {
  web::App app;
  app.Handle({"GET"}, "/stop", [&app](web::Context &c) -> base::Status {
    app.Stop();
    c.Text(200, "bye");
    return {};
  });
  auto port = app.Bind("0", "127.0.0.1");
  ASSERT_TRUE(port);
  base::Status served = base::Fail("not returned");
  std::thread t([&] { served = app.Serve(); });
  auto r = Exchange(*port, get("GET", "/stop"));
  t.join();
  EXPECT_TRUE(served);
  (void)r; // the answer may or may not be written before the server stops
}

} // namespace
} // namespace webtest
