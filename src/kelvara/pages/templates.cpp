// The page defaults and the template functions; see templates.hpp.
#include "kelvara/pages/templates.hpp"

#include <span>
#include <string>

#include "platform/template/engine.hpp"
#include "tools/tools.hpp"

namespace kelvara {

tmpl::Value linksValue(const LinkList &links) {
  if (!links)
    return tmpl::Value();
  tmpl::Value::List list;
  list.reserve(links->size());
  for (const Link &l : *links)
    list.push_back(recordValue(l));
  return tmpl::Value(std::move(list));
}

tmpl::Value getTemplateDefaults(const Config &config) {
  return tmpl::Value(tmpl::Value::Map{
      {"DashboardName", tmpl::Value(config.Dashboard.Name)},
      {"HeaderLinks", linksValue(config.Dashboard.HeaderLinks)},
      {"FooterLinks", linksValue(config.Dashboard.FooterLinks)},
  });
}

tmpl::Value TemplateDefaultsMap(const Config &config) {
  return tmpl::Value(tmpl::Value::Map{{"Default", getTemplateDefaults(config)}});
}

std::string underBase(std::string_view linkBase, std::string_view destination) {
  // "//host/x" names another host, not a path of this server.
  if (destination.empty() || destination[0] != '/' ||
      (destination.size() > 1 && destination[1] == '/'))
    return std::string(destination);
  std::string out(linkBase);
  out += destination.substr(1);
  // "/" at the root: the folder itself, "./" rather than an empty link.
  return out.empty() ? std::string("./") : out;
}

void AddTemplateFunctions(tmpl::Engine &engine) {
  // withBase BASE DEST: DEST (a text, or a link whose Destination it is) put
  // below BASE when it is a path of this server.
  engine.AddFunc("withBase", [](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
    if (args.size() != 2 || !args[0].IsText())
      return base::Fail("withBase: want a base and a path or a link");
    const std::string_view linkBase = args[0].AsText();
    if (args[1].IsText())
      return tmpl::Value(underBase(linkBase, args[1].AsText()));
    if (args[1].kind() == tmpl::Value::Kind::kRecord) {
      tmpl::Value::Record fields = args[1].AsRecord();
      for (auto &[name, value] : fields)
        if (name == "Destination" && value.IsText())
          value = tmpl::Value(underBase(linkBase, value.AsText()));
      return tmpl::Value::MakeRecord(std::move(fields));
    }
    return base::Fail("withBase: want a base and a path or a link");
  });

  engine.AddFunc("divide", [](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
    if (args.size() != 2)
      return base::Fail("wrong number of args for divide: want 2 got " +
                        std::to_string(args.size()));
    float operands[2];
    for (std::size_t i = 0; i < 2; ++i) {
      const tmpl::Value &v = args[i];
      if (v.kind() == tmpl::Value::Kind::kFloat32)
        operands[i] = v.AsFloat32();
      else if (v.IsFloat())
        operands[i] = static_cast<float>(v.AsFloat());
      else if (v.kind() == tmpl::Value::Kind::kInt)
        operands[i] = static_cast<float>(v.AsInt());
      else
        return base::Fail("divide: argument " + std::to_string(i + 1) + " is not a number");
    }
    return tmpl::Value::HTML(tools::TemplateDivide(operands[0], operands[1]));
  });
  engine.AddFunc("HTMLDateFormat",
                 [](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
                   if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kInstant)
                     return base::Fail("HTMLDateFormat: want one instant argument");
                   return tmpl::Value::HTML(tools::TemplateHTMLDateFormat(args[0].AsInstant()));
                 });
}

} // namespace kelvara
