// Renders the dashboard page in its layout, as the root handler does for
// every request: a header loop over links, the figures table, and two
// 8-element number lists and an 8-element label list in a script. The
// templates are a copy of the default theme's layout and index page at the
// time of writing, so the figure does not move when the theme does.
//
//   build-bench/bench/template/template_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/template/engine.hpp"

namespace {

// The layout calls "link" for header and footer entries alike and defines it at the end of the
// same text. Each entry must therefore carry NewTab, Primary, Destination and Label. dashboardData
// fills "Defaults", so the fallback to "Default" is tested but not taken here.
constexpr const char *kLayout = R"tmpl({{- /*
  The layout of every page. It is executed with the page's own data, which
  carries the page defaults under "Defaults" on some pages and under "Default"
  on others, so both are looked at. The page itself is written where embed is
  called.
*/ -}}
{{- $d := .Defaults -}}
{{- if not $d -}}{{- $d = .Default -}}{{- end -}}
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<meta name="referrer" content="same-origin">
<title>{{$d.DashboardName}}</title>
<link rel="icon" href="/assets/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/assets/style.css">
<script src="/assets/site.js" defer></script>
</head>
<body>
<a class="skip-link" href="#main">Skip to content</a>
<header class="site-header">
  <div class="wrap site-header__inner">
    <a class="brand" href="/">
      <svg class="brand__mark" viewBox="0 0 24 24" width="28" height="28" aria-hidden="true" focusable="false"><path d="M13 2 4 14h6l-1 8 9-12h-6l1-8z"/></svg>
      <span class="brand__name">{{$d.DashboardName}}</span>
    </a>
    {{- if $d.HeaderLinks}}
    <nav class="site-nav" aria-label="Main">
      <ul>
        {{- range $d.HeaderLinks}}
        <li>{{template "link" .}}</li>
        {{- end}}
      </ul>
    </nav>
    {{- end}}
  </div>
</header>
<main id="main" class="wrap" tabindex="-1">
{{embed}}
</main>
<footer class="site-footer">
  <div class="wrap site-footer__inner">
    <ul class="footer-links">
      {{- range $d.FooterLinks}}
      <li>{{template "link" .}}</li>
      {{- end}}
      <li><a href="/accuracy-notice">How these figures are computed</a></li>
    </ul>
    <p class="site-footer__name">{{$d.DashboardName}}</p>
  </div>
</footer>
</body>
</html>
{{- define "link" -}}
{{- if .NewTab -}}
<a class="{{if .Primary}}button button--small{{else}}nav-link{{end}}" href="{{.Destination}}" target="_blank" rel="noopener noreferrer">{{.Label}}<span class="visually-hidden"> (opens in a new tab)</span></a>
{{- else -}}
<a class="{{if .Primary}}button button--small{{else}}nav-link{{end}}" href="{{.Destination}}">{{.Label}}</a>
{{- end -}}
{{- end -}}
)tmpl";

// The table walks Labels and uses the position to index EnergyConsumptions and
// GreenEnergyPercents, so the three lists must have equal length. The test on $c keeps divide from
// being called with a zero divisor; such a row shows a dash instead. Without labels, the chart,
// the table and the script give way to the empty-state card, and the benchmark would measure a
// much smaller page.
constexpr const char *kIndex = R"tmpl({{- /*
  The dashboard: the cached days (the current one last) as a chart and as a
  table, and the two averages over the days before the current one.
  "GreenEnergyPercents" holds each day's green consumption in kWh, not a
  percentage; "GreenEnergyPercent" is the mean green share in percent.
*/ -}}
<div class="page-head">
  <h1>Your electricity</h1>
  <p class="lead">Consumption and its green part for today and the seven days before.</p>
</div>

<section class="stats" aria-label="Averages">
  <div class="stat">
    <p class="stat__label">Average use</p>
    <p class="stat__value"><span class="stat__number">{{.PerDayUsage}}</span> <span class="stat__unit">kWh/day</span></p>
    <p class="stat__hint">Mean of the days before today</p>
  </div>
  <div class="stat stat--green">
    <p class="stat__label">Average green share</p>
    <p class="stat__value"><span class="stat__number">{{.GreenEnergyPercent}}</span> <span class="stat__unit">% green</span></p>
    <p class="stat__hint">Mean of the days before today</p>
  </div>
