// Who is the administrator, through the real binary: the session cookie a
// log-in sets and its end, the throttling of guesses, the refusal of other
// sites' requests, and passwords stored by older versions.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "integration/admin_fixture.hpp"

namespace itest {
namespace {

// A single server answers the whole table in order, so each case also runs with the log-ins above
// it already done. Successful cases leave their session identifiers in `ids`, and the second half
// sends these back as cookies.
TEST_F(Admin, LogInSetsOneSessionCookie) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  // The first argument differs on purpose: a visit that posts nothing is expected as "D" with
  // "login", an answer to wrong credentials as "DS" with "login failed". Since whole bodies are
  // compared, the two cannot be mistaken for each other.
  const std::string loginFirst = ProbePage("D", "Home", "login");
  const std::string loginFailed = ProbePage("DS", "Home", "login failed");
  const std::string adminPage = ProbePage("DS", "Home", "admin");
  // Built by hand, so the framing has to be exact: each part starts with "--" and the boundary, a
  // blank line separates its header from the value, and the last boundary ends in "--". The
  // boundary must stay the XyZ that the multipart case names in its Content-Type.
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
  // Every row expects status 200; a refused log-in shows in the page and the missing cookie, not
  // in the status. Posting `kHash` must fail although the configuration stores that very text, or
  // a reader of config.json could log in with it.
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
      // A refused or anonymous request may set no cookie at all; skipping the rest also keeps
      // `ids` to the successful log-ins.
      EXPECT_TRUE(cookies.empty());
      continue;
    }
    ASSERT_EQ(cookies.size(), 1u) << "one cookie";
    std::smatch m;
    // regex_match must cover the whole line, so this also shows that no Secure, Max-Age or other
    // attribute follows SameSite=Lax here.
    ASSERT_TRUE(std::regex_match(cookies[0], m, kSessionLine)) << cookies[0];
    // The password's digest has 64 hex digits too, so the pattern alone would accept it as an
    // identifier.
    EXPECT_NE(m[1].str(), kHash) << "never the password's SHA-256";
    ids.push_back(m[1].str());
  }
  // Three rows have `session` set: form body, query and multipart. The ASSERT also guards the two
  // indexes below.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]) << "each log-in its own session";
  // Runs after the last log-in, so it shows as well that a later log-in leaves the earlier
  // sessions valid.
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
  // The identifier is random, so just the attributes at the end are compared. `kSessionLine` would
  // not match this cookie, because it stops at SameSite=Lax.
  EXPECT_TRUE(secure->Headers("Set-Cookie")[0].ends_with("; HttpOnly; SameSite=Lax; Secure"))
      << secure->Headers("Set-Cookie")[0];
  // The stored plain SHA-256 is not replaced by logging in either;
  // OlderHashLogsInAndTheNextSaveRewritesIt shows that a save does that.
  EXPECT_EQ(dir_.Read("config.json"), runningConfig()) << "log-ins write nothing";
}

// A session ends at log-out, at once and for every copy of its cookie, and
// after its idle limit (shortened here to 1.5 s); others stay.
TEST_F(Admin, SessionEndsAtLogOutAndWhenIdle) {
  dir_.Write("config.json", runningConfig());
  // The first number is the idle limit in milliseconds. The third, the wait after wrong passwords,
  // is the one GuessingIsSlowedPerAddress shortens instead.
  auto app = launch({{"KELVARA_TEST_ADMIN_LIMITS_MS", "1500,600000,60000"}});
  ASSERT_TRUE(app);
  const std::string adminPage = ProbePage("DS", "Home", "admin");
  const std::string loginPage = ProbePage("D", "Home", "login");
  // A failed request comes back as an "error: " text that equals neither page, so the comparison
  // at the call fails and prints the reason. An ASSERT could not stand here, as it needs a
  // function returning void.
  const auto page = [&](const std::string &cookie) {
    auto r = app->Get("/admin", {cookie});
    return r ? r->body : "error: " + r.error().message();
  };
  const std::string kept = logIn(*app);
  const std::string ended = logIn(*app);
  // Checked before the log-out, since otherwise the log-in page seen afterwards would not prove
  // that the log-out caused it.
  ASSERT_EQ(page(ended), adminPage);

  auto out = app->Request("POST", "/logout", {ended});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, 303);
  EXPECT_EQ(out->Header("Location"), "admin");
  // Comparing the whole list allows exactly one cookie. Its value is empty, and both Max-Age=0 and
  // an Expires in the past tell the browser to drop it.
  EXPECT_EQ(out->Headers("Set-Cookie"),
            (std::vector<std::string>{"kelvara_session=; HttpOnly; SameSite=Lax; Max-Age=0; "
                                      "Expires=Thu, 01 Jan 1970 00:00:00 GMT"}));
  // The test ignores the deletion and sends the old cookie again, so the session must have ended
  // in the server and not just in the browser.
  EXPECT_EQ(page(ended), loginPage) << "a copied cookie stops working at once";
  EXPECT_EQ(page(kept), adminPage) << "other sessions stay";

  // Used within the idle limit it lives on; left idle longer it ends.
  for (int i = 0; i < 3; ++i) {
    // Each pause of 700 ms is below the limit of 1500 ms, but the three together take 2100 ms. The
    // last check therefore passes only if every use starts the idle time anew.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(page(kept), adminPage) << i;
  }
  // The last request in the loop renewed the session, so the pause must exceed the full 1500 ms by
  // itself; 1800 ms leaves 300 ms to spare.
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(page(kept), loginPage);

  auto get = app->Get("/logout", {kept});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->status, 405) << "only POST logs out";
}

