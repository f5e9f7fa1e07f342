// The restart route of the real binary: an authorised request gets the
// restart page and the process ends with status 1 one second later; anyone
// else is sent back to "./", another site's page is refused, and nothing
// happens.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/themes.hpp"

namespace itest {
namespace {

// The process ends one second after the request, give or take scheduling.
void expectExitAboutOneSecondAfter(Kelvara &app, Clock::time_point answered) {
  // The wait gives up after 5 s and then has no value, so a server that never restarts fails the
  // test instead of hanging it.
  auto exit = app.WaitExit(5s);
  ASSERT_TRUE(exit) << "still running 5 s after the restart request" << app.Outputs();
  // A status means an exit code only after a normal exit; after a signal it is the signal's
  // number, hence this check comes first.
  EXPECT_TRUE(exit->exited) << "ended by signal " << exit->status;
  EXPECT_EQ(exit->status, 1);
  // The clock was read when the answer had already arrived, so the measured time is a little
  // shorter than the server's own delay. If the answer took 50 ms to arrive, a delay of 1000 ms is
  // measured as about 950, which the lower bound of 900 allows. The upper bound leaves room for a
  // busy machine.
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(exit->at - answered);
  EXPECT_GE(after.count(), 900) << "the restart waits a second";
  EXPECT_LE(after.count(), 3000);
}

TEST(Restart, FirstRunRestartsAfterOneSecond) {
  const char *methods[] = {"GET", "HEAD"};
  for (const char *method : methods) {
    SCOPED_TRACE(method);
    WorkDir dir;
    dir.WriteTheme("default", ProbeTheme());
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    auto r = (*app)->Request(method, "/restart");
    const auto answered = Clock::now();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    if (std::string_view(method) == "GET") {
      EXPECT_EQ(r->body, ProbePage("D", "Kelvara", "restart"));
    }
    expectExitAboutOneSecondAfter(**app, answered);
    const auto log = Lines((*app)->Log());
    ASSERT_EQ(log.size(), 2u) << (*app)->Outputs();
    EXPECT_TRUE(LogMessage(log[0]).starts_with("Restart requested: ")) << log[0];
    EXPECT_EQ(LogMessage(log[1]), "Stopping for the restart");
  }
}

TEST(Restart, OnlyTheAdministratorCanRestart) {
  WorkDir dir;
  dir.WriteTheme("probe", ProbeTheme());
  const std::string hash = Sha256Hex("secret");
  dir.Write("config.json", R"({"home_assistant":{"installation_date":"2023-03-01T00:00:00Z",)"
                           R"("base_url":"http://127.0.0.1:9"},)"
                           R"("administrator":{"username":"Admin","password_hash":")" +
                               hash + R"("},"dashboard":{"theme":"probe","name":"N"}})");
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();

  auto session = (*app)->LogIn("Admin", "secret");
  ASSERT_TRUE(session) << session.error().message();
  auto ended = (*app)->LogIn("Admin", "secret");
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_TRUE((*app)->Request("POST", "/logout", {*ended}));

  struct Case {
    const char *name;
    const char *method;
    std::vector<std::string> headers;
    int status; ///< 307 back to "./", or 403 for another site's page
  };
  const Case refused[] = {
      {"no cookies", "GET", {}, 307},
      {"HEAD, no cookies", "HEAD", {}, 307},
      {"the old cookies",
       "GET",
       {"Cookie: admin_username=Admin; admin_password_hash=" + hash},
       307},
      {"a made-up session", "GET", {"Cookie: kelvara_session=" + hash}, 307},
      {"a session ended by log-out", "GET", {*ended}, 307},
      {"another site's link", "GET", {*session, "Sec-Fetch-Site: cross-site"}, 403},
      {"a sibling site's link", "GET", {*session, "Sec-Fetch-Site: same-site"}, 403},
      {"an old browser on another site", "GET", {*session, "Origin: http://evil.example"}, 403},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    auto r = (*app)->Request(c.method, "/restart", c.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    if (c.status == 307) {
      EXPECT_EQ(r->Header("Location"), "./");
      EXPECT_EQ(r->body, "");
    }
  }
  EXPECT_FALSE((*app)->WaitExit(1300ms)) << "a refused restart must not end the process";

  // The link of the success notice: same origin.
  auto r = (*app)->Get("/restart",
                       {"Cookie: other=1; " + session->substr(8), "Sec-Fetch-Site: same-origin"});
  const auto answered = Clock::now();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ProbePage("D", "N", "restart"));
  expectExitAboutOneSecondAfter(**app, answered);
}

