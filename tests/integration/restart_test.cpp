// The restart route of the real binary: an authorised request gets the
// restart page and the process ends with status 1 one second later; anyone
// else is sent back to "./" and nothing happens.
#include <cctype>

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
  // A restart ends the process, so each method needs its own folder and server.
  for (const char *method : methods) {
    SCOPED_TRACE(method);
    WorkDir dir;
    dir.WriteTheme("default", ProbeTheme());
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    auto r = (*app)->Request(method, "/restart");
    // Read before any check, so that the time spent on assertions is not taken off the measured
    // delay.
    const auto answered = Clock::now();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    // A HEAD answer has no body to compare. The string_view makes this a comparison of text and
    // not of pointers.
    if (std::string_view(method) == "GET") {
      EXPECT_EQ(r->body, ProbePage("D", "Kelvara", "restart"));
    }
    expectExitAboutOneSecondAfter(**app, answered);
    // Looked at only after the exit, so that messages written while shutting down count too.
    EXPECT_EQ((*app)->Stderr(), "") << "a restart logs nothing";
  }
}

TEST(Restart, OnlyTheAdministratorCanRestart) {
  WorkDir dir;
  dir.WriteTheme("probe", ProbeTheme());
  const std::string hash = Sha256Hex("secret");
  // Differs from the stored hash in letter case alone, so its row shows that the hash cookie is
  // compared exactly.
  std::string upper = hash;
  for (char &ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  dir.Write("config.json", R"({"home_assistant":{"installation_date":"2023-03-01T00:00:00Z",)"
                           R"("base_url":"http://127.0.0.1:9"},)"
                           R"("administrator":{"username":"Admin","password_hash":")" +
                               hash + R"("},"dashboard":{"theme":"probe","name":"N"}})");
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();

  struct Case {
    const char *name;
    const char *method;
    std::vector<std::string> headers;
  };
  // The cookie rows each get one thing wrong or leave one out, so an accepted row points straight
  // at the check that failed.
  const Case refused[] = {
      {"no cookies", "GET", {}},
      {"HEAD, no cookies", "HEAD", {}},
      {"user name in other case",
       "GET",
       {"Cookie: admin_username=admin; admin_password_hash=" + hash}},
      {"hash in upper case", "GET", {"Cookie: admin_username=Admin; admin_password_hash=" + upper}},
      {"hash of another password",
       "GET",
       {"Cookie: admin_username=Admin; admin_password_hash=" + Sha256Hex("SECRET")}},
      {"password instead of hash",
       "GET",
       {"Cookie: admin_username=Admin; admin_password_hash=secret"}},
      {"hash only", "GET", {"Cookie: admin_password_hash=" + hash}},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    auto r = (*app)->Request(c.method, "/restart", c.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->Header("Location"), "./");
    EXPECT_EQ(r->body, "");
  }
  // 1300 ms is longer than the one-second delay of a restart. One wait after the loop is enough
  // for all rows, because even a restart started by the last of them would fall within it.
  EXPECT_FALSE((*app)->WaitExit(1300ms)) << "a refused restart must not end the process";

  // Has to come last, since it ends the process. The unrelated cookie in front shows that the two
  // that count are found among others.
  auto r = (*app)->Get("/restart",
                       {"Cookie: other=1; admin_username=Admin; admin_password_hash=" + hash});
  const auto answered = Clock::now();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ProbePage("D", "N", "restart"));
  expectExitAboutOneSecondAfter(**app, answered);
}

} // namespace
} // namespace itest
