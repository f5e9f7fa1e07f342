// Saves through the real binary against the fake Home Assistant: every way
// a save fails, and saves that succeed (the file written, the cache rebuilt,
// the restart that makes it count).
#include <sys/stat.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "integration/admin_fixture.hpp"
#include "kelvara/config/config.hpp"

namespace itest {
namespace {

namespace fs = std::filesystem;

// Every failure of a save is a notice on the admin page, and config.json
// stays as it was.
TEST_F(Admin, EverySaveFailureIsANotice) {
  // The file is written before the launch because the configuration is read at the start; the
  // checks below compare the file with this same text.
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  const Fields form = runningForm();
  struct Case {
    const char *name;
    Fields fields;
    std::string header;
    // Left empty where the text comes from the date parser or the network, so that the table does
    // not depend on their wording.
    std::optional<std::string> notice; ///< nothing: only checked to be a failure
    fakeha::Fault fault = fakeha::Fault::kNone;
  };
  const std::string missing = "A required field is empty";
  const std::string address = "The Home Assistant address cannot be used";
  // Rows change the running form just where it matters. "rebuild fails at the peer" needs its new
  // name: an unchanged form would end in "Nothing to save" without asking Home Assistant. With
  // both `api_key` and `theme` empty, the message names `api_key` alone. The date 0001-01-01 is
  // well formed but equals the zero instant that stands for "not set", so it gets another notice
  // than 2023-02-30, which is no date at all.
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
    // Set for every row, so that the default kNone also clears the fault of the row before.
    fake_.SetFault(c.fault);
    auto r = app->PostForm("/admin", FormBody(c.fields), {session});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // The heading is checked first for all rows; the exact page follows where the whole text is
    // known.
    EXPECT_NE(r->body.find("admin warning=" + c.header + "|"), std::string::npos) << r->body;
    if (c.notice) {
      EXPECT_EQ(r->body, ProbePage("DS", "Home", failureNotice(c.header, *c.notice)));
    } else {
      const auto message = failureMessage(r->body);
      // `failureMessage` returns nothing unless the page is a failure notice, so this must hold
      // before the value is read.
      ASSERT_TRUE(message) << r->body;
      EXPECT_FALSE(message->empty());
      EXPECT_EQ(message->find('"'), std::string::npos) << "quotes are escaped";
    }
    // Compared after each row, so that SCOPED_TRACE names the case that touched the file.
    EXPECT_EQ(dir_.Read("config.json"), runningConfig());
  }
  fake_.SetFault(fakeha::Fault::kNone);

