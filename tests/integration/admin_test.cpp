// Administration through the real binary against the fake Home Assistant:
// log-in, the session cookie it sets, its end, the throttling of guesses,
// the refusal of other sites' requests, every way a save fails, and saves
// that succeed (the file written, the cache rebuilt, the restart that makes
// it count).
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"
#include "integration/series_config.hpp"
#include "integration/themes.hpp"
#include "kelvara/config/config.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {
namespace {

namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kPassword = "pw";
const std::string kHash = Sha256Hex(kPassword);
// Where a test puts the salted hash it cannot predict.
const std::string kHashMark = "<hash>";
const std::string kOldCookies = "Cookie: admin_username=admin; admin_password_hash=" + kHash;

const std::string kSuccessNotice =
    "admin warning=Restart needed|In order to apply changes, please <b>restart Kelvara</b>.<br>If "
    "you're running via Docker, click <a href='./restart'>here</a> to restart automatically."
    "|success";

std::string failureNotice(const std::string &header, const std::string &body) {
  return "admin warning=" + header + "|" + body + "|failure";
}

// The message of a failure notice on the probe theme's admin page; nothing
// when `page` is not one.
std::optional<std::string> failureMessage(const std::string &page) {
  const std::string end = "|failure</base>";
  const auto start = page.find("|admin warning=");
  if (!page.starts_with("<base>") || start == std::string::npos || !page.ends_with(end))
    return std::nullopt;
  const auto from = page.find('|', start + 1);
  return page.substr(from + 1, page.size() - end.size() - from - 1);
}

// A session cookie as a log-in sets it: a random identifier and no more.
const std::regex kSessionLine("kelvara_session=([0-9a-f]{64}); HttpOnly; SameSite=Lax");

// The probe theme with an admin page that also writes the notice's advice and
// the form values it is given.
ThemeFiles adviceTheme() {
  ThemeFiles files = ProbeTheme();
  for (auto &[name, text] : files)
    if (name == "admin.html")
      text = "admin{{with .Warning}} warning={{.Header}}|{{.BodyHTML}}|advice={{.Advice}}|{{end}}"
             "{{with .Form}} form={{.State}}|{{.BaseURL}}|{{.APIKey}}|"
             "{{.PolledSmartEnergySummation}}|{{.FossilPercentage}}|{{.Username}}|{{.Theme}}|"
             "{{.Name}}|{{.InstallationDate}}|keep={{.KeepOldPassword}}|set={{.PasswordSet}}|"
             "pending={{.PasswordPending}}|invalid={{.Invalid}}|changed={{.Changed.BaseURL}}"
             "{{.Changed.APIKey}}{{.Changed.InstallationDate}}{{.Changed.Name}}{{end}}";
  return files;
}

// The local date `days` from today in the series' zone, as the form writes it.
std::string localDate(int days) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm); // the series' zone is UTC
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

std::string kelvaraFormValue(const Fields &fields, std::string_view name) {
  for (const auto &[k, v] : fields)
    if (k == name)
      return v;
  return {};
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
  std::string runningConfig() const { return SeriesConfigJSON(fake_.BaseURL()); }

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

  std::unique_ptr<Kelvara> launch(std::vector<std::pair<std::string, std::string>> env = {}) {
    auto app = Launch(dir_, {.tz = std::string(kSeriesTZ), .env = std::move(env)});
    EXPECT_TRUE(app) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }

  // Logs the administrator in; the header that carries the session.
  static std::string logIn(const Kelvara &app, const std::string &user = "admin",
                           const std::string &password = kPassword) {
    auto session = app.LogIn(user, password);
    EXPECT_TRUE(session) << session.error().message();
    return session ? *session : std::string("Cookie: none=1");
  }

  fakeha::FakeHomeAssistant fake_;
  WorkDir dir_;
};

