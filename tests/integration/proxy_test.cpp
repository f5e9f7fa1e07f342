// Kelvara behind a reverse proxy and as a Home Assistant add-on, through the
// real binary with the default theme. The proxy is played by the test: a
// request of the browser's, below a prefix, is passed on with the prefix
// stripped, from the proxy's own address (127.0.0.2), with X-Ingress-Path or
// without it, and the answer is read as the browser would get it. Other
// machines are played by 127.0.0.3.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {
namespace {

namespace fs = std::filesystem;

constexpr const char *kProxy = "127.0.0.2";
constexpr const char *kStranger = "127.0.0.3";
constexpr std::string_view kPrefix = "/api/hassio_ingress/Zq3-x_Tok";

// One request as the browser sends it, relative to Kelvara's root.
struct Ask {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers = {};
  std::string form = {};
};

std::string requestText(const Kelvara &app, const Ask &ask,
                        const std::vector<std::string> &proxyHeaders) {
  std::string req = ask.method + " " + ask.path + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(app.Port()) + "\r\n";
  for (const auto &h : ask.headers)
    req += h + "\r\n";
  for (const auto &h : proxyHeaders)
    req += h + "\r\n";
  if (!ask.form.empty()) {
    req += "Content-Type: application/x-www-form-urlencoded\r\n";
    req += "Content-Length: " + std::to_string(ask.form.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n" + ask.form;
  return req;
}

// Sends `ask` from `from` (nullptr: 127.0.0.1) with the proxy's headers added.
base::Result<Response> send(const Kelvara &app, const Ask &ask, const char *from,
                            const std::vector<std::string> &proxyHeaders = {}) {
  return Exchange(app.Port(), requestText(app, ask, proxyHeaders), ask.method == "HEAD", 10s, from);
}

// What Home Assistant's ingress proxy adds to a request.
std::vector<std::string> ingressHeaders(bool withUser) {
  std::vector<std::string> h = {"X-Ingress-Path: " + std::string(kPrefix),
                                "X-Forwarded-For: 192.168.1.20", "X-Forwarded-Host: ha.lan:8123",
                                "X-Forwarded-Proto: http"};
  if (withUser) {
    h.emplace_back("X-Remote-User-Id: 7e1d3c55b6a24a1f9c04c7a8d0b1e2f3");
    h.emplace_back("X-Remote-User-Name: alex");
    h.emplace_back("X-Remote-User-Display-Name: Alex");
  }
  return h;
}

// Every address in a response that the browser would follow to this server
// outside `prefix` ("" : anything absolute counts): links, assets, form
// actions and script addresses in the body, Location, cookie paths.
std::vector<std::string> outsideReferences(const Response &r, std::string_view prefix) {
  std::vector<std::string> out;
  const auto outside = [&](std::string_view ref) {
    if (ref.starts_with("//") || ref.find("://") != std::string_view::npos)
      return false; // another host, such as a header link to the project's site
    if (!ref.starts_with('/'))
      return false; // relative: below wherever the page is
    if (prefix.empty())
      return true;
    return !(ref == prefix || ref.starts_with(std::string(prefix) + "/"));
  };
  static const std::regex attribute(R"re(\b(?:href|src|action)\s*=\s*"([^"]*)")re",
                                    std::regex::icase);
  static const std::regex cssURL(R"re(url\(\s*['"]?([^'")]*))re");
  static const std::regex scriptAddress(
      R"re((?:fetch|assign|replace|open)\(\s*['"]([^'"]*)['"])re");
  for (const std::regex *re : {&attribute, &cssURL, &scriptAddress})
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), *re), end; it != end; ++it)
      if (outside((*it)[1].str()))
        out.push_back("body: " + (*it)[0].str());
  if (auto location = r.Header("Location"); location && outside(*location))
    out.push_back("Location: " + *location);
  static const std::regex cookiePath(R"re(;\s*path=([^;]*))re", std::regex::icase);
  for (const std::string &cookie : r.Headers("Set-Cookie")) {
    std::smatch m;
    if (std::regex_search(cookie, m, cookiePath) && outside(m[1].str()))
      out.push_back("Set-Cookie: " + cookie);
  }
  return out;
}

// `text` as it reads at the root: the prefix itself is "./" there, and a
// path below it is relative.
std::string withoutPrefix(std::string text, std::string_view prefix) {
  const std::string itself = "\"" + std::string(prefix) + "/\"";
  for (std::size_t at; (at = text.find(itself)) != std::string::npos;)
    text.replace(at, itself.size(), "\"./\"");
  const std::string withSlash = std::string(prefix) + "/";
  for (std::size_t at; (at = text.find(withSlash)) != std::string::npos;)
    text.erase(at, withSlash.size());
  return text;
}

// The parts of a response that the proxy hands on and the browser acts on.
struct Seen {
  int status = 0;
  std::string location, cookies, body;
  bool operator==(const Seen &) const = default;
};

Seen seen(const Response &r, std::string_view strip = "") {
  Seen s{r.status, r.Header("Location").value_or(""), "", r.body};
  // Each log-in has a session of its own.
  static const std::regex session("kelvara_session=[0-9a-f]{64}");
  for (const std::string &c : r.Headers("Set-Cookie"))
    s.cookies += std::regex_replace(c, session, "kelvara_session=<id>") + "\n";
  if (!strip.empty()) {
    if (s.location == std::string(strip) + "/")
      s.location = "./";
    // A cookie's path is the prefix; at the root it has none (the browser's default).
    const std::string path = "; path=" + std::string(strip) + "/";
    for (std::size_t at; (at = s.cookies.find(path)) != std::string::npos;)
      s.cookies.erase(at, path.size());
    s.location = withoutPrefix(s.location, strip);
    s.cookies = withoutPrefix(s.cookies, strip);
    s.body = withoutPrefix(s.body, strip);
  }
  return s;
}

void PrintTo(const Seen &s, std::ostream *os) {
  *os << s.status << " Location=" << s.location << " cookies=" << s.cookies << "\n"
      << s.body.substr(0, 3000);
}

// Every file of the default theme's assets, as the paths they are served at.
std::vector<std::string> assetPaths() {
  std::vector<std::string> paths;
  const fs::path assets = SourceDir() / "templates/default/assets";
  for (const auto &entry : fs::recursive_directory_iterator(assets))
    if (entry.is_regular_file())
      paths.push_back("/assets/" + fs::relative(entry.path(), assets).generic_string());
  return paths;
}

const std::string kHash = Sha256Hex("pw");

// A configured installation with eight cached days, Home Assistant out of
// reach, trusting the test's proxy.
class BehindAProxy : public ::testing::Test {
protected:
  void SetUp() override {
    dir_.CopyRepoTemplates();
    dir_.Write("config.json",
               R"({"home_assistant":{"installation_date":"2023-03-01T00:00:00Z",)"
               R"("base_url":"http://127.0.0.1:9","api_key":"t"},"administrator":{"username":"a",)"
               R"("password_hash":")" +
                   kHash +
                   R"("},"dashboard":{"name":"Casa Verde","theme":"default",)"
                   R"("footer_links":[{"label":"Imprint","destination":"/imprint",)"
                   R"("new_tab":false,"primary":false}]}})");
    std::vector<CacheRow> rows;
    for (int k = 7; k >= 0; --k)
      rows.push_back({LocalDayStart("UTC", k), 40.0 + k, 3.5 + k});
    ASSERT_TRUE(WriteCache(dir_ / "database.db", rows));
    auto app = Launch(dir_, {.env = {{"KELVARA_TRUSTED_PROXY", kProxy}}});
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    auto session = app_->LogIn("a", "pw");
    ASSERT_TRUE(session) << session.error().message();
    loggedIn_ = *session;
  }

  WorkDir dir_;
  std::unique_ptr<Kelvara> app_;
  std::string loggedIn_; ///< the header that carries the administrator's session
};

// Every route and every asset through a proxy that strips the prefix: with
// X-Ingress-Path nothing refers outside the prefix and the answer is the
// root's with the prefix put in front of its links; without it the answer is
// the root's byte for byte, whose links are all relative.
TEST_F(BehindAProxy, EveryAnswerStaysBelowThePrefix) {
  std::vector<Ask> asks = {
      {.path = "/"},
      {.path = "/accuracy-notice"},
      {.path = "/admin"},
      {.path = "/admin", .headers = {loggedIn_}},
      {.path = "/admin/", .headers = {loggedIn_}},
      {.method = "POST",
       .path = "/admin",
       .form = FormBody({{"username", "a"}, {"password", "x"}})},
      {.method = "POST",
       .path = "/admin",
       .form = FormBody({{"username", "a"}, {"password", "pw"}})},
      {.method = "POST", .path = "/admin", .headers = {loggedIn_}, .form = "name=Casa"},
      {.method = "POST", .path = "/logout", .headers = {loggedIn_}},
      {.path = "/restart"},
      {.path = "/restart/"},
      {.path = "/healthz"},
      {.path = "/nowhere"},
  };
  for (const std::string &asset : assetPaths())
    asks.push_back({.path = asset});

  for (const Ask &ask : asks) {
    SCOPED_TRACE(ask.method + " " + ask.path + (ask.headers.empty() ? "" : " (logged in)"));
    auto root = send(*app_, ask, nullptr);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_LT(root->status, 500) << root->body;

    auto bare = send(*app_, ask, kProxy);
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(seen(*bare), seen(*root)) << "a proxy that names no prefix changes nothing";
    EXPECT_EQ(outsideReferences(*bare, ""), std::vector<std::string>{})
        << "relative, so that it works below any prefix";

    auto named = send(*app_, ask, kProxy, ingressHeaders(false));
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(outsideReferences(*named, kPrefix), std::vector<std::string>{});
    // A page asked for with a trailing slash is one folder down at the root,
    // its links "../": under a named prefix they are absolute instead.
    if (ask.path == "/" || !ask.path.ends_with('/')) {
      EXPECT_EQ(seen(*named, kPrefix), seen(*root)) << "the root's answer, links below the prefix";
    }
  }
}

// A visitor who may not restart is sent to the dashboard, whichever way the
// path was written: "./" of "/restart/" would be that page itself, again and
// again.
TEST_F(BehindAProxy, RestartRefusedLeadsToTheDashboard) {
  struct Case {
    const char *path, *from;
    bool named;
    std::string location;
  } cases[] = {
      {"/restart", nullptr, false, "./"},
      {"/restart/", nullptr, false, "../"},
      {"/restart/", kProxy, true, std::string(kPrefix) + "/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send(*app_, {.path = c.path}, c.from,
                  c.named ? ingressHeaders(false) : std::vector<std::string>{});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->Header("Location"), c.location);
  }
}

// The pages carry the prefix only as a trusted proxy names it: a header of
// anyone else, or a prefix that is not a plain path, changes nothing.
TEST_F(BehindAProxy, OnlyTheTrustedProxyNamesThePrefix) {
  auto root = app_->Get("/accuracy-notice");
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_EQ(root->status, 200);
  EXPECT_NE(root->body.find(R"(href="assets/style.css")"), std::string::npos) << root->body;

  struct Case {
    const char *name, *from;
    std::vector<std::string> headers;
  } cases[] = {
      {"another machine", kStranger, {"X-Ingress-Path: /evil"}},
      {"the machine itself", nullptr, {"X-Ingress-Path: /evil"}},
      {"forwarded headers",
       kProxy,
       {"X-Forwarded-Prefix: /evil", "X-Forwarded-Host: evil.example"}},
      {"another host", kProxy, {"X-Ingress-Path: //evil.example"}},
      {"markup", kProxy, {"X-Ingress-Path: /a\"><script>alert(1)</script>"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(*app_, {.path = "/accuracy-notice"}, c.from, c.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, root->body);
  }
}

// Kelvara as a Home Assistant add-on: the Supervisor's token in the
// environment, its proxy of Home Assistant's API at /core of a fake, the
// test as the ingress proxy.
class Addon : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    fake_.SetToken("supervisor-secret");
    fake_.SetPathPrefix("/core");
    LoadSeries(fake_);
    dir_.CopyRepoTemplates();
  }

  base::Result<std::unique_ptr<Kelvara>> launch(bool addon = true) {
    StartOptions options;
    options.env = {{"KELVARA_TRUSTED_PROXY", kProxy}};
    if (addon) {
      options.env.emplace_back("SUPERVISOR_TOKEN", "supervisor-secret");
      options.env.emplace_back("KELVARA_SUPERVISOR_URL", fake_.BaseURL() + "/core");
    }
    return Launch(dir_, options);
  }

  // The set-up form with no Home Assistant address and no token.
  static std::string setUpForm() {
    return FormBody({{"base_url", ""},
                     {"api_key", ""},
                     {"polled_smart_energy_summation", "sensor.energy"},
                     {"fossil_percentage", "sensor.fossil"},
                     {"username", "a"},
                     {"password", "pw"},
                     {"theme", "default"},
                     {"name", "Home"},
                     {"installation_date", SeriesDate(3)}});
  }

  // Every request Home Assistant got came through the Supervisor's proxy with its token.
  void expectThroughTheSupervisor() {
    const auto requests = fake_.Requests();
    EXPECT_FALSE(requests.empty());
    for (const auto &r : requests) {
      SCOPED_TRACE(r.line);
      EXPECT_TRUE(r.target.starts_with("/core/api/"));
      EXPECT_EQ(r.Header("Authorization"), "Bearer supervisor-secret");
    }
  }

  fakeha::FakeHomeAssistant fake_;
  WorkDir dir_;
};

TEST_F(Addon, FirstRunNeedsNoAddressNorToken) {
  if (!SeriesUsableNow())
    GTEST_SKIP() << "too close to midnight for the series";
  auto app = launch();
  ASSERT_TRUE(app) << app.error().message();

  auto first = send(**app, {.path = "/"}, kProxy, ingressHeaders(true));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->status, 200);
  static const std::regex requiredAddress(
      R"re(<input[^>]*name="(base_url|api_key)"[^>]*required)re");
  EXPECT_FALSE(std::regex_search(first->body, requiredAddress)) << "neither is asked for";
  EXPECT_EQ(outsideReferences(*first, kPrefix), std::vector<std::string>{});

