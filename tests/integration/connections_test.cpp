// Connections to the real binary that get nowhere: kept-alive ones left idle,
// requests sent in part, a flood of them that would use up every descriptor,
// and requests whose framing cannot be trusted (transfer codings, obs-fold).
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/raw_socket.hpp"
#include "integration/themes.hpp"

namespace itest {
namespace {

std::unique_ptr<Kelvara> launch(const WorkDir &dir, StartOptions options = {}) {
  auto app = Launch(dir, options);
  EXPECT_TRUE(app) << app.error().message();
  return app ? std::move(*app) : nullptr;
}

long millisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Shortened limits (idle 600 ms, header 400 ms, progress 400 ms): a kept-alive
// connection and a half-sent request are closed once over them, not before.
TEST(Connections, IdleAndHalfSentAreClosed) {
  WorkDir dir;
  dir.WriteTheme("default", ProbeTheme());
  auto app = launch(dir, {.env = {{"KELVARA_TEST_TIMEOUTS_MS", "600,400,400"}}});
  ASSERT_TRUE(app);
  struct Case {
    const char *name;
    std::string send;
    long limit;
  };
  const Case cases[] = {
      {"kept alive after a request", "GET /healthz HTTP/1.1\r\nHost: k\r\n\r\n", 600},
      {"never sent a byte", "", 600},
      {"half a request line", "GET /heal", 400},
      {"header without its end", "GET / HTTP/1.1\r\nHost: k\r\n", 400},
      {"body cut short", "POST /admin HTTP/1.1\r\nHost: k\r\nContent-Length: 10\r\n\r\nabc", 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(app->Port());
    ASSERT_TRUE(s.connected());
    const auto start = Clock::now();
    if (!c.send.empty()) {
      ASSERT_TRUE(s.Send(c.send));
    }
    EXPECT_TRUE(s.ClosedByServer());
    EXPECT_GE(millisecondsSince(start), c.limit - 50);
  }
  // A request that takes its time but arrives in time is answered.
  Socket slow(app->Port());
  ASSERT_TRUE(slow.Send("GET /healthz HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);
  auto r = app->Get("/healthz");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// With 256 descriptors and 400 connections that sent half a request line and
// nothing more, a new client is still served: the oldest half-sent
// connections make room for it.
TEST(Connections, FloodOfHalfSentRequestsLeavesRoomForNewClients) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1024)
    GTEST_SKIP() << "the test itself needs 1024 descriptors, the hard limit is " << limit.rlim_max;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  WorkDir dir;
  dir.WriteTheme("default", ProbeTheme());
  auto app = launch(dir, {.ulimit = {"-n 256"}});
  ASSERT_TRUE(app);
  std::vector<std::unique_ptr<Socket>> flood;
  for (int i = 0; i < 400; ++i) {
    flood.push_back(std::make_unique<Socket>(app->Port()));
    ASSERT_TRUE(flood.back()->connected()) << i;
    ASSERT_TRUE(flood.back()->Send("GET /acc"));
  }
  std::this_thread::sleep_for(200ms); // let the server take what it can
  const auto start = Clock::now();
  auto r =
      Exchange(app->Port(), "GET / HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n", false, 1s);
  ASSERT_TRUE(r) << r.error().message() << app->Outputs();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ProbePage("DS", "Kelvara", "admin"));
  EXPECT_LT(millisecondsSince(start), 1000);
  EXPECT_TRUE(app->Running());
}

// Idle connections each hold a descriptor: the soft limit goes up to the hard one.
TEST(Connections, OpenFileLimitRaisedToTheHardLimit) {
  WorkDir dir;
  dir.WriteTheme("default", ProbeTheme());
  auto app = launch(dir, {.ulimit = {"-S -n 256"}});
  ASSERT_TRUE(app);
  std::ifstream limits("/proc/" + std::to_string(app->Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_NE(soft, "256") << line;
  EXPECT_EQ(soft, hard) << line;
}

// Only "chunked", alone, may frame a request body; obs-fold is refused.
// Everything else is answered as before.
TEST(Connections, TransferCodingsAndFoldedHeaders) {
  WorkDir dir;
  dir.WriteTheme("default", ProbeTheme());
  auto app = launch(dir);
  ASSERT_TRUE(app);
  const std::string line = "GET /healthz HTTP/1.1\r\nHost: k\r\nConnection: close\r\n";
  const std::string chunkedBody = "\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char *name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"chunked", line + "Transfer-Encoding: chunked" + chunkedBody, 200, "ok"},
      {"chunked in capitals", line + "Transfer-Encoding: CHUNKED" + chunkedBody, 200, "ok"},
      {"gzip, chunked", line + "Transfer-Encoding: gzip, chunked" + chunkedBody, 400,
       "Bad Request"},
      {"chunked, gzip", line + "Transfer-Encoding: chunked, gzip" + chunkedBody, 400,
       "Bad Request"},
      {"identity", line + "Transfer-Encoding: identity\r\n\r\n", 400, "Bad Request"},
      {"chunked twice",
       line + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked" + chunkedBody, 400,
       "Bad Request"},
      {"gzip in a header of its own",
       line + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked" + chunkedBody, 400,
       "Bad Request"},
      {"obs-fold with a space", line + "X-Note: one\r\n two\r\n\r\n", 400, "Bad Request"},
      {"obs-fold with a tab", line + "X-Note: one\r\n\ttwo\r\n\r\n", 400, "Bad Request"},
      {"plain headers", line + "X-Note: one two\r\n\r\n", 200, "ok"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app->Send(c.request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status == 400) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

} // namespace
} // namespace itest