TEST_F(Admin, LogInSetsOneSessionCookie) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string loginFirst = ProbePage("D", "Home", "login");
  const std::string loginFailed = ProbePage("DS", "Home", "login failed");
  const std::string adminPage = ProbePage("DS", "Home", "admin");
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
    bool session; ///< a session cookie is set
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const Case cases[] = {
      {"first visit", "GET", "/admin", {}, "", loginFirst, false},
      {"other method, no cookies", "DELETE", "/admin", {}, "", loginFirst, false},
      {"wrong password",
       "POST",
       "/admin",
       {form},
       "username=admin&password=nope",
       loginFailed,
       false},
      {"user name in other case",
       "POST",
       "/admin",
       {form},
       "username=Admin&password=pw",
       loginFailed,
       false},
      {"no fields", "POST", "/admin", {form}, "", loginFailed, false},
      {"the stored hash as password",
       "POST",
       "/admin",
       {form},
       "username=admin&password=" + kHash,
       loginFailed,
       false},
      {"right credentials",
       "POST",
       "/admin",
       {form},
       "username=admin&password=pw",
       adminPage,
       true},
      {"credentials in the query",
       "POST",
       "/admin?username=admin&password=pw",
       {},
       "",
       adminPage,
       true},
      {"credentials as multipart",
       "POST",
       "/admin",
       {"Content-Type: multipart/form-data; boundary=XyZ"},
       multipart,
       adminPage,
       true},
      {"the old cookies no longer give access",
       "GET",
       "/admin",
       {kOldCookies},
       "",
       loginFirst,
       false},
      {"a made-up session",
       "GET",
       "/admin",
       {"Cookie: kelvara_session=" + kHash},
       "",
       loginFirst,
       false},
  };
  std::vector<std::string> ids;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app->Request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.page);
    const auto cookies = r->Headers("Set-Cookie");
    if (!c.session) {
      EXPECT_TRUE(cookies.empty());
      continue;
    }
    ASSERT_EQ(cookies.size(), 1u) << "one cookie";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(cookies[0], m, kSessionLine)) << cookies[0];
    EXPECT_NE(m[1].str(), kHash) << "never the password's SHA-256";
    ids.push_back(m[1].str());
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]) << "each log-in its own session";
  for (const std::string &id : ids) {
    auto r = app->Get("/admin", {"Cookie: kelvara_session=" + id});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, adminPage) << "the cookie gives access";
  }

  // Reached over https (the browser's Origin says so): the cookie is Secure.
  auto secure = app->PostForm("/admin", "username=admin&password=pw",
                              {"Origin: https://127.0.0.1:" + std::to_string(app->Port())});
  ASSERT_TRUE(secure) << secure.error().message();
  ASSERT_EQ(secure->Headers("Set-Cookie").size(), 1u);
  EXPECT_TRUE(secure->Headers("Set-Cookie")[0].ends_with("; HttpOnly; SameSite=Lax; Secure"))
      << secure->Headers("Set-Cookie")[0];
  EXPECT_EQ(dir_.Read("config.json"), runningConfig()) << "log-ins write nothing";
}

// A session ends at log-out, at once and for every copy of its cookie, and
// after its idle limit (shortened here to 1.5 s); others stay.
TEST_F(Admin, SessionEndsAtLogOutAndWhenIdle) {
  dir_.Write("config.json", runningConfig());
  auto app = launch({{"KELVARA_TEST_ADMIN_LIMITS_MS", "1500,600000,60000"}});
  ASSERT_TRUE(app);
  const std::string adminPage = ProbePage("DS", "Home", "admin");
  const std::string loginPage = ProbePage("D", "Home", "login");
  const auto page = [&](const std::string &cookie) {
    auto r = app->Get("/admin", {cookie});
    return r ? r->body : "error: " + r.error().message();
  };
  const std::string kept = logIn(*app);
  const std::string ended = logIn(*app);
  ASSERT_EQ(page(ended), adminPage);

  auto out = app->Request("POST", "/logout", {ended});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, 303);
  EXPECT_EQ(out->Header("Location"), "admin");
  EXPECT_EQ(out->Headers("Set-Cookie"),
            (std::vector<std::string>{"kelvara_session=; HttpOnly; SameSite=Lax; Max-Age=0; "
                                      "Expires=Thu, 01 Jan 1970 00:00:00 GMT"}));
  EXPECT_EQ(page(ended), loginPage) << "a copied cookie stops working at once";
  EXPECT_EQ(page(kept), adminPage) << "other sessions stay";

  // Used within the idle limit it lives on; left idle longer it ends.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(page(kept), adminPage) << i;
  }
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(page(kept), loginPage);

  auto get = app->Get("/logout", {kept});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->status, 405) << "only POST logs out";
}

