// Loading and rendering themes in the real binary: missing and refused
// themes, a theme without its layout, templates that do not parse or fail
// while running, template names, and the repository's default theme.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/themes.hpp"

namespace itest {
namespace {

namespace fs = std::filesystem;

// The stdout lines that report a failed theme load.
std::vector<std::string> viewsLines(const Kelvara &app) {
  // Holds what the process has printed up to this call, so tests call it after Launch has
  // returned. An empty result is read as "the theme loaded", one entry as "the load failed once".
  std::vector<std::string> out;
  for (auto &line : Lines(app.Stdout()))
    if (line.starts_with("views: "))
      out.push_back(line);
  return out;
}

// One request and the exact answer it must get. The body is compared whole, not searched, so a
// changed space in a template or error text fails the case.
struct PageCase {
  const char *path;
  int status;
  std::string body;
};

// A failed ASSERT here returns from this helper only: the remaining pages are skipped, but the
// calling test goes on with its next statement. The EXPECTs let the other pages be checked too.
void expectPages(const Kelvara &app, const std::vector<PageCase> &pages) {
  for (const auto &p : pages) {
    SCOPED_TRACE(p.path);
    auto r = app.Get(p.path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, p.status);
    EXPECT_EQ(r->body, p.body);
    // The expected type follows from the status: 200 means a rendered HTML page, everything else a
    // plain text message. An asset that is answered with 200, such as a stylesheet, therefore
    // cannot be listed as a PageCase; the tests fetch those themselves.
    EXPECT_EQ(r->Header("Content-Type"),
              p.status == 200 ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
  }
}

// A configured installation (date set, Home Assistant unreachable) with `theme`.
std::string configWithTheme(std::string_view themeJSON, std::string_view admin = "{}") {
  return R"({"home_assistant":{"installation_date":"2023-03-01T00:00:00Z",)"
         R"("base_url":"http://127.0.0.1:9"},"administrator":)" +
         std::string(admin) + R"(,"dashboard":{"name":"N","theme":)" + std::string(themeJSON) +
         "}}";
}

// A configured theme that does not exist must not keep the server from starting. The load is
// reported once, each page names the template it lacks, and an asset path is an ordinary 404
// because it is not rendered.
TEST(Theme, MissingThemeFolderStartsAndAnswers500) {
  WorkDir dir;
  dir.WriteTheme("other", ProbeTheme());
  dir.Write("config.json", configWithTheme("\"nothere\""));
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(viewsLines(**app).size(), 1u) << (*app)->Outputs();
  expectPages(**app,
              {
                  {"/", 500, "render: template index does not exist"},
                  {"/accuracy-notice", 500, "render: template accuracy-notice does not exist"},
                  {"/admin", 500, "render: template admin does not exist"},
                  {"/assets/style.css", 404, "Cannot GET /assets/style.css"},
              });
}

// In first-run mode the failed admin page sends nothing of what the handler
// prepared, not even its cookies.
TEST(Theme, FailedFirstRunPageSetsNoCookies) {
  WorkDir dir;
  // The templates folder exists but is empty, and no config.json is written. In this state "/"
  // answers with the admin page, which is why the error below names the template admin and not
  // index.
  fs::create_directories(dir / "templates");
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(viewsLines(**app).size(), 1u) << (*app)->Outputs();
  auto r = (*app)->Get("/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "render: template admin does not exist");
  EXPECT_TRUE(r->Headers("Set-Cookie").empty());
}

// A theme name is only ever a folder directly inside ./templates. Each case
// has a complete theme waiting where the name would lead if it were used as
// a path; none of them may be loaded or served.
TEST(Theme, NamesThatAreNotPlainFolderNamesAreRefused) {
  // The name only labels the trace. The theme name is kept as JSON text with its quotes, so that
  // the NUL case can be written as an escape.
  struct Case {
    const char *name;
    std::string themeJSON;
  };
  const Case cases[] = {
      {"empty", "\"\""},
      {"dot", "\".\""},
      {"dot dot", "\"..\""},
      {"parent then folder", "\"../outside\""},
      {"nested folder", "\"sub/theme\""},
      {"trailing slash", "\"default/\""},
      {"NUL byte", "\"default\\u0000x\""},
      {"absolute path", "\"/THEDIR/outside\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    // The stylesheet is added so that each decoy folder could answer both kinds of request.
    // Templates and assets are checked separately below, since refusing a name for one does not
    // show that it is refused for the other.
    auto theme = ProbeTheme();
    theme.emplace_back("assets/style.css", "body{}");
    for (const auto &[rel, content] : theme) {
      dir.Write("templates/" + rel, content);           // "."
      dir.Write(rel, content);                          // ".."
      dir.Write("outside/" + rel, content);             // "../outside" and the absolute path
      dir.Write("templates/sub/theme/" + rel, content); // "sub/theme"
      dir.Write("templates/default/" + rel, content);   // "default/" and "default\0x"
    }
    std::string themeJSON = c.themeJSON;
    // The work folder's path is known only at run time, so the absolute case carries a
    // placeholder. The 7 characters of "/THEDIR", leading slash included, are replaced by that
    // path, which turns "/THEDIR/outside" into the work folder's own outside folder. The other
    // cases do not contain it and stay as they are.
    if (auto at = themeJSON.find("/THEDIR"); at != std::string::npos)
      themeJSON.replace(at, 7, dir.Path().string());
    dir.Write("config.json", configWithTheme(themeJSON));
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    // A refused name is reported like a missing folder, with one line, and the server still
    // starts.
    EXPECT_EQ(viewsLines(**app).size(), 1u) << (*app)->Outputs();
    expectPages(**app,
                {
                    {"/accuracy-notice", 500, "render: template accuracy-notice does not exist"},
                    {"/assets/style.css", 404, "Cannot GET /assets/style.css"},
                });
  }
}

// The layout is looked up when a page is rendered, not when the theme is loaded. Loading thus
// reports nothing, while every page fails with the layout's name although its own template exists.
// Unknown paths and assets do not reach the layout and keep their usual answers.
TEST(Theme, ThemeWithoutLayoutFailsEveryPage) {
  WorkDir dir;
  auto theme = ProbeTheme();
  std::erase_if(theme, [](const auto &f) { return f.first == "base.html"; });
  theme.emplace_back("assets/style.css", "body{}");
  dir.WriteTheme("nolayout", theme);
  dir.Write("config.json", configWithTheme("\"nolayout\""));
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(viewsLines(**app).empty()) << "the theme itself loads";
  expectPages(**app, {
                         {"/", 500, "render: layout base does not exist"},
                         {"/accuracy-notice", 500, "render: layout base does not exist"},
                         {"/admin", 500, "render: layout base does not exist"},
                         {"/nope", 404, "Cannot GET /nope"},
                     });
  auto css = (*app)->Get("/assets/style.css");
  ASSERT_TRUE(css) << css.error().message();
  EXPECT_EQ(css->status, 200) << "assets do not need the layout";
}

// Templates load in lexical order of their paths; a file that does not parse
// ends the loading: what came before renders, the rest is missing.
TEST(Theme, TemplateThatDoesNotParseStopsTheLoadingThere) {
  WorkDir dir;
  auto theme = ProbeTheme();
  // accuracy-notice < admin < base < c-broken < config-error < index < login < restart
  theme.emplace_back("c-broken.html", "before {{ .Unclosed ");
  dir.WriteTheme("broken", theme);
  // With a password hash configured, /admin shows the template login to a visitor without a
  // session and the template admin to one who is logged in. The broken file sorts between these
  // two names, so the same path fails first and succeeds after the login.
  const std::string hash = Sha256Hex("pw");
  dir.Write("config.json",
            configWithTheme("\"broken\"", R"({"username":"a","password_hash":")" + hash + "\"}"));
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  const auto views = viewsLines(**app);
  ASSERT_EQ(views.size(), 1u) << (*app)->Outputs();
  EXPECT_GT(views[0].size(), std::string_view("views: ").size()) << "the parse error is named";
  // The layout base sorts before c-broken, so pages that were loaded can still be rendered in
  // full. Were the broken file named to sort before base, accuracy-notice would fail as well.
  expectPages(**app, {
                         {"/accuracy-notice", 200, ProbePage("D", "N", "accuracy-notice")},
                         {"/", 500, "render: template index does not exist"},
                         {"/admin", 500, "render: template login does not exist"},
                     });
  // Logging in has to work even though the login page itself cannot be shown.
  auto session = (*app)->LogIn("a", "pw");
  ASSERT_TRUE(session) << session.error().message();
  auto admin = (*app)->Get("/admin", {*session});
  ASSERT_TRUE(admin) << admin.error().message();
  EXPECT_EQ(admin->status, 200);
  EXPECT_EQ(admin->body, ProbePage("DS", "N", "admin"));
}

// A template that fails while it runs, in the page or in the layout after
// the page, gives 500 with nothing of the partly rendered page.
TEST(Theme, ExecutionErrorSendsNothingOfThePage) {
  struct Case {
    const char *name;
    std::string base;
    std::string page;
  };
  // The failing call hands divide a string, the dashboard name, where it needs a number. That
  // parses, so the theme loads without a report, and goes wrong only while the page is rendered.
  // In both cases some output has been produced by then: PAGE-START in the first, BASE-START and
  // the whole embedded page in the second.
  const Case cases[] = {
      {"in the page", "BASE-START{{embed}}BASE-END",
       "PAGE-START{{divide .Default.DashboardName 1}}PAGE-END"},
      {"in the layout after the page",
       "BASE-START{{embed}}{{divide .Default.DashboardName 1}}BASE-END", "PAGE-START"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    auto theme = ProbeTheme();
    // Relies on the layout being the first entry of ProbeTheme(); if that order changes, this
    // overwrites another template and the cases no longer test the layout.
    theme[0].second = c.base;
    theme.emplace_back("accuracy-notice.html", c.page);
    dir.WriteTheme("default", theme);
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_TRUE(viewsLines(**app).empty()) << (*app)->Outputs();
    auto r = (*app)->Get("/accuracy-notice");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r->body.empty()) << "the error's text";
    // Both markers, BASE-START and PAGE-START, contain START, so this one search finds a leak from
    // the layout as well as from the page.
    EXPECT_EQ(r->body.find("START"), std::string::npos) << r->body;
  }
}

// Names are paths below the theme folder without ".html", in every folder,
// assets included; other endings (letter case counts) are not templates.
TEST(Theme, TemplateNamesFollowPaths) {
  WorkDir dir;
  auto theme = ProbeTheme();
  theme.emplace_back("parts/nav.html", "NAV");
  theme.emplace_back("parts/deep/item.html", "ITEM");
  theme.emplace_back("assets/x.html", "X-ASSET");
  // The unclosed braces in these three files are bait: if any of them were parsed as a template,
  // loading would stop with a report and the check for no views lines would fail.
  theme.emplace_back("notes.HTML", "{{ not a template");
  theme.emplace_back("readme.txt", "{{ not a template");
  theme.emplace_back("assets/script.js", "{{ not a template");
  // The probe theme already has a page of this name. The entry added last has to win when the
  // files are written, or the expected NAV-ITEM-X-ASSET would not appear.
  theme.emplace_back("accuracy-notice.html", R"({{template "parts/nav" .}}-)"
                                             R"({{template "parts/deep/item" .}}-)"
                                             R"({{template "assets/x" .}})");
  dir.WriteTheme("default", theme);
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(viewsLines(**app).empty()) << (*app)->Outputs();
  expectPages(**app, {{"/accuracy-notice", 200, ProbePage("D", "Kelvara", "NAV-ITEM-X-ASSET")}});
  // The same file was just used as the template assets/x; here it is requested by its path and
  // must come back as its bare content, without the layout around it.
  auto asset = (*app)->Get("/assets/x.html");
  ASSERT_TRUE(asset) << asset.error().message();
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->body, "X-ASSET") << "a template below assets is still a file there";
}

// Values inserted into a page are escaped for their place; the results of
// "divide" and "HTMLDateFormat" are inserted as they are.
TEST(Theme, InsertedValuesAreEscapedButFunctionResultsAreNot) {
  WorkDir dir;
  dir.WriteTheme("probe", ProbeTheme());
  dir.Write("config.json", R"({"dashboard":{"theme":"probe","name":"<b>A&B</b>"},)"
                           R"("home_assistant":{"installation_date":"2023-03-01T00:00:00Z",)"
                           R"("base_url":"http://127.0.0.1:9"}})");
  // Replaces the probe theme's page on disk, so it must come after WriteTheme and before Launch,
  // which loads the templates.
  dir.Write("templates/probe/accuracy-notice.html",
            "{{divide 1000 1}}|{{divide 1 0}}|{{divide 0 -1}}|{{divide -1 0}}|{{divide 0 0}}");
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  auto r = (*app)->Get("/accuracy-notice");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // divide takes the dividend first: 1000 by 1 is written as a power of ten, and its sup tag must
  // arrive as markup. Division by zero is not an error: 1 by 0 gives +Inf, -1 by 0 gives -Inf and
  // 0 by 0 gives NaN, while 0 by -1 keeps its sign as -0. The dashboard name, by contrast, has its
  // angle brackets and ampersand escaped.
  EXPECT_EQ(r->body,
            ProbePage("D", "&lt;b&gt;A&amp;B&lt;/b&gt;", "1 * 10<sup>3</sup>|+Inf|-0|-Inf|NaN"));
}

// The admin page gets the running Config whole and the entries of
// ./templates, files too, sorted by name; "HTMLDateFormat" writes a date in
// the instant's own zone.
TEST(Theme, AdminPageReceivesConfigAndThemes) {
  struct Case {
    const char *name;
    const char *date;
    std::string shown;
  };
  // The two offset cases fall on another date in UTC: 23:30 at -05:00 is 04:30 UTC on the 16th but
  // must show the 15th, and 00:30 at +02:00 is 22:30 UTC on the 15th but must show the 16th.
  // Converting to UTC before formatting would fail both. An unset date gives empty text.
  const Case cases[] = {
      {"evening west of UTC", "\"2023-01-15T23:30:00-05:00\"", "2023-01-15"},
      {"UTC", "\"2023-01-15T00:00:00Z\"", "2023-01-15"},
      {"early east of UTC", "\"2023-01-16T00:30:00+02:00\"", "2023-01-16"},
      {"unset", "null", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    auto theme = ProbeTheme();
    theme.emplace_back("admin.html",
                       "[{{HTMLDateFormat .Config.HomeAssistant.InstallationDate}}]"
                       "{{.Config.HomeAssistant.APIKey}}|{{.Config.Sensors.FossilPercentage}}|"
                       "{{.Config.Administrator.Username}}|{{.Config.Dashboard.Theme}}|"
                       "{{range .Themes}}{{.Name}}:{{.IsDir}},{{end}}");
    dir.WriteTheme("zeta", theme);
    dir.WriteTheme("Alpha", {{"base.html", "x"}});
    dir.Write("templates/notes.txt", "not a theme");
    // A username without a password hash asks for no login, so /admin can be fetched directly
    // below.
    dir.Write("config.json", std::string(R"({"home_assistant":{"installation_date":)") + c.date +
                                 R"(,"base_url":"http://127.0.0.1:9","api_key":"key"},)"
                                 R"("sensors":{"fossil_percentage":"sensor.f"},)"
                                 R"("administrator":{"username":"u"},)"
                                 R"("dashboard":{"name":"N","theme":"zeta"}})");
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    expectPages(**app,
                {{"/admin", 200,
                  ProbePage("DS", "N",
                            "[" + c.shown +
                                "]key|sensor.f|u|zeta|Alpha:true,notes.txt:false,zeta:true,")}});
  }
}

// Theme folders linked from elsewhere are folders, also when the folder was
// changed after 2038 (beyond a 32-bit time_t); a dangling link is not.
TEST(Theme, AdminListsLinkedThemeFolders) {
  WorkDir dir;
  auto theme = ProbeTheme();
  theme.emplace_back("admin.html", "{{range .Themes}}{{.Name}}:{{.IsDir}},{{end}}");
  dir.WriteTheme("probe", theme);
  dir.Write("elsewhere/late/base.html", "x");
  // The larger 32-bit limit is 2147483647, so this value does not fit. The first entry sets the
  // access time, the second the modification time.
  const timespec times[2] = {{2208988800, 0}, {2208988800, 0}}; // 2040-01-01T00:00:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "elsewhere/late").c_str(), times, 0), 0);
  // A relative link target is resolved from the folder that holds the link, here templates, hence
  // the leading "..". The target of the second link is never created, which makes it the dangling
  // one.
  std::filesystem::create_directory_symlink("../elsewhere/late", dir / "templates/late");
  std::filesystem::create_directory_symlink("../elsewhere/gone", dir / "templates/gone");
  dir.Write("config.json", R"({"home_assistant":{"installation_date":null,)"
                           R"("base_url":"http://127.0.0.1:9","api_key":"key"},)"
                           R"("administrator":{"username":"u"},)"
                           R"("dashboard":{"name":"N","theme":"probe"}})");
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  expectPages(**app, {{"/admin", 200, ProbePage("DS", "N", "gone:false,late:true,probe:true,")}});
}

// The default theme's pages: the dashboard name, a phone-sized viewport, no
// resource from outside the server, and every asset they refer to present.
void expectSelfContainedPage(const Kelvara &app, const std::string &path,
                             const std::vector<std::string> &headers, const std::string &name) {
  // Captures the quoted value of each src or href, with either kind of quote. The patterns are
  // static because compiling a regex is slow and this helper runs for many pages.
  static const std::regex ref(R"re((?:src|href)\s*=\s*["']([^"']*)["'])re");
  // Looks only at tags that load something, so an ordinary link in an a tag may lead outside. The
  // scheme is optional in the pattern, so an address that starts with just two slashes counts as
  // external too.
  static const std::regex external(
      R"re(<(?:script|link|img|iframe|source|video|audio)\b[^>]*(?:src|href)\s*=\s*["']?(?:https?:)?//)re",
      std::regex::icase);
  static const std::regex cssExternal(
      R"re(url\(\s*["']?(?:https?:)?//|@import\s+["']?(?:https?:)?//)re", std::regex::icase);
  SCOPED_TRACE(path);
  auto r = app.Get(path, headers);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find(name), std::string::npos) << "the dashboard name";
  EXPECT_FALSE(std::regex_search(r->body, external)) << "no resource from outside";
  EXPECT_NE(r->body.find("name=\"viewport\""), std::string::npos) << "readable on a phone";
  for (std::sregex_iterator it(r->body.begin(), r->body.end(), ref), end; it != end; ++it) {
    std::string target = (*it)[1];
    // Turns "./assets/style.css" into "/assets/style.css" by dropping the dot, as the request
    // needs a path that starts with a slash. Links to other pages are then passed over.
    if (target.starts_with("./"))
      target.erase(0, 1);
    if (!target.starts_with("/assets/"))
      continue;
    SCOPED_TRACE(target);
    // Sent without the page's headers, so assets must be available without a session, as the login
    // page needs them too.
    auto asset = app.Get(target);
    ASSERT_TRUE(asset) << asset.error().message();
    EXPECT_EQ(asset->status, 200);
    if (target.ends_with(".css")) {
      EXPECT_FALSE(std::regex_search(asset->body, cssExternal)) << "no remote fonts or styles";
    }
  }
}

// Tests for the layout and not just the folder, since without base.html no page of the theme can
// be rendered.
bool haveDefaultTheme() {
  return fs::exists(SourceDir() / "templates/default/base.html");
}

// Runs the repository's own theme without a config.json, where the dashboard name falls back to
// Kelvara and "/" shows the admin form.
TEST(DefaultTheme, FirstRunPages) {
  if (!haveDefaultTheme())
    GTEST_SKIP() << "templates/default has no layout yet";
  WorkDir dir;
  dir.CopyRepoTemplates();
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(viewsLines(**app).empty()) << (*app)->Outputs();
  for (const char *page : {"/", "/accuracy-notice", "/admin"})
    expectSelfContainedPage(**app, page, {}, "Kelvara");

  // The admin page posts every field of the form; with no password yet
  // there is none to keep.
  auto admin = (*app)->Get("/");
  ASSERT_TRUE(admin) << admin.error().message();
  for (const char *field :
       {"username", "password", "base_url", "api_key", "polled_smart_energy_summation",
        "fossil_percentage", "theme", "name", "installation_date"}) {
    SCOPED_TRACE(field);
    EXPECT_NE(admin->body.find("name=\"" + std::string(field) + "\""), std::string::npos);
  }
  EXPECT_EQ(admin->body.find("keep_old_password"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      admin->body, std::regex(R"re(<form[^>]*method=["']?post)re", std::regex::icase)));

  // Last, as it ends the process a second later.
  auto restart = (*app)->Get("/restart");
  // The process is about to exit, so any request added after this one could fail at random.
  ASSERT_TRUE(restart) << restart.error().message();
  EXPECT_EQ(restart->status, 200);
  EXPECT_NE(restart->body.find("Kelvara"), std::string::npos);
}

TEST(DefaultTheme, ConfiguredPages) {
  if (!haveDefaultTheme())
    GTEST_SKIP() << "templates/default has no layout yet";
  // rows is how many days the cache holds, counted back from today; the date is raw JSON, so that
  // null can be given.
  struct Case {
    const char *name;
    const char *date;
    int rows;
  };
  const Case cases[] = {
      {"empty cache", "\"2023-03-01T00:00:00Z\"", 0},
      {"eight days", "\"2023-03-01T00:00:00Z\"", 8},
      {"no installation date", "null", 1},
  };
  const std::string hash = Sha256Hex("pw");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.CopyRepoTemplates();
    dir.Write("config.json",
              std::string(R"({"home_assistant":{"installation_date":)") + c.date +
                  R"(,"base_url":"http://127.0.0.1:9"},"administrator":{"username":"a",)"
                  R"("password_hash":")" +
                  hash + R"("},"dashboard":{"name":"Casa Verde","theme":"default"}})");
    std::vector<CacheRow> rows;
    // Writes the oldest day first and ends with today. With 8 rows, k runs from 7 (values 47.0 and
    // 10.5) to 0 (40.0 and 3.5), so each day differs. With 0 rows the loop does not run and the
    // cache is written empty.
    for (int k = c.rows - 1; k >= 0; --k)
      rows.push_back({LocalDayStart("UTC", k), 40.0 + k, 3.5 + k});
    ASSERT_TRUE(WriteCache(dir / "database.db", rows));
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_TRUE(viewsLines(**app).empty()) << (*app)->Outputs();
    auto cookie = (*app)->LogIn("a", "pw");
    ASSERT_TRUE(cookie) << cookie.error().message();
    expectSelfContainedPage(**app, "/", {}, "Casa Verde");
    // Without the cookie /admin is the login page, with it the real admin page; both have to meet
    // the same demands.
    expectSelfContainedPage(**app, "/admin", {}, "Casa Verde");
    expectSelfContainedPage(**app, "/admin", {*cookie}, "Casa Verde");
    expectSelfContainedPage(**app, "/accuracy-notice", {}, "Casa Verde");
  }
}

} // namespace
} // namespace itest