  // Nothing changed, the password kept or typed again: information, not a failure.
  for (const Fields &unchanged : {with(form, {{"keep_old_password", "on"}}), form}) {
    // The second form types the current password without ticking the box. It matches the stored
    // hash and therefore counts as no change, just like keeping it.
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
  // The value holds all five special characters, and since it is no date, the parser's message
  // carries it onto the page.
  auto r = app->PostForm(
      "/admin", FormBody(with(runningForm(), {{"installation_date", "<b>&'\""}})), {session});
  ASSERT_TRUE(r) << r.error().message();
  const auto found = failureMessage(r->body);
  ASSERT_TRUE(found) << r->body;
  const std::string &message = *found;
  // The ampersand has to be escaped before or together with the others: done last, it would turn
  // "&lt;" into "&amp;lt;" and this search would fail.
  EXPECT_NE(message.find("&lt;b&gt;&amp;&#39;&#34;"), std::string::npos) << message;
  // The ampersand is missing from this set because the entities themselves contain it.
  EXPECT_EQ(message.find_first_of("<>'\""), std::string::npos) << message;
}

// First run: the save rebuilds the cache from the installation date, writes
// a new config.json (compact, keys in order, 0600), leaves the running
// configuration alone, and counts after the restart.
TEST_F(Admin, FirstRunSaveThenRestart) {
  // No config.json has been written, and that puts the server in first-run mode.
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string port = std::to_string(fake_.port());
  // The address is typed without a scheme and the name holds markup characters, an apostrophe and
  // U+2028. `want` below shows what becomes of them in the file.
  const Fields form = {{"base_url", "127.0.0.1:" + port},
                       {"api_key", "tok"},
                       {"polled_smart_energy_summation", "sensor.energy"},
                       {"fossil_percentage", "sensor.fossil"},
                       {"username", "boss"},
                       {"password", "s3cret"},
                       {"theme", "probe"},
                       {"name", "<Tom & Jerry's>\xe2\x80\xa8"},
                       {"installation_date", SeriesDate(3)}};
  // Sent without a session: before an administrator exists, the admin page takes a save from
  // anyone.
  auto r = app->PostForm("/admin", FormBody(form));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The title is still "Kelvara" and not the posted name, as the running configuration does not
  // change.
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
  // The raw string needs the delimiter "re", because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain R"( string.
  const std::regex hash(R"re("password_hash":"(\$y\$[./0-9A-Za-z$]+)")re");
  std::smatch m;
  // Should the file be missing, `saved` is empty and the test stops here.
  ASSERT_TRUE(std::regex_search(saved, m, hash)) << saved;
  // The salt makes the hash different on each run, so group 1 is swapped for the marker before the
  // whole file is compared. The match refers to the characters of `saved` and must not be used
  // after this change.
  saved.replace(static_cast<std::size_t>(m.position(1)), static_cast<std::size_t>(m.length(1)),
                kHashMark);
  EXPECT_EQ(saved, want);
  // Only the owner may read or write a newly created file, which holds the access token and the
  // password hash.
  EXPECT_EQ(fileMode(dir_ / "config.json"), 0600u);

  // From 00:00 three days back.
  auto cache = ReadCache(dir_ / "database.db");
  ASSERT_TRUE(cache) << cache.error().message();
  // Four rows are expected, from three days back to today. The first differs from the whole days:
  // its first figure is 100 - 130/3, about 56.67, and its second 99.
  EXPECT_EQ(*cache, rowsFromThreeDaysBack());

  // Still the first-run configuration until the restart.
  auto root = app->Get("/");
  ASSERT_TRUE(root) << root.error().message();
  // In first-run mode the root shows the admin page, as there is no configured dashboard yet.
  EXPECT_EQ(root->body, ProbePage("DS", "Kelvara", "admin"));
  EXPECT_TRUE(root->Headers("Set-Cookie").empty());

  auto restart = app->Get("/restart");
  ASSERT_TRUE(restart) << restart.error().message();
  EXPECT_EQ(restart->status, 200);
  auto exit = app->WaitExit(5s);
  ASSERT_TRUE(exit) << app->Outputs();
  // Status 1 counts as a failure, so a supervisor that restarts only failed processes will start
  // it again too.
  EXPECT_EQ(exit->status, 1);

  // The supervisor starts it again: the saved configuration is in force.
  auto again = launch();
  // Uses the same directory, so the file and the cache written above are what this process finds.
  ASSERT_TRUE(again);
  auto login = again->Get("/admin");
  ASSERT_TRUE(login) << login.error().message();
  // Just the beginning and the end are compared, which leaves open how the page writes the
  // apostrophe and U+2028. "D" with "login" shows that an administrator now exists.
  EXPECT_TRUE(login->body.starts_with("<base>D:&lt;Tom &amp; Jerry")) << login->body;
  EXPECT_TRUE(login->body.ends_with("|login</base>")) << login->body;
  auto page = again->Get("/");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->Headers("Set-Cookie").empty());
  // With the saved configuration the root serves the index without a log-in, where it showed the
  // admin page before.
  EXPECT_NE(page->body.find("|index L="), std::string::npos) << page->body;
  // Logging in with the typed password proves that the stored hash belongs to it, which the marker
  // in the comparison above could not show.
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
  // The empty password is what matters: each case adds to this form, and the last one posts it
  // unchanged.
  const Fields form = with(runningForm(), {{"base_url", fake_.BaseURL()}, {"password", ""}});
  struct Case {
    const char *name;
    Fields fields;
    std::string notice;
  };
  // The second row types a password as well, and the ticked box still decides. The third leaves
  // the box out and so gets as far as the check for empty fields.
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
    // Cleared for each case, so that the requests counted below belong to this save.
    fake_.ClearRequests();
    auto r = app->PostForm("/admin", FormBody(c.fields));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, ProbePage("DS", "Kelvara", c.notice));
    EXPECT_TRUE(fake_.Requests().empty());
    // A file written here would also end first-run mode at the next start.
    EXPECT_FALSE(dir_.Exists("config.json"));
  }
}

