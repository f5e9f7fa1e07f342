// config.json byte for byte: every record a first run, a sample file or a
// save can write comes out exactly as the bytes below, which the writer of
// the hand-written format gave before the field table existed. A change here
// changes every installation's file.
#include "kelvara/config/config.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelvara {
namespace {

// The records whose config.json bytes are fixed: the first-run record, the
// empty one, the sample files, a saved form and every kind of text.
struct ByteCase {
  // Compared as text with the name in kWritten at the same index, so a new case needs the same
  // name in both places.
  const char *name;
  Config config;
};

// A text that does not parse becomes an empty Config instead of stopping the test, so it shows up
// later as bytes that differ from the sample's expected ones.
Config fromJSON(std::string_view text) {
  auto c = ParseConfigJSON(text);
  return c ? *c : Config{};
}

// Builds the inputs in the order of the rows in kWritten. The test pairs the two by index, so a
// case added, removed or moved here needs the same change there.
std::vector<ByteCase> byteCases() {
  std::vector<ByteCase> cases;
  cases.push_back({"first run", defaultConfig()});
  // An untouched Config still writes every section and key: the date comes out as
  // 0001-01-01T00:00:00Z, texts as "" and both link lists as null, because a list that was never
  // set is not the same as an empty one.
  cases.push_back({"empty record", Config{}});
  // The footer list is present but empty here and must come back as [], not null.
  cases.push_back(
      {"sample full.json",
       fromJSON(
           R"({"home_assistant":{"installation_date":"2023-01-15T00:00:00Z","base_url":"http://10.0.0.5:8123","api_key":"token"},"sensors":{"polled_smart_energy_summation":"sensor.meter","fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin","password_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},"dashboard":{"name":"Home","theme":"dark","footer_links":[],"header_links":[{"label":"A","destination":"/a","new_tab":true,"primary":false}]}})")});
  // A bare null is accepted as a document and gives the same bytes as the empty record.
  cases.push_back({"sample null.json", fromJSON("null")});
  // Keys match without regard to case, even "ſensors" with the long s (C5 BF), which folds to s.
  // The literal is split after \xBF because the e that follows is a hex digit and would be read
  // into the escape. The five bad bytes FF FE C0 AF ED become five U+FFFD characters while
  // parsing, so they are written as plain UTF-8. Unknown keys are dropped, a null flag stays
  // false, and a null list element becomes an empty link.
  cases.push_back(
      {"sample odd.json",
       fromJSON(
           "{\"HOME_ASSISTANT\":{\"Installation_Date\":\"0001-01-01T00:00:00-23:59\",\"BASE_URL\":"
           "\"h\\\\x\\ty\"},\"Key\":1,\"\xC5\xBF"
           "ensors\":{\"fossil_percentage\":\"\xFF\xFE\xC0\xAF\xED\"},\"dashboard\":{\"footer_"
           "links\":[{\"LABEL\":\"\\ud83d\\ude00\",\"new_tab\":null},null]},\"extra\":[1,{\"a\":["
           "true]}]}")});
  cases.push_back({"sample pretty.json", fromJSON(R"({
  "home_assistant": {
    "installation_date": "2024-03-31T01:59:59.123456789+02:00",
    "base_url": "https://ha.example:8123",
    "api_key": "eyWuuKaoJkTMEjF1JxO8.e30.x"
  },
  "sensors": {
    "polled_smart_energy_summation": "sensor.energy",
    "fossil_percentage": "sensor.grid_fossil_fuel_percentage"
  },
  "administrator": { "username": "root", "password_hash": null },
  "dashboard": {
    "name": "Caf\u00e9 <b>&amp;</b> \u2028 \"home\"",
    "theme": "default",
    "footer_links": null,
    "header_links": [
      { "label": "Admin", "destination": "/admin", "new_tab": false, "primary": false },
      { "label": "Site", "destination": "https://kelvara.org", "new_tab": true, "primary": true }
    ]
  }
})")});

  // Starts from the defaults, so the theme and the two header links in the expected bytes come
  // from defaultConfig and change with it.
  Config saved = defaultConfig();
  // Midnight at a fixed offset of 3600 seconds is written as 2024-03-31T00:00:00+01:00; the writer
  // keeps the zone and does not convert to UTC.
  saved.HomeAssistant.InstallationDate =
      ktime::Instant::FromCivil(2024, 3, 31, 0, 0, 0, 0, ktime::Zone::Fixed(3600));
  saved.HomeAssistant.BaseURL = "http://homeassistant.local:8123";
  saved.HomeAssistant.APIKey = "eyWuuKaoJkTMEjF1JxO8.eyJpc3MiOiJ4In0.sig";
  saved.Sensors.PolledSmartEnergySummation = "sensor.energy_meter";
  saved.Sensors.FossilPercentage = "sensor.grid_fossil_fuel_percentage";
  saved.Administrator.Username = "admin";
  saved.Administrator.PasswordHash =
      "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";
  saved.Dashboard.Name = "Our home";
  cases.push_back({"a saved form", saved});

  static constexpr char kEvery[] =
      "\"\\/\b\f\n\r\t\x01\x1f\x7f<>&' \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
      "\xE2\x80\xA8\xE2\x80\xA9\xE9\xE2\x82x\xED\xA0\x80\xC0\xAF\xF4\x90\x80\x80"
      "\0end";
  // The length is passed because the text holds a NUL: built from the pointer alone, the string
  // would stop there and lose "\0end". The 1 taken off is the literal's own terminator.
  const std::string every(kEvery, sizeof kEvery - 1);
  Config texts;
  // 1673740800 is 2023-01-15T00:00:00Z. Five and a half hours earlier on the local clock, with 120
  // ms written without trailing zeros, it reads 2023-01-14T18:30:00.12-05:30.
  texts.HomeAssistant.InstallationDate =
      ktime::Instant::FromUnix(1673740800, 120'000'000, ktime::Zone::Fixed(-(5 * 3600 + 30 * 60)));
  // The same text goes into every string field, so a field that were escaped differently from the
  // others would show.
  texts.HomeAssistant.BaseURL = every;
  texts.HomeAssistant.APIKey = every;
  texts.Sensors.PolledSmartEnergySummation = every;
  texts.Sensors.FossilPercentage = every;
  texts.Administrator.Username = every;
  texts.Administrator.PasswordHash = every;
  texts.Dashboard.Name = every;
  texts.Dashboard.Theme = every;
  // The first two links set opposite flags, so new_tab and primary cannot be swapped unnoticed;
  // the third is a default link, written with empty texts and both flags false.
  texts.Dashboard.FooterLinks =
      std::vector<Link>{{every, every, false, true}, {"", "", true, false}, {}};
  // Set but empty, so it is written as [] where an unset list gives null.
  texts.Dashboard.HeaderLinks = std::vector<Link>{};
  cases.push_back({"every kind of text", texts});

  // Only the date differs from the first-run record, which writes without error, so the failure
  // can come from the year alone.
  Config farFuture = defaultConfig();
  farFuture.HomeAssistant.InstallationDate =
      ktime::Instant::FromCivil(10000, 1, 1, 0, 0, 0, 0, ktime::Zone::UTC());
  cases.push_back({"a date past the year 9999", farFuture});
  return cases;
}

struct Written {
  const char *name;
  const char *bytes; ///< nullptr: the write fails
  // Read only when bytes is nullptr; the other rows leave it empty.
  const char *error; ///< the failure's message
};

const Written kWritten[] = {
    {"first run",
     "{\"home_assistant\":{\"installation_date\":\"0001-01-01T00:00:00Z\",\"base_url\":\"\",\"api_"
     "key\":\"\"},\"sensors\":{\"polled_smart_energy_summation\":\"\",\"fossil_percentage\":\"\"},"
     "\"administrator\":{\"username\":\"\",\"password_hash\":\"\"},\"dashboard\":{\"name\":"
     "\"Kelvara\",\"theme\":\"default\",\"footer_links\":null,\"header_links\":[{\"label\":"
     "\"Admin\",\"destination\":\"/"
     "admin\",\"new_tab\":false,\"primary\":false},{\"label\":\"Kelvara\",\"destination\":\"https:/"
     "/kelvara.org\",\"new_tab\":true,\"primary\":true}]}}",
     ""},
    {"empty record",
     "{\"home_assistant\":{\"installation_date\":\"0001-01-01T00:00:00Z\",\"base_url\":\"\",\"api_"
     "key\":\"\"},\"sensors\":{\"polled_smart_energy_summation\":\"\",\"fossil_percentage\":\"\"},"
     "\"administrator\":{\"username\":\"\",\"password_hash\":\"\"},\"dashboard\":{\"name\":\"\","
     "\"theme\":\"\",\"footer_links\":null,\"header_links\":null}}",
     ""},
    {"sample full.json",
     "{\"home_assistant\":{\"installation_date\":\"2023-01-15T00:00:00Z\",\"base_url\":\"http://"
     "10.0.0.5:8123\",\"api_key\":\"token\"},\"sensors\":{\"polled_smart_energy_summation\":"
     "\"sensor.meter\",\"fossil_percentage\":\"sensor.fossil\"},\"administrator\":{\"username\":"
     "\"admin\",\"password_hash\":"
     "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"},\"dashboard\":{"
     "\"name\":\"Home\",\"theme\":\"dark\",\"footer_links\":[],\"header_links\":[{\"label\":\"A\","
     "\"destination\":\"/a\",\"new_tab\":true,\"primary\":false}]}}",
     ""},
    {"sample null.json",
     "{\"home_assistant\":{\"installation_date\":\"0001-01-01T00:00:00Z\",\"base_url\":\"\",\"api_"
     "key\":\"\"},\"sensors\":{\"polled_smart_energy_summation\":\"\",\"fossil_percentage\":\"\"},"
     "\"administrator\":{\"username\":\"\",\"password_hash\":\"\"},\"dashboard\":{\"name\":\"\","
     "\"theme\":\"\",\"footer_links\":null,\"header_links\":null}}",
     ""},
    {"sample odd.json",
     "{\"home_assistant\":{\"installation_date\":\"0001-01-01T00:00:00-23:59\",\"base_url\":"
     "\"h\\\\x\\ty\",\"api_key\":\"\"},\"sensors\":{\"polled_smart_energy_summation\":\"\","
     "\"fossil_percentage\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"},"
     "\"administrator\":{\"username\":\"\",\"password_hash\":\"\"},\"dashboard\":{\"name\":\"\","
     "\"theme\":\"\",\"footer_links\":[{\"label\":\"\xF0\x9F\x98\x80\",\"destination\":\"\",\"new_"
     "tab\":false,\"primary\":false},{\"label\":\"\",\"destination\":\"\",\"new_tab\":false,"
     "\"primary\":false}],\"header_links\":null}}",
     ""},
    {"sample pretty.json",
     "{\"home_assistant\":{\"installation_date\":\"2024-03-31T01:59:59.123456789+02:00\",\"base_"
     "url\":\"https://"
     "ha.example:8123\",\"api_key\":\"eyWuuKaoJkTMEjF1JxO8.e30.x\"},\"sensors\":{\"polled_smart_"
     "energy_summation\":\"sensor.energy\",\"fossil_percentage\":\"sensor.grid_fossil_fuel_"
     "percentage\"},\"administrator\":{\"username\":\"root\",\"password_hash\":\"\"},\"dashboard\":"
     "{\"name\":\"Caf\xC3\xA9 \\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e \\u2028 "
     "\\\"home\\\"\",\"theme\":\"default\",\"footer_links\":null,\"header_links\":[{\"label\":"
     "\"Admin\",\"destination\":\"/"
     "admin\",\"new_tab\":false,\"primary\":false},{\"label\":\"Site\",\"destination\":\"https://"
     "kelvara.org\",\"new_tab\":true,\"primary\":true}]}}",
     ""},
    {"a saved form",
     "{\"home_assistant\":{\"installation_date\":\"2024-03-31T00:00:00+01:00\",\"base_url\":\"http:"
     "//"
     "homeassistant.local:8123\",\"api_key\":\"eyWuuKaoJkTMEjF1JxO8.eyJpc3MiOiJ4In0.sig\"},"
     "\"sensors\":{\"polled_smart_energy_summation\":\"sensor.energy_meter\",\"fossil_percentage\":"
     "\"sensor.grid_fossil_fuel_percentage\"},\"administrator\":{\"username\":\"admin\",\"password_"
     "hash\":\"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8\"},\"dashboard\":{"
     "\"name\":\"Our "
     "home\",\"theme\":\"default\",\"footer_links\":null,\"header_links\":[{\"label\":\"Admin\","
     "\"destination\":\"/"
     "admin\",\"new_tab\":false,\"primary\":false},{\"label\":\"Kelvara\",\"destination\":\"https:/"
     "/kelvara.org\",\"new_tab\":true,\"primary\":true}]}}",
     ""},
    {"every kind of text",
     "{\"home_assistant\":{\"installation_date\":\"2023-01-14T18:30:00.12-05:30\",\"base_url\":"
     "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\",\"api_key\":\"\\\"\\\\/"
     "\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\"},\"sensors\":{\"polled_smart_energy_"
     "summation\":\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\",\"fossil_percentage\":\"\\\"\\\\/"
     "\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\"},\"administrator\":{\"username\":"
     "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\",\"password_hash\":\"\\\"\\\\/"
     "\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\"},\"dashboard\":{\"name\":\"\\\"\\\\/"
     "\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\",\"theme\":\"\\\"\\\\/"
     "\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\",\"footer_links\":[{\"label\":"
     "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\",\"destination\":\"\\\"\\\\/"
     "\\u0008\\u000c\\n\\r\\t\\u0001\\u001f\x7F\\u003c\\u003e\\u0026' "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"
     "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\u0000end\",\"new_tab\":false,\"primary\":true},{"
     "\"label\":\"\",\"destination\":\"\",\"new_tab\":true,\"primary\":false},{\"label\":\"\","
     "\"destination\":\"\",\"new_tab\":false,\"primary\":false}],\"header_links\":[]}}",
     ""},
    {"a date past the year 9999", nullptr, "installation_date: year outside of range [0,9999]"},
};

TEST(ConfigBytes, EveryRecordIsWrittenAsBefore) {
  const std::vector<ByteCase> cases = byteCases();
  // Checked before the loop because kWritten is indexed with the position in cases; a missing row
  // would otherwise be read past the end.
  ASSERT_EQ(cases.size(), std::size(kWritten));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ByteCase &c = cases[i];
    const Written &want = kWritten[i];
    SCOPED_TRACE(c.name);
    // Stops the test when the two lists are out of step, since every later comparison would then
    // set a record against another one's bytes.
    ASSERT_STREQ(c.name, want.name);
    const auto out = FormatConfigJSON(c.config);
    if (want.bytes == nullptr) {
      // Must end the test if the write succeeded, because the next line reads the error, which
      // exists only without a value.
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), want.error);
      continue;
    }
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // An EXPECT, so one record with different bytes does not hide the results of those after it.
    EXPECT_EQ(*out, want.bytes);
  }
}

} // namespace
} // namespace kelvara
