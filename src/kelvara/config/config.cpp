// Loading, comparing and writing the configuration record.
//
// config.json is read with Boost.JSON into a DOM and then mapped onto the
// record by hand, with the matching rules users of the file rely on: a key is
// matched exactly or, failing that, without regard to letter case; unknown keys
// are skipped; null leaves a field empty (and makes a list absent); a value of
// the wrong JSON type fails the load naming the key. Writing is hand-rolled so
// that the output is byte-for-byte stable: compact, every key in record order,
// and HTML-sensitive characters escaped.
#include "kelvara/config/config.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/file/file.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace kelvara {

namespace {

namespace json = boost::json;

constexpr const char *kConfigPath = "config.json";
constexpr const char *kDatabasePath = "./database.db";

// ---- UTF-8 ----

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first
// byte does not begin one (overlong forms and surrogates are invalid).
std::size_t ValidSequence(std::string_view s) {
  const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  const unsigned char c0 = b(0);
  if (c0 < 0x80)
    return 1;
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF; // range of the second byte
  if (in(c0, 0xC2, 0xDF)) {
    len = 2;
  } else if (in(c0, 0xE0, 0xEF)) {
    len = 3;
    if (c0 == 0xE0)
      lo = 0xA0;
    else if (c0 == 0xED)
      hi = 0x9F;
  } else if (in(c0, 0xF0, 0xF4)) {
    len = 4;
    if (c0 == 0xF0)
      lo = 0x90;
    else if (c0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || !in(b(1), lo, hi))
    return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (!in(b(i), 0x80, 0xBF))
      return 0;
  return len;
}

// Every byte that does not begin a valid sequence becomes U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = ValidSequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

// ---- Reading ----

// Keys compared without regard to case: ASCII letters, plus the two non-ASCII
// characters that fold to ASCII letters (KELVIN SIGN to k, LONG S to s).
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      const char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

const char *KindName(const json::value &v) {
  switch (v.kind()) {
  case json::kind::null:
    return "null";
  case json::kind::bool_:
    return "boolean";
  case json::kind::int64:
  case json::kind::uint64:
  case json::kind::double_:
    return "number";
  case json::kind::string:
    return "string";
  case json::kind::array:
    return "array";
  case json::kind::object:
    return "object";
  }
  return "value";
}

base::Error WrongType(const json::value &v, const std::string &path, std::string_view expected) {
  return base::Error("cannot read " + std::string(KindName(v)) + " as " + std::string(expected) +
                     " for key \"" + path + "\"");
}

std::string Join(const std::string &parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// One field of a record: its key in the file and how to read a value into it.
template <class Record> struct Field {
  std::string_view key;
  base::Status (*read)(const json::value &, const std::string &path, Record &);
};

// Maps the members of `object` onto `record` in document order, so that of two
// keys naming the same field the later one wins.
template <class Record, std::size_t N>
base::Status ReadObject(const json::value &v, const std::string &path, Record &record,
                        const Field<Record> (&fields)[N]) {
  if (v.is_null())
    return {};
  if (!v.is_object())
    return base::Fail(WrongType(v, path, "object"));
  for (const json::key_value_pair &member : v.get_object()) {
    const std::string_view key = member.key();
    const Field<Record> *match = nullptr;
    for (const Field<Record> &f : fields)
      if (f.key == key) {
        match = &f;
        break;
      }
    if (match == nullptr) {
      const std::string folded = FoldKey(key);
      for (const Field<Record> &f : fields)
        if (FoldKey(f.key) == folded) {
          match = &f;
          break;
        }
    }
    if (match == nullptr)
      continue; // not a key of the record
    if (auto s = match->read(member.value(), Join(path, match->key), record); !s)
      return s;
  }
  return {};
}

base::Status ReadText(const json::value &v, const std::string &path, std::string &out) {
  if (v.is_null())
    return {};
  if (!v.is_string())
    return base::Fail(WrongType(v, path, "string"));
  out = ValidUTF8(v.get_string());
  return {};
}

base::Status ReadBool(const json::value &v, const std::string &path, bool &out) {
  if (v.is_null())
    return {};
  if (!v.is_bool())
    return base::Fail(WrongType(v, path, "boolean"));
  out = v.get_bool();
  return {};
}

base::Status ReadInstant(const json::value &v, const std::string &path, ktime::Instant &out) {
  if (v.is_null())
    return {};
  if (!v.is_string())
    return base::Fail(WrongType(v, path, "string"));
  auto t = ktime::ParseRFC3339(std::string_view(v.get_string()));
  if (!t)
    return base::Fail(t.error().Wrap(path + ": " + t.error().message()));
  out = *t;
  return {};
}

#define KELVARA_TEXT(Record, key, member)                                                          \
  Field<Record> {                                                                                  \
    key, [](const json::value &v, const std::string &p, Record &r) {                               \
      return ReadText(v, p, r.member);                                                             \
    }                                                                                              \
  }
#define KELVARA_BOOL(Record, key, member)                                                          \
  Field<Record> {                                                                                  \
    key, [](const json::value &v, const std::string &p, Record &r) {                               \
      return ReadBool(v, p, r.member);                                                             \
    }                                                                                              \
  }

const Field<Link> kLinkFields[] = {
    KELVARA_TEXT(Link, "label", Label),
    KELVARA_TEXT(Link, "destination", Destination),
    KELVARA_BOOL(Link, "new_tab", NewTab),
    KELVARA_BOOL(Link, "primary", Primary),
};

base::Status ReadLinks(const json::value &v, const std::string &path, LinkList &out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array())
    return base::Fail(WrongType(v, path, "array"));
  std::vector<Link> links;
  links.reserve(v.get_array().size());
  std::size_t i = 0;
  for (const json::value &element : v.get_array()) {
    Link link;
    if (auto s = ReadObject(element, path + "[" + std::to_string(i++) + "]", link, kLinkFields); !s)
      return s;
    links.push_back(std::move(link));
  }
  out = std::move(links);
  return {};
}

const Field<HomeAssistant> kHomeAssistantFields[] = {
    {"installation_date", [](const json::value &v, const std::string &p,
                             HomeAssistant &r) { return ReadInstant(v, p, r.InstallationDate); }},
    KELVARA_TEXT(HomeAssistant, "base_url", BaseURL),
    KELVARA_TEXT(HomeAssistant, "api_key", APIKey),
};

const Field<Sensors> kSensorsFields[] = {
    KELVARA_TEXT(Sensors, "polled_smart_energy_summation", PolledSmartEnergySummation),
    KELVARA_TEXT(Sensors, "fossil_percentage", FossilPercentage),
};

const Field<Administrator> kAdministratorFields[] = {
    KELVARA_TEXT(Administrator, "username", Username),
    KELVARA_TEXT(Administrator, "password_hash", PasswordHash),
};

const Field<Dashboard> kDashboardFields[] = {
    KELVARA_TEXT(Dashboard, "name", Name),
    KELVARA_TEXT(Dashboard, "theme", Theme),
    {"footer_links", [](const json::value &v, const std::string &p,
                        Dashboard &r) { return ReadLinks(v, p, r.FooterLinks); }},
    {"header_links", [](const json::value &v, const std::string &p,
                        Dashboard &r) { return ReadLinks(v, p, r.HeaderLinks); }},
};

#undef KELVARA_TEXT
#undef KELVARA_BOOL

const Field<Config> kConfigFields[] = {
    {"home_assistant",
     [](const json::value &v, const std::string &p, Config &r) {
       return ReadObject(v, p, r.HomeAssistant, kHomeAssistantFields);
     }},
    {"sensors", [](const json::value &v, const std::string &p,
                   Config &r) { return ReadObject(v, p, r.Sensors, kSensorsFields); }},
    {"administrator",
     [](const json::value &v, const std::string &p, Config &r) {
       return ReadObject(v, p, r.Administrator, kAdministratorFields);
     }},
    {"dashboard", [](const json::value &v, const std::string &p,
                     Config &r) { return ReadObject(v, p, r.Dashboard, kDashboardFields); }},
};

// "line L, column C" of a byte offset, both counted from 1.
std::string Position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// ---- Writing ----

void WriteString(std::string &out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control characters, and the characters that could end a script or
        // start markup when the JSON is embedded in HTML.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
      }
      s.remove_prefix(1);
      continue;
    }
    const std::size_t n = ValidSequence(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
    } else if (s.substr(0, n) == "\xE2\x80\xA8") {
      out += "\\u2028";
      s.remove_prefix(n);
    } else if (s.substr(0, n) == "\xE2\x80\xA9") {
      out += "\\u2029";
      s.remove_prefix(n);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  out += '"';
}

void WriteKey(std::string &out, std::string_view key) {
  WriteString(out, key);
  out += ':';
}

void WriteLinks(std::string &out, const LinkList &links) {
  if (!links) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const Link &link : *links) {
    if (!first)
      out += ',';
    first = false;
    out += '{';
    WriteKey(out, "label");
    WriteString(out, link.Label);
    out += ',';
    WriteKey(out, "destination");
    WriteString(out, link.Destination);
    out += ',';
    WriteKey(out, "new_tab");
    out += link.NewTab ? "true" : "false";
    out += ',';
    WriteKey(out, "primary");
    out += link.Primary ? "true" : "false";
    out += '}';
  }
  out += ']';
}

