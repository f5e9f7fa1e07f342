// A clean stop of the real binary: SIGTERM (what a container runtime sends)
// and SIGINT end it with status 0, quickly when there is nothing to finish;
// the listener is gone at once while a client that is mid-request is still
// answered.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/raw_socket.hpp"
#include "integration/themes.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {
namespace {

long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

TEST(Stop, SignalWhileIdleExitsZeroWithinOneSecond) {
  struct Case {
    const char *name;
    int signal;
    bool keptAlive; ///< a browser's idle connection is open
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGTERM with a kept-alive connection", SIGTERM, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.WriteTheme("default", ProbeTheme());
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    Socket browser((*app)->Port());
    if (c.keptAlive) {
      ASSERT_TRUE(browser.Send("GET /healthz HTTP/1.1\r\nHost: k\r\n\r\n"));
      ASSERT_TRUE(browser.ReadUntil("ok"));
    }
    const auto sent = Clock::now();
    ASSERT_EQ(::kill((*app)->Pid(), c.signal), 0);
    auto exit = (*app)->WaitExit(5s);
    ASSERT_TRUE(exit) << (*app)->Outputs();
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->status;
    EXPECT_EQ(exit->status, 0);
    EXPECT_LE(millisecondsBetween(sent, exit->at), 1000);
    // One line when it listens and one when it stops, nothing else.
    const auto log = Lines((*app)->Stderr());
    ASSERT_EQ(log.size(), 2u) << (*app)->Outputs();
    EXPECT_EQ(LogMessage(log[0]), "Listening on 0.0.0.0:" + std::to_string((*app)->Port()));
    EXPECT_EQ(LogMessage(log[1]),
              c.signal == SIGINT ? "Stopping on SIGINT" : "Stopping on SIGTERM");
  }
}

// A request whose header is still arriving when the stop begins is answered
// (with "Connection: close"); a new connection is refused meanwhile.
TEST(Stop, RequestInFlightIsAnswered) {
  WorkDir dir;
  dir.WriteTheme("default", ProbeTheme());
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  Socket client((*app)->Port());
  ASSERT_TRUE(client.Send("GET /healthz HTTP/1.1\r\nHost: k\r\n"));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill((*app)->Pid(), SIGTERM), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE((*app)->Running()) << "waits for the request in flight";
  EXPECT_FALSE(Exchange((*app)->Port(), "GET /healthz HTTP/1.1\r\nHost: k\r\n\r\n", false, 1s))
      << "the listener is closed";

  ASSERT_TRUE(client.Send("X-Late: yes\r\n\r\n"));
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_TRUE(client.Received().starts_with("HTTP/1.1 200 OK\r\n")) << client.Received();
  EXPECT_NE(client.Received().find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(client.Received().ends_with("\r\n\r\nok"));
  auto exit = (*app)->WaitExit(5s);
  ASSERT_TRUE(exit) << (*app)->Outputs();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 0);
}

// Before it serves, a configured installation waits for its first update;
// a stop then has nothing to finish and is immediate, however long Home
// Assistant takes to answer.
TEST(Stop, SignalDuringTheStartUpUpdateExitsAtOnce) {
  fakeha::FakeHomeAssistant fake;
  ASSERT_TRUE(fake.Start());
  fake.SetDelay(30 * ktime::kSecond);
  fake.SetFault(fakeha::Fault::kSlow);
  WorkDir dir;
  dir.WriteTheme("probe", ProbeTheme());
  dir.Write("config.json", R"({"home_assistant":{"installation_date":"2023-01-01T00:00:00Z",)"
                           R"("base_url":")" +
                               fake.BaseURL() +
                               R"(","api_key":"tok"},"dashboard":{"theme":"probe"}})");
  auto app = Kelvara::Spawn(dir, {});
  ASSERT_TRUE(app) << app.error().message();
  for (int i = 0; i < 500 && fake.Requests().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fake.Requests().empty()) << (*app)->Outputs();
  const auto sent = Clock::now();
  ASSERT_EQ(::kill((*app)->Pid(), SIGTERM), 0);
  auto exit = (*app)->WaitExit(5s);
  fake.Stop();
  ASSERT_TRUE(exit) << (*app)->Outputs();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 0);
  EXPECT_LE(millisecondsBetween(sent, exit->at), 1000);
}

} // namespace
} // namespace itest
