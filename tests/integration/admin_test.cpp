// Administration through the real binary against the fake Home Assistant:
// log-in, the cookies it sets, every way a save fails, and saves that succeed
// (the file written, the cache rebuilt, the restart that makes it count).
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"
#include "integration/themes.hpp"
#include "kelvara/config.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {
namespace {

namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kPassword = "pw";
const std::string kHash = Sha256Hex(kPassword);
const std::string kSessionCookie = "Cookie: admin_username=admin; admin_password_hash=" + kHash;

const std::string kSuccessNotice =
    "admin warning=Restart needed|In order to apply changes, please <b>restart Kelvara</b>.<br>If "
    "you're running via Docker, click <a href='./restart'>here</a> to restart automatically."
    "|success";

std::string failureNotice(const std::string &body) {
  return "admin warning=An error occurred!|" + body + "|failure";
}

// The message of a failure notice on the probe theme's admin page; nothing
// when `page` is not one.
std::optional<std::string> failureMessage(const std::string &page) {
  const std::string end = "|failure</base>";
  const auto start = page.find("|admin warning=An error occurred!|");
  if (!page.starts_with("<base>") || start == std::string::npos || !page.ends_with(end))
    return std::nullopt;
  const auto from = start + std::string_view("|admin warning=An error occurred!|").size();
  return page.substr(from, page.size() - end.size() - from);
}

std::string cookieLine(const std::string &name, const std::string &value) {
  return name + "=" + value + "; path=/; SameSite=Lax; HttpOnly";
}

mode_t fileMode(const fs::path &p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Admin : public ::testing::Test {
protected:
  void SetUp() override {
    if (!SeriesUsableNow())
      GTEST_SKIP() << "too close to midnight (UTC) for the hand-made series";
    ASSERT_TRUE(fake_.Start());
    fake_.SetToken("tok");
    LoadSeries(fake_);
    dir_.WriteTheme("probe", ProbeTheme());
    dir_.WriteTheme("default", ProbeTheme());
  }

  // The running configuration: administrator "admin" with kPassword.
  std::string runningConfig() const {
    return R"({"home_assistant":{"installation_date":")" + SeriesDate(3) +
           R"(T00:00:00Z","base_url":")" + fake_.BaseURL() +
           R"(","api_key":"tok"},"sensors":{"polled_smart_energy_summation":"sensor.energy",)"
           R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin",)"
           R"("password_hash":")" +
           kHash + R"("},"dashboard":{"name":"Home","theme":"probe"}})";
  }

  // The admin form holding the running configuration's values.
  Fields runningForm() const {
    return {{"base_url", fake_.BaseURL()},
            {"api_key", "tok"},
            {"polled_smart_energy_summation", "sensor.energy"},
            {"fossil_percentage", "sensor.fossil"},
            {"username", "admin"},
            {"password", kPassword},
            {"theme", "probe"},
            {"name", "Home"},
            {"installation_date", SeriesDate(3)}};
  }

  static Fields with(Fields form, const Fields &changes) {
    for (const auto &[k, v] : changes) {
      auto it = std::find_if(form.begin(), form.end(), [&](const auto &f) { return f.first == k; });
      if (it != form.end())
        it->second = v;
      else
        form.emplace_back(k, v);
    }
    return form;
  }

  std::unique_ptr<Kelvara> launch() {
    auto app = Launch(dir_, {.tz = std::string(kSeriesTZ)});
    EXPECT_TRUE(app) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }

  fakeha::FakeHomeAssistant fake_;
  WorkDir dir_;
};

