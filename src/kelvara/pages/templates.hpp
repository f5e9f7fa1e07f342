// What the templates of every page get: the page defaults (the dashboard's
// name and its links) and the template functions "divide", "HTMLDateFormat"
// and "withBase".
#pragma once

#include <string>
#include <string_view>

#include <type_traits>

#include "kelvara/config/config.hpp"
#include "platform/template/value.hpp"

namespace tmpl {
class Engine;
}

namespace kelvara {

/// The page defaults of `config`: DashboardName, HeaderLinks, FooterLinks.
[[nodiscard]] tmpl::Value getTemplateDefaults(const Config &config);
/// {"Default": page defaults}.
[[nodiscard]] tmpl::Value TemplateDefaultsMap(const Config &config);

/// The page data of a list of links: nil when absent, else a list of records.
[[nodiscard]] tmpl::Value linksValue(const LinkList &links);

/// The page data of a configuration record: a record of its fields under
/// their names in the field table (config/config.hpp), lists of links as
/// linksValue gives them, a meter's unit as its name ("kWh").
template <ConfigRecord Record> [[nodiscard]] tmpl::Value recordValue(const Record &record) {
  tmpl::Value::Record fields;
  forEachField<Record>([&](const auto &field) {
    const auto &value = record.*field.member;
    using Member = std::remove_cvref_t<decltype(value)>;
    if constexpr (ConfigRecord<Member>)
      fields.emplace_back(std::string(field.name), recordValue(value));
    else if constexpr (std::is_same_v<Member, LinkList>)
      fields.emplace_back(std::string(field.name), linksValue(value));
    else if constexpr (std::is_same_v<Member, MeterUnit>)
      fields.emplace_back(std::string(field.name), tmpl::Value(std::string(MeterUnitName(value))));
    else
      fields.emplace_back(std::string(field.name), tmpl::Value(value));
  });
  return tmpl::Value::MakeRecord(std::move(fields));
}

/// `destination` made to work under the links' base: a path of this server
/// ("/admin") is put below `linkBase` ("admin", "/prefix/admin"; "./" for "/"
/// at the root); anything else (a full address, a relative path, "#top")
/// stays as it is.
[[nodiscard]] std::string underBase(std::string_view linkBase, std::string_view destination);

/// Registers "divide", "HTMLDateFormat" and "withBase" on `engine`.
void AddTemplateFunctions(tmpl::Engine &engine);

} // namespace kelvara