// Saves of config.json from concurrent admin requests must not interleave.
std::mutex &WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

// Test hook, never set in use: KELVARA_TEST_SAVE_STEP_MS=<n> pauses n ms
// before every step of a save and writes in pieces of 16 bytes, so that the
// integration tests can stop the process at many points of one.
file::ReplaceOptions SaveOptions() {
  file::ReplaceOptions options;
  const char *pause = std::getenv("KELVARA_TEST_SAVE_STEP_MS");
  const long ms = pause != nullptr ? std::strtol(pause, nullptr, 10) : 0;
  if (ms > 0) {
    options.beforeStep = [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    options.writePiece = 16;
  }
  return options;
}

} // namespace

bool Config::Equals(const Config &other) const {
  // Instant's == is same instant and same zone, which is what a changed date
  // means here; db is deliberately not compared.
  return HomeAssistant == other.HomeAssistant && Sensors == other.Sensors &&
         Administrator == other.Administrator && Dashboard == other.Dashboard;
}

Config defaultConfig() {
  Config c;
  c.Dashboard.Theme = "default";
  c.Dashboard.Name = "Kelvara";
  c.Dashboard.HeaderLinks = std::vector<Link>{
      Link{"Admin", "/admin", false, false},
      Link{"Kelvara", std::string(kProjectSite), true, true},
  };
  return c;
}