TEST_F(Admin, LogInAndTheCookiesItSets) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string loginFirst = ProbePage("D", "Home", "login");
  const std::string loginFailed = ProbePage("DS", "Home", "login failed");
  const std::string adminPage = ProbePage("DS", "Home", "admin");
  const std::vector<std::string> sessionCookies = {cookieLine("admin_username", "admin"),
                                                   cookieLine("admin_password_hash", kHash)};
  const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\n"
                                "admin\r\n--XyZ\r\nContent-Disposition: form-data; "
                                "name=\"password\"\r\n\r\npw\r\n--XyZ--\r\n";
  struct Case {
    const char *name;
    const char *method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    std::string page;
    std::vector<std::string> cookies;
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const Case cases[] = {
      {"first visit", "GET", "/admin", {}, "", loginFirst, {}},
      {"other method, no cookies", "DELETE", "/admin", {}, "", loginFirst, {}},
      {"wrong password", "POST", "/admin", {form}, "username=admin&password=nope", loginFailed, {}},
      {"user name in other case",
       "POST",
       "/admin",
       {form},
       "username=Admin&password=pw",
       loginFailed,
       {}},
      {"no fields", "POST", "/admin", {form}, "", loginFailed, {}},
      {"right credentials",
       "POST",
       "/admin",
       {form},
       "username=admin&password=pw",
       adminPage,
       sessionCookies},
      {"credentials in the query",
       "POST",
       "/admin?username=admin&password=pw",
       {},
       "",
       adminPage,
       sessionCookies},
      {"credentials as multipart",
       "POST",
       "/admin",
       {"Content-Type: multipart/form-data; boundary=XyZ"},
       multipart,
       adminPage,
       sessionCookies},
      {"cookies alone give access", "GET", "/admin", {kSessionCookie}, "", adminPage, {}},
      {"hash cookie alone does not",
       "GET",
       "/admin",
       {"Cookie: admin_password_hash=" + kHash},
       "",
       loginFirst,
       {}},
      {"password as cookie does not",
       "GET",
       "/admin",
       {"Cookie: admin_username=admin; admin_password_hash=pw"},
       "",
       loginFirst,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app->Request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.page);
    EXPECT_EQ(r->Headers("Set-Cookie"), c.cookies);
  }
  EXPECT_EQ(dir_.Read("config.json"), runningConfig()) << "log-ins write nothing";
}

// Every failure of a save is a notice on the admin page, and config.json
// stays as it was.
TEST_F(Admin, EverySaveFailureIsANotice) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const Fields form = runningForm();
  const std::string non200 = "got a non-200 status code. Check the correctness of sensors IDs - ";
  struct Case {
    const char *name;
    Fields fields;
    std::optional<std::string> notice; ///< nothing: only checked to be a failure
    fakeha::Fault fault = fakeha::Fault::kNone;
  };
  const Case cases[] = {
      {"log-in fields only",
       {{"username", "admin"}, {"password", "pw"}},
       "required field is missing: base_url"},
      {"first missing field named", with(form, {{"api_key", ""}, {"theme", ""}}),
       "required field is missing: api_key"},
      {"empty name", with(form, {{"name", ""}}), "required field is missing: name"},
      {"no date", with(form, {{"installation_date", ""}}),
       "required field is missing: installation_date"},
      {"day out of range", with(form, {{"installation_date", "2023-02-30"}}), std::nullopt},
      {"one-digit month", with(form, {{"installation_date", "2023-1-05"}}), std::nullopt},
      {"date with a time", with(form, {{"installation_date", "2023-01-05T00:00:00Z"}}),
       std::nullopt},
      {"zero date", with(form, {{"installation_date", "0001-01-01"}}), "installation date not set"},
      {"base URL with a path", with(form, {{"base_url", "http://10.0.0.5/api"}}),
       "HomeAssistant base URL is badly formatted"},
      {"scheme in upper case", with(form, {{"base_url", "HTTP://10.0.0.5"}}),
       "HomeAssistant base URL is badly formatted"},
      {"unchanged, old password kept", with(form, {{"keep_old_password", "on"}}),
       "no changes from previous config"},
      {"unchanged, same password again", form, "no changes from previous config"},
      {"rebuild refused by the peer", with(form, {{"api_key", "wrong"}}),
       non200 + "401 Unauthorized"},
      {"rebuild fails at the peer", with(form, {{"name", "New"}}),
       non200 + "500 Internal Server Error", fakeha::Fault::k500},
      {"peer unreachable", with(form, {{"base_url", "127.0.0.1:9"}}), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetFault(c.fault);
    auto r = app->PostForm("/admin", FormBody(c.fields), {kSessionCookie});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    if (c.notice) {
      EXPECT_EQ(r->body, ProbePage("DS", "Home", failureNotice(*c.notice)));
    } else {
      const auto message = failureMessage(r->body);
      ASSERT_TRUE(message) << r->body;
      EXPECT_FALSE(message->empty());
      EXPECT_EQ(message->find('"'), std::string::npos) << "quotes are escaped";
    }
    EXPECT_EQ(dir_.Read("config.json"), runningConfig());
  }
  fake_.SetFault(fakeha::Fault::kNone);
}