// User names with the bytes that a cookie could not carry log in and out
// like any other: no cookie holds the name.
TEST_F(Admin, UnusualUserNamesLogInAndOut) {
  // In a Set-Cookie line a semicolon would end the value and begin an attribute; the other names
  // hold a comma, a space and UTF-8 bytes beyond ASCII.
  const char *names[] = {"adm;Domain=evil.example", "a,b", "the admin",
                         "J\xc3\xbcrgen M\xc3\xbcller"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string config = runningConfig();
    const std::string plain = R"("username":"admin")";
    // The name goes into the JSON unescaped, which works as long as no entry holds a quote or a
    // backslash. Should `plain` no longer occur in the configuration, find gives npos and replace
    // throws.
    config.replace(config.find(plain), plain.size(), R"("username":")" + std::string(name) + "\"");
    dir_.Write("config.json", config);
    auto app = launch();
    ASSERT_TRUE(app);
    const std::string session = logIn(*app, name);
    auto r = app->Get("/admin", {session});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, ProbePage("DS", "Home", "admin"));
    // Whether the log-out worked is seen from the next request, which must get the log-in page for
    // the same cookie.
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
  // Sessions keep a long limit here; the third number shortens the wait to 1500 ms.
  auto app = launch({{"KELVARA_TEST_ADMIN_LIMITS_MS", "600000,600000,1500"}});
  ASSERT_TRUE(app);
  const std::string failed = ProbePage("DS", "Home", "login failed");
  // Four guesses, not five: the fifth answer already announces the wait and is checked separately.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto r = app->PostForm("/admin", "username=admin&password=guess" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, failed);
  }
  auto fifth = app->PostForm("/admin", "username=admin&password=guess5");
  ASSERT_TRUE(fifth) << fifth.error().message();
  // The wait of 1500 ms is shown in whole seconds, rounded up to 2.
  EXPECT_EQ(fifth->body, ProbePage("DS", "Home", "login failed for 2 seconds"));
  auto sixth = app->PostForm("/admin", "username=admin&password=pw");
  ASSERT_TRUE(sixth) << sixth.error().message();
  // The number of seconds left depends on how fast the test runs, so the page is compared up to
  // that point.
  EXPECT_TRUE(sixth->body.starts_with("<base>DS:Home|login failed for ")) << sixth->body;
  EXPECT_TRUE(sixth->Headers("Set-Cookie").empty()) << "refused, right password or not";

  auto other = app->PostFormFrom("127.0.0.2", "/admin", "username=admin&password=pw");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, ProbePage("DS", "Home", "admin")) << "another address gets in";
  EXPECT_EQ(other->Headers("Set-Cookie").size(), 1u);

  const auto log = Lines(app->Log());
  // Six unsuccessful attempts leave one line together; the first four failures are not logged one
  // by one.
  ASSERT_EQ(log.size(), 1u) << app->Outputs();
  EXPECT_EQ(LogMessage(log[0]), "Log-in refused: too many wrong passwords from 127.0.0.1; its "
                                "next attempt is heard in 2 seconds");

  // Longer than the 1500 ms wait, even when counted from the sixth attempt.
  std::this_thread::sleep_for(1600ms);
  auto again = app->PostForm("/admin", "username=admin&password=pw");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, ProbePage("DS", "Home", "admin"));
  EXPECT_EQ(again->Headers("Set-Cookie").size(), 1u);
}

