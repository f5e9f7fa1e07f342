// GET /metrics; see metrics.hpp.
#include "kelvara/pages/metrics.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

#include "kelvara/cache/database.hpp"
#include "kelvara/config/config.hpp"
#include "kelvara/pages/running_state.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

#ifndef KELVARA_VERSION
// Serves the process's figures in the Prometheus text format. AddMetricsRoute reads the
// environment once and, if metrics are on, registers the handler; each request then gathers the
// update status, the cached days and the response counts into a MetricsValues, which RenderMetrics
// turns into text without reading anything else. The version is "unknown" unless the build defines
// one.
#define KELVARA_VERSION "unknown"
#endif

namespace kelvara {
namespace {

// The shortest text that reads back as `value` (Prometheus takes Go's float syntax).
void appendNumber(std::string &out, double value) {
  // The shortest form of a double takes at most 24 characters, so it fits; on an error nothing
  // would be appended.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ec == std::errc() ? r.ptr : buf);
}

void appendNumber(std::string &out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and needs no
  // check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

double seconds(const std::optional<ktime::Instant> &at) {
  if (!at)
    return 0;
  // Seconds and nanoseconds are joined as a fraction: 1750000000 s and 500000000 ns give
  // 1750000000.5.
  return static_cast<double>(at->Unix()) + static_cast<double>(at->Nanos()) / 1e9;
}

// A label value: backslash, double quote and line feed escaped.
void appendLabelValue(std::string &out, std::string_view value) {
  for (const char c : value) {
    // A backslash or quote gets a backslash in front and is then appended below, while a line feed
    // is replaced whole and must skip that append.
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
}

void family(std::string &out, std::string_view name, std::string_view type, std::string_view help) {
  // The help text is written unescaped, so it must hold no line feed or backslash. Call this once
  // per name, ahead of its samples.
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The type of `value` picks the appendNumber overload. Pass a double or std::uint64_t exactly; an
// int would be ambiguous, hence the cast of the day count in RenderMetrics.
template <class Number> void sample(std::string &out, std::string_view name, Number value) {
  out.append(name).append(" ");
  appendNumber(out, value);
  out += '\n';
}

} // namespace

std::string RenderMetrics(const MetricsValues &values) {
  const UpdateSnapshot &u = values.Updates;
  std::string out;
  out.reserve(1536);

  family(out, "kelvara_build_info", "gauge", "The version of the running Kelvara; always 1.");
  out.append("kelvara_build_info{version=\"");
  appendLabelValue(out, values.Version);
  out.append("\"} 1\n");

  family(out, "kelvara_update_last_success_timestamp_seconds", "gauge",
         "When the last history update that succeeded ended, in Unix time; 0 before the first.");
  sample(out, "kelvara_update_last_success_timestamp_seconds", seconds(u.LastSuccess));
  family(out, "kelvara_update_last_failure_timestamp_seconds", "gauge",
         "When the last history update that failed ended, in Unix time; 0 before the first.");
  sample(out, "kelvara_update_last_failure_timestamp_seconds", seconds(u.LastFailedAt));
  family(out, "kelvara_update_duration_seconds", "gauge",
         "How long the last history update took, whatever its outcome; 0 before the first.");
  sample(out, "kelvara_update_duration_seconds",
         static_cast<double>(u.LastDuration) / static_cast<double>(ktime::kSecond));
  family(out, "kelvara_update_failures_total", "counter",
         "History updates that failed since start-up.");
  sample(out, "kelvara_update_failures_total", u.Failures);

  // Without a count the whole family is left out, so a failed read does not look like an empty
  // cache.
  if (values.CacheDays) {
    family(out, "kelvara_cache_days", "gauge",
           "Days of the dashboard's eight-day window that the cache holds.");
    sample(out, "kelvara_cache_days", static_cast<std::uint64_t>(*values.CacheDays));
  }

  family(out, "kelvara_http_requests_total", "counter",
         "HTTP responses sent since start-up, by status class.");
  for (std::size_t i = 0; i < values.Responses.size(); ++i) {
    out.append("kelvara_http_requests_total{code=\"");
    // Index 0 becomes 1xx and index 4 becomes 5xx; the single digit holds for at most nine
    // classes.
    out += static_cast<char>('1' + i);
    out.append("xx\"} ");
    appendNumber(out, values.Responses[i]);
    out += '\n';
  }
  return out;
}

base::Result<bool> MetricsEnabled(const char *value) {
  if (value == nullptr)
    return false;
  const std::string v = text::ToLower(value);
  if (v == "1" || v == "true" || v == "yes" || v == "on")
    return true;
  if (v.empty() || v == "0" || v == "false" || v == "no" || v == "off")
    return false;
  return base::Fail("KELVARA_METRICS=\"" + std::string(value) +
                    "\" is neither 1 (metrics on) nor 0 (off)");
}

std::string_view BuildVersion() {
  return KELVARA_VERSION;
}

web::Handler MetricsHandler(const Config &config, const UpdateStatus &updates,
                            const web::App &app) {
  // The handler keeps references, so the configuration, the update status and the app must outlive
  // it.
  return [&config, &updates, &app](web::Context &c) -> base::Status {
    MetricsValues values;
    values.Version = BuildVersion();
    values.Updates = updates.Read();
    // A failed read leaves CacheDays unset and the other figures are still served.
    if (auto rows = config.readHistory())
      values.CacheDays = rows->size();
    values.Responses = app.ResponsesByClass();
    c.AddHeader("Cache-Control", "no-store");
    c.Send(200, kMetricsContentType, RenderMetrics(values));
    return {};
  };
}

void AddMetricsRoute(web::App &app, const Config &config, const RunningState &state) {
  // Three outcomes: an unreadable setting is logged and leaves the route out, off leaves it out
  // silently, and on adds it. The error must be tested before `*on` is read.
  const auto on = MetricsEnabled(std::getenv("KELVARA_METRICS"));
  if (!on)
    logline::Print(on.error().message() + "; /metrics stays off");
  else if (*on)
    app.Handle({"GET", "HEAD"}, "/metrics", MetricsHandler(config, state.updates, app));
}

} // namespace kelvara