  auto saved = send(**app, {.method = "POST", .path = "/admin", .form = setUpForm()}, kProxy,
                    ingressHeaders(true));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->status, 200);
  EXPECT_NE(saved->body.find("Restart needed"), std::string::npos) << saved->body;
  EXPECT_EQ(saved->body.find("supervisor-secret"), std::string::npos) << "never shown";
  EXPECT_EQ(outsideReferences(*saved, kPrefix), std::vector<std::string>{});
  expectThroughTheSupervisor();

  const auto config = dir_.Read("config.json");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find(R"("base_url":"","api_key":"")"), std::string::npos) << *config;
  EXPECT_EQ(config->find("supervisor-secret"), std::string::npos) << "never written";
  EXPECT_EQ(config->find("supervisor"), std::string::npos) << *config;
}

// A configured add-on: the update reads through the Supervisor; the ingress
// proxy's user is the administrator, anyone else logs in; other machines are
// not served at all.
TEST_F(Addon, IngressUserIsTheAdministrator) {
  if (!SeriesUsableNow())
    GTEST_SKIP() << "too close to midnight for the series";
  dir_.Write("config.json",
             R"({"home_assistant":{"installation_date":")" + SeriesDate(3) +
                 R"(T00:00:00Z","base_url":"","api_key":""},"sensors":{)"
                 R"("polled_smart_energy_summation":"sensor.energy","fossil_percentage":)"
                 R"("sensor.fossil"},"administrator":{"username":"a","password_hash":")" +
                 kHash + R"("},"dashboard":{"name":"Home","theme":"default"}})");
  auto app = launch();
  ASSERT_TRUE(app) << app.error().message();
  expectThroughTheSupervisor();

  const auto isAdminPage = [](const Response &r) {
    return r.body.find(R"(name="base_url")") != std::string::npos;
  };
  const auto isLogIn = [](const Response &r) {
    return r.body.find(R"(autocomplete="current-password")") != std::string::npos;
  };
  struct Case {
    const char *name, *from;
    std::vector<std::string> headers;
    bool admin;
  } cases[] = {
      {"the ingress proxy's user", kProxy, ingressHeaders(true), true},
      {"the ingress proxy without a user", kProxy, ingressHeaders(false), false},
      {"the machine itself, naming a user", nullptr, {"X-Remote-User-Id: 7e1d"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(**app, {.path = "/admin"}, c.from, c.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(isAdminPage(*r), c.admin) << r->body.substr(0, 2000);
    EXPECT_EQ(isLogIn(*r), !c.admin);
  }

  auto dashboard = send(**app, {.path = "/"}, kProxy, ingressHeaders(true));
  ASSERT_TRUE(dashboard) << dashboard.error().message();
  EXPECT_EQ(dashboard->status, 200);
  EXPECT_NE(dashboard->body.find("consumption-chart"), std::string::npos) << "figures to draw";
  EXPECT_EQ(outsideReferences(*dashboard, kPrefix), std::vector<std::string>{});

  for (const char *path : {"/", "/admin", "/healthz", "/assets/style.css"}) {
    SCOPED_TRACE(path);
    auto refused = send(**app, {.path = path}, kStranger, ingressHeaders(true));
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "Forbidden");
  }
  auto health = (*app)->Get("/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200) << "the container's own health check";
}

// Outside an add-on a trusted proxy's user header makes nobody the
// administrator, and the address and the token stay required.
TEST_F(Addon, OutsideAnAddonNothingChanges) {
  dir_.Write("config.json",
             R"({"home_assistant":{"installation_date":null,"base_url":"http://127.0.0.1:9",)"
             R"("api_key":"t"},"administrator":{"username":"a","password_hash":")" +
                 kHash + R"("},"dashboard":{"name":"Home","theme":"default"}})");
  auto app = launch(false);
  ASSERT_TRUE(app) << app.error().message();
  auto r = send(**app, {.path = "/admin"}, kProxy, ingressHeaders(true));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->body.find(R"(autocomplete="current-password")"), std::string::npos)
      << "the log-in page";

  auto loggedIn = (*app)->LogIn("a", "pw");
  ASSERT_TRUE(loggedIn) << loggedIn.error().message();
  auto save =
      send(**app, {.method = "POST", .path = "/admin", .headers = {*loggedIn}, .form = setUpForm()},
           kProxy);
  ASSERT_TRUE(save) << save.error().message();
  EXPECT_NE(save->body.find("required field is missing: base_url"), std::string::npos)
      << save->body.substr(0, 3000);
  EXPECT_TRUE(fake_.Requests().empty());
}

} // namespace
} // namespace itest
