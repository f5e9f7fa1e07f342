// Home Assistant's hourly long-term statistics, for the dates of a refill that
// raw history cannot give (Home Assistant purges its raw states after 10 days
// by default, but keeps the statistics of meters and measurements for good).
// They come over Home Assistant's WebSocket interface, <base URL>/api/websocket
// (ws:// for http, wss:// for https; the same proxy, TLS and token; an
// add-on's Supervisor too, config/supervisor.hpp):
//
//   auth_required → {"type": "auth", "access_token": …} → auth_ok, then per
//   sensor and per piece of at most 365 dates
//   {"id": n, "type": "recorder/statistics_during_period", "start_time", "end_time",
//    "statistic_ids": [id], "period": "hour", "types": ["change"], "units": {"energy": "kWh"}}
//
// One connection per refill, opened at the first request and kept for the
// others; each step (connecting with the auth phase, each request with its
// reply) has the 10 s limit of a history request, and a reply is read as it
// arrives, grouped into local dates on the way (statistics_days.hpp).
//
//   StatisticsSession statistics(config.HomeAssistant);
//   auto days = statistics.Days(Rule::kDelta, "sensor.meter", first, last);
//   if (!days) ... statistics.Failure() says why, and later calls fail at once
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvara/config/config.hpp"
#include "kelvara/history/reduction.hpp"
#include "kelvara/history/samples.hpp"
#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace httpclient {
class WebSocket;
}

namespace kelvara {

/// Home Assistant answered the auth message with auth_invalid; wrapped with its message.
inline const base::Error errStatisticsAuth =
    base::Error::Fixed("Home Assistant refused the token on its WebSocket interface");

/// The statistics of one refill. Not for use from several threads at once.
class StatisticsSession {
public:
  explicit StatisticsSession(const HomeAssistant &ha);
  ~StatisticsSession();
  StatisticsSession(const StatisticsSession &) = delete;
  StatisticsSession &operator=(const StatisticsSession &) = delete;

  /// The values of the local dates `first` to `last` from the hourly
  /// statistics of `entityID`: the sum of `change` (kDelta, in kWh) or 100
  /// minus the mean of `mean` (kGreen). Dates without statistics are left
  /// out. After a failure every later call fails at once with it.
  [[nodiscard]] base::Result<std::vector<DayData>> Days(Rule rule, std::string_view entityID,
                                                        ktime::Date first, ktime::Date last);

  /// The first failure, if any: why statistics could not be had.
  [[nodiscard]] const std::optional<base::Error> &Failure() const { return failure_; }

private:
  base::Status connect();
  base::Status piece(Rule rule, std::string_view entityID, ktime::Date first, ktime::Date last,
                     std::vector<DayData> &out);

  const HomeAssistant &ha_;
  std::unique_ptr<httpclient::WebSocket> ws_;
  std::int64_t nextID_ = 1;
  std::optional<base::Error> failure_;
};

} // namespace kelvara
