// Tests of the configuration record: reading config.json with its matching
// rules, writing it back byte for byte, comparing records, the base URL rule,
// rewriting the file in place, and LoadConfig in a scratch working directory.
#include "kelvara/config/config.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/sqlite/sqlite.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// A fully populated record, different from the defaults in every field.
Config FullConfig() {
  Config c;
  // Midnight UTC, the instant kFullJSON spells as 2023-01-15T00:00:00Z and the later tests give as
  // 1673740800 Unix seconds.
  c.HomeAssistant.InstallationDate = ktime::ParseDate("2023-01-15").value();
  c.HomeAssistant.BaseURL = "http://10.0.0.5:8123";
  c.HomeAssistant.APIKey = "token";
  c.Sensors.PolledSmartEnergySummation = "sensor.meter";
  c.Sensors.FossilPercentage = "sensor.fossil";
  c.Administrator.Username = "admin";
  c.Administrator.PasswordHash = std::string(64, 'a');
  c.Dashboard.Name = "Home";
  c.Dashboard.Theme = "dark";
  // A list that is present but empty is written as [], while an absent one is written as null.
  // Keeping an empty one here lets the tests tell the two apart.
  c.Dashboard.FooterLinks = std::vector<Link>{};
  c.Dashboard.HeaderLinks = std::vector<Link>{{"A", "/a", true, false}};
  return c;
}

// Serves both as input for ParseConfigJSON and as the exact output of FormatConfigJSON, so key
// order and the lack of white space matter. The meter's unit has no key here because FullConfig
// leaves it at kWh, which is not written.
constexpr std::string_view kFullJSON =
    R"({"home_assistant":{"installation_date":"2023-01-15T00:00:00Z","base_url":"http://10.0.0.5:8123","api_key":"token"},)"
    R"("sensors":{"polled_smart_energy_summation":"sensor.meter","fossil_percentage":"sensor.fossil"},)"
    R"("administrator":{"username":"admin","password_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
    R"("dashboard":{"name":"Home","theme":"dark","footer_links":[],"header_links":[{"label":"A","destination":"/a","new_tab":true,"primary":false}]}})";

TEST(ConfigDefaults, FirstRunRecord) {
  const Config c = defaultConfig();
  EXPECT_EQ(c.db, nullptr);
  EXPECT_EQ(c.Dashboard.Theme, "default");
  EXPECT_EQ(c.Dashboard.Name, "Kelvara");
  EXPECT_FALSE(c.Dashboard.FooterLinks.has_value());
  ASSERT_TRUE(c.Dashboard.HeaderLinks.has_value());
  const std::vector<Link> want{{"Admin", "/admin", false, false},
                               {"Kelvara", std::string(kProjectSite), true, true}};
  EXPECT_EQ(*c.Dashboard.HeaderLinks, want);
  EXPECT_TRUE(c.HomeAssistant.InstallationDate.IsZero());
  EXPECT_EQ(c.Administrator.PasswordHash, "");
}