// User names with the bytes that a cookie could not carry log in and out
// like any other: no cookie holds the name.
TEST_F(Admin, UnusualUserNamesLogInAndOut) {
  const char *names[] = {"adm;Domain=evil.example", "a,b", "the admin",
                         "J\xc3\xbcrgen M\xc3\xbcller"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string config = runningConfig();
    const std::string plain = R"("username":"admin")";
    config.replace(config.find(plain), plain.size(), R"("username":")" + std::string(name) + "\"");
    dir_.Write("config.json", config);
    auto app = launch();
    ASSERT_TRUE(app);
    const std::string session = logIn(*app, name);
    auto r = app->Get("/admin", {session});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, ProbePage("DS", "Home", "admin"));
    ASSERT_TRUE(app->Request("POST", "/logout", {session}));
    auto after = app->Get("/admin", {session});
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->body, ProbePage("D", "Home", "login"));
  }
}

// Five wrong passwords from one address: the sixth attempt from it is
// refused, the right password too, with a log line; another address gets
// in; once the wait (shortened here to 1.5 s) is over, the right password
// gets in again.
TEST_F(Admin, GuessingIsSlowedPerAddress) {
  dir_.Write("config.json", runningConfig());
  auto app = launch({{"KELVARA_TEST_ADMIN_LIMITS_MS", "600000,600000,1500"}});
  ASSERT_TRUE(app);
  const std::string failed = ProbePage("DS", "Home", "login failed");
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto r = app->PostForm("/admin", "username=admin&password=guess" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, failed);
  }
  auto fifth = app->PostForm("/admin", "username=admin&password=guess5");
  ASSERT_TRUE(fifth) << fifth.error().message();
  EXPECT_EQ(fifth->body, ProbePage("DS", "Home", "login failed for 2 seconds"));
  auto sixth = app->PostForm("/admin", "username=admin&password=pw");
  ASSERT_TRUE(sixth) << sixth.error().message();
  EXPECT_TRUE(sixth->body.starts_with("<base>DS:Home|login failed for ")) << sixth->body;
  EXPECT_TRUE(sixth->Headers("Set-Cookie").empty()) << "refused, right password or not";

  auto other = app->PostFormFrom("127.0.0.2", "/admin", "username=admin&password=pw");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, ProbePage("DS", "Home", "admin")) << "another address gets in";
  EXPECT_EQ(other->Headers("Set-Cookie").size(), 1u);

  const auto log = Lines(app->Log());
  ASSERT_EQ(log.size(), 1u) << app->Outputs();
  EXPECT_EQ(LogMessage(log[0]), "Log-in refused: too many wrong passwords from 127.0.0.1; its "
                                "next attempt is heard in 2 seconds");

  std::this_thread::sleep_for(1600ms);
  auto again = app->PostForm("/admin", "username=admin&password=pw");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, ProbePage("DS", "Home", "admin"));
  EXPECT_EQ(again->Headers("Set-Cookie").size(), 1u);
}