// Whether Kelvara answers its health check on `port` within `limit`.
bool answersWithin(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto r =
        Exchange(port, "GET /healthz HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n", false, 1s);
    if (r && r->status == 200)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string readAll(const std::filesystem::path &file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts make run's loop (scripts/run-supervised) over the binary in `dir`,
// in a process group of its own, as a terminal's foreground group is; its
// standard output and error go to `out`/stdout and `out`/stderr.
pid_t startRunLoop(const WorkDir &dir, const WorkDir &out, std::uint16_t port) {
  const std::string script = (SourceDir() / "scripts/run-supervised").string();
  const std::string binary = BinaryPath().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(dir.Path().c_str()) != 0)
      ::_exit(127);
    const int o = ::open((out / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open((out / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    const std::string portVar = "PORT=" + std::to_string(port);
    char *const argv[] = {const_cast<char *>(script.c_str()), const_cast<char *>(binary.c_str()),
                          nullptr};
    char *const envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), const_cast<char *>("TZ=UTC"),
                          const_cast<char *>(portVar.c_str()), nullptr};
    ::execve(script.c_str(), argv, envp);
    ::_exit(127);
  }
  return pid;
}

// make run's loop: the admin panel's restart (exit status 1) starts Kelvara
// again; Ctrl-C, which reaches the whole terminal group, stops it cleanly and
// ends the loop with status 0.
TEST(RunLoop, RestartsAfterARestartRequestAndStopsOnCtrlC) {
  if (std::getenv("KELVARA_EMULATOR") != nullptr)
    GTEST_SKIP() << "the loop starts the binary itself, not through the emulator";
  WorkDir dir;
  dir.WriteTheme("default", ProbeTheme());
  WorkDir out;
  const std::uint16_t port = FreePort();
  const pid_t pid = startRunLoop(dir, out, port);
  ASSERT_GE(pid, 0);
  const auto outputs = [&] {
    return "\n--- stdout ---\n" + readAll(out / "stdout") + "\n--- stderr ---\n" +
           readAll(out / "stderr");
  };
  const auto stop = [&] {
    ::kill(-pid, SIGKILL);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
  };
  if (!answersWithin(port, 10s)) {
    stop();
    FAIL() << "Kelvara did not start" << outputs();
  }
  auto r = Exchange(port, "GET /restart HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // It goes away a second later, and the loop says so before it starts it
  // again; only then is an answer the new process's (a loaded machine may
  // keep the old one up past any fixed wait).
  for (int i = 0; i < 500 && readAll(out / "stdout").find("starting it again") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(20ms);
  if (!answersWithin(port, 10s)) {
    stop();
    FAIL() << "Kelvara did not come back after the restart" << outputs();
  }
  const std::string said = readAll(out / "stdout");
  EXPECT_NE(said.find("open http://localhost:" + std::to_string(port) + "/"), std::string::npos)
      << said;
  EXPECT_NE(said.find("starting it again"), std::string::npos) << said;

  ASSERT_EQ(::kill(-pid, SIGINT), 0);
  int ws = 0;
  pid_t ended = 0;
  for (int i = 0; i < 250 && ended == 0; ++i) {
    ended = ::waitpid(pid, &ws, WNOHANG);
    if (ended == 0)
      std::this_thread::sleep_for(20ms);
  }
  if (ended == 0) {
    stop();
    FAIL() << "the loop still runs 5 s after Ctrl-C" << outputs();
  }
  EXPECT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << outputs();
  EXPECT_FALSE(answersWithin(port, 300ms)) << "not started again";
  const std::string log = readAll(out / "stderr");
  EXPECT_EQ(Lines(log).size(), 5u) << log; // listen, restart, stop; listen, stop
  EXPECT_NE(log.find("Stopping for the restart"), std::string::npos) << log;
  EXPECT_NE(log.find("Stopping on SIG"), std::string::npos) << log;
}

// A start that fails (here a malformed config.json) also ends with status 1:
// the loop tries twice more, says each time that the start failed rather
// than that a restart was asked for, and then gives up with status 1.
TEST(RunLoop, GivesUpAfterThreeFailedStarts) {
  if (std::getenv("KELVARA_EMULATOR") != nullptr)
    GTEST_SKIP() << "the loop starts the binary itself, not through the emulator";
  WorkDir dir;
  dir.WriteTheme("default", ProbeTheme());
  dir.Write("config.json", "{\"home_assistant\": {\n");
  WorkDir out;
  const pid_t pid = startRunLoop(dir, out, FreePort());
  ASSERT_GE(pid, 0);
  int ws = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && ended == 0; ++i) {
    ended = ::waitpid(pid, &ws, WNOHANG);
    if (ended == 0)
      std::this_thread::sleep_for(20ms);
  }
  if (ended == 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &ws, 0);
    FAIL() << "the loop still runs 20 s after three failed starts";
  }
  const std::string said = readAll(out / "stdout");
  const std::string log = readAll(out / "stderr");
  EXPECT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 1) << said << log;
  EXPECT_EQ(said.find("for a restart"), std::string::npos) << said;
  EXPECT_NE(said.find("(1 of 3 such ends in a row); starting it again"), std::string::npos) << said;
  EXPECT_NE(said.find("(2 of 3 such ends in a row); starting it again"), std::string::npos) << said;
  EXPECT_NE(log.find("failed to start three times in a row"), std::string::npos) << log;
  EXPECT_EQ(Lines(log).size(), 4u) << log; // the fault three times, then giving up
}

} // namespace
} // namespace itest
