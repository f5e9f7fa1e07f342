// The real binary against a hostile Home Assistant, one that answers every
// history request with "100 Continue" interim replies that never end: the
// 10-second limit of a request holds, so start-up listens, a save answers
// with the time-out and a second save is held up by no more than that. And a
// temporary file left by a save that was killed is gone at the next start.
#include <sys/stat.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"
#include "integration/series_config.hpp"
#include "integration/themes.hpp"
#include "support/emulator.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {
namespace {

const std::string kSuccessNotice =
    "admin warning=Restart needed|In order to apply changes, please <b>restart Kelvara</b>.<br>If "
    "you're running via Docker, click <a href='./restart'>here</a> to restart automatically."
    "|success";

// The limit of one request and what may come on top of it.
constexpr auto kLimit = 10s;
const std::chrono::milliseconds kMargin = 1s * testsupport::SlowdownFactor();

// A save of the admin form in the administrator's `session`, waited for
// longer than the harness's usual 10 s.
base::Result<Response> save(const Kelvara &app, const std::string &session,
                            const std::string &baseURL, const std::string &name) {
  const std::string body = FormBody(SeriesForm(baseURL, name, SeriesDate(3)));
  return Exchange(app.Port(),
                  "POST /admin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + session +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                  false, 30s * testsupport::SlowdownFactor());
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class Hostile : public ::testing::Test {
protected:
  void SetUp() override {
    if (!SeriesUsableNow())
      GTEST_SKIP() << "too close to midnight (UTC) for the hand-made series";
    ASSERT_TRUE(hostile_.Start());
    hostile_.SetToken("tok");
    LoadSeries(hostile_);
    dir_.WriteTheme("probe", ProbeTheme());
  }

  WorkDir dir_;
  fakeha::FakeHomeAssistant hostile_;
};

TEST_F(Hostile, StartUpListensAfterOneLimit) {
  hostile_.SetFault(fakeha::Fault::kEndlessInterim);
  dir_.Write("config.json", SeriesConfigJSON(hostile_.BaseURL()));
  auto app = Kelvara::Spawn(dir_, {.tz = std::string(kSeriesTZ)});
  const auto start = Clock::now();
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_EQ((*app)->WaitReady(kLimit + 5 * kMargin), Kelvara::Readiness::Listening)
      << (*app)->Outputs();
  const auto took = since(start);
  EXPECT_GE(took, kLimit) << "the start-up update waited for Home Assistant";
  EXPECT_LE(took, kLimit + kMargin) << (*app)->Outputs();
  EXPECT_NE((*app)->Stderr().find("Timeout"), std::string::npos) << (*app)->Outputs();
}

// A save to the hostile peer answers with the time-out after one limit; a
// save to a healthy Home Assistant sent meanwhile waits for it (saves take
// turns) and no longer.
TEST_F(Hostile, SaveAnswersWithTheTimeoutAndHoldsUpNoOther) {
  fakeha::FakeHomeAssistant healthy;
  ASSERT_TRUE(healthy.Start());
  healthy.SetToken("tok");
  LoadSeries(healthy);
  dir_.Write("config.json", SeriesConfigJSON(healthy.BaseURL()));
  auto app = Launch(dir_, {.tz = std::string(kSeriesTZ)});
  ASSERT_TRUE(app) << app.error().message();
  hostile_.SetFault(fakeha::Fault::kEndlessInterim);
  auto session = (*app)->LogIn("admin", "pw");
  ASSERT_TRUE(session) << session.error().message();

  std::optional<base::Result<Response>> second;
  std::chrono::milliseconds secondTook{};
  const auto start = Clock::now();
  std::thread other([&] {
    // Once the first save is waiting on the hostile peer.
    for (int i = 0; i < 500 && hostile_.Requests().size() < 3; ++i)
      std::this_thread::sleep_for(10ms);
    const auto sent = Clock::now();
    second = save(**app, *session, healthy.BaseURL(), "Second");
    secondTook = since(sent);
  });
  auto first = save(**app, *session, hostile_.BaseURL(), "First");
  const auto firstTook = since(start);
  other.join();

  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("|admin warning=The history could not be read|GET "),
            std::string::npos)
      << first->body;
  EXPECT_NE(first->body.find("Timeout: no complete reply arrived within the limit of 10 s"),
            std::string::npos)
      << first->body;
  EXPECT_GE(firstTook, kLimit);
  EXPECT_LE(firstTook, kLimit + kMargin);

  ASSERT_TRUE(second && *second) << (second ? second->error().message() : "no answer");
  EXPECT_EQ((*second)->body, ProbePage("DS", "Home", kSuccessNotice));
  EXPECT_LE(secondTook, kLimit + 2 * kMargin);
  EXPECT_NE(dir_.Read("config.json").value_or("").find("Second"), std::string::npos);
}

// A temporary file like the one a save killed mid-write leaves (0600, the
// token in it) is removed at start-up, before anything is served.
TEST(StaleTemporaryFile, IsRemovedAtStartUp) {
  WorkDir dir;
  dir.CopyRepoTemplates();
  dir.Write(".config.json.tmp", R"({"home_assistant":{"api_key":"secret")");
  ::chmod((dir / ".config.json.tmp").c_str(), 0600);
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_FALSE(dir.Exists(".config.json.tmp"));
  auto page = (*app)->Get("/admin");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
}

} // namespace
} // namespace itest
