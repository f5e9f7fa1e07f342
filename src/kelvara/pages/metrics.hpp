// GET /metrics: the process's own figures in Prometheus' text format 0.0.4,
// for a household that watches its services with Prometheus. Off unless
// KELVARA_METRICS switches it on; then open to anyone, like /healthz, so it
// tells nothing that a visitor of the dashboard could not see: no address, no
// sensor, no token, no error text.
//
//   kelvara_build_info{version="…"} 1
//   kelvara_update_last_success_timestamp_seconds    Unix time; 0 before the first
//   kelvara_update_last_failure_timestamp_seconds    Unix time; 0 before the first
//   kelvara_update_duration_seconds                  the last update, whatever its outcome
//   kelvara_update_failures_total                    since start-up
//   kelvara_cache_days                               rows in the dashboard's window
//   kelvara_http_requests_total{code="2xx"}          responses sent, by status class
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvara/cache/update_status.hpp"
#include "platform/error/error.hpp"
#include "platform/web/web.hpp"

namespace kelvara {

class Config;
class RunningState;

/// The media type of the text format 0.0.4.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

/// What one scrape reports.
struct MetricsValues {
  std::string_view Version;
  UpdateSnapshot Updates;
  /// Rows of the dashboard's window in the cache; empty when the cache could
  /// not be read (the line is left out then).
  std::optional<std::size_t> CacheDays;
  /// Responses sent by status class, 1xx first.
  std::array<std::uint64_t, 5> Responses{};
};

/// The exposition of `values`, every family with its HELP and TYPE lines.
[[nodiscard]] std::string RenderMetrics(const MetricsValues &values);

/// Whether KELVARA_METRICS (`value`, null when unset) switches /metrics on:
/// "1", "true", "yes" or "on" do; unset, "", "0", "false", "no" and "off" do
/// not (either in any letter case); anything else is an error that says so.
[[nodiscard]] base::Result<bool> MetricsEnabled(const char *value);

/// The version of this build (the package's, or the checkout's when built by
/// hand); "unknown" when the build was not told.
[[nodiscard]] std::string_view BuildVersion();

/// The handler of GET /metrics for the installation `config`, whose updates
/// report to `updates`, served by `app`; all three must outlive it.
[[nodiscard]] web::Handler MetricsHandler(const Config &config, const UpdateStatus &updates,
                                          const web::App &app);

/// Registers GET /metrics on `app` when KELVARA_METRICS switches it on; a
/// value it does not understand leaves it off and logs a line saying so.
void AddMetricsRoute(web::App &app, const Config &config, const RunningState &state);

} // namespace kelvara
