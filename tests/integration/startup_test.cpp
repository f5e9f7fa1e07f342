// Start-up of the real binary: first-run mode, loading config.json, fatal
// start-up failures and the listening port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/themes.hpp"

namespace itest {
namespace {

// The stored form of the program's creation statement (SQLite keeps the text
// but drops "IF NOT EXISTS").
constexpr std::string_view kStoredCacheTable = "CREATE TABLE \"cache\" (\n"
                                               "\t\t\"time\"\tNUMERIC NOT NULL,\n"
                                               "\t\t\"green_energy_percentage\"\tREAL NOT NULL,\n"
                                               "\t\t\"energy_consumption\"\tREAL NOT NULL, "
                                               "source TEXT,\n"
                                               "\t\tPRIMARY KEY(\"time\")\n"
                                               "\t)";

// Matches the prefix only at the start of a line. The tests use it to tell whether the program
// reported a refused theme on its standard output: the line must show up when the configured theme
// is refused, and stay away when start-up ends earlier or the theme loads.
bool hasViewsLine(const std::string &out) {
  for (const auto &line : Lines(out))
    if (line.starts_with("views: "))
      return true;
  return false;
}

// Both starts must behave alike. The page at "/" is the admin panel itself, served without a
// login, and the database already has its table though nothing has been configured yet.
TEST(FirstRun, MissingOrEmptyConfigServesTheOpenAdminPanel) {
  struct Case {
    const char *name;
    std::optional<std::string> config;
  };
  const Case cases[] = {{"no config.json", std::nullopt}, {"zero-byte config.json", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.WriteTheme("default", ProbeTheme());
    // Tests whether a value is present, not whether it is empty: the "" case still writes a
    // zero-byte file, and only nullopt leaves the file out. The comparison after the requests
    // keeps the same distinction, since a missing file and an empty one compare unequal.
    if (c.config)
      dir.Write("config.json", *c.config);
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();

    auto sql = TableSQL(dir / "database.db", "cache");
    ASSERT_TRUE(sql) << sql.error().message();
    // The whole text is compared, tabs and line breaks included, so a change of layout alone in
    // the creation statement fails here.
    EXPECT_EQ(*sql, kStoredCacheTable);
    auto rows = ReadCache(dir / "database.db");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_TRUE(rows->empty()) << "no update runs in first-run mode";

    auto root = (*app)->Get("/");
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(root->body, ProbePage("DS", "Kelvara", "admin"));
    EXPECT_TRUE(root->Headers("Set-Cookie").empty()) << "no cookie stands for the password";

    auto notice = (*app)->Get("/accuracy-notice");
    ASSERT_TRUE(notice) << notice.error().message();
    EXPECT_EQ(notice->status, 200);
    EXPECT_EQ(notice->body, ProbePage("D", "Kelvara", "accuracy-notice"));
    EXPECT_TRUE(notice->Headers("Set-Cookie").empty());

    // Loading writes nothing: a missing file stays missing, an empty one empty.
    EXPECT_EQ(dir.Read("config.json"), c.config);
    EXPECT_FALSE(hasViewsLine((*app)->Stdout())) << (*app)->Outputs();
    EXPECT_EQ((*app)->Log(), "") << "first-run mode logs nothing but that it listens";
  }
}

// Replaces the probe theme's layout with one that prints the default links, so the test sees what
// a theme's layout is given when there is no configuration.
TEST(FirstRun, DefaultHeaderLinksReachTheLayout) {
  WorkDir dir;
  auto theme = ProbeTheme();
  // Each link prints as [label destination new-tab primary]. Footer links, if there were any,
  // would put "footer" between the last bracket and the bar, and the check on the end of the body
  // would fail.
  theme[0].second = "{{range .Default.HeaderLinks}}[{{.Label}} {{.Destination}} {{.NewTab}} "
                    "{{.Primary}}]{{end}}{{if .Default.FooterLinks}}footer{{end}}|{{embed}}";
  dir.WriteTheme("default", theme);
  auto app = Launch(dir);
  ASSERT_TRUE(app) << app.error().message();
  auto r = (*app)->Get("/accuracy-notice");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The first link opens in the same tab and is not primary; the second has both flags set. The
  // body is checked from its two ends, so the second link's full destination is not pinned here.
  EXPECT_TRUE(r->body.starts_with("[Admin /admin false false][Kelvara http")) << r->body;
  EXPECT_TRUE(r->body.ends_with(" true true]|accuracy-notice")) << r->body;
}

// A config.json that cannot be loaded, or a database that cannot be opened,
// ends start-up with one log line and status 1, before anything listens.
TEST(StartupFailure, UnloadableConfigurationExitsWithOneLogLine) {
  struct Case {
    const char *name;
    std::optional<std::string> config; // nothing: config.json is a folder
    bool databaseIsFolder = false;
  };
  // "{} x" and "{}{}" begin with a complete object, so they catch a loader that stops after the
  // first value. The database case uses "{}", which loads by itself, so that its failure can only
  // come from the database.
  const Case cases[] = {
      {"white space only", " \n\t"},
      {"truncated object", "{\"dashboard\":{\"theme\":\"probe\""},
      {"trailing text", "{} x"},
      {"two values", "{}{}"},
      {"number for username", R"({"administrator":{"username":5}})"},
      {"string for an object", R"({"dashboard":"probe"})"},
      {"bare installation date", R"({"home_assistant":{"installation_date":"2023-01-15"}})"},
      {"installation date as number", R"({"home_assistant":{"installation_date":20230115}})"},
      {"array at the top", "[]"},
      {"config.json is a folder", std::nullopt},
      {"database.db is a folder", "{}", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.WriteTheme("probe", ProbeTheme());
    if (c.config)
      dir.Write("config.json", *c.config);
    else
      std::filesystem::create_directory(dir / "config.json");
    if (c.databaseIsFolder)
      std::filesystem::create_directory(dir / "database.db");

    // Spawn with an explicit WaitReady, because here the process ending before it listens is the
    // expected result, to be told apart from a start that succeeds.
    auto app = Kelvara::Spawn(dir, {});
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ((*app)->WaitReady(), Kelvara::Readiness::Exited) << (*app)->Outputs();
    auto exit = (*app)->WaitExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 1);

    const auto lines = Lines((*app)->Stderr());
    ASSERT_EQ(lines.size(), 1u) << (*app)->Outputs();
    EXPECT_TRUE(IsLogLine(lines[0])) << lines[0];
    EXPECT_FALSE(LogMessage(lines[0]).empty());
    // The final newline shows that the single line was written to its end.
    EXPECT_TRUE((*app)->Stderr().ends_with("\n"));
    EXPECT_FALSE(hasViewsLine((*app)->Stdout())) << "start-up stopped before the theme";
    if (c.config) {
      EXPECT_EQ(dir.Read("config.json"), c.config) << "config.json must stay as it was";
    }
  }
}

// Files that load but hold no saved theme: not first-run mode (no cookies),
// the refused theme is reported, and every page fails with the engine's text.
TEST(LoadedConfig, NullAndEmptyObjectLoadAsEmptyRecords) {
  // "null" with spaces around it loads, while white space alone is fatal and a zero-byte file
  // means first-run mode: three outcomes that are easy to merge by mistake when the loader
  // changes.
  const char *configs[] = {"null", " null \n", "{}", "{\"dashboard\":null}"};
  for (const char *config : configs) {
    SCOPED_TRACE(config);
    WorkDir dir;
    // The theme named "default" is there to be found, yet the pages must still fail: a loaded file
    // without a theme name does not fall back to it.
    dir.WriteTheme("default", ProbeTheme());
    dir.Write("config.json", config);
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();

    auto root = (*app)->Get("/");
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(root->status, 500);
    // With no installation date the page asked for is config-error, and with no theme loaded that
    // template cannot be found.
    EXPECT_EQ(root->body, "render: template config-error does not exist");
    EXPECT_TRUE(root->Headers("Set-Cookie").empty()) << "not first-run mode";
    EXPECT_TRUE(hasViewsLine((*app)->Stdout())) << (*app)->Outputs();
    const auto log = Lines((*app)->Log());
    // Once per update: the start-up one, and the hourly one as well when the
    // test runs across a full hour.
    ASSERT_GE(log.size(), 1u) << (*app)->Outputs();
    ASSERT_LE(log.size(), 2u) << (*app)->Outputs();
    for (const auto &line : log)
      EXPECT_TRUE(LogMessage(line).starts_with(
          "Error updating history could not read the fossil share sensor from Home Assistant: "))
          << line;
    EXPECT_EQ(dir.Read("config.json"), config);
  }
}

// What a loaded file gives, as the probe theme shows it: nothing of the
// first-run defaults is merged in, and keys match without regard to case.
TEST(LoadedConfig, FileValuesReachThePages) {
  struct Case {
    const char *name;
    const char *config;
    const char *path;
    std::string body;
  };
  // Without an installation date "/" shows the config-error page, so the cases about names and
  // keys ask for /accuracy-notice, which renders without one. The last case has a date but no
  // cached days, so the index comes out with empty lists and zeros.
  const Case cases[] = {
      {"theme only: empty name, no date", R"({"dashboard":{"theme":"probe"}})", "/",
       ProbePage("DS", "",
                 "config-error The installation date is not set! This is normal if you&#39;ve "
                 "just updated from v0.1 to v0.2.")},
      {"keys in other letter case", R"({"DASHBOARD":{"Theme":"probe","NAME":"Casey"},"x":1})",
       "/accuracy-notice", ProbePage("D", "Casey", "accuracy-notice")},
      {"unknown keys skipped", R"({"dashboard":{"theme":"probe","name":"N","colour":[1,2]}})",
       "/accuracy-notice", ProbePage("D", "N", "accuracy-notice")},
      {"configured, cache empty",
       R"({"home_assistant":{"installation_date":"2023-03-01T00:00:00Z",)"
       R"("base_url":"http://127.0.0.1:9"},"dashboard":{"theme":"probe","name":"Home"}})",
       "/", ProbePage("DS", "Home", "index L= G= E= GP=0 U=0")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.WriteTheme("probe", ProbeTheme());
    dir.Write("config.json", c.config);
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    auto r = (*app)->Get(c.path);
    ASSERT_TRUE(r) << r.error().message();
    // The config-error page counts as a normal answer once a theme is loaded, hence 200 for that
    // case too.
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(hasViewsLine((*app)->Stdout())) << (*app)->Outputs();
  }
}

TEST(Port, InvalidOrTakenPortExitsWithOneLogLine) {
  // A listener of our own holds a port on all addresses.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // The port stays zero, which lets the system choose a free one; getsockname below then tells
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const std::string taken = std::to_string(ntohs(addr.sin_port));

  // "80x" and " 8080" would pass a lenient number parser, and 99999 is above the highest port,
  // 65535. The taken port is a valid number, so that case gets past parsing and has to fail when
  // the program binds it.
  const std::string ports[] = {"abc", "99999", "-1", "80x", " 8080", taken};
  for (const auto &port : ports) {
    SCOPED_TRACE("PORT=" + port);
    WorkDir dir;
    dir.WriteTheme("default", ProbeTheme());
    StartOptions options;
    // Keeps the harness from choosing a port, so the program meets the value under test.
    options.pickPort = false;
    options.port = port;
    auto app = Kelvara::Spawn(dir, options);
    ASSERT_TRUE(app) << app.error().message();
    auto exit = (*app)->WaitExit();
    ASSERT_TRUE(exit) << "still running" << (*app)->Outputs();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 1);
    const auto lines = Lines((*app)->Stderr());
    ASSERT_EQ(lines.size(), 1u) << (*app)->Outputs();
    EXPECT_TRUE(IsLogLine(lines[0])) << lines[0];
  }
  ::close(holder);
}

// PORT unset or empty means port 80; checked only where 80 is ours to take.
TEST(Port, UnsetOrEmptyPortListensOn80) {
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding fails when another process holds the port or when this one lacks the right to it;
    // either way the test is skipped. The probe socket is closed at once, as it would otherwise
    // block the program's own bind.
    const bool free = ::bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (!free)
      GTEST_SKIP() << "port 80 cannot be bound here";
  }
  struct Case {
    const char *name;
    std::optional<std::string> port;
  };
  // nullopt stands for a variable that is not set, "" for one that is set to nothing.
  const Case cases[] = {{"unset", std::nullopt}, {"empty", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.WriteTheme("default", ProbeTheme());
    StartOptions options;
    options.pickPort = false;
    options.port = c.port;
    auto app = Kelvara::Spawn(dir, options);
    ASSERT_TRUE(app) << app.error().message();
    // Spawn took the port from the variable; 80 is where it must listen.
    auto r = [&]() -> base::Result<Response> {
      // Up to 500 tries, 20 ms apart, so about 10 seconds of waiting; the loop ends early if the
      // program exits, and the failure then carries its output.
      for (int i = 0; i < 500 && (*app)->Running(); ++i) {
        auto got = Exchange(80, "GET /accuracy-notice HTTP/1.1\r\nConnection: close\r\n\r\n");
        if (got)
          return got;
        usleep(20000);
      }
      return base::Fail("not listening on 80" + (*app)->Outputs());
    }();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, ProbePage("D", "Kelvara", "accuracy-notice"));
    // Another server could take port 80 after the probe is closed. The program would then exit, as
    // it does for a taken port, so its still running shows that the answer is its own.
    EXPECT_TRUE((*app)->Running()) << "the answer came from another server";
  }
}

} // namespace
} // namespace itest