// Requests that change something are refused when another site's page sent
// them; the same site's forms and header-less clients (scripts) pass.
TEST_F(Admin, OtherSitesRequestsAreRefused) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(app->Port());
  const std::string save = FormBody(with(runningForm(), {{"keep_old_password", "on"}}));
  struct Case {
    const char *name;
    std::string target;
    std::string body;
    std::vector<std::string> headers;
    bool refused;
  };
  const Case cases[] = {
      {"save from another site", "/admin", save, {session, "Sec-Fetch-Site: cross-site"}, true},
      {"save from a sibling site", "/admin", save, {session, "Sec-Fetch-Site: same-site"}, true},
      {"save, old browser, foreign origin",
       "/admin",
       save,
       {session, "Origin: http://evil.example"},
       true},
      {"log-in from another site",
       "/admin",
       "username=admin&password=pw",
       {"Sec-Fetch-Site: cross-site"},
       true},
      {"log-out from another site", "/logout", "", {session, "Sec-Fetch-Site: cross-site"}, true},
      {"log-out, old browser, foreign origin",
       "/logout",
       "",
       {session, "Origin: http://evil.example"},
       true},
      {"save from the page itself",
       "/admin",
       save,
       {session, "Sec-Fetch-Site: same-origin", own},
       false},
      {"save, old browser, own origin", "/admin", save, {session, own}, false},
      {"save by a script", "/admin", save, {session}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app->PostForm(c.target, c.body, c.headers);
    ASSERT_TRUE(r) << r.error().message();
    if (c.refused) {
      EXPECT_EQ(r->status, 403);
      EXPECT_TRUE(r->body.starts_with("cross-origin request detected")) << r->body;
      EXPECT_TRUE(r->Headers("Set-Cookie").empty());
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, ProbePage("DS", "Home",
                                   "admin warning=Nothing to save|no changes from previous "
                                   "config|info"));
    }
  }
  auto still = app->Get("/admin", {session});
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->body, ProbePage("DS", "Home", "admin")) << "the refused log-out did nothing";
  EXPECT_EQ(dir_.Read("config.json"), runningConfig());
}

// A config.json of an older version holds the password's plain SHA-256: it
// still logs in, and the next save writes the salted form in its place.
TEST_F(Admin, OlderHashLogsInAndTheNextSaveRewritesIt) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  auto r = app->PostForm(
      "/admin",
      FormBody(with(runningForm(),
                    {{"name", "Renamed"}, {"password", ""}, {"keep_old_password", "on"}})),
      {session});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, ProbePage("DS", "Home", kSuccessNotice));
  const auto saved = dir_.Read("config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find(kHash), std::string::npos) << *saved;
  EXPECT_NE(saved->find(R"("administrator":{"username":"admin","password_hash":"$y$)"),
            std::string::npos)
      << *saved;

  auto restart = app->Get("/restart", {session});
  ASSERT_TRUE(restart) << restart.error().message();
  ASSERT_TRUE(app->WaitExit(5s));
  auto again = launch();
  ASSERT_TRUE(again);
  auto wrong = again->PostForm("/admin", "username=admin&password=wrong");
  ASSERT_TRUE(wrong) << wrong.error().message();
  EXPECT_EQ(wrong->body, ProbePage("DS", "Renamed", "login failed"));
  const std::string renewed = logIn(*again);
  auto page = again->Get("/admin", {renewed});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->body, ProbePage("DS", "Renamed", "admin"));
}

