// Small hand-written themes for the integration tests. The probe theme writes
// out what each page received, so a test can tell which page was rendered,
// under which key the page defaults came, and what the page data held,
// without depending on the markup of the default theme.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace itest {

using ThemeFiles = std::vector<std::pair<std::string, std::string>>;

/// The layout: "<base>", the defaults as "D:name" (key "Default") or
/// "DS:name" (key "Defaults"), the header links, "|", the page, "</base>".
inline const std::string kProbeBase =
    "<base>{{with .Default}}D:{{.DashboardName}}{{end}}"
    "{{with .Defaults}}DS:{{.DashboardName}}{{end}}|{{embed}}</base>";

/// Every page of the page table, each writing its name and its own keys.
inline ThemeFiles ProbeTheme() {
  return {
      {"base.html", kProbeBase},
      {"accuracy-notice.html", "accuracy-notice"},
      {"restart.html", "restart"},
      {"login.html",
       "login{{if .Failed}} failed{{end}}{{if .Throttled}} for {{.RetryAfter}}{{end}}"},
      {"admin.html",
       "admin{{with .Warning}} warning={{.Header}}|{{.BodyHTML}}|"
       "{{if .IsSuccess}}success{{else if .IsInfo}}info{{else}}failure{{end}}{{end}}"},
      {"config-error.html", "config-error {{.Error}}"},
      // divide x 1 writes x with at most two decimals for 0.01 <= x < 1000.
      {"index.html", "index L={{range .Labels}}{{.}},{{end}}"
                     " G={{range .GreenEnergyPercents}}{{divide . 1}},{{end}}"
                     " E={{range .EnergyConsumptions}}{{divide . 1}},{{end}}"
                     " GP={{divide .GreenEnergyPercent 1}} U={{divide .PerDayUsage 1}}"},
  };
}

/// The probe theme with an index page that writes out the update status.
inline ThemeFiles FreshnessTheme() {
  ThemeFiles files = ProbeTheme();
  for (auto &[name, text] : files)
    if (name == "index.html")
      text = "index {{with .Update}}failed={{.Failed}} stale={{.Stale}} current={{.Current}}"
             " success={{.LastSuccessTime}} newest={{.NewestDay}} today={{.Today}}"
             " reason={{.Reason}}|{{end}}";
  return files;
}

/// The probe theme's answer for `page` rendered with its defaults under
/// "Default" (defaultsKey "D") or "Defaults" ("DS").
inline std::string ProbePage(const std::string &defaultsKey, const std::string &name,
                             const std::string &page) {
  return "<base>" + defaultsKey + ":" + name + "|" + page + "</base>";
}

} // namespace itest
