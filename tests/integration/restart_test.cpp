// The restart route of the real binary: an authorised request gets the
// restart page and the process ends with status 1 one second later; anyone
// else is sent back to "./", another site's page is refused, and nothing
// happens.
#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/themes.hpp"

namespace itest {
namespace {

// The process ends one second after the request, give or take scheduling.
void expectExitAboutOneSecondAfter(Kelvara &app, Clock::time_point answered) {
  auto exit = app.WaitExit(5s);
  ASSERT_TRUE(exit) << "still running 5 s after the restart request" << app.Outputs();
  EXPECT_TRUE(exit->exited) << "ended by signal " << exit->status;
  EXPECT_EQ(exit->status, 1);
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

} // namespace
} // namespace itest
