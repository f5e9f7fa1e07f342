// Administration through the real binary against the fake Home Assistant:
// log-in, the cookies it sets, every way a save fails, and saves that succeed
// (the file written, the cache rebuilt, the restart that makes it count).
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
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
  return name + "=" + value + "; SameSite=Lax; HttpOnly";
}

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
             "pending={{.PasswordPending}}{{end}}";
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

// Mistakes are refused before any history is fetched or anything written,
// each with its message and a sentence of advice.
TEST_F(Admin, SaveRefusesMistakesBeforeFetching) {
  dir_.WriteTheme("probe", adviceTheme());
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  fake_.SetAttributes("sensor.energy_wh", R"({"state_class":"total_increasing",)"
                                          R"("unit_of_measurement":"Wh","device_class":"energy"})");
  fake_.SetAttributes("sensor.energy_plain", R"({"friendly_name":"No unit"})");
  fake_.SetAttributes("sensor.fossil_intensity", R"({"unit_of_measurement":"gCO2eq/kWh"})");
  const auto before = ReadCache(dir_ / "database.db");
  ASSERT_TRUE(before);
  const Fields form = runningForm();
  const std::string non200 = "got a non-200 status code. Check the correctness of sensors IDs - ";
  const std::string today = localDate(0), tomorrow = localDate(1);
  struct Case {
    const char *name;
    Fields fields;
    std::string message;  ///< the notice's text, or its beginning when `prefix`
    std::string advice;   ///< the advice, or a part of it, as the page writes it
    std::size_t requests; ///< state requests made (never a history request)
    bool prefix = false;
  };
  const std::string sameAddress = "give the scheme, host and port only, like "
                                  "http://homeassistant.local:8123.";
  const Case cases[] = {
      {"date after today", with(form, {{"installation_date", tomorrow}}),
       "installation date is in the future: " + tomorrow + " is after today, " + today,
       "Enter the day from which the history should be read: today or a day before.", 0},
      {"unknown meter", with(form, {{"polled_smart_energy_summation", "sensor.enrgy_meter"}}),
       "Home Assistant does not know the energy meter &#34;sensor.enrgy_meter&#34;",
       "Check the entity ID in Home Assistant", 1},
      {"unknown fossil share", with(form, {{"fossil_percentage", "sensor.grid_share"}}),
       "Home Assistant does not know the fossil share sensor &#34;sensor.grid_share&#34;",
       "Check the entity ID in Home Assistant", 2},
      {"meter in Wh", with(form, {{"polled_smart_energy_summation", "sensor.energy_wh"}}),
       "the energy meter &#34;sensor.energy_wh&#34; reports Wh; Kelvara needs a sensor in kWh",
       "Choose a meter that counts in kWh", 1},
      {"meter without a unit",
       with(form, {{"polled_smart_energy_summation", "sensor.energy_plain"}}),
       "the energy meter &#34;sensor.energy_plain&#34; reports no unit; Kelvara needs a sensor "
       "in kWh",
       "Choose a meter that counts in kWh", 1},
      {"fossil share not in %", with(form, {{"fossil_percentage", "sensor.fossil_intensity"}}),
       "the fossil share sensor &#34;sensor.fossil_intensity&#34; reports gCO2eq/kWh; Kelvara "
       "needs a sensor in %",
       "fossil share in percent", 2},
      {"token refused", with(form, {{"api_key", "wrong"}}), non200 + "401 Unauthorized",
       "Home Assistant refused the access token", 1},
      {"token with a line break", with(form, {{"api_key", "tok\nen"}}),
       "the access token holds a line break or another control character",
       "Paste the long-lived access token again, as one line.", 0},
      {"unreachable", with(form, {{"base_url", "127.0.0.1:9"}}), "GET ",
       "Kelvara could not reach Home Assistant at http://127.0.0.1:9: check the address and "
       "port",
       0, true},
      {"address with a path", with(form, {{"base_url", "http://10.0.0.5:8123/api"}}),
       "HomeAssistant base URL is badly formatted", "The address has a path (/api): " + sameAddress,
       0},
      {"address with a query", with(form, {{"base_url", "10.0.0.5:8123?x=1"}}),
       "HomeAssistant base URL is badly formatted",
       "The address has a query (?x=1): " + sameAddress, 0},
      {"address without a host", with(form, {{"base_url", "http://"}}),
       "HomeAssistant base URL is badly formatted", "The address has no host name: ", 0},
      {"scheme in capitals", with(form, {{"base_url", "HTTP://10.0.0.5"}}),
       "HomeAssistant base URL is badly formatted", "The address writes its scheme in capitals", 0},
      {"other scheme", with(form, {{"base_url", "ftp://10.0.0.5"}}),
       "HomeAssistant base URL is badly formatted",
       "The address starts with &#34;ftp://&#34;: only http:// and https:// are supported", 0},
      {"no changes", with(form, {{"keep_old_password", "on"}}), "no changes from previous config",
       "Every field matches the running settings", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    auto r = app->PostForm("/admin", FormBody(c.fields), {kSessionCookie});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    const std::string notice = "admin warning=An error occurred!|";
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
  fake_.SetBanAfter(1);
  const std::string body = FormBody(with(runningForm(), {{"api_key", "wrong"}}));
  ASSERT_TRUE(app->PostForm("/admin", body, {kSessionCookie}));
  auto r = app->PostForm("/admin", body, {kSessionCookie});
  fake_.SetBanAfter(0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->body.find("Check the correctness of sensors IDs - 403 Forbidden|advice=Home "
                         "Assistant has blocked this machine"),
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
  const std::string base = fake_.BaseURL();
  const std::string date = SeriesDate(3);

  auto shown = app->Get("/admin", {kSessionCookie});
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_TRUE(shown->body.ends_with(" form=running|" + base +
                                    "|tok|sensor.energy|sensor.fossil|admin|probe|Home|" + date +
                                    "|keep=true|set=true|pending=false</base>"))
      << shown->body;

  const Fields typed = with(runningForm(), {{"polled_smart_energy_summation", "sensor.typo"},
                                            {"name", "New name"},
                                            {"password", "typed-secret"},
                                            {"keep_old_password", ""}});
  auto failed = app->PostForm("/admin", FormBody(typed), {kSessionCookie});
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_TRUE(failed->body.ends_with(" form=submitted|" + base +
                                     "|tok|sensor.typo|sensor.fossil|admin|probe|New name|" + date +
                                     "|keep=false|set=true|pending=false</base>"))
      << failed->body;
  EXPECT_EQ(failed->body.find("typed-secret"), std::string::npos) << "never the password";

  const Fields good =
      with(runningForm(), {{"base_url", "127.0.0.1:" + std::to_string(fake_.port()) + "/"},
                           {"name", "New name"},
                           {"password", "new-secret"}});
  auto saved = app->PostForm("/admin", FormBody(good), {kSessionCookie});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_NE(saved->body.find("warning=Restart needed|"), std::string::npos) << saved->body;
  EXPECT_TRUE(saved->body.ends_with(" form=pending|" + base +
                                    "|tok|sensor.energy|sensor.fossil|admin|probe|New name|" +
                                    date + "|keep=false|set=true|pending=true</base>"))
      << saved->body;
  EXPECT_EQ(saved->body.find("new-secret"), std::string::npos);
}

// Log-out clears both cookies (expired, with the attributes they were set
// with) and sends the browser to the log-in; only POST logs out.
TEST_F(Admin, LogOutClearsBothCookies) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  auto r = app->Request("POST", "/logout", {kSessionCookie});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->Header("Location"), "admin");
  const std::string cleared =
      "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; SameSite=Lax; HttpOnly";
  EXPECT_EQ(r->Headers("Set-Cookie"), (std::vector<std::string>{"admin_username" + cleared,
                                                                "admin_password_hash" + cleared}));
  // What the browser then sends: no cookies, so the log-in page.
  auto after = app->Get("/admin");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body, ProbePage("D", "Home", "login"));

  auto get = app->Get("/logout", {kSessionCookie});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_NE(get->status, 303);
  EXPECT_TRUE(get->Headers("Set-Cookie").empty());
}

} // namespace
} // namespace itest
