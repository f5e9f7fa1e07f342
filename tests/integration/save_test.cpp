// Saves of config.json through the real binary when things go wrong: a full
// disk, a config.json bind-mounted on its own, a file with its own mode and
// owner, a stop during a save and a kill -9 at any moment of one. Whatever
// happens, config.json holds either the old configuration or the new one,
// whole, and the next start works.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"
#include "integration/series_config.hpp"
#include "integration/themes.hpp"
#include "support/fake_home_assistant.hpp"
#include "support/mounts.hpp"

namespace itest {
namespace {

namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kSuccessNotice =
    "admin warning=Restart needed|In order to apply changes, please <b>restart Kelvara</b>.<br>If "
    "you're running via Docker, click <a href='./restart'>here</a> to restart automatically."
    "|success";

// config.json with its password hash (salted, so new at each save) left out.
std::string withoutSalt(const std::string &config) {
  static const std::regex hash(R"re("password_hash":"\$y\$[^"]*")re");
  return std::regex_replace(config, hash, R"("password_hash":"")");
}

// Unmounts on the way out, before the folder under it is removed.
struct MountGuard {
  std::vector<fs::path> points;
  ~MountGuard() {
    for (auto it = points.rbegin(); it != points.rend(); ++it)
      testmount::Unmount(*it);
  }
};

class Save : public ::testing::Test {
protected:
  void SetUp() override {
    if (!SeriesUsableNow())
      GTEST_SKIP() << "too close to midnight (UTC) for the hand-made series";
    // Before any thread starts: mounts made later stay inside this process.
    mountProblem_ = testmount::PrivateNamespace();
    ASSERT_TRUE(fake_.Start());
    fake_.SetToken("tok");
    LoadSeries(fake_);
  }

  // The folder's files: the theme and the running configuration.
  void prepare(const WorkDir &dir) const {
    dir.WriteTheme("probe", ProbeTheme());
    dir.Write("config.json", runningConfig());
  }

  std::string runningConfig() const { return SeriesConfigJSON(fake_.BaseURL()); }

  // The running values with a new dashboard name.
  Fields form(const std::string &name) const {
    return SeriesForm(fake_.BaseURL(), name, SeriesDate(3));
  }

  static std::unique_ptr<Kelvara> launch(const WorkDir &dir, StartOptions options = {}) {
    options.tz = std::string(kSeriesTZ);
    auto app = Launch(dir, options);
    EXPECT_TRUE(app) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }

  base::Result<Response> save(const Kelvara &app, const std::string &name) const {
    auto session = app.LogIn("admin", "pw");
    if (!session)
      return base::Fail(session.error());
    return app.PostForm("/admin", FormBody(form(name)), {*session});
  }

  // A fresh start in `dir` loads the configuration named `name`.
  static void expectStartsWith(const WorkDir &dir, const std::string &name) {
    auto app = launch(dir);
    ASSERT_TRUE(app);
    auto login = app->Get("/admin");
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_EQ(login->body, ProbePage("D", name, "login"));
  }

  fakeha::FakeHomeAssistant fake_;
  std::string mountProblem_;
};

// 600 KB of tmpfs with 40 KB free and a save of 100 KB; without mounting, a
// file-size limit of 64 KB does the same.
TEST_F(Save, FullDiskLeavesConfigUnchanged) {
  WorkDir dir;
  MountGuard mounts;
  StartOptions options;
  std::string reason = "no space left on device";
  if (mountProblem_.empty() && testmount::Tmpfs(dir.Path(), 600 * 1024).empty()) {
    mounts.points.push_back(dir.Path());
    prepare(dir);
    struct statvfs fsinfo {};
    ASSERT_EQ(::statvfs(dir.Path().c_str(), &fsinfo), 0);
    const auto freeBytes = static_cast<std::size_t>(fsinfo.f_bavail) * fsinfo.f_frsize;
    ASSERT_GT(freeBytes, 100u * 1024) << "room for the database";
    dir.Write("filler", std::string(freeBytes - 100 * 1024, 'f'));
  } else {
    prepare(dir);
    options.ulimit = {"-f 128"}; // 64 KB
    reason = "file too large";
  }
  {
    auto app = launch(dir, options);
    ASSERT_TRUE(app);
    if (!mounts.points.empty()) {
      // The start-up update wrote the database; leave 40 KB.
      struct statvfs fsinfo {};
      ASSERT_EQ(::statvfs(dir.Path().c_str(), &fsinfo), 0);
      const auto freeBytes = static_cast<std::size_t>(fsinfo.f_bavail) * fsinfo.f_frsize;
      if (freeBytes > 40 * 1024)
        dir.Write("filler2", std::string(freeBytes - 40 * 1024, 'f'));
    }
    auto r = save(*app, std::string(100 * 1024, 'N'));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body,
              ProbePage("DS", "Home",
                        "admin warning=The settings could not be written|write config.json: " +
                            reason + "|failure"));
  }
  EXPECT_EQ(dir.Read("config.json"), runningConfig());
  EXPECT_FALSE(dir.Exists(".config.json.tmp"));
  expectStartsWith(dir, "Home");
}

// config.json bind-mounted on its own cannot be renamed over: it is rewritten
// in place, whole, longer or shorter than before, and the next start reads it.
TEST_F(Save, BindMountedConfigIsRewrittenWhole) {
  if (!mountProblem_.empty())
    GTEST_SKIP() << mountProblem_;
  WorkDir host, dir;
  MountGuard mounts;
  prepare(dir);
  host.Write("config.json", runningConfig());
  if (auto why = testmount::Bind(host / "config.json", dir / "config.json"); !why.empty())
    GTEST_SKIP() << why;
  mounts.points.push_back(dir / "config.json");
  for (const std::string &name : {std::string(3000, 'L'), std::string("S")}) {
    SCOPED_TRACE(name.size());
    {
      auto app = launch(dir);
      ASSERT_TRUE(app);
      auto r = save(*app, name);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body,
                ProbePage("DS", name == "S" ? std::string(3000, 'L') : "Home", kSuccessNotice));
    }
    const auto saved = host.Read("config.json");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->ends_with(R"("dashboard":{"name":")" + name +
                                 R"(","theme":"probe","footer_links":null,"header_links":null}})"))
        << *saved;
    EXPECT_FALSE(dir.Exists(".config.json.tmp"));
    expectStartsWith(dir, name);
  }
}