</section>

{{- if .Labels}}
<section class="card chart-card" aria-labelledby="chart-title">
  <div class="card__head">
    <h2 id="chart-title">Daily consumption</h2>
    <ul class="legend" aria-hidden="true">
      <li><span class="swatch swatch--green"></span>Green</li>
      <li><span class="swatch swatch--other"></span>Other sources</li>
    </ul>
  </div>
  <div class="chart-box">
    <canvas id="consumption-chart" role="img" aria-label="Bar chart of each day's consumption in kWh with its green part. The same figures are in the table below.">Each day's consumption with its green part; the figures are in the table below.</canvas>
  </div>
  <p class="chart-fallback" id="chart-fallback" hidden>The chart could not be drawn; the figures are in the table below.</p>
</section>

<section class="card" aria-labelledby="table-title">
  <details class="figures">
    <summary><h2 id="table-title">Figures by day</h2></summary>
    <div class="table-scroll">
      <table class="data-table">
        <caption class="visually-hidden">Consumption and green consumption per day, in kWh</caption>
        <thead>
          <tr>
            <th scope="col">Day</th>
            <th scope="col" class="num">Consumption (kWh)</th>
            <th scope="col" class="num">Green part (kWh)</th>
            <th scope="col" class="num">Green fraction</th>
          </tr>
        </thead>
        <tbody>
          {{- range $i, $label := .Labels}}
          {{- $c := index $.EnergyConsumptions $i}}
          {{- $g := index $.GreenEnergyPercents $i}}
          <tr>
            <th scope="row">{{$label}}</th>
            <td class="num">{{printf "%.2f" $c}}</td>
            <td class="num">{{printf "%.2f" $g}}</td>
            <td class="num">{{if $c}}{{divide $g $c}}{{else}}–{{end}}</td>
          </tr>
          {{- end}}
        </tbody>
      </table>
    </div>
    <p class="hint">The last row is today, which is still being counted; the averages leave it out.</p>
  </details>
</section>

<script>
window.kelvaraDays = {
  labels: {{.Labels}},
  consumption: {{.EnergyConsumptions}},
  green: {{.GreenEnergyPercents}}
};
</script>
<script src="/assets/vendor/chart.umd.js" defer></script>
<script src="/assets/dashboard.js" defer></script>
{{- else}}
<section class="card empty-state">
  <h2>No days recorded yet</h2>
  <p>Kelvara asks Home Assistant for new readings every full hour. The first day shows up here after the next update.</p>
  <p>If nothing appears, check the Home Assistant address, the access token and the two sensors in the <a href="/admin">admin panel</a>.</p>
</section>
{{- end}}
)tmpl";

// The four keys are the field names the layout's "link" template reads, so a key renamed here must
// be renamed there too.
tmpl::Value link(const char *label, const char *dest, bool newTab, bool primary) {
  return tmpl::Value::MakeRecord({{"Label", tmpl::Value(label)},
                                  {"Destination", tmpl::Value(dest)},
                                  {"NewTab", tmpl::Value(newTab)},
                                  {"Primary", tmpl::Value(primary)}});
}

// Builds the one value both templates read: the layout takes "Defaults" from it, the index page
// the other keys. The lists are filled in a single loop, which keeps them the same length, as the
// page's indexing needs.
tmpl::Value dashboardData() {
  tmpl::Value::List labels, consumption, green;
  for (int i = 0; i < 8; ++i) {
    char label[8];
    // Gives "13/12" for i = 0 up to "20/12" for i = 7: five characters and the terminator, within
    // the 8 bytes of the buffer.
    std::snprintf(label, sizeof label, "%02d/12", 13 + i);
    labels.emplace_back(label);
    // Runs from 9.73 to about 19.32 and is never zero, so each of the eight rows takes the branch
    // that calls divide.
    consumption.emplace_back(9.73f + 1.37f * static_cast<float>(i));
    green.emplace_back(3.41f + 0.59f * static_cast<float>(i));
  }
  // The entries cover both branches of "link": two open a new tab, two do not, and only Settings
  // gets the button class. The ampersand in the History address gives attribute escaping a
  // character to work on.
  tmpl::Value header(
      tmpl::Value::List{link("Home Assistant", "https://ha.example.org/", true, false),
                        link("Energy", "https://ha.example.org/energy", true, false),
                        link("History", "/history?days=8&sensor=energy", false, false),
                        link("Settings", "/admin", false, true)});
  tmpl::Value footer(
      tmpl::Value::List{link("Source code", "https://example.org/kelvara", true, false),
                        link("Contact", "mailto:admin@example.org", false, false)});
  tmpl::Value defaults(tmpl::Value::Map{{"DashboardName", tmpl::Value("Kelvara at home")},
                                        {"HeaderLinks", header},
                                        {"FooterLinks", footer}});
  return tmpl::Value(tmpl::Value::Map{{"Defaults", defaults},
                                      {"Labels", tmpl::Value(labels)},
                                      {"EnergyConsumptions", tmpl::Value(consumption)},
                                      {"GreenEnergyPercents", tmpl::Value(green)},
                                      {"GreenEnergyPercent", tmpl::Value(35.27f)},
                                      {"PerDayUsage", tmpl::Value(13.84f)}});
}