// Each document is parsed and compared with an otherwise empty record, so a case also fails when
// something turns up in a field that its document does not mention.
TEST(ConfigRead, MapsKeysOntoTheRecord) {
  struct Case {
    const char *name;
    std::string_view json;
    std::function<void(Config &)> expect; // edits an empty record into the expected one
  };
  const Case kCases[] = {
      {"every field", kFullJSON, [](Config &c) { c = FullConfig(); }},
      {"empty object", "{}", [](Config &) {}},
      {"null document", " null ", [](Config &) {}},
      {"nothing merged from the defaults", R"({"dashboard":{"theme":"default"}})",
       [](Config &c) { c.Dashboard.Theme = "default"; }},
      {"keys in another case", R"({"Home_Assistant":{"BASE_URL":"http://h","Api_Key":"k"}})",
       [](Config &c) {
         c.HomeAssistant.BaseURL = "http://h";
         c.HomeAssistant.APIKey = "k";
       }},
      {"the later of two matching keys wins",
       R"({"sensors":{"FOSSIL_PERCENTAGE":"a","fossil_percentage":"b"},)"
       R"("administrator":{"username":"c","USERNAME":"d"}})",
       [](Config &c) {
         // The two pairs put the exact spelling last and first: FOSSIL_PERCENTAGE then
         // fossil_percentage gives b, username then USERNAME gives d. Position alone decides, and
         // an exact match gets no preference.
         c.Sensors.FossilPercentage = "b";
         c.Administrator.Username = "d";
       }},
      {"kelvin sign folds to k",
       "{\"home_assistant\":{\"api_\xE2\x84\xAA"
       "ey\":\"x\"}}",
       [](Config &c) { c.HomeAssistant.APIKey = "x"; }},
      {"unknown keys skipped", R"({"extra":[1,{"x":2}],"dashboard":{"colour":5,"name":"N"}})",
       [](Config &c) { c.Dashboard.Name = "N"; }},
      {"nulls leave fields empty",
       R"({"home_assistant":{"installation_date":null,"base_url":null},"sensors":null,)"
       R"("dashboard":{"footer_links":null,"header_links":[{"label":null,"new_tab":null}]}})",
       [](Config &c) { c.Dashboard.HeaderLinks = std::vector<Link>{Link{}}; }},
      {"empty list is present", R"({"dashboard":{"footer_links":[]}})",
       [](Config &c) { c.Dashboard.FooterLinks = std::vector<Link>{}; }},
      {"date with offset and fraction",
       R"({"home_assistant":{"installation_date":"2023-01-15T01:00:00.5+01:00"}})",
       [](Config &c) {
         // 01:00:00.5 at +01:00 is 00:00:00.5 UTC, hence 1673740800 seconds and 500,000,000
         // nanoseconds. The offset of 3600 seconds has to be kept as well, since Equals tells
         // equal instants in different zones apart.
         c.HomeAssistant.InstallationDate =
             ktime::Instant::FromUnix(1673740800, 500'000'000, ktime::Zone::Fixed(3600));
       }},
      {"invalid UTF-8 read as U+FFFD", "{\"dashboard\":{\"name\":\"caf\xE9\"}}",
       [](Config &c) { c.Dashboard.Name = "caf\xEF\xBF\xBD"; }},
      {"escapes decoded", R"({"dashboard":{"name":"a\u003cb\n\u00e9"}})",
       [](Config &c) { c.Dashboard.Name = "a<b\n\xC3\xA9"; }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfigJSON(c.json);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    // Starts from an empty Config and not from defaultConfig, because ParseConfigJSON fills in no
    // defaults.
    Config want;
    c.expect(want);
    EXPECT_TRUE(parsed->Equals(want)) << FormatConfigJSON(*parsed).value_or("?");
    EXPECT_EQ(parsed->Dashboard, want.Dashboard);
    EXPECT_EQ(parsed->db, nullptr);
  }
}

TEST(ConfigRead, RejectsBadDocuments) {
  struct Case {
    const char *name;
    std::string_view json;
    const char *message; // a part of the error's text
  };
  static constexpr Case kCases[] = {
      {"white space only", "  \n ", "incomplete JSON at line 2, column 2"},
      {"syntax error position", "{\"dashboard\":\n  {\"name\": x}}", "at line 2, column 12"},
      {"trailing value", "{} {}", "extra data at line 1, column 4"},
      {"trailing comma", R"({"dashboard":{},})", "syntax error"},
      {"number for text", R"({"administrator":{"username":5}})",
       R"(cannot read number as string for key "administrator.username")"},
      {"string for object", R"({"dashboard":"dark"})",
       R"(cannot read string as object for key "dashboard")"},
      {"string for boolean", R"({"dashboard":{"header_links":[{"new_tab":"true"}]}})",
       R"(cannot read string as boolean for key "dashboard.header_links[0].new_tab")"},
      {"object for list", R"({"dashboard":{"footer_links":{}}})",
       R"(cannot read object as array for key "dashboard.footer_links")"},
      {"number in a list", R"({"dashboard":{"footer_links":[1]}})",
       R"(cannot read number as object for key "dashboard.footer_links[0]")"},
      {"bare date", R"({"home_assistant":{"installation_date":"2023-01-15"}})",
       R"(home_assistant.installation_date: parsing time "2023-01-15")"},
      {"date as number", R"({"home_assistant":{"installation_date":20230115}})",
       R"(cannot read number as string for key "home_assistant.installation_date")"},
      {"array document", "[]", "cannot read array as the configuration object"},
      {"string document", R"("x")", "cannot read string as the configuration object"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfigJSON(c.json);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message().find(c.message), std::string::npos)
        << parsed.error().message();
  }
}

TEST(ConfigWrite, CompactRecordOrderEveryKey) {
  EXPECT_EQ(FormatConfigJSON(FullConfig()).value(), kFullJSON);
  // An empty record still writes these keys: the zero instant as year 1, texts as empty strings
  // and absent lists as null. Only the meter's unit is left out, as an empty record holds kWh.
  EXPECT_EQ(
      FormatConfigJSON(Config{}).value(),
      R"({"home_assistant":{"installation_date":"0001-01-01T00:00:00Z","base_url":"","api_key":""},)"
      R"("sensors":{"polled_smart_energy_summation":"","fossil_percentage":""},)"
      R"("administrator":{"username":"","password_hash":""},)"
      R"("dashboard":{"name":"","theme":"","footer_links":null,"header_links":null}})");
}

// The meter's unit: absent (kWh) in older files and for kWh meters, so that
// their files read and write as before; Wh and MWh kept beside the meter.
TEST(ConfigMeterUnit, ReadWrittenAndConverted) {
  struct Case {
    const char *name;
    const char *sensors; ///< the "sensors" object in the file
    bool loads;
    const char *unit;    ///< as the record holds it, by name
    const char *written; ///< the "sensors" object written back
    float oneThousand;   ///< 1000 in the meter's unit, in kWh
  };
  // No key, null and kWh all load as kWh and are written back without the unit key, so a file that
  // spells kWh out comes back shorter. Unit names are case-sensitive, and a bad unit is an error
  // that never falls back to kWh.
  const Case cases[] = {
      {"no key", R"({"polled_smart_energy_summation":"m","fossil_percentage":"f"})", true, "kWh",
       R"({"polled_smart_energy_summation":"m","fossil_percentage":"f"})", 1000.0f},
      {"null",
       R"({"polled_smart_energy_summation":"m","polled_smart_energy_summation_unit":null,)"
       R"("fossil_percentage":"f"})",
       true, "kWh", R"({"polled_smart_energy_summation":"m","fossil_percentage":"f"})", 1000.0f},
      {"kWh",
       R"({"polled_smart_energy_summation":"m","polled_smart_energy_summation_unit":"kWh",)"
       R"("fossil_percentage":"f"})",
       true, "kWh", R"({"polled_smart_energy_summation":"m","fossil_percentage":"f"})", 1000.0f},
      {"Wh",
       R"({"polled_smart_energy_summation":"m","polled_smart_energy_summation_unit":"Wh",)"
       R"("fossil_percentage":"f"})",
       true, "Wh",
       R"({"polled_smart_energy_summation":"m","polled_smart_energy_summation_unit":"Wh",)"
       R"("fossil_percentage":"f"})",
       1.0f},
      {"MWh",
       R"({"polled_smart_energy_summation":"m","polled_smart_energy_summation_unit":"MWh",)"
       R"("fossil_percentage":"f"})",
       true, "MWh",
       R"({"polled_smart_energy_summation":"m","polled_smart_energy_summation_unit":"MWh",)"
       R"("fossil_percentage":"f"})",
       1e6f},
      {"unknown unit", R"({"polled_smart_energy_summation_unit":"GJ"})", false, "", "", 0},
      {"unit in other case", R"({"polled_smart_energy_summation_unit":"wh"})", false, "", "", 0},
      {"not a text", R"({"polled_smart_energy_summation_unit":1})", false, "", "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfigJSON(std::string(R"({"sensors":)") + c.sensors + "}");
    ASSERT_EQ(parsed.has_value(), c.loads) << (parsed ? "" : parsed.error().message());
    if (!c.loads) {
      EXPECT_NE(parsed.error().message().find("polled_smart_energy_summation_unit"),
                std::string::npos)
          << parsed.error().message();
      continue;
    }
    EXPECT_EQ(MeterUnitName(parsed->Sensors.PolledSmartEnergySummationUnit), c.unit);
    auto written = FormatConfigJSON(*parsed);
    ASSERT_TRUE(written);
    // The whole object is matched, from its key to the comma before the next one, so a unit key
    // written for kWh would be caught.
    EXPECT_NE(written->find(std::string(R"("sensors":)") + c.written + ","), std::string::npos)
        << *written;
    // Exact comparison of floats works here: 1000 / 1000 is 1 and 1000 * 1000 is 1e6, and a float
    // holds both without rounding.
    EXPECT_EQ(parsed->Sensors.MeterToKWh(1000.0f), c.oneThousand);
  }
  // Single precision: a Wh day of 1234.5 is 1234.5f / 1000.0f, rounded once.
  Sensors wh;
  // MeterUnit::kWh is the watt-hour, with k as the prefix of the constant; the kilowatt-hour is
  // MeterUnit::kKWh. Mixing them up gives results that are off by a factor of 1000.
  wh.PolledSmartEnergySummationUnit = MeterUnit::kWh;
  EXPECT_EQ(wh.MeterToKWh(1234.5f), 1234.5f / 1000.0f);
  Sensors other = wh;
  other.PolledSmartEnergySummationUnit = MeterUnit::kKWh;
  EXPECT_FALSE(wh == other) << "the unit counts in Equals";
}

TEST(ConfigWrite, EscapesTexts) {
  struct Case {
    const char *name;
    // A std::string and not a char pointer, because one case contains a NUL and passes its length
    // of 5 explicitly.
    std::string text;
    const char *json;
  };
  const Case kCases[] = {
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"short escapes", "a\\b\n\r\t", R"("a\\b\n\r\t")"},
      {"other controls", std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"valid multi-byte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"lone byte", "caf\xE9", R"("caf\ufffd")"},
      {"truncated sequence",
       "\xE2\x82"
       "x",
       R"("\ufffd\ufffdx")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"delete kept", "\x7f", "\"\x7f\""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Dashboard.Name = c.text;
    const std::string out = FormatConfigJSON(config).value();
    const std::string key = R"("dashboard":{"name":)";
    const std::size_t at = out.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::size_t start = at + key.size();
    // Cuts out the written name with its quotes, from behind its key up to the theme key. The cut
    // cannot end early, because a quote inside a text is written with a backslash in front.
    EXPECT_EQ(out.substr(start, out.find(",\"theme\"") - start), c.json);
    // What is written reads back (invalid bytes as U+FFFD).
    auto back = ParseConfigJSON(out);
    ASSERT_TRUE(back.has_value()) << back.error().message();
  }
}

TEST(ConfigWrite, Dates) {
  struct Case {
    const char *name;
    ktime::Instant date;
    const char *json; // nullptr: the write fails
  };
  // 120,000,000 nanoseconds are written as .12, with the trailing zeros dropped. Five hours behind
  // UTC, midnight on 15 January is 19:00 on the 14th. Years that do not fit four digits, such as
  // 10000 and -5, make the whole write fail.
  const Case kCases[] = {
      {"fraction", ktime::Instant::FromUnix(1673740800, 120'000'000, ktime::Zone::UTC()),
       "2023-01-15T00:00:00.12Z"},
      {"offset", ktime::Instant::FromUnix(1673740800, 0, ktime::Zone::Fixed(-5 * 3600)),
       "2023-01-14T19:00:00-05:00"},
      {"year 10000", ktime::Instant::FromCivil(10000, 1, 1, 0, 0, 0, 0, ktime::Zone::UTC()),
       nullptr},
      {"negative year", ktime::Instant::FromCivil(-5, 1, 1, 0, 0, 0, 0, ktime::Zone::UTC()),
       nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.HomeAssistant.InstallationDate = c.date;
    auto out = FormatConfigJSON(config);
    if (c.json == nullptr) {
      ASSERT_FALSE(out.has_value());
      EXPECT_NE(out.error().message().find("year outside of range"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(out->find(std::string("\"installation_date\":\"") + c.json + "\""), std::string::npos)
        << *out;
    // The same instant and zone come back.
    EXPECT_TRUE(ParseConfigJSON(*out).value().Equals(config));
  }
}

TEST(ConfigEquals, ComparesEverySettingButTheHandle) {
  struct Case {
    const char *name;
    std::function<void(Config &)> change;
    bool equal;
  };
  const Case kCases[] = {
      {"only the handle differs",
       [](Config &c) { c.db = sqlite::Database::Open(":memory:").value(); }, true},
      {"absent versus empty footer list", [](Config &c) { c.Dashboard.FooterLinks.reset(); },
       false},
      {"same instant with an offset",
       [](Config &c) {
         c.HomeAssistant.InstallationDate =
             c.HomeAssistant.InstallationDate.In(ktime::Zone::Fixed(3600));
       },
       false},
      {"same instant in the local zone",
       [](Config &c) {
         // Expected to differ even on a machine whose local zone is UTC, so the comparison has to
         // look at more than the instant and the offset.
         c.HomeAssistant.InstallationDate =
             c.HomeAssistant.InstallationDate.In(ktime::Zone::Local());
       },
       false},
      {"one nanosecond later",
       [](Config &c) {
         c.HomeAssistant.InstallationDate = c.HomeAssistant.InstallationDate.Add(1);
       },
       false},
      {"api key", [](Config &c) { c.HomeAssistant.APIKey += "x"; }, false},
      {"sensor", [](Config &c) { c.Sensors.PolledSmartEnergySummation = ""; }, false},
      {"password hash case", [](Config &c) { c.Administrator.PasswordHash = std::string(64, 'A'); },
       false},
      {"theme", [](Config &c) { c.Dashboard.Theme = "light"; }, false},
      {"link flag", [](Config &c) { (*c.Dashboard.HeaderLinks)[0].Primary = true; }, false},
      {"extra link", [](Config &c) { c.Dashboard.HeaderLinks->push_back(Link{}); }, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Config base = FullConfig();
    Config other = FullConfig();
    c.change(other);
    EXPECT_EQ(other.Equals(base), c.equal);
    EXPECT_EQ(base.Equals(other), c.equal);
  }
}

TEST(FormatURL, NormalisesSchemeAndAuthority) {
  struct Case {
    const char *input;
    const char *want; // nullptr: errBadHAFormat
  };
  static constexpr Case kCases[] = {
      {"10.0.0.5", "http://10.0.0.5"},
      {"https://10.0.0.5/", "https://10.0.0.5"},
      {"http://10.0.0.5/api", nullptr},
      {"http://10.0.0.5//", nullptr},
      {"HTTP://10.0.0.5", nullptr},
      {"http://10.0.0.5?x=1", "http://10.0.0.5?x=1"},
      {"", "http://"},
      {"homeassistant.local:8123", "http://homeassistant.local:8123"},
      {"http://user:pw@host:8123", "http://user:pw@host:8123"},
      {"https://h#frag", "https://h#frag"},
      {"ftp://h", nullptr},           // http://ftp: matches, //h is left
      {"http://a/http://b", nullptr}, // the second scheme does not hide the path
      {"http://ahttp://b", nullptr},  // the match stops at the first slash
      {"/", "http://"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.input);
    auto got = formatURL(c.input);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(errBadHAFormat));
      EXPECT_EQ(got.error().message(), "HomeAssistant base URL is badly formatted");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A scratch directory that is also the working directory while the test runs.
class ScratchDir : public ::testing::Test {
protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // mkdtemp overwrites the six X in place with a unique name, so it needs a writable string;
    // afterwards pattern holds the real path.
    std::string pattern = (fs::temp_directory_path() / "kelvara-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // LoadConfig takes no path and uses config.json and database.db in the working directory, so
    // without this step the tests would work on files outside the scratch directory.
    fs::current_path(dir_);
    // The umask belongs to the whole process and is put back in TearDown. With 022 fixed, the mode
    // checks do not depend on the shell that runs the tests: a file created with 0666 would come
    // out as 0644.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // The process leaves the scratch directory before it is removed, so that it does not end up in
    // a deleted working directory.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  static std::string Read(const fs::path &path) {
    // A file that cannot be opened reads as an empty text, so a comparison with "" does not prove
    // that the file exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const fs::path &path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  static fs::perms Mode(const fs::path &path) {
    return fs::status(path).permissions() & fs::perms::mask;
  }

  fs::path old_cwd_;
  fs::path dir_;
  mode_t old_umask_ = 0;
};

using WriteConfigFileTest = ScratchDir;

TEST_F(WriteConfigFileTest, CreatesOwnerOnlyFile) {
  ASSERT_TRUE(WriteConfigFile("config.json", FullConfig()).has_value());
  EXPECT_EQ(Read("config.json"), kFullJSON);
  // Under the umask of 022 an ordinary create would leave the file readable for group and others,
  // so WriteConfigFile has to ask for 0600 itself. The file holds the API key and the password
  // hash.
  EXPECT_EQ(Mode("config.json"), fs::perms::owner_read | fs::perms::owner_write);
}

// The file is replaced whole (a new inode), with the old one's mode.
TEST_F(WriteConfigFileTest, ReplacesKeepingMode) {
  // 4098 bytes, far longer than the new content, so a write over the old text without truncation
  // would leave a tail behind.
  Write("config.json", std::string(4096, ' ') + "{}");
  ::chmod("config.json", 0644);
  struct stat before {};
  ASSERT_EQ(::stat("config.json", &before), 0);

  ASSERT_TRUE(WriteConfigFile("config.json", FullConfig()).has_value());
  struct stat after {};
  ASSERT_EQ(::stat("config.json", &after), 0);
  EXPECT_EQ(Read("config.json"), kFullJSON); // nothing of the longer old content left
  // The new file is created while the old one still exists, so their inode numbers cannot be the
  // same. Writing in place would keep the number.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(".config.json.tmp"));
}

TEST_F(WriteConfigFileTest, FailuresLeaveTheFileAndReportTheOS) {
  Write("config.json", "{}");
  Config bad = FullConfig();
  bad.HomeAssistant.InstallationDate =
      ktime::Instant::FromCivil(10000, 1, 1, 0, 0, 0, 0, ktime::Zone::UTC());
  // Year 10000 cannot be formatted, so the write fails, and the old content has to survive.
  EXPECT_FALSE(WriteConfigFile("config.json", bad).has_value());
  EXPECT_EQ(Read("config.json"), "{}");

  fs::create_directory("folder");
  auto status = WriteConfigFile("folder", FullConfig());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "open folder: is a directory");

  status = WriteConfigFile("missing/config.json", FullConfig());
  ASSERT_FALSE(status.has_value());
  // The temporary file goes into the target's own directory, so a missing directory shows up when
  // that file is created, and the message carries its name and not that of config.json.
  EXPECT_EQ(status.error().message(), "create missing/.config.json.tmp: no such file or directory");
}

TEST_F(WriteConfigFileTest, WrittenFileLoadsBackEqual) {
  Config config = FullConfig();
  // Now one list is absent and the other, the footer's, is present but empty; null and [] must
  // each come back as they were.
  config.Dashboard.HeaderLinks.reset();
  config.Dashboard.Name = "<Home & \"Garden\">\xE2\x80\xA8";
  ASSERT_TRUE(WriteConfigFile("config.json", config).has_value());
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->isFirstRun);
  EXPECT_TRUE(loaded->config.Equals(config));
}

using LoadConfigTest = ScratchDir;

TEST_F(LoadConfigTest, NoFileGivesDefaultsAndCreatesTheTable) {
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(loaded->isFirstRun);
  // Holds although db is set here and null in defaultConfig, because Equals leaves the handle out.
  EXPECT_TRUE(loaded->config.Equals(defaultConfig()));
  ASSERT_NE(loaded->config.db, nullptr);
  EXPECT_TRUE(fs::exists("database.db"));
  EXPECT_FALSE(fs::exists("config.json"));

  auto st = loaded->config.db->Prepare(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'cache'");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Step().value());
  // SQLite stores the statement from CREATE TABLE on, without IF NOT EXISTS,
  // with each column added since written after the last one.
  EXPECT_EQ(st->ColumnText(0), "CREATE TABLE \"cache\" (\n"
                               "\t\t\"time\"\tNUMERIC NOT NULL,\n"
                               "\t\t\"green_energy_percentage\"\tREAL NOT NULL,\n"
                               "\t\t\"energy_consumption\"\tREAL NOT NULL, source TEXT,\n"
                               "\t\tPRIMARY KEY(\"time\")\n"
                               "\t)");
}

TEST_F(LoadConfigTest, ZeroBytesIsFirstRunButWhiteSpaceFails) {
  // A file of zero bytes counts as no configuration, while a single newline counts as a document
  // that is incomplete.
  Write("config.json", "");
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->isFirstRun);
  EXPECT_TRUE(loaded->config.Equals(defaultConfig()));

  Write("config.json", "\n");
  loaded = LoadConfig();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "config.json: incomplete JSON at line 2, column 1");
  EXPECT_EQ(Read("config.json"), "\n");
}

TEST_F(LoadConfigTest, LoadsTheFileWithoutDefaults) {
  Write("config.json", "{\"dashboard\":{\"theme\":\"dark\"}}\n");
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->isFirstRun);
  EXPECT_NE(loaded->config.db, nullptr);
  EXPECT_EQ(loaded->config.Dashboard.Theme, "dark");
  // A key missing from an existing file gives an empty value; the default name appears only on a
  // first run.
  EXPECT_EQ(loaded->config.Dashboard.Name, "");
  EXPECT_FALSE(loaded->config.Dashboard.HeaderLinks.has_value());
  EXPECT_TRUE(loaded->config.HomeAssistant.InstallationDate.IsZero());
}

// A table of an older version keeps its rows and gains the column `source`,
// NULL in the old rows; a second start leaves the table as it is.
TEST_F(LoadConfigTest, KeepsExistingCacheRows) {
  {
    // The handle goes out of scope at the end of this block, before LoadConfig opens the database
    // again.
    auto db = sqlite::Database::Open("database.db").value();
    ASSERT_TRUE(db->Exec(kCreateCacheTable).has_value());
    // An INSERT without column names needs one value for each column, so this works only as long
    // as kCreateCacheTable makes the three columns without source.
    ASSERT_TRUE(db->Exec("INSERT INTO cache VALUES(1, 2, 3)").has_value());
  }
  // The first round adds the column; the second finds it there and must not add it again, as
  // SQLite refuses a duplicate column name.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // source IS NULL is 1 or 0 for each row, so the sum counts the rows without a source. With the
    // single old row both results are 1; a table created anew would have no rows.
    auto st = loaded->config.db->Prepare("SELECT COUNT(*), SUM(source IS NULL) FROM cache");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE(st->Step().value());
    EXPECT_EQ(st->ColumnInt64(0), 1);
    EXPECT_EQ(st->ColumnInt64(1), 1);
  }
}

TEST_F(LoadConfigTest, ReportsEachFailingLayer) {
  struct Case {
    const char *name;
    std::function<void()> prepare;
    const char *message;
  };
  const Case kCases[] = {
      {"malformed file", [] { Write("config.json", "{\"dashboard\": {\n  \"name\": }\n}"); },
       "config.json: syntax error at line 2, column 11"},
      {"wrong type", [] { Write("config.json", R"({"administrator":{"username":1}})"); },
       R"(config.json: cannot read number as string for key "administrator.username")"},
      {"config.json is a folder", [] { fs::create_directory("config.json"); },
       "read config.json: is a directory"},
      {"database.db is a folder", [] { fs::create_directory("database.db"); },
       "unable to open database file"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a file or a whole folder and accepts a missing path, so no case depends
    // on what the one before it left behind.
    fs::remove_all("config.json");
    fs::remove_all("database.db");
    c.prepare();
    const bool had_file = fs::is_regular_file("config.json");
    const std::string before = had_file ? Read("config.json") : "";
    auto loaded = LoadConfig();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), c.message);
    if (had_file) {
      EXPECT_EQ(Read("config.json"), before);
    }
  }
}

} // namespace
} // namespace kelvara
