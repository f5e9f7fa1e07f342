// Home Assistant history (the client side), the daily reductions of sensor
// samples and the gap filling of daily series. The operations that need the
// configuration are methods of Config (config/config.hpp); the plain ones are here.
//
// A history reply is read as it arrives: ReplyReducer turns the body's bytes
// into samples and reduces each one on the spot, so a bulk reduction over a
// year of 10-second samples holds one small group per day, never the reply.
// A refill over more than 9 local dates is asked for in pieces of at most 7
// dates, one request each, so that Home Assistant never builds a huge reply.
//
//   auto days = config.historyBulkDelta("sensor.energy", ktime::Now().Add(-192 * ktime::kHour),
//                                       ktime::Now());
//   if (!days) return base::Fail(days.error());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/config/config.hpp"
#include "kelvara/history/days.hpp"
#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

/// Status other than 200 from Home Assistant; wrapped as "%w - %s" with the status text.
inline const base::Error errNon200 =
    base::Error::Fixed("got a non-200 status code. Check the correctness of sensors IDs");

/// Gap filling produced a series of the wrong length; wrapped with both counts.
inline const base::Error errLogicBug = base::Error::Fixed("gap filling: wrong number of days");

/// The line logged when gap filling fails its length check.
inline constexpr std::string_view kLogicBugLine =
    "You've found a logic bug! Open a bug report ASAP.";

/// One sample of an entity's history.
struct HistoryChange {
  ktime::Instant LastUpdated;
  std::string State;
};
using HistoryResult = std::vector<HistoryChange>;

/// One day's reduced value.
struct DayData {
  ktime::Instant DayTime;
  std::int64_t DayNumber = 0;
  std::int64_t Measurements = 0;
  float Value = 0;
  float High = 0;
  float Low = 0;
};

/// Parses a sample's state as a 32-bit float with the accepted syntax; empty
/// when it does not parse or lies beyond the 32-bit range.
[[nodiscard]] std::optional<float> parseSample(std::string_view state);

/// Makes a daily series gap-free: one entry per local date from the date of
/// `startTime` to the current date (the clock is read once), in date order.
/// Missing dates carry the value of the known date before them, or 0 before
/// the first known one; entries dated outside the period are left out.
/// `endTime`, where the request ended, plays no part: the period runs to the
/// current date.
[[nodiscard]] base::Result<std::vector<DayData>> fillMissing(const std::vector<DayData> &days,
                                                             const ktime::Instant &startTime,
                                                             const ktime::Instant &endTime);

/// How a sensor's samples become a day's value: the green share (100 minus the
/// mean of a fossil percentage) or the spread of a cumulative meter.
enum class Rule : std::uint8_t { kGreen, kDelta };

/// The single-day reduction of `samples` taken as one group (DayTime and
/// DayNumber left empty); unparsable states are skipped.
[[nodiscard]] DayData reduceDay(Rule rule, const HistoryResult &samples);

/// The bulk reduction before gap filling: samples grouped by their local
/// date, groups in order of their first sample; DayTime is dayStart of that
/// sample on the local clock, DayNumber its day of the month.
[[nodiscard]] std::vector<DayData> reduceByDay(Rule rule, const HistoryResult &samples);

/// The URL of one history request, with both instants written as RFC 3339
/// (no fraction) and query-escaped; the entity ID goes in as it is.
/// `skipInitialState` asks Home Assistant to leave out the state in force at
/// the start (which it would stamp with the start).
[[nodiscard]] std::string historyURL(std::string_view baseURL, std::string_view entityID,
                                     const ktime::Instant &startTime, const ktime::Instant &endTime,
                                     bool skipInitialState = false);

/// Reads a whole history reply: exactly one series gives its samples; none,
/// two or more give an empty list; anything but JSON of that shape an error.
[[nodiscard]] base::Result<HistoryResult> parseHistoryReply(std::string_view body);

/// Reads a history reply in pieces as they arrive and reduces each sample at
/// once, holding only the day groups. The outcome equals parseHistoryReply
/// followed by reduceDay or reduceByDay, for every reply and every split of
/// it into pieces. Not for use from several threads at once.
class ReplyReducer {
public:
  enum class Form : std::uint8_t {
    kSingleDay, ///< one group of all samples, as reduceDay
    kByDay,     ///< day groups, as reduceByDay
  };

  ReplyReducer(Rule rule, Form form);
  ~ReplyReducer();
  ReplyReducer(const ReplyReducer &) = delete;
  ReplyReducer &operator=(const ReplyReducer &) = delete;

  /// The next piece of the body; after an error every later call fails too.
  [[nodiscard]] base::Status Feed(std::string_view chunk);

  /// Ends the body. kSingleDay gives one entry, kByDay the groups (none when
  /// the reply did not hold exactly one series).
  [[nodiscard]] base::Result<std::vector<DayData>> Finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Replaces the 10 s limit of every history request (tests only; 0 restores it).
void setHistoryTimeoutForTesting(ktime::Duration timeout);

} // namespace kelvara
