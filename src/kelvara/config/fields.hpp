// The field tables of the configuration records: one table per record, one
// entry per member, in the order config.json writes them. The reader and the
// writer of config.json, Config::Equals, the admin form and the admin page's
// data all walk these tables, so a new setting is one entry here (and its
// test); nothing else names it.
//
// An entry gives the key in config.json (also the admin form's field name),
// the member's name in page data, the member itself, how the admin form
// shows and takes it, its place in the form and whether a save needs it.
//
//   forEachField<Sensors>([&](const auto &f) { std::cout << f.key << '\n'; });
//   forEachFormField(config, [&](const auto &f, const auto &value) { ... });
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kelvara/config/config.hpp"

namespace kelvara {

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