// A message is shown with the five HTML special characters escaped; the
// date parser's message repeats the value it refused.
TEST_F(Admin, FailureMessagesAreEscaped) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  auto r =
      app->PostForm("/admin", FormBody(with(runningForm(), {{"installation_date", "<b>&'\""}})),
                    {kSessionCookie});
  ASSERT_TRUE(r) << r.error().message();
  const auto found = failureMessage(r->body);
  ASSERT_TRUE(found) << r->body;
  const std::string &message = *found;
  EXPECT_NE(message.find("&lt;b&gt;&amp;&#39;&#34;"), std::string::npos) << message;
  EXPECT_EQ(message.find_first_of("<>'\""), std::string::npos) << message;
}

// First run: the save rebuilds the cache from the installation date, writes
// a new config.json (compact, keys in order, 0600), leaves the running
// configuration alone, and counts after the restart.
TEST_F(Admin, FirstRunSaveThenRestart) {
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string port = std::to_string(fake_.port());
  const Fields form = {{"base_url", "127.0.0.1:" + port},
                       {"api_key", "tok"},
                       {"polled_smart_energy_summation", "sensor.energy"},
                       {"fossil_percentage", "sensor.fossil"},
                       {"username", "boss"},
                       {"password", "s3cret"},
                       {"theme", "probe"},
                       {"name", "<Tom & Jerry's>\xe2\x80\xa8"},
                       {"installation_date", SeriesDate(3)}};
  auto r = app->PostForm("/admin", FormBody(form));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ProbePage("DS", "Kelvara", kSuccessNotice));

  const std::string want =
      R"({"home_assistant":{"installation_date":")" + SeriesDate(3) +
      R"(T00:00:00Z","base_url":"http://127.0.0.1:)" + port +
      R"(","api_key":"tok"},"sensors":{"polled_smart_energy_summation":"sensor.energy",)"
      R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"boss","password_hash":")" +
      Sha256Hex("s3cret") +
      R"("},"dashboard":{"name":"\u003cTom \u0026 Jerry's\u003e\u2028","theme":"probe",)"
      R"("footer_links":null,"header_links":[{"label":"Admin","destination":"/admin",)"
      R"("new_tab":false,"primary":false},{"label":"Kelvara","destination":")" +
      std::string(kelvara::kProjectSite) + R"(","new_tab":true,"primary":true}]}})";
  EXPECT_EQ(dir_.Read("config.json"), want);
  EXPECT_EQ(fileMode(dir_ / "config.json"), 0600u);

  // From 00:00 three days back: that day also counts the state in force at
  // midnight (meter 1605, fossil 50), the others are whole days.
  std::vector<CacheRow> rows = {{SeriesDay(3), static_cast<double>(100.0f - 130.0f / 3.0f), 99.0}};
  for (int k = 2; k >= 0; --k)
    rows.push_back(WholeDay(k));
  auto cache = ReadCache(dir_ / "database.db");
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(*cache, rows);

  // Still the first-run configuration until the restart.
  auto root = app->Get("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->body, ProbePage("DS", "Kelvara", "admin"));
  EXPECT_EQ(root->Headers("Set-Cookie").size(), 2u);

  auto restart = app->Get("/restart");
  ASSERT_TRUE(restart) << restart.error().message();
  EXPECT_EQ(restart->status, 200);
  auto exit = app->WaitExit(5s);
  ASSERT_TRUE(exit) << app->Outputs();
  EXPECT_EQ(exit->status, 1);

  // The supervisor starts it again: the saved configuration is in force.
  auto again = launch();
  ASSERT_TRUE(again);
  auto login = again->Get("/admin");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_TRUE(login->body.starts_with("<base>D:&lt;Tom &amp; Jerry")) << login->body;
  EXPECT_TRUE(login->body.ends_with("|login</base>")) << login->body;
  auto page = again->Get("/");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->Headers("Set-Cookie").empty());
  EXPECT_NE(page->body.find("|index L="), std::string::npos) << page->body;
  auto in = again->PostForm("/admin", "username=boss&password=s3cret");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Headers("Set-Cookie"),
            (std::vector<std::string>{cookieLine("admin_username", "boss"),
                                      cookieLine("admin_password_hash", Sha256Hex("s3cret"))}));
}

