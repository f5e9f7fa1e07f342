// The dashboard: its page data (the cached days, their means and how fresh
// they are) and its handler, which sends the kept page while it is current.
#include "kelvara/pages/dashboard.hpp"

#include <cmath>

#include "kelvara/cache/database.hpp"
#include "kelvara/cache/update_status.hpp"
#include "kelvara/history/days.hpp"
#include "kelvara/history/narrow.hpp"
#include "kelvara/pages/running_state.hpp"
#include "kelvara/pages/templates.hpp"
#include "platform/time/format.hpp"
#include "platform/web/web.hpp"

namespace kelvara {

namespace {

constexpr std::string_view kNoInstallDateError =
    "The installation date is not set! This is normal if you've just updated from v0.1 to v0.2.";

tmpl::Value floatList(const std::vector<float> &values) {
  tmpl::Value::List list;
  list.reserve(values.size());
  for (float v : values)
    list.push_back(tmpl::Value(v));
  return tmpl::Value(std::move(list));
}

// "DD/MM" of a local day, as the dashboard labels its days.
std::string dayLabel(const ktime::Instant &t) {
  return ktime::FormatDayMonth(localDate(t));
}

// "HH:MM" of a local time.
std::string clockTime(const ktime::Instant &t) {
  return ktime::FormatClock(t.In(ktime::Zone::Local()).ToCivil());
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
// status. "GreenShares" (each day's green percentage), "Sources" (where each
// day's row came from) and "Update" come on top of the keys every theme knows.
base::Result<tmpl::Value> indexPageData(const Config &config, const UpdateStatus &updates) {
  // The status first: a page built from it and rows read after it is never
  // fresher in its claim than in its figures.
  const UpdateSnapshot status = updates.Read();
  auto entries = config.readHistory();
  if (!entries)
    return base::Fail(entries.error());

  tmpl::Value::List labels;
  tmpl::Value::List sources;
  std::vector<float> greenEnergyPercents;
  std::vector<float> greenEnergyConsumptionAbsolute;
  std::vector<float> energyConsumptions;
  std::string newestDay;
  labels.reserve(entries->size());
  for (const HistoryEntry &e : *entries) {
    newestDay = dayLabel(ktime::Instant::FromUnix(e.Date, 0, ktime::Zone::Local()));
    labels.push_back(tmpl::Value(newestDay));
    sources.push_back(tmpl::Value(sourceName(e.Source)));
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
      {"Sources", tmpl::Value(std::move(sources))},
      {"Update", updateValue(status, newestDay)},
  });
}

} // namespace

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

base::Status Config::RenderIndex(web::Context &c, const RunningState &state) const {
  if (HomeAssistant.InstallationDate.IsZero()) {
    return state.RenderPage(
        c, "config-error",
        tmpl::Value(tmpl::Value::Map{{"Defaults", getTemplateDefaults(*this)},
                                     {"Error", tmpl::Value(kNoInstallDateError)}}));
  }
  return state.kept.Serve(*this, state.updates, c, "/",
                          [this, &state](std::string &out, std::string_view linkBase) {
                            return renderIndexPage(out, state, linkBase);
                          });
}

base::Status Config::renderIndexPage(std::string &out, const RunningState &state,
                                     std::string_view linkBase) const {
  auto data = indexPageData(*this, state.updates);
  if (!data)
    return base::Fail(data.error());
  return state.RenderPage(out, "index", *data, linkBase);
}

} // namespace kelvara
