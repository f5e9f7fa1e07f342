// The configuration record, its file config.json, and the operations of the
// system that need it. Config is built once at start-up by LoadConfig and is
// read-only afterwards: request handlers and the hourly job share it by
// reference. What changes while the program runs (the update status, the
// kept dashboard page, the page engine) is not here but in the RunningState
// (pages/running_state.hpp) that start-up hands to the operations needing it.
// Each record's fields are listed once, in its field table (at the end).
// The operations are declared here and implemented by concern:
// config/config.cpp (loading, saving, comparing), history/requests.cpp (Home
// Assistant history and its daily reductions), cache/database.cpp (the day
// cache), pages/dashboard.cpp (the dashboard) and pages/admin.cpp
// (administration).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace sqlite {
class Database;
}
namespace web {
class Context;
}

namespace kelvara {

struct DayData;
struct HistoryChange;
struct HistoryEntry;
class RunningState;
class StatisticsSession;
class UpdateStatus;
struct Warning;

/// The fixed error of formatURL.
inline const base::Error errBadHAFormat =
    base::Error::Fixed("HomeAssistant base URL is badly formatted");

struct HomeAssistant {
  ktime::Instant InstallationDate; ///< zero instant: not set
  std::string BaseURL;
  std::string APIKey;
  bool operator==(const HomeAssistant &) const = default;
};

/// The unit of an energy meter. kWh is what a config.json without the key
/// (from older versions, or for a kWh meter) means.
enum class MeterUnit : std::uint8_t { kKWh, kWh, kMWh };

struct Sensors {
  std::string PolledSmartEnergySummation;
  /// The unit the meter counts in, found by the save that chose it.
  MeterUnit PolledSmartEnergySummationUnit = MeterUnit::kKWh;
  std::string FossilPercentage;
  bool operator==(const Sensors &) const = default;

  /// A consumption counted in the meter's unit, in kWh: one single-precision
  /// division or multiplication, none for kWh.
  [[nodiscard]] float MeterToKWh(float consumption) const;
};

/// The unit Home Assistant gives ("Wh", "kWh", "MWh"), or nothing for
/// another one.
[[nodiscard]] std::optional<MeterUnit> ParseMeterUnit(std::string_view unit);
/// "Wh", "kWh" or "MWh".
[[nodiscard]] std::string_view MeterUnitName(MeterUnit unit);

struct Administrator {
  std::string Username;
  std::string PasswordHash; ///< empty: no administrator, every request authorised
  bool operator==(const Administrator &) const = default;
};

struct Link {
  std::string Label;
  std::string Destination;
  bool NewTab = false;
  bool Primary = false;
  bool operator==(const Link &) const = default;
};

/// A list that may be absent (written as null) or present, possibly empty.
using LinkList = std::optional<std::vector<Link>>;

struct Dashboard {
  std::string Name;
  std::string Theme;
  LinkList FooterLinks;
  LinkList HeaderLinks;
  bool operator==(const Dashboard &) const = default;
};

/// The address of the project's web site, the default second header link.
inline constexpr std::string_view kProjectSite = "https://kelvara.org";

class Config {
public:
  std::shared_ptr<sqlite::Database> db; ///< attached by LoadConfig; never in the file
  kelvara::HomeAssistant HomeAssistant;
  kelvara::Sensors Sensors;
  kelvara::Administrator Administrator;
  kelvara::Dashboard Dashboard;

  /// Same settings, the database handle aside; dates must also share their zone.
  [[nodiscard]] bool Equals(const Config &other) const;