// A save carries the running links over as they are (absent stays null,
// empty stays []), keeps the old hash on request, and replaces an existing
// file keeping its permissions.
TEST_F(Admin, SaveCarriesLinksAndKeepsTheFile) {
  const std::string running =
      R"({"home_assistant":{"installation_date":")" + SeriesDate(3) +
      R"(T00:00:00Z","base_url":")" + fake_.BaseURL() +
      R"(","api_key":"tok"},"sensors":{"polled_smart_energy_summation":"sensor.energy",)"
      R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin",)"
      R"("password_hash":")" +
      kHash +
      R"("},"dashboard":{"name":"Home","theme":"probe","Footer_Links":[],)"
      R"("extra":{"ignored":true}}})";
  dir_.Write("config.json", running);
  fs::permissions(dir_ / "config.json", fs::perms(0644));
  auto app = launch();
  ASSERT_TRUE(app);
  auto r = app->PostForm(
      "/admin",
      FormBody(
          with(runningForm(), {{"name", "Renamed"}, {"password", ""}, {"keep_old_password", "1"}})),
      {kSessionCookie});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, ProbePage("DS", "Home", kSuccessNotice));
  const auto saved = dir_.Read("config.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(R"("administrator":{"username":"admin","password_hash":")" + kHash + "\"}"),
            std::string::npos)
      << *saved;
  EXPECT_TRUE(saved->ends_with(
      R"("dashboard":{"name":"Renamed","theme":"probe","footer_links":[],"header_links":null}})"))
      << *saved;
  EXPECT_EQ(fileMode(dir_ / "config.json"), 0644u);
}

// The rebuild succeeds but config.json cannot be written: the file system's
// error is the notice, and the rows of the rebuild stay.
TEST_F(Admin, UnwritableConfigIsANotice) {
  auto app = launch();
  ASSERT_TRUE(app);
  fs::create_directory(dir_ / "config.json");
  auto r = app->PostForm("/admin", FormBody(runningForm()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  const auto message = failureMessage(r->body);
  ASSERT_TRUE(message) << r->body;
  EXPECT_FALSE(message->empty());
  auto cache = ReadCache(dir_ / "database.db");
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->size(), 4u) << "the rebuild's rows stay";
}

// A restart ends the process one second after the request, whatever else
// runs: here a save that waits on a Home Assistant that does not answer.
TEST_F(Admin, RestartEndsASaveInProgress) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  fake_.ClearRequests();
  fake_.SetDelay(30 * ktime::kSecond);
  fake_.SetFault(fakeha::Fault::kSlow);
  std::thread save([&] {
    (void)app->PostForm("/admin", FormBody(with(runningForm(), {{"name", "Slow"}})),
                        {kSessionCookie});
  });
  for (int i = 0; i < 250 && fake_.Requests().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fake_.Requests().empty()) << "the save reached Home Assistant";

  auto r = app->Get("/restart", {kSessionCookie});
  const auto answered = Clock::now();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ProbePage("D", "Home", "restart"));
  auto exit = app->WaitExit(5s);
  save.join();
  fake_.Stop();
  ASSERT_TRUE(exit) << app->Outputs();
  EXPECT_EQ(exit->status, 1);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(exit->at - answered);
  EXPECT_GE(after.count(), 900);
  EXPECT_LE(after.count(), 3000);
  EXPECT_EQ(dir_.Read("config.json"), runningConfig()) << "the save never finished";
}

} // namespace
} // namespace itest