// Behind the trusted reverse proxy every visitor comes from its address:
// the throttle counts the client the proxy names, so one guesser locks out
// no one else; the proxy's word that it ended TLS makes the cookie Secure.
TEST_F(Admin, GuessingBehindAProxyCountsTheForwardedClient) {
  dir_.Write("config.json", runningConfig());
  auto app = launch({{"KELVARA_TRUSTED_PROXY", "127.0.0.2"}});
  ASSERT_TRUE(app);
  const auto viaProxy = [&](const std::string &client, const std::string &password) {
    auto r = app->PostFormFrom("127.0.0.2", "/admin", "username=admin&password=" + password,
                               {"X-Forwarded-For: 192.0.2.9, " + client});
    return r ? r->body : "error: " + r.error().message();
  };
  for (int i = 1; i <= 5; ++i)
    (void)viaProxy("198.51.100.7", "guess" + std::to_string(i));
  EXPECT_TRUE(viaProxy("198.51.100.7", "pw").starts_with("<base>DS:Home|login failed for "));
  EXPECT_EQ(viaProxy("198.51.100.8", "pw"), ProbePage("DS", "Home", "admin"));

  // The proxy ends TLS and says so: the session cookie is Secure.
  auto https = app->PostFormFrom("127.0.0.2", "/admin", "username=admin&password=pw",
                                 {"X-Forwarded-For: 198.51.100.8", "X-Forwarded-Proto: https"});
  ASSERT_TRUE(https) << https.error().message();
  ASSERT_EQ(https->Headers("Set-Cookie").size(), 1u);
  // No Origin is sent here, unlike in LogInSetsOneSessionCookie: X-Forwarded-Proto from the
  // trusted address is enough.
  EXPECT_TRUE(https->Headers("Set-Cookie")[0].ends_with("; HttpOnly; SameSite=Lax; Secure"))
      << https->Headers("Set-Cookie")[0];
  const auto log = Lines(app->Log());
  ASSERT_EQ(log.size(), 1u) << app->Outputs();
  // The line must name the forwarded client, not the proxy. The wait that follows the semicolon is
  // left out, because this test does not set it.
  EXPECT_TRUE(LogMessage(log[0]).starts_with(
      "Log-in refused: too many wrong passwords from 198.51.100.7 (through the proxy);"))
      << log[0];
}

// Requests that change something are refused when another site's page sent
// them; the same site's forms and header-less clients (scripts) pass.
TEST_F(Admin, OtherSitesRequestsAreRefused) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  // An origin consists of scheme, host and port, so the port this server got has to be part of it.
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(app->Port());
  // The form repeats the running values, so a save that gets past the check ends in "Nothing to
  // save". That way no row changes the configuration for the rows after it.
  const std::string save = FormBody(with(runningForm(), {{"keep_old_password", "on"}}));
  struct Case {
    const char *name;
    std::string target;
    std::string body;
    std::vector<std::string> headers;
    bool refused;
  };
  // Sec-Fetch-Site is refused for "same-site" as well as "cross-site". The "old browser" rows lack
  // that header and are judged by Origin, and the script row has neither and passes. The log-in
  // row carries the right password, so its refusal must come before the credentials count.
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
      // Status 200 would also fit a log-in page; the notice shows that the request reached the
      // save and that its session was accepted.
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
  // The posted password is empty, so the hash that lands in the file must come from what the
  // server already holds.
  auto r = app->PostForm(
      "/admin",
      FormBody(with(runningForm(),
                    {{"name", "Renamed"}, {"password", ""}, {"keep_old_password", "on"}})),
      {session});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, ProbePage("DS", "Home", kSuccessNotice));
  const auto saved = dir_.Read("config.json");
  ASSERT_TRUE(saved);
  // Two checks belong together: the plain digest is gone from the whole file, and the salted form,
  // marked by "$y$", stands in its place.
  EXPECT_EQ(saved->find(kHash), std::string::npos) << *saved;
  EXPECT_NE(saved->find(R"("administrator":{"username":"admin","password_hash":"$y$)"),
            std::string::npos)
      << *saved;

  auto restart = app->Get("/restart", {session});
  ASSERT_TRUE(restart) << restart.error().message();
  // The saved file counts from the next start, so the old process must have ended before another
  // is launched.
  ASSERT_TRUE(app->WaitExit(5s));
  auto again = launch();
  ASSERT_TRUE(again);
  auto wrong = again->PostForm("/admin", "username=admin&password=wrong");
  ASSERT_TRUE(wrong) << wrong.error().message();
  // The title "Renamed" shows that the saved file is in force, and the refusal that the new hash
  // is really compared.
  EXPECT_EQ(wrong->body, ProbePage("DS", "Renamed", "login failed"));
  const std::string renewed = logIn(*again);
  auto page = again->Get("/admin", {renewed});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->body, ProbePage("DS", "Renamed", "admin"));
}

} // namespace
} // namespace itest
