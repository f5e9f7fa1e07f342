// Pages: the engine every page goes through, the page defaults, the template
// functions and the dashboard with its freshness.
#include "kelvara/pages/pages.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "kelvara/cache/database.hpp"
#include "kelvara/cache/update_status.hpp"
#include "kelvara/history/days.hpp"
#include "kelvara/history/requests.hpp"
#include "platform/template/engine.hpp"
#include "platform/web/web.hpp"
#include "tools/tools.hpp"

namespace kelvara {

namespace {

const tmpl::Engine *pageEngine = nullptr;

constexpr std::string_view kNoInstallDateError =
    "The installation date is not set! This is normal if you've just updated from v0.1 to v0.2.";

tmpl::Value linkValue(const Link &l) {
  return tmpl::Value::MakeRecord({{"Label", tmpl::Value(l.Label)},
                                  {"Destination", tmpl::Value(l.Destination)},
                                  {"NewTab", tmpl::Value(l.NewTab)},
                                  {"Primary", tmpl::Value(l.Primary)}});
}

tmpl::Value floatList(const std::vector<float> &values) {
  tmpl::Value::List list;
  list.reserve(values.size());
  for (float v : values)
    list.push_back(tmpl::Value(v));
  return tmpl::Value(std::move(list));
}

// Rounds to the nearest float as IEEE 754 does, also beyond the float range
// (where a plain cast is undefined): from half an ulp past the largest float on,
// the result is an infinity.
float narrowToFloat(double x) {
  constexpr double kOverflow = 0x1.ffffffp127;
  if (x >= kOverflow)
    return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow)
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

// "DD/MM" of a local day, as the dashboard labels its days.
std::string dayLabel(const ktime::Instant &t) {
  const ktime::Date day = localDate(t);
  char label[8];
  std::snprintf(label, sizeof label, "%02d/%02d", day.Day() % 100, day.Month() % 100);
  return label;
}

// "HH:MM" of a local time.
std::string clockTime(const ktime::Instant &t) {
  const ktime::Civil c = t.In(ktime::Zone::Local()).ToCivil();
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", c.hour % 100, c.minute % 100);
  return text;
}

// The dashboard's "Update": how fresh the figures are. `newestDay` is the
// label of the last cached day, empty without rows.
tmpl::Value updateValue(const UpdateSnapshot &status, const std::string &newestDay) {
  const std::string today = dayLabel(ktime::Now());
  const bool current = !newestDay.empty() && newestDay == today;
  const auto &failure = status.LastFailure;
  const auto stamp = [](const ktime::Instant &t) { return dayLabel(t) + " " + clockTime(t); };
  return tmpl::Value(tmpl::Value::Map{
      {"LastSuccess", status.LastSuccess ? tmpl::Value(*status.LastSuccess) : tmpl::Value()},
      {"LastSuccessTime", status.LastSuccess ? clockTime(*status.LastSuccess) : std::string()},
      {"LastSuccessDay", status.LastSuccess ? dayLabel(*status.LastSuccess) : std::string()},
      {"Failed", tmpl::Value(failure.has_value())},
      {"FailedAt", failure ? stamp(failure->At) : std::string()},
      {"FailingSince", failure ? stamp(failure->Since) : std::string()},
      {"Reason", failure ? failure->Reason : std::string()},
      {"Detail", failure ? failure->Detail : std::string()},
      {"Today", today},
      {"NewestDay", newestDay},
      {"Current", tmpl::Value(current)},
      {"Stale", tmpl::Value(failure.has_value() || (!newestDay.empty() && !current))},
  });
}

// The page data of "index": the cached days, their means and the update
// status. "GreenShares" (each day's green percentage) and "Update" come on top
// of the keys every theme knows.
base::Result<tmpl::Value> indexPageData(const Config &config) {
  // The status first: a page built from it and rows read after it is never
  // fresher in its claim than in its figures.
  const UpdateSnapshot status = config.updates ? config.updates->Read() : UpdateSnapshot{};
  auto entries = config.readHistory();
  if (!entries)
    return base::Fail(entries.error());

  tmpl::Value::List labels;
  std::vector<float> greenEnergyPercents;
  std::vector<float> greenEnergyConsumptionAbsolute;
  std::vector<float> energyConsumptions;
  std::string newestDay;
  labels.reserve(entries->size());
  for (const HistoryEntry &e : *entries) {
    newestDay = dayLabel(ktime::Instant::FromUnix(e.Date, 0, ktime::Zone::Local()));
    labels.push_back(tmpl::Value(newestDay));
    greenEnergyPercents.push_back(e.GreenEnergyPercentage);
    greenEnergyConsumptionAbsolute.push_back(e.GreenEnergyPercentage / 100.0f *
                                             e.PolledSmartEnergySummation);
    energyConsumptions.push_back(e.PolledSmartEnergySummation);
  }
  const float perDayUsage = averageExcludingCurrentDay(energyConsumptions);
  const float greenMean = averageExcludingCurrentDay(greenEnergyPercents);

  return tmpl::Value(tmpl::Value::Map{
      {"Defaults", getTemplateDefaults(config)},
      {"Labels", tmpl::Value(std::move(labels))},
      {"GreenEnergyPercents", floatList(greenEnergyConsumptionAbsolute)},
      {"EnergyConsumptions", floatList(energyConsumptions)},
      {"GreenEnergyPercent", tmpl::Value(greenMean)},
      {"PerDayUsage", tmpl::Value(perDayUsage)},
      {"GreenShares", floatList(greenEnergyPercents)},
      {"Update", updateValue(status, newestDay)},
  });
}

} // namespace

tmpl::Value linksValue(const LinkList &links) {
  if (!links)
    return tmpl::Value();
  tmpl::Value::List list;
  list.reserve(links->size());
  for (const Link &l : *links)
    list.push_back(linkValue(l));
  return tmpl::Value(std::move(list));
}

void UsePageEngine(const tmpl::Engine &engine) {
  pageEngine = &engine;
}

base::Status RenderPage(std::string &out, std::string_view page, const tmpl::Value &data,
                        std::string_view linkBase) {
  if (pageEngine == nullptr)
    return base::Fail("render: no template engine");
  if (data.kind() != tmpl::Value::Kind::kMap)
    return pageEngine->Render(out, page, data, "base");
  // A shallow copy: the values themselves are shared.
  tmpl::Value::Map withBase = data.AsMap();
  withBase.insert_or_assign("Base", tmpl::Value(linkBase));
  return pageEngine->Render(out, page, tmpl::Value(std::move(withBase)), "base");
}

base::Status RenderPage(web::Context &c, std::string_view page, const tmpl::Value &data) {
  std::string out;
  if (auto st = RenderPage(out, page, data, c.LinkBase()); !st)
    return st;
  c.Html(std::move(out));
  return {};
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

float averageExcludingCurrentDay(std::span<const float> data) {
  if (data.size() < 2)
    return 0;
  const std::size_t num = data.size() - 1;
  float sum = 0;
  for (std::size_t i = 0; i < num; ++i)
    sum += data[i];
  const float avg = sum / static_cast<float>(num);
  return narrowToFloat(std::floor(static_cast<double>(avg) * 100)) / 100.0f;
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

base::Status Config::RenderIndex(web::Context &c) const {
  if (HomeAssistant.InstallationDate.IsZero()) {
    return RenderPage(c, "config-error",
                      tmpl::Value(tmpl::Value::Map{{"Defaults", getTemplateDefaults(*this)},
                                                   {"Error", tmpl::Value(kNoInstallDateError)}}));
  }
  return dashboardPage.Serve(*this, c, [this](std::string &out, std::string_view linkBase) {
    return renderIndex(out, linkBase);
  });
}

base::Status Config::renderIndex(std::string &out, std::string_view linkBase) const {
  auto data = indexPageData(*this);
  if (!data)
    return base::Fail(data.error());
  return RenderPage(out, "index", *data, linkBase);
}

} // namespace kelvara