  // ---- Home Assistant history (history/requests.cpp) ----
  [[nodiscard]] base::Result<std::vector<HistoryChange>>
  queryHistory(std::string_view entityID, const ktime::Instant &startTime,
               const ktime::Instant &endTime) const;
  [[nodiscard]] base::Result<std::vector<HistoryChange>>
  getDayHistory(std::string_view entityID, const ktime::Instant &t) const;
  [[nodiscard]] base::Result<DayData>
  historyAverageAndConvertToGreen(std::string_view entityID, const ktime::Instant &t) const;
  /// The delta reductions read the configured meter: its days come in kWh,
  /// converted from the meter's unit (Sensors::MeterToKWh).
  [[nodiscard]] base::Result<DayData> historyDelta(std::string_view entityID,
                                                   const ktime::Instant &t) const;
  /// The bulk forms; with `statistics`, a date without any parsed raw
  /// sample takes its value from the hourly statistics when there are any
  /// (history/statistics.hpp), before gap filling.
  [[nodiscard]] base::Result<std::vector<DayData>>
  historyBulkAverageAndConvertToGreen(std::string_view entityID, const ktime::Instant &startTime,
                                      const ktime::Instant &endTime,
                                      StatisticsSession *statistics = nullptr) const;
  [[nodiscard]] base::Result<std::vector<DayData>>
  historyBulkDelta(std::string_view entityID, const ktime::Instant &startTime,
                   const ktime::Instant &endTime, StatisticsSession *statistics = nullptr) const;

  // ---- Day cache (cache/database.cpp) ----
  /// One history update; its outcome goes to `status`.
  void UpdateHistory(UpdateStatus &status) const;
  /// Refills the dates from `pastTime`'s to today's. When Home Assistant's
  /// statistics were needed and could not be had, the refill still succeeds
  /// (those dates filled) and `statisticsFailure`, if given, says why.
  [[nodiscard]] base::Status
  refreshCacheFromPast(const ktime::Instant &pastTime,
                       std::optional<std::string> *statisticsFailure = nullptr) const;
  [[nodiscard]] base::Status
  refreshCacheFromInstall(std::optional<std::string> *statisticsFailure = nullptr) const;
  [[nodiscard]] base::Result<std::vector<HistoryEntry>> readHistory() const;
  /// Every cached row, in key order: the history pages and the export.
  [[nodiscard]] base::Result<std::vector<HistoryEntry>> readAllDays() const;

  // ---- Administration (pages/admin.cpp) ----
  /// True when no password is configured, Home Assistant's ingress names
  /// its administrator, or the request's session is live.
  [[nodiscard]] bool IsAuthorized(web::Context &c, RunningState &state) const;
  [[nodiscard]] base::Status AdminEndpoint(web::Context &c, RunningState &state) const;
  // Two overloads, not a default argument: that would need Warning complete
  // here, as clang checks a default argument where it is declared.
  [[nodiscard]] base::Status RenderAdminPanel(web::Context &c, const RunningState &state) const;
  [[nodiscard]] base::Status RenderAdminPanel(web::Context &c, const RunningState &state,
                                              const std::vector<Warning> &warning) const;