// A stand-in for the "divide" function with the same kind of work: a float32
// quotient, its decimal exponent, rounding to two decimals and the shortest
// decimal text, returned as raw HTML.
base::Result<tmpl::Value> divide(std::span<const tmpl::Value> args) {
  // The page passes the green part first and the consumption second. Both are narrowed before
  // dividing, so the quotient has float precision: the first row gives 3.41 / 9.73, about 0.3505.
  const float quotient =
      static_cast<float>(args[0].AsFloat()) / static_cast<float>(args[1].AsFloat());
  const double division = static_cast<double>(quotient);
  // The natural logarithm times this factor is the base-ten logarithm. For 0.3505 that is about
  // -0.455, and floor makes it -1.
  const double exponent = std::floor(std::log(division) * 0.4342944819032518);
  // The exponent plays no part in the returned text; without this line the compiler could drop the
  // logarithm and the benchmark would lose that cost.
  benchmark::DoNotOptimize(exponent);
  char buf[32];
  // Scaling by 100, rounding and scaling back turns 0.3505 into 0.35. Without a precision argument
  // to_chars writes the shortest text that reads back the same, so 0.5 stays "0.5" and is not
  // padded. It adds no terminator, hence the string built from r.ptr below.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::round(division * 100) / 100);
  return tmpl::Value::HTML(std::string(buf, r.ptr));
}

// The engine, its templates and the data are set up once before the loop, so the measured time is
// that of rendering into a new string.
void BM_RenderDashboard(benchmark::State &state) {
  tmpl::Engine engine("", ".html");
  engine.AddFunc("divide", divide);
  if (!engine.AddTemplate("base", kLayout) || !engine.AddTemplate("index", kIndex)) {
    state.SkipWithError("templates do not load");
    return;
  }
  const tmpl::Value data = dashboardData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Starts empty in each pass, so growing the string counts towards the time and no earlier page
    // is left in it.
    std::string out;
    if (!engine.Render(out, "index", data, "base")) {
      // SkipWithError does not leave a range-for loop by itself, so the return has to follow it.
      state.SkipWithError("render failed");
      return;
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The size of the last rendered page, shown as a plain figure beside the throughput; a change in
  // it tells that the output itself changed.
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderDashboard);

// Parsing and escaping both templates, which happens once at start-up.
void BM_LoadDashboard(benchmark::State &state) {
  // A new engine per pass means its construction, the registration of divide and its destruction
  // are timed along with the parsing.
  for (auto _ : state) {
    tmpl::Engine engine("", ".html");
    engine.AddFunc("divide", divide);
    bool ok = static_cast<bool>(engine.AddTemplate("base", kLayout));
    // Short-circuits: after a failed layout the index page is not tried, and the pass ends in the
    // error below.
    ok = ok && static_cast<bool>(engine.AddTemplate("index", kIndex));
    if (!ok) {
      state.SkipWithError("templates do not load");
      return;
    }
    benchmark::DoNotOptimize(&engine);
  }
}
BENCHMARK(BM_LoadDashboard);

} // namespace

// Supplies main, which runs the benchmarks registered above and reads flags such as the
// repetitions.
BENCHMARK_MAIN();