TEST_F(Save, ModeAndOwnerSurvive) {
  WorkDir dir;
  prepare(dir);
  const fs::path file = dir / "config.json";
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    auto app = launch(dir);
    ASSERT_TRUE(app);
    auto r = save(*app, "Renamed");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, ProbePage("DS", "Home", kSuccessNotice));
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  expectStartsWith(dir, "Renamed");
}

// SIGTERM while a slowed-down save writes config.json: the save finishes, its
// answer is sent, and the process exits 0.
TEST_F(Save, StopDuringASaveLetsItFinish) {
  WorkDir dir;
  prepare(dir);
  auto app = launch(dir, {.env = {{"KELVARA_TEST_SAVE_STEP_MS", "20"}}});
  ASSERT_TRUE(app);
  std::optional<base::Result<Response>> answer;
  std::thread client([&] { answer = save(*app, "Stopped"); });
  for (int i = 0; i < 500 && !dir.Exists(".config.json.tmp"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dir.Exists(".config.json.tmp")) << "the save is writing";
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(app->Pid(), SIGTERM), 0);
  client.join();
  auto exit = app->WaitExit(6s);
  ASSERT_TRUE(exit) << app->Outputs();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 0);
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(exit->at - sent).count(), 5000);
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message() : "no answer");
  EXPECT_EQ((*answer)->body, ProbePage("DS", "Home", kSuccessNotice));
  EXPECT_FALSE(dir.Exists(".config.json.tmp"));
  expectStartsWith(dir, "Stopped");
}

// kill -9 at evenly spread moments of a save, from its start to past its end,
// and once after its answer: config.json is always the old file or the new
// one, never empty or cut.
TEST_F(Save, KillDuringSavesNeverBreaksTheFile) {
  WorkDir dir;
  prepare(dir);
  const StartOptions slow = {.env = {{"KELVARA_TEST_SAVE_STEP_MS", "2"}}};
  const std::string name = "After the crash";
  std::string saved;
  Clock::duration length{};
  {
    auto app = launch(dir, slow);
    ASSERT_TRUE(app);
    const auto start = Clock::now();
    auto r = save(*app, name);
    length = Clock::now() - start;
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->body, ProbePage("DS", "Home", kSuccessNotice));
    saved = dir.Read("config.json").value_or("");
  }
  ASSERT_NE(saved, runningConfig());

  constexpr int kKills = 24;
  int oldSeen = 0, newSeen = 0;
  bool lastIsNew = false;
  for (int i = 0; i <= kKills; ++i) {
    SCOPED_TRACE(i);
    dir.Write("config.json", runningConfig());
    auto app = launch(dir, slow);
    ASSERT_TRUE(app);
    std::thread client([&] { (void)save(*app, name); });
    // Up to half as long again as the first save took. A loaded machine may
    // make this save slower than that one, so the last kill waits for the
    // answer instead: at least one kill surely comes after the rename.
    if (i < kKills)
      std::this_thread::sleep_for(length * i * 3 / (2 * kKills));
    else
      client.join();
    ASSERT_EQ(::kill(app->Pid(), SIGKILL), 0);
    if (client.joinable())
      client.join();
    ASSERT_TRUE(app->WaitExit(5s));
    const auto content = dir.Read("config.json");
    ASSERT_TRUE(content);
    lastIsNew = *content != runningConfig();
    if (!lastIsNew) {
      ++oldSeen;
    } else {
      // Each save hashes the password with a salt of its own.
      EXPECT_EQ(withoutSalt(*content), withoutSalt(saved))
          << "config.json is neither the old file nor the new one";
      ++newSeen;
    }
  }
  // Early kills come before the rename, late ones after it.
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
  expectStartsWith(dir, lastIsNew ? name : "Home");
}

} // namespace
} // namespace itest
