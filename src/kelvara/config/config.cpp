// Loading, comparing and writing the configuration record.
//
// config.json is read with Boost.JSON into a DOM and then mapped onto the
// record by walking its field tables (in config.hpp), with the matching rules
// users of the file rely on: a key is matched exactly or, failing that,
// without regard to letter case; unknown keys are skipped; null leaves a field
// empty (and makes a list absent); a value of the wrong JSON type fails the
// load naming the key. Writing walks the same tables, by hand so that the
// output is byte-for-byte stable: compact, every key in table order, and
// HTML-sensitive characters escaped.
#include "kelvara/config/config.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/file/file.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace kelvara {

namespace {

namespace json = boost::json;

constexpr const char *kConfigPath = "config.json";
constexpr const char *kDatabasePath = "./database.db";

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
      out += text::AsciiLower(key[i]);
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

base::Status ReadValue(const json::value &v, const std::string &path, std::string &out) {
  if (v.is_null())
    return {};
  if (!v.is_string())
    return base::Fail(WrongType(v, path, "string"));
  out = text::utf8::ReplaceInvalid(v.get_string());
  return {};
}

base::Status ReadValue(const json::value &v, const std::string &path, bool &out) {
  if (v.is_null())
    return {};
  if (!v.is_bool())
    return base::Fail(WrongType(v, path, "boolean"));
  out = v.get_bool();
  return {};
}

base::Status ReadValue(const json::value &v, const std::string &path, ktime::Instant &out) {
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

base::Status ReadValue(const json::value &v, const std::string &path, MeterUnit &out) {
  if (v.is_null())
    return {};
  if (!v.is_string())
    return base::Fail(WrongType(v, path, "string"));
  const auto unit = ParseMeterUnit(std::string_view(v.get_string()));
  if (!unit)
    return base::Fail(path + ": \"" + std::string(v.get_string()) +
                      "\" is not a unit of an energy meter (Wh, kWh or MWh)");
  out = *unit;
  return {};
}

base::Status ReadValue(const json::value &v, const std::string &path, LinkList &out);

// Maps the members of `object` onto `record` in document order, so that of two
// keys naming the same field the later one wins.
template <ConfigRecord Record>
base::Status ReadValue(const json::value &v, const std::string &path, Record &record) {
  if (v.is_null())
    return {};
  if (!v.is_object())
    return base::Fail(WrongType(v, path, "object"));
  for (const json::key_value_pair &member : v.get_object()) {
    const std::string_view key = member.key();
    bool matched = false;
    base::Status read;
    const auto readInto = [&](const auto &field) {
      matched = true;
      read = ReadValue(member.value(), Join(path, field.key), record.*field.member);
    };
    forEachField<Record>([&](const auto &field) {
      if (!matched && field.key == key)
        readInto(field);
    });
    if (!matched) {
      const std::string folded = FoldKey(key);
      forEachField<Record>([&](const auto &field) {
        if (!matched && FoldKey(field.key) == folded)
          readInto(field);
      });
    }
    if (!read)
      return read; // an unmatched key is not a key of the record: skipped
  }
  return {};
}

base::Status ReadValue(const json::value &v, const std::string &path, LinkList &out) {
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
    if (auto s = ReadValue(element, path + "[" + std::to_string(i++) + "]", link); !s)
      return s;
    links.push_back(std::move(link));
  }
  out = std::move(links);
  return {};
}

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
  text::AppendJSONString(out, s, text::JSONControls::kNumeric);
}

base::Status WriteValue(std::string &out, const std::string &s) {
  WriteString(out, s);
  return {};
}

base::Status WriteValue(std::string &out, bool b) {
  out += b ? "true" : "false";
  return {};
}

base::Status WriteValue(std::string &out, const ktime::Instant &t) {
  auto date = t.FormatRFC3339Nano();
  if (!date)
    return base::Fail(date.error());
  WriteString(out, *date);
  return {};
}

base::Status WriteValue(std::string &out, MeterUnit unit) {
  WriteString(out, MeterUnitName(unit));
  return {};
}

base::Status WriteValue(std::string &out, const LinkList &links);

template <ConfigRecord Record> base::Status WriteValue(std::string &out, const Record &record) {
  out += '{';
  base::Status written;
  bool first = true;
  forEachField<Record>([&](const auto &field) {
    if (!written)
      return;
    using Member = std::remove_cvref_t<decltype(record.*field.member)>;
    if (field.omitDefault && record.*field.member == Member{})
      return;
    if (!first)
      out += ',';
    first = false;
    WriteString(out, field.key);
    out += ':';
    auto s = WriteValue(out, record.*field.member);
    if (!s && (ConfigRecord<Member> || std::is_same_v<Member, LinkList>))
      written = s; // named by the field inside
    else if (!s)
      written = base::Fail(s.error().Wrap(std::string(field.key) + ": " + s.error().message()));
  });
  out += '}';
  return written;
}

base::Status WriteValue(std::string &out, const LinkList &links) {
  if (!links) {
    out += "null";
    return {};
  }
  out += '[';
  bool first = true;
  for (const Link &link : *links) {
    if (!first)
      out += ',';
    first = false;
    if (auto s = WriteValue(out, link); !s)
      return s;
  }
  out += ']';
  return {};
}

bool Same(const LinkList &a, const LinkList &b);

bool Same(const ktime::Instant &a, const ktime::Instant &b) {
  // Instant's == is same instant and same zone, which is what a changed date
  // means here.
  return a == b;
}
template <class T>
requires(!ConfigRecord<T>) bool Same(const T &a, const T &b) {
  return a == b;
}
template <ConfigRecord Record> bool Same(const Record &a, const Record &b) {
  bool same = true;
  forEachField<Record>(
      [&](const auto &field) { same = same && Same(a.*field.member, b.*field.member); });
  return same;
}
bool Same(const LinkList &a, const LinkList &b) {
  if (a.has_value() != b.has_value())
    return false;
  if (!a)
    return true;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                    [](const Link &x, const Link &y) { return Same(x, y); });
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
  // Every field of the tables; db is deliberately not compared.
  return Same(*this, other);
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
  if (auto s = ReadValue(root, "", config); !s)
    return base::Fail(s.error());
  return config;
}

base::Result<std::string> FormatConfigJSON(const Config &config) {
  std::string out;
  out.reserve(512);
  if (auto s = WriteValue(out, config); !s)
    return base::Fail(s.error());
  return out;
}

std::optional<MeterUnit> ParseMeterUnit(std::string_view unit) {
  if (unit == "kWh")
    return MeterUnit::kKWh;
  if (unit == "Wh")
    return MeterUnit::kWh;
  if (unit == "MWh")
    return MeterUnit::kMWh;
  return std::nullopt;
}

std::string_view MeterUnitName(MeterUnit unit) {
  switch (unit) {
  case MeterUnit::kWh:
    return "Wh";
  case MeterUnit::kMWh:
    return "MWh";
  case MeterUnit::kKWh:
    break;
  }
  return "kWh";
}

float Sensors::MeterToKWh(float consumption) const {
  switch (PolledSmartEnergySummationUnit) {
  case MeterUnit::kWh:
    return consumption / 1000.0f;
  case MeterUnit::kMWh:
    return consumption * 1000.0f;
  case MeterUnit::kKWh:
    break;
  }
  return consumption;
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

  // A save killed halfway leaves its temporary file, the token in it. Should
  // it not go now, the next save removes it or says why it cannot.
  (void)file::RemoveLeftover(kConfigPath);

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