// A save carries the running links over as they are (absent stays null,
// empty stays []), keeps the password on request, and replaces an existing
// file keeping its permissions.
TEST_F(Admin, SaveCarriesLinksAndKeepsTheFile) {
  // Written out by hand for three details: "Footer_Links" is spelled in another case but still
  // read, header links are absent, and "extra" is an unknown key. The expected end of the saved
  // file shows what becomes of each.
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
  // Differs from the 0600 of a newly created file, so the last check can tell kept permissions
  // from fresh ones.
  fs::permissions(dir_ / "config.json", fs::perms(0644));
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  // The box is posted as "1" here and as "on" in other tests; both count as ticked.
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
  // Covers all three details at once: the empty footer list stays [], the absent header list
  // becomes null, and "extra" is not written back. Nothing may follow the dashboard.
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
  // A directory of that name can neither be opened for writing nor be replaced by renaming a file
  // onto it, even by root, whom file permissions would not stop. It is made after the launch, so
  // the server has already started in first-run mode.
  fs::create_directory(dir_ / "config.json");
  auto r = app->PostForm("/admin", FormBody(runningForm()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  const auto message = failureMessage(r->body);
  ASSERT_TRUE(message) << r->body;
  // The wording belongs to the system, so the test just asks for some text.
  EXPECT_FALSE(message->empty());
  auto cache = ReadCache(dir_ / "database.db");
  ASSERT_TRUE(cache) << cache.error().message();
  // Rows for three days back up to today: the cache is rebuilt before the file is written, and the
  // failure does not undo it.
  EXPECT_EQ(cache->size(), 4u) << "the rebuild's rows stay";
}

// A restart ends the process one second after the request, whatever else
// runs: here a save that waits on a Home Assistant that does not answer.
TEST_F(Admin, RestartEndsASaveInProgress) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  // From here on, a recorded request must come from the save; the loop below relies on that.
  fake_.ClearRequests();
  // Far longer than the 5 s the test waits for the exit, so the save cannot finish first by
  // chance.
  fake_.SetDelay(30 * ktime::kSecond);
  fake_.SetFault(fakeha::Fault::kSlow);
  // PostForm blocks until it is answered, so the save needs its own thread. The new name makes it
  // a real change that has to ask Home Assistant, and its result is ignored because the process
  // ends underneath it.
  std::thread save([&] {
    (void)app->PostForm("/admin", FormBody(with(runningForm(), {{"name", "Slow"}})), {session});
  });
  // Waits at most 250 times 20 ms, or 5 s, and goes on as soon as the save has arrived. Without
  // this the restart might come before there is a save to interrupt.
  for (int i = 0; i < 250 && fake_.Requests().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fake_.Requests().empty()) << "the save reached Home Assistant";

  auto r = app->Get("/restart", {session});
  // Taken right after the answer, before any checks, as the time to the exit is measured from
  // here.
  const auto answered = Clock::now();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ProbePage("D", "Home", "restart"));
  auto exit = app->WaitExit(5s);
  // The blocked request ends when the process does, so the join comes after the wait for the exit.
  save.join();
  fake_.Stop();
  ASSERT_TRUE(exit) << app->Outputs();
  EXPECT_EQ(exit->status, 1);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(exit->at - answered);
  // One second is meant. The lower bound allows 100 ms because the server may start counting
  // before the answer arrives here; the upper one leaves room for a slow machine but stays well
  // below the 30 s delay.
  EXPECT_GE(after.count(), 900);
  EXPECT_LE(after.count(), 3000);
  EXPECT_EQ(dir_.Read("config.json"), runningConfig()) << "the save never finished";
}