  // ---- The dashboard (pages/dashboard.cpp) ----
  [[nodiscard]] base::Status RenderIndex(web::Context &c, const RunningState &state) const;
  /// The dashboard page "index" rendered afresh into `out`.
  [[nodiscard]] base::Status renderIndexPage(std::string &out, const RunningState &state,
                                             std::string_view base = "") const;
};

/// The built-in first-run configuration (no database handle).
[[nodiscard]] Config defaultConfig();

struct LoadedConfig {
  Config config;
  bool isFirstRun = false;
};

/// Opens ./database.db (creating the cache table), then reads ./config.json:
/// missing or zero bytes gives defaultConfig() and isFirstRun. Errors carry the
/// failing layer's message; config.json is never written here.
[[nodiscard]] base::Result<LoadedConfig> LoadConfig();

/// Reads a config.json text into a new, empty record (no handle attached).
[[nodiscard]] base::Result<Config> ParseConfigJSON(std::string_view text);

/// The compact JSON of config.json; fails for a year outside 0..9999.
[[nodiscard]] base::Result<std::string> FormatConfigJSON(const Config &config);

/// Replaces `path` by the record's JSON as file::Replace does: atomically, the
/// old file untouched on any failure, mode and owner kept (a new file gets
/// 0600); in place only for a single bind-mounted file. Saves run one at a time.
[[nodiscard]] base::Status WriteConfigFile(const std::string &path, const Config &config);

/// Waits for a save in progress to finish writing and lets no other start;
/// called once, just before the process ends.
void BlockConfigWrites();

/// Normalises a Home Assistant base URL; errBadHAFormat when a path is left.
[[nodiscard]] base::Result<std::string> formatURL(std::string_view url);

/// The exact creation statement of the cache table.
inline constexpr std::string_view kCreateCacheTable =
    "CREATE TABLE IF NOT EXISTS \"cache\" (\n"
    "\t\t\"time\"\tNUMERIC NOT NULL,\n"
    "\t\t\"green_energy_percentage\"\tREAL NOT NULL,\n"
    "\t\t\"energy_consumption\"\tREAL NOT NULL,\n"
    "\t\tPRIMARY KEY(\"time\")\n"
    "\t);";

/// Run after the creation statement when the table has no column `source`
/// yet: where each row came from, "history", "statistics" or "filled".
inline constexpr std::string_view kAddSourceColumn = "ALTER TABLE cache ADD COLUMN source TEXT";

/// The cache table as this version uses it: created when missing, and given
/// the column `source` when an older version made it.
[[nodiscard]] base::Status CreateCacheTable(sqlite::Database &db);

// ---- The field tables ----
//
// One table per configuration record, one entry per member, in the order
// config.json writes them. The reader and the writer of config.json,
// Config::Equals, the admin form and the admin page's data all walk these
// tables, so a new setting is one entry here (and its test); nothing else
// names it. An entry gives the key in config.json (also the admin form's
// field name), the member's name in page data, the member itself, how the
// admin form shows and takes it, its place in the form and whether a save
// needs it.
//
//   forEachField<Sensors>([&](const auto &f) { std::cout << f.key << '\n'; });
//   forEachFormField(config, [&](const auto &f, const auto &value) { ... });

/// How the admin form shows and takes a field.
enum class FormInput : std::uint8_t {
  kNone,    ///< not in the form
  kText,    ///< a text box: shown and taken as it is
  kDate,    ///< a date box: shown "YYYY-MM-DD", taken as the start of that local date
  kAddress, ///< a text box for a Home Assistant address: taken through formatURL
};

template <class Record, class Member> struct Field {
  std::string_view key;  ///< the key in config.json, and the form field's name
  std::string_view name; ///< the member's name in page data ("Config", "Form")
  Member Record::*member;
  FormInput form = FormInput::kNone;
  /// The field's place in the admin form, from 1: also the order in which
  /// missing fields are reported; 0 when the form does not have it.
  int formOrder = 0;
  /// A save is refused without a value (form fields only).
  bool required = false;
  /// An add-on may leave every such field empty and read Home Assistant
  /// through the Supervisor instead (config/supervisor.hpp).
  bool fromSupervisor = false;
  /// Written only when it differs from the member's default: a key that
  /// older files lack and that they read as that default.
  bool omitDefault = false;
};

/// The table of `Record`: `Fields<Record>::all`, a tuple of Field entries.
template <class Record> struct Fields;

template <> struct Fields<Link> {
  static constexpr std::tuple all{
      Field<Link, std::string>{"label", "Label", &Link::Label},
      Field<Link, std::string>{"destination", "Destination", &Link::Destination},
      Field<Link, bool>{"new_tab", "NewTab", &Link::NewTab},
      Field<Link, bool>{"primary", "Primary", &Link::Primary},
  };
};

template <> struct Fields<HomeAssistant> {
  static constexpr std::tuple all{
      Field<HomeAssistant, ktime::Instant>{"installation_date", "InstallationDate",
                                           &HomeAssistant::InstallationDate, FormInput::kDate, 8,
                                           true},
      Field<HomeAssistant, std::string>{"base_url", "BaseURL", &HomeAssistant::BaseURL,
                                        FormInput::kAddress, 1, true, true},
      Field<HomeAssistant, std::string>{"api_key", "APIKey", &HomeAssistant::APIKey,
                                        FormInput::kText, 2, true, true},
  };
};

template <> struct Fields<Sensors> {
  static constexpr std::tuple all{
      Field<Sensors, std::string>{"polled_smart_energy_summation", "PolledSmartEnergySummation",
                                  &Sensors::PolledSmartEnergySummation, FormInput::kText, 3, true},
      // Found by the save that chose the meter, from Home Assistant.
      Field<Sensors, MeterUnit>{
          "polled_smart_energy_summation_unit", "PolledSmartEnergySummationUnit",
          &Sensors::PolledSmartEnergySummationUnit, FormInput::kNone, 0, false, false, true},
      Field<Sensors, std::string>{"fossil_percentage", "FossilPercentage",
                                  &Sensors::FossilPercentage, FormInput::kText, 4, true},
  };
};

template <> struct Fields<Administrator> {
  static constexpr std::tuple all{
      Field<Administrator, std::string>{"username", "Username", &Administrator::Username,
                                        FormInput::kText, 5, true},
      // Set by a save from the form's password fields, never shown.
      Field<Administrator, std::string>{"password_hash", "PasswordHash",
                                        &Administrator::PasswordHash},
  };
};

template <> struct Fields<Dashboard> {
  static constexpr std::tuple all{
      Field<Dashboard, std::string>{"name", "Name", &Dashboard::Name, FormInput::kText, 7, true},
      Field<Dashboard, std::string>{"theme", "Theme", &Dashboard::Theme, FormInput::kText, 6, true},
      // Edited in config.json only; a save keeps the running ones.
      Field<Dashboard, LinkList>{"footer_links", "FooterLinks", &Dashboard::FooterLinks},
      Field<Dashboard, LinkList>{"header_links", "HeaderLinks", &Dashboard::HeaderLinks},
  };
};

template <> struct Fields<Config> {
  static constexpr std::tuple all{
      Field<Config, kelvara::HomeAssistant>{"home_assistant", "HomeAssistant",
                                            &Config::HomeAssistant},
      Field<Config, kelvara::Sensors>{"sensors", "Sensors", &Config::Sensors},
      Field<Config, kelvara::Administrator>{"administrator", "Administrator",
                                            &Config::Administrator},
      Field<Config, kelvara::Dashboard>{"dashboard", "Dashboard", &Config::Dashboard},
  };
};

/// A type with a field table.
template <class T>
concept ConfigRecord = requires {
  Fields<T>::all;
};

/// Calls `fn(entry)` for each entry of the table of `Record`, in table order.
template <ConfigRecord Record, class Fn> constexpr void forEachField(Fn &&fn) {
  std::apply([&fn](const auto &...entry) { (fn(entry), ...); }, Fields<Record>::all);
}

/// Calls `fn(entry, value)` for each field of `config`'s records that the
/// admin form has, in table order (not form order); `value` is the member of
/// `config` (const when `config` is), a std::string or a ktime::Instant.
template <class C, class Fn>
requires std::same_as<std::remove_const_t<C>, Config>
void forEachFormField(C &config, Fn &&fn) {
  forEachField<Config>([&](const auto &group) {
    auto &record = config.*group.member;
    using Record = std::remove_cvref_t<decltype(record)>;
    forEachField<Record>([&](const auto &entry) {
      using Member = std::remove_cvref_t<decltype(record.*entry.member)>;
      // The form has texts and dates only.
      if constexpr (std::is_same_v<Member, std::string> || std::is_same_v<Member, ktime::Instant>) {
        if (entry.form != FormInput::kNone)
          fn(entry, record.*entry.member);
      }
    });
  });
}

} // namespace kelvara
