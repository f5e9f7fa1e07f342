// Home Assistant's history interface, the client side: the history URL and
// the operations of Config (config/config.hpp) that read a day or a period.
//
// A history reply is read as it arrives: ReplyReducer (reduction.hpp) turns
// the body's bytes into samples and reduces each one on the spot, so a bulk
// reduction over a year of 10-second samples holds one small group per day,
// never the reply. A refill over more than 9 local dates is asked for in
// pieces of at most 7 dates, one request each, so that Home Assistant never
// builds a huge reply.
//
//   auto days = config.historyBulkDelta("sensor.energy", ktime::Now().Add(-192 * ktime::kHour),
//                                       ktime::Now());
//   if (!days) return base::Fail(days.error());
#pragma once

#include <string>
#include <string_view>

#include "kelvara/config/config.hpp"
#include "kelvara/history/reply_reader.hpp"
#include "kelvara/history/request_limit.hpp"
#include "kelvara/history/samples.hpp"
#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

/// Status other than 200 from Home Assistant; wrapped as "%w - %s" with the status text.
inline const base::Error errNon200 =
    base::Error::Fixed("got a non-200 status code. Check the correctness of sensors IDs");

/// The flags that end every history request: Home Assistant then sends no
/// attributes and, after a series' first row, only {"state", "last_changed"}
/// (the row's time), sparing its own query and memory most of all.
inline constexpr std::string_view kThinReply = "&minimal_response&no_attributes";

/// The URL of one history request, with both instants written as RFC 3339
/// (no fraction) and query-escaped; the entity ID goes in as it is; then
/// kThinReply. `skipInitialState` asks Home Assistant to leave out the state
/// in force at the start (which it would stamp with the start).
[[nodiscard]] std::string historyURL(std::string_view baseURL, std::string_view entityID,
                                     const ktime::Instant &startTime, const ktime::Instant &endTime,
                                     bool skipInitialState = false);

} // namespace kelvara