// Mistakes are refused before any history is fetched or anything written,
// each with its message and a sentence of advice.
TEST_F(Admin, SaveRefusesMistakesBeforeFetching) {
  // Replaces the theme that the configuration names, since the plain probe theme shows neither the
  // advice nor the marked field. This must happen before the launch.
  dir_.WriteTheme("probe", adviceTheme());
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  // These attributes make it a proper energy meter in everything but its unit, so that the unit
  // alone is the reason for the refusal.
  fake_.SetAttributes("sensor.energy_gj", R"({"state_class":"total_increasing",)"
                                          R"("unit_of_measurement":"GJ","device_class":"energy"})");
  fake_.SetAttributes("sensor.energy_plain", R"({"friendly_name":"No unit"})");
  fake_.SetAttributes("sensor.fossil_intensity", R"({"unit_of_measurement":"gCO2eq/kWh"})");
  // The rows present before the first save; after each refusal the cache must still equal them.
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
  // The request counts show the order of the checks. Date, address and form of the token are
  // judged without asking, so they cost 0. The meter is looked up first: a mistake there costs 1
  // request, one in the fossil share 2, as the meter has already passed. A refused token ends at
  // the first lookup. "unreachable" has 0 because its requests go to another port, not to the
  // fake.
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
    // Must hold before the next line: with npos the position passed to substr would be
    // meaningless.
    ASSERT_NE(at, std::string::npos) << r->body;
    const std::string rest = r->body.substr(at + notice.size());
    // The theme writes "|advice=" right after the message, so the text before it is the message as
    // HTML; this is why the table spells quotes as &#34;.
    const std::string message = rest.substr(0, rest.find("|advice="));
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // Skips the 8 characters of "|advice=" and keeps the rest of the page, form values included.
    // The advice is therefore searched for and not compared, and an empty expectation matches any
    // text.
    const std::string advice = rest.substr(rest.find("|advice=") + 8);
    EXPECT_NE(advice.find(c.advice), std::string::npos) << advice;
    // The bars on both sides make the match exact: for "no changes" it must read "|invalid=|", so
    // no field may be marked.
    EXPECT_NE(r->body.find("|invalid=" + c.field + "|"), std::string::npos) << r->body;

    const auto requests = fake_.Requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto &req : requests) {
      // A history request has another path, so this shows that none was made.
      EXPECT_TRUE(req.target.starts_with("/api/states/")) << req.target;
      // The posted token is tried, not the running one: the "token refused" row must send "Bearer
      // wrong".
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
  // After one refused token the fake bans the sender, so the same form gets 401 the first time and
  // 403 the second.
  fake_.SetBanAfter(1);
  const std::string body = FormBody(with(runningForm(), {{"api_key", "wrong"}}));
  // This save just uses up the one refusal; that it was answered is enough.
  ASSERT_TRUE(app->PostForm("/admin", body, {session}));
  auto r = app->PostForm("/admin", body, {session});
  // Switched off before the ASSERT, which would leave the function on failure.
  fake_.SetBanAfter(0);
  ASSERT_TRUE(r) << r.error().message();
  // Heading, message and advice are searched for as one text, which also fixes their order in the
  // notice.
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
  // The four words after "changed=" stand for address, token, installation date and name, in that
  // order. The base tag and the page name come first and are left out by comparing the end.
  EXPECT_TRUE(shown->body.ends_with(" form=running|" + base +
                                    "|tok|sensor.energy|sensor.fossil|admin|probe|Home|" + date +
                                    "|keep=true|set=true|pending=false|invalid=|changed="
                                    "falsefalsefalsefalse</base>"))
      << shown->body;

  // The unknown sensor makes the save fail; the new name, the password and the emptied box are
  // there to see which of them the form gives back.
  const Fields typed = with(runningForm(), {{"polled_smart_energy_summation", "sensor.typo"},
                                            {"name", "New name"},
                                            {"password", "typed-secret"},
                                            {"keep_old_password", ""}});
  auto failed = app->PostForm("/admin", FormBody(typed), {session});
  ASSERT_TRUE(failed) << failed.error().message();
  // The typed name and sensor return although nothing was saved, and the empty box gives
  // keep=false. All four change marks stay false, as a refused save leaves nothing pending.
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
  // The posted address lacks the scheme and ends in a slash, but is normalized to the running one,
  // so it must not count as changed.
  auto saved = app->PostForm("/admin", FormBody(good), {session});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_NE(saved->body.find("warning=Restart needed|"), std::string::npos) << saved->body;
  // Date and name differ from the running configuration, address and token do not, which gives
  // "falsefalsetruetrue". The state is now "pending", since the values wait for the restart.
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