base::Result<Config> ParseConfigJSON(std::string_view text) {
  json::parse_options options;
  // Hand-edited files may hold other encodings; such bytes are read as U+FFFD
  // rather than refusing the whole file.
  options.allow_invalid_utf8 = true;
  json::parser parser(json::storage_ptr(), options);
  boost::system::error_code ec;
  const std::size_t consumed = parser.write(text.data(), text.size(), ec);
  if (ec)
    return base::Fail(ec.message() + " at " + Position(text, consumed));
  const json::value root = parser.release();
  // A file holding only null is an empty record, like {}.
  if (!root.is_null() && !root.is_object())
    return base::Fail("cannot read " + std::string(KindName(root)) +
                      " as the configuration object");
  Config config;
  if (auto s = ReadObject(root, "", config, kConfigFields); !s)
    return base::Fail(s.error());
  return config;
}

base::Result<std::string> FormatConfigJSON(const Config &config) {
  auto date = config.HomeAssistant.InstallationDate.FormatRFC3339Nano();
  if (!date)
    return base::Fail(date.error().Wrap("installation_date: " + date.error().message()));

  std::string out;
  out.reserve(512);
  out += '{';
  WriteKey(out, "home_assistant");
  out += '{';
  WriteKey(out, "installation_date");
  WriteString(out, *date);
  out += ',';
  WriteKey(out, "base_url");
  WriteString(out, config.HomeAssistant.BaseURL);
  out += ',';
  WriteKey(out, "api_key");
  WriteString(out, config.HomeAssistant.APIKey);
  out += "},";
  WriteKey(out, "sensors");
  out += '{';
  WriteKey(out, "polled_smart_energy_summation");
  WriteString(out, config.Sensors.PolledSmartEnergySummation);
  out += ',';
  WriteKey(out, "fossil_percentage");
  WriteString(out, config.Sensors.FossilPercentage);
  out += "},";
  WriteKey(out, "administrator");
  out += '{';
  WriteKey(out, "username");
  WriteString(out, config.Administrator.Username);
  out += ',';
  WriteKey(out, "password_hash");
  WriteString(out, config.Administrator.PasswordHash);
  out += "},";
  WriteKey(out, "dashboard");
  out += '{';
  WriteKey(out, "name");
  WriteString(out, config.Dashboard.Name);
  out += ',';
  WriteKey(out, "theme");
  WriteString(out, config.Dashboard.Theme);
  out += ',';
  WriteKey(out, "footer_links");
  WriteLinks(out, config.Dashboard.FooterLinks);
  out += ',';
  WriteKey(out, "header_links");
  WriteLinks(out, config.Dashboard.HeaderLinks);
  out += "}}";
  return out;
}