// Every failure of a save is a notice on the admin page, and config.json
// stays as it was.
TEST_F(Admin, EverySaveFailureIsANotice) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  const Fields form = runningForm();
  struct Case {
    const char *name;
    Fields fields;
    std::string header;
    std::optional<std::string> notice; ///< nothing: only checked to be a failure
    fakeha::Fault fault = fakeha::Fault::kNone;
  };
  const std::string missing = "A required field is empty";
  const std::string address = "The Home Assistant address cannot be used";
  const Case cases[] = {
      {"log-in fields only",
       {{"username", "admin"}, {"password", "pw"}},
       missing,
       "required field is missing: base_url"},
      {"first missing field named", with(form, {{"api_key", ""}, {"theme", ""}}), missing,
       "required field is missing: api_key"},
      {"empty name", with(form, {{"name", ""}}), missing, "required field is missing: name"},
      {"no date", with(form, {{"installation_date", ""}}), missing,
       "required field is missing: installation_date"},
      {"day out of range", with(form, {{"installation_date", "2023-02-30"}}),
       "The installation date is not a date", std::nullopt},
      {"one-digit month", with(form, {{"installation_date", "2023-1-05"}}),
       "The installation date is not a date", std::nullopt},
      {"date with a time", with(form, {{"installation_date", "2023-01-05T00:00:00Z"}}),
       "The installation date is not a date", std::nullopt},
      {"zero date", with(form, {{"installation_date", "0001-01-01"}}),
       "The installation date is not set", "installation date not set"},
      {"base URL with a path", with(form, {{"base_url", "http://10.0.0.5/api"}}), address,
       "HomeAssistant base URL is badly formatted"},
      {"scheme in upper case", with(form, {{"base_url", "HTTP://10.0.0.5"}}), address,
       "HomeAssistant base URL is badly formatted"},
      {"rebuild refused by the peer", with(form, {{"api_key", "wrong"}}),
       "Home Assistant refused the access token",
       "Home Assistant answered 401 Unauthorized: it does not accept the access token"},
      {"rebuild fails at the peer", with(form, {{"name", "New"}}),
       "Home Assistant answered with an error",
       "Home Assistant answered 500 Internal Server Error when asked for the history",
       fakeha::Fault::k500},
      {"peer unreachable", with(form, {{"base_url", "127.0.0.1:9"}}),
       "Home Assistant could not be reached", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetFault(c.fault);
    auto r = app->PostForm("/admin", FormBody(c.fields), {session});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("admin warning=" + c.header + "|"), std::string::npos) << r->body;
    if (c.notice) {
      EXPECT_EQ(r->body, ProbePage("DS", "Home", failureNotice(c.header, *c.notice)));
    } else {
      const auto message = failureMessage(r->body);
      ASSERT_TRUE(message) << r->body;
      EXPECT_FALSE(message->empty());
      EXPECT_EQ(message->find('"'), std::string::npos) << "quotes are escaped";
    }
    EXPECT_EQ(dir_.Read("config.json"), runningConfig());
  }
  fake_.SetFault(fakeha::Fault::kNone);

  // Nothing changed, the password kept or typed again: information, not a failure.
  for (const Fields &unchanged : {with(form, {{"keep_old_password", "on"}}), form}) {
    auto r = app->PostForm("/admin", FormBody(unchanged), {session});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, ProbePage("DS", "Home",
                                 "admin warning=Nothing to save|no changes from previous config|"
                                 "info"));
  }
  EXPECT_EQ(dir_.Read("config.json"), runningConfig());
}

// A message is shown with the five HTML special characters escaped; the
// date parser's message repeats the value it refused.
TEST_F(Admin, FailureMessagesAreEscaped) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  auto r = app->PostForm(
      "/admin", FormBody(with(runningForm(), {{"installation_date", "<b>&'\""}})), {session});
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
      kHashMark +
      R"("},"dashboard":{"name":"\u003cTom \u0026 Jerry's\u003e\u2028","theme":"probe",)"
      R"("footer_links":null,"header_links":[{"label":"Admin","destination":"/admin",)"
      R"("new_tab":false,"primary":false},{"label":"Kelvara","destination":")" +
      std::string(kelvara::kProjectSite) + R"(","new_tab":true,"primary":true}]}})";
  // The password as a salted yescrypt hash, never its plain SHA-256.
  std::string saved = dir_.Read("config.json").value_or("");
  const std::regex hash(R"re("password_hash":"(\$y\$[./0-9A-Za-z$]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(saved, m, hash)) << saved;
  saved.replace(static_cast<std::size_t>(m.position(1)), static_cast<std::size_t>(m.length(1)),
                kHashMark);
  EXPECT_EQ(saved, want);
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
  EXPECT_TRUE(root->Headers("Set-Cookie").empty());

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
  ASSERT_EQ(in->Headers("Set-Cookie").size(), 1u);
  EXPECT_TRUE(std::regex_match(in->Headers("Set-Cookie")[0], kSessionLine));
}

