// Reading Home Assistant's answer to recorder/statistics_during_period as it
// arrives (for use inside this folder only):
//
//   {"id": 2, "type": "result", "success": true,
//    "result": {"sensor.meter": [{"start": 1735689600000, "end": …, "change": 0.412}, …]}}
//
// Keys may come in any order and are matched exactly, as Home Assistant
// writes them; keys and values nobody reads are skipped whatever they hold.
// The rows of the one statistic asked for go to a consumer as each row
// closes: its start and the value of the one type asked for, when that is a
// number (null or absent: the hour has no such value, and is left out).
// Because `success` may come after `result`, rows reach the consumer before
// the verdict: Finish says whether to keep them.
//
//   StatisticsReplyReader reader(2, "sensor.meter", "change", &hours);
//   if (auto s = reader.Feed(piece); !s) ...
//   if (auto s = reader.Finish(); !s) ... // success: false, another id, not JSON…
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvara {

/// A statistics command answered with success: false; wrapped with the
/// reply's code and message.
inline const base::Error errStatisticsRefused =
    base::Error::Fixed("Home Assistant refused the statistics request");

/// Receives the hourly rows of one statistic, in the order of the reply.
class HourConsumer {
public:
  virtual ~HourConsumer() = default;
  /// `startMs`: the hour's start, milliseconds since 1970 (UTC).
  virtual void Hour(std::int64_t startMs, double value) = 0;
};

/// Boost.JSON's incremental parser over the pieces of one answer. Not for
/// use from several threads at once.
class StatisticsReplyReader {
public:
  /// The answer to the command `id` asking for `type` ("change", "mean") of
  /// `statisticID`.
  StatisticsReplyReader(std::int64_t id, std::string statisticID, std::string type,
                        HourConsumer *consumer);
  ~StatisticsReplyReader();
  StatisticsReplyReader(const StatisticsReplyReader &) = delete;
  StatisticsReplyReader &operator=(const StatisticsReplyReader &) = delete;

  /// The next piece of the message; after an error every later call fails too.
  [[nodiscard]] base::Status Feed(std::string_view chunk);

  /// Ends the message: nothing when it is a successful result for `id`;
  /// errStatisticsRefused (wrapped as "…: <code>: <message>") for success:
  /// false; another error for anything else.
  [[nodiscard]] base::Status Finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kelvara