base::Status WriteConfigFile(const std::string &path, const Config &config) {
  // Serialise first: a record that cannot be written leaves the file alone.
  auto content = FormatConfigJSON(config);
  if (!content)
    return base::Fail(content.error());
  std::lock_guard lock(WriteMutex());
  return file::Replace(path, *content, SaveOptions());
}

void BlockConfigWrites() {
  WriteMutex().lock(); // never unlocked: the process is about to end
}

base::Result<std::string> formatURL(std::string_view url) {
  // One trailing "/" goes, then a missing scheme is added. For every input but
  // the empty one this is the same as adding first; the empty text becomes
  // "http://" instead of losing a slash of the scheme just added.
  std::string text(url);
  if (text.ends_with('/'))
    text.pop_back();
  if (!text.starts_with("http://") && !text.starts_with("https://"))
    text.insert(0, "http://");

  // Remove every non-overlapping match of https?://[^/]* from left to right;
  // what is left over is a path (or a stray scheme) and makes the URL bad.
  std::string_view rest = text;
  bool leftover = false;
  while (!rest.empty()) {
    std::size_t scheme = 0;
    if (rest.starts_with("https://"))
      scheme = 8;
    else if (rest.starts_with("http://"))
      scheme = 7;
    if (scheme == 0) {
      leftover = true;
      break;
    }
    rest.remove_prefix(scheme);
    const std::size_t slash = rest.find('/');
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  if (leftover)
    return base::Fail(errBadHAFormat);
  return text;
}

base::Status CreateCacheTable(sqlite::Database &db) {
  if (auto s = db.Exec(kCreateCacheTable); !s)
    return s;
  // Tables made before rows said where they came from gain the column; their
  // rows read as measured days (NULL).
  auto columns = db.Prepare("SELECT name FROM pragma_table_info('cache')");
  if (!columns)
    return base::Fail(columns.error());
  bool present = false;
  if (auto s = columns->ForEach([&present](const sqlite::Row &row) -> base::Status {
        present = present || row.Text(0) == "source";
        return {};
      });
      !s)
    return s;
  if (present)
    return {};
  return db.Exec(kAddSourceColumn);
}

base::Result<LoadedConfig> LoadConfig() {
  auto db = sqlite::Database::Open(kDatabasePath);
  if (!db)
    return base::Fail(db.error());
  if (auto s = CreateCacheTable(**db); !s)
    return base::Fail(s.error());

  LoadedConfig defaults{defaultConfig(), true};
  defaults.config.db = *db;

  bool missing = false;
  auto content = file::ReadWhole(kConfigPath, &missing);
  if (!content) {
    if (missing)
      return defaults;
    return base::Fail(content.error());
  }
  if (content->empty())
    return defaults;

  auto parsed = ParseConfigJSON(*content);
  if (!parsed)
    return base::Fail(
        parsed.error().Wrap(std::string(kConfigPath) + ": " + parsed.error().message()));
  LoadedConfig loaded{std::move(*parsed), false};
  loaded.config.db = *db;
  return loaded;
}

} // namespace kelvara