// In first-run mode there is no password to keep: the box is refused, and
// a save without a new password too, before anything is fetched.
TEST_F(Admin, FirstRunSaveSetsAPassword) {
  auto app = launch();
  ASSERT_TRUE(app);
  const Fields form = with(runningForm(), {{"base_url", fake_.BaseURL()}, {"password", ""}});
  struct Case {
    const char *name;
    Fields fields;
    std::string notice;
  };
  const Case cases[] = {
      {"keep the current password", with(form, {{"keep_old_password", "on"}}),
       "admin warning=There is no password to keep|there is no current password to keep: "
       "choose one|failure"},
      {"keep it, with one typed", with(form, {{"keep_old_password", "on"}, {"password", "x"}}),
       "admin warning=There is no password to keep|there is no current password to keep: "
       "choose one|failure"},
      {"no password", form,
       "admin warning=A required field is empty|required field is missing: password|failure"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    auto r = app->PostForm("/admin", FormBody(c.fields));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, ProbePage("DS", "Kelvara", c.notice));
    EXPECT_TRUE(fake_.Requests().empty());
    EXPECT_FALSE(dir_.Exists("config.json"));
  }
}

// A save carries the running links over as they are (absent stays null,
// empty stays []), keeps the password on request, and replaces an existing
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
  const std::string session = logIn(*app);
  auto r = app->PostForm(
      "/admin",
      FormBody(
          with(runningForm(), {{"name", "Renamed"}, {"password", ""}, {"keep_old_password", "1"}})),
      {session});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, ProbePage("DS", "Home", kSuccessNotice));
  const auto saved = dir_.Read("config.json");
  ASSERT_TRUE(saved);
  // The password kept, in its new form.
  EXPECT_NE(saved->find(R"("administrator":{"username":"admin","password_hash":"$y$)"),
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
  const std::string session = logIn(*app);
  fake_.ClearRequests();
  fake_.SetDelay(30 * ktime::kSecond);
  fake_.SetFault(fakeha::Fault::kSlow);
  std::thread save([&] {
    (void)app->PostForm("/admin", FormBody(with(runningForm(), {{"name", "Slow"}})), {session});
  });
  for (int i = 0; i < 250 && fake_.Requests().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fake_.Requests().empty()) << "the save reached Home Assistant";

  auto r = app->Get("/restart", {session});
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

// Mistakes are refused before any history is fetched or anything written,
// each with its message and a sentence of advice.
TEST_F(Admin, SaveRefusesMistakesBeforeFetching) {
  dir_.WriteTheme("probe", adviceTheme());
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  fake_.SetAttributes("sensor.energy_gj", R"({"state_class":"total_increasing",)"
                                          R"("unit_of_measurement":"GJ","device_class":"energy"})");
  fake_.SetAttributes("sensor.energy_plain", R"({"friendly_name":"No unit"})");
  fake_.SetAttributes("sensor.fossil_intensity", R"({"unit_of_measurement":"gCO2eq/kWh"})");
  const auto before = ReadCache(dir_ / "database.db");
  ASSERT_TRUE(before);
  const Fields form = runningForm();
  const std::string today = localDate(0), tomorrow = localDate(1);
  struct Case {
    const char *name;
    Fields fields;
    std::string header;   ///< the notice's heading
    std::string field;    ///< the field marked as at fault
    std::string message;  ///< the notice's text, or its beginning when `prefix`
    std::string advice;   ///< the advice, or a part of it, as the page writes it
    std::size_t requests; ///< state requests made (never a history request)
    bool prefix = false;
  };
  const std::string sameAddress = "give the scheme, host and port only, like "
                                  "http://homeassistant.local:8123.";
  const std::string badAddress = "The Home Assistant address cannot be used";
  const std::string wrongUnit = "The sensor has the wrong unit";
  const Case cases[] = {
      {"date after today", with(form, {{"installation_date", tomorrow}}),
       "The installation date lies in the future", "installation_date",
       "installation date is in the future: " + tomorrow + " is after today, " + today,
       "Enter the day from which the history should be read: today or a day before.", 0},
      {"unknown meter", with(form, {{"polled_smart_energy_summation", "sensor.enrgy_meter"}}),
       "Unknown sensor", "polled_smart_energy_summation",
       "Home Assistant does not know the energy meter &#34;sensor.enrgy_meter&#34;",
       "Check the entity ID in Home Assistant", 1},
      {"unknown fossil share", with(form, {{"fossil_percentage", "sensor.grid_share"}}),
       "Unknown sensor", "fossil_percentage",
       "Home Assistant does not know the fossil share sensor &#34;sensor.grid_share&#34;",
       "Check the entity ID in Home Assistant", 2},
      {"meter in GJ", with(form, {{"polled_smart_energy_summation", "sensor.energy_gj"}}),
       wrongUnit, "polled_smart_energy_summation",
       "the energy meter &#34;sensor.energy_gj&#34; reports GJ; Kelvara needs a sensor in Wh, "
       "kWh or MWh",
       "Choose a meter that counts energy in Wh, kWh or MWh", 1},
      {"meter without a unit",
       with(form, {{"polled_smart_energy_summation", "sensor.energy_plain"}}), wrongUnit,
       "polled_smart_energy_summation",
       "the energy meter &#34;sensor.energy_plain&#34; reports no unit; Kelvara needs a sensor "
       "in Wh, kWh or MWh",
       "Choose a meter that counts energy in Wh, kWh or MWh", 1},
      {"fossil share not in %", with(form, {{"fossil_percentage", "sensor.fossil_intensity"}}),
       wrongUnit, "fossil_percentage",
       "the fossil share sensor &#34;sensor.fossil_intensity&#34; reports gCO2eq/kWh; Kelvara "
       "needs a sensor in %",
       "fossil share in percent", 2},
      {"token refused", with(form, {{"api_key", "wrong"}}),
       "Home Assistant refused the access token", "api_key",
       "Home Assistant answered 401 Unauthorized: it does not accept the access token",
       "Home Assistant refused the access token: make a new long-lived access token", 1},
      {"token with a line break", with(form, {{"api_key", "tok\nen"}}),
       "The access token cannot be used", "api_key",
       "the access token holds a line break or another control character",
       "Paste the long-lived access token again, as one line.", 0},
      {"unreachable", with(form, {{"base_url", "127.0.0.1:9"}}),
       "Home Assistant could not be reached", "base_url", "GET ",
       "Kelvara could not reach Home Assistant at http://127.0.0.1:9: check the address and "
       "port",
       0, true},
      {"address with a path", with(form, {{"base_url", "http://10.0.0.5:8123/api"}}), badAddress,
       "base_url", "HomeAssistant base URL is badly formatted",
       "The address has a path (/api): " + sameAddress, 0},
      {"address with a query", with(form, {{"base_url", "10.0.0.5:8123?x=1"}}), badAddress,
       "base_url", "HomeAssistant base URL is badly formatted",
       "The address has a query (?x=1): " + sameAddress, 0},
      {"address without a host", with(form, {{"base_url", "http://"}}), badAddress, "base_url",
       "HomeAssistant base URL is badly formatted", "The address has no host name: ", 0},
      {"scheme in capitals", with(form, {{"base_url", "HTTP://10.0.0.5"}}), badAddress, "base_url",
       "HomeAssistant base URL is badly formatted", "The address writes its scheme in capitals", 0},
      {"other scheme", with(form, {{"base_url", "ftp://10.0.0.5"}}), badAddress, "base_url",
       "HomeAssistant base URL is badly formatted",
       "The address starts with &#34;ftp://&#34;: only http:// and https:// are supported", 0},
      {"missing field", with(form, {{"name", ""}}), "A required field is empty", "name",
       "required field is missing: name", "", 0},
      {"no changes", with(form, {{"keep_old_password", "on"}}), "Nothing to save", "",
       "no changes from previous config", "Every field matches the running settings", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    auto r = app->PostForm("/admin", FormBody(c.fields), {session});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    const std::string notice = "admin warning=" + c.header + "|";
    const auto at = r->body.find(notice);
    ASSERT_NE(at, std::string::npos) << r->body;
    const std::string rest = r->body.substr(at + notice.size());
    const std::string message = rest.substr(0, rest.find("|advice="));
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    const std::string advice = rest.substr(rest.find("|advice=") + 8);
    EXPECT_NE(advice.find(c.advice), std::string::npos) << advice;
    EXPECT_NE(r->body.find("|invalid=" + c.field + "|"), std::string::npos) << r->body;

    const auto requests = fake_.Requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto &req : requests) {
      EXPECT_TRUE(req.target.starts_with("/api/states/")) << req.target;
      EXPECT_EQ(req.Header("Authorization"), "Bearer " + kelvaraFormValue(c.fields, "api_key"));
    }
    EXPECT_EQ(dir_.Read("config.json"), runningConfig());
    const auto after = ReadCache(dir_ / "database.db");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
  }
}

// The second refused token of a banning installation is answered 403.
TEST_F(Admin, BannedMachineIsAdvisedSo) {
  dir_.WriteTheme("probe", adviceTheme());
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  fake_.SetBanAfter(1);
  const std::string body = FormBody(with(runningForm(), {{"api_key", "wrong"}}));
  ASSERT_TRUE(app->PostForm("/admin", body, {session}));
  auto r = app->PostForm("/admin", body, {session});
  fake_.SetBanAfter(0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->body.find(" warning=Home Assistant has blocked this machine|Home Assistant "
                         "answered 403 Forbidden: it blocks this machine after too many refused "
                         "tokens|advice=Home Assistant has blocked this machine"),
            std::string::npos)
      << r->body;
}

// After a failed save the form shows what was posted, the password never;
// after a successful one the saved values, marked as pending.
TEST_F(Admin, FormKeepsWhatWasTyped) {
  dir_.WriteTheme("probe", adviceTheme());
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  const std::string base = fake_.BaseURL();
  const std::string date = SeriesDate(3);

  auto shown = app->Get("/admin", {session});
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_TRUE(shown->body.ends_with(" form=running|" + base +
                                    "|tok|sensor.energy|sensor.fossil|admin|probe|Home|" + date +
                                    "|keep=true|set=true|pending=false|invalid=|changed="
                                    "falsefalsefalsefalse</base>"))
      << shown->body;

  const Fields typed = with(runningForm(), {{"polled_smart_energy_summation", "sensor.typo"},
                                            {"name", "New name"},
                                            {"password", "typed-secret"},
                                            {"keep_old_password", ""}});
  auto failed = app->PostForm("/admin", FormBody(typed), {session});
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_TRUE(failed->body.ends_with(" form=submitted|" + base +
                                     "|tok|sensor.typo|sensor.fossil|admin|probe|New name|" + date +
                                     "|keep=false|set=true|pending=false|invalid="
                                     "polled_smart_energy_summation|changed="
                                     "falsefalsefalsefalse</base>"))
      << failed->body;
  EXPECT_EQ(failed->body.find("typed-secret"), std::string::npos) << "never the password";

  // Every changed field shows its pending mark, the installation date too.
  const Fields good =
      with(runningForm(), {{"base_url", "127.0.0.1:" + std::to_string(fake_.port()) + "/"},
                           {"name", "New name"},
                           {"installation_date", SeriesDate(2)},
                           {"password", "new-secret"}});
  auto saved = app->PostForm("/admin", FormBody(good), {session});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_NE(saved->body.find("warning=Restart needed|"), std::string::npos) << saved->body;
  EXPECT_TRUE(saved->body.ends_with(" form=pending|" + base +
                                    "|tok|sensor.energy|sensor.fossil|admin|probe|New name|" +
                                    SeriesDate(2) +
                                    "|keep=false|set=true|pending=true|invalid=|changed="
                                    "falsefalsetruetrue</base>"))
      << saved->body;
  EXPECT_EQ(saved->body.find("new-secret"), std::string::npos);
}

} // namespace
} // namespace itest
