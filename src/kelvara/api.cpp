// Home Assistant's history interface: the requests and the operations of
// Config that read a day or a period.
//
// A reply is read with Boost.JSON's incremental parser straight from the HTTP
// client's body callback (reply_reader.hpp); each sample either is kept
// (queryHistory) or folded into its day groups (reduction.hpp).
#include "kelvara/api.hpp"

#include <atomic>
#include <utility>

#include <boost/url/parse.hpp>

#include "kelvara/days.hpp"
#include "kelvara/reduction.hpp"
#include "kelvara/reply_reader.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace kelvara {

namespace {

// Builds a history URL, sends one GET and feeds the body, chunk by chunk, to a ReplyReader that
// passes samples to the consumer its caller chose. The collecting path returns the samples
// themselves; the reducing paths return one DayData for a day or a list for a period. Both depend
// on the series count that fetchHistory returns, since exactly one series is the expected answer.
// Errors travel up as results, and the Config methods at the end only choose the rule and the
// window.
constexpr ktime::Duration kHistoryTimeout = 10 * ktime::kSecond;

// Zero means no override. Atomic, so it may be changed while other threads start requests; relaxed
// order suffices because no other data is published through it.
std::atomic<ktime::Duration> historyTimeoutOverride{0};

ktime::Duration historyTimeout() {
  const ktime::Duration d = historyTimeoutOverride.load(std::memory_order_relaxed);
  return d > 0 ? d : kHistoryTimeout;
}

void appendQueryEscaped(std::string &out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and the shift below would index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: ':' is 0x3A, so 3 and 10 give "%3A".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// One history request whose samples go to `consumer`; the number of series
// in the reply. Nothing is retried, nothing logged.
base::Result<std::size_t> fetchHistory(const HomeAssistant &ha, std::string_view entityID,
                                       const ktime::Instant &startTime,
                                       const ktime::Instant &endTime, SampleConsumer &consumer) {
  httpclient::Request request;
  request.url = historyURL(ha.BaseURL, entityID, startTime, endTime);
  // The entity ID enters the URL unescaped, so one with a space, or a base URL without a scheme,
  // ends here before anything is sent.
  if (auto parsed = boost::urls::parse_uri(request.url); !parsed)
    return base::Fail("parse \"" + request.url + "\": " + parsed.error().message());
  request.headers.emplace_back("Authorization", "Bearer " + ha.APIKey);
  request.timeout = historyTimeout();

  // Samples reach the consumer while the body is still arriving, so after an error it may hold
  // part of a reply; callers return the error and drop it.
  ReplyReader reader(&consumer);
  auto response =
      httpclient::Get(request, [&reader](std::string_view chunk) { return reader.Feed(chunk); });
  if (!response)
    return base::Fail(response.error());
  if (response->status != 200)
    return base::Fail(errNon200.Wrap(errNon200.message() + " - " + response->statusText));
  return reader.Finish();
}

base::Result<DayData> reduceDayRemote(const HomeAssistant &ha, Rule rule, std::string_view entityID,
                                      const ktime::Instant &t) {
  const auto [start, end] = dayWindow(t);
  ReducingConsumer consumer(rule, ReplyReducer::Form::kSingleDay);
  auto series = fetchHistory(ha, entityID, start, end, consumer);
  if (!series)
    return base::Fail(series.error());
  // The flag is false for no series as well as for several. front() needs at least one group, even
  // when no sample came.
  return consumer.Finish(*series == 1).front();
}

base::Result<std::vector<DayData>> reduceBulkRemote(const HomeAssistant &ha, Rule rule,
                                                    std::string_view entityID,
                                                    const ktime::Instant &startTime,
                                                    const ktime::Instant &endTime) {
  ReducingConsumer consumer(rule, ReplyReducer::Form::kByDay);
  auto series = fetchHistory(ha, entityID, startTime, endTime, consumer);
  if (!series)
    return base::Fail(series.error());
  // The bounds must be those of the request, so that the list is completed over the period asked
  // for.
  return fillMissing(consumer.Finish(*series == 1), startTime, endTime);
}

} // namespace

// The appended path starts with a slash, so baseURL is expected to end without one.
std::string historyURL(std::string_view baseURL, std::string_view entityID,
                       const ktime::Instant &startTime, const ktime::Instant &endTime) {
  std::string url;
  // The fixed parts take 48 bytes and a time like 2024-05-01T00:00:00+02:00 grows from 25 to 33
  // once escaped, 114 in all; longer times only cost a reallocation.
  url.reserve(baseURL.size() + entityID.size() + 128);
  url.append(baseURL);
  url += "/api/history/period/";
  appendQueryEscaped(url, startTime.FormatRFC3339());
  url += "?filter_entity_id=";
  url.append(entityID);
  url += "&end_time=";
  // A bare '+' in the zone offset would be read as a space in a query, hence the escaping.
  appendQueryEscaped(url, endTime.FormatRFC3339());
  return url;
}

// Affects requests started later, as each copies its timeout when built; zero or less restores the
// default.
void setHistoryTimeoutForTesting(ktime::Duration timeout) {
  historyTimeoutOverride.store(timeout, std::memory_order_relaxed);
}

// ---- Methods of Config ----

base::Result<std::vector<HistoryChange>> Config::queryHistory(std::string_view entityID,
                                                              const ktime::Instant &startTime,
                                                              const ktime::Instant &endTime) const {
  CollectingConsumer consumer;
  auto series = fetchHistory(HomeAssistant, entityID, startTime, endTime, consumer);
  if (!series)
    return base::Fail(series.error());
  // No series, or more than one, is a success with an empty list, not an error.
  if (*series != 1)
    return HistoryResult{};
  // A member of a local is not moved implicitly; without std::move every sample would be copied.
  return std::move(consumer.samples);
}

base::Result<std::vector<HistoryChange>> Config::getDayHistory(std::string_view entityID,
                                                               const ktime::Instant &t) const {
  // The same window as reduceDayRemote uses, so raw samples and reduced values cover the same day.
  const auto [start, end] = dayWindow(t);
  return queryHistory(entityID, start, end);
}

base::Result<DayData> Config::historyAverageAndConvertToGreen(std::string_view entityID,
                                                              const ktime::Instant &t) const {
  return reduceDayRemote(HomeAssistant, Rule::kGreen, entityID, t);
}

base::Result<DayData> Config::historyDelta(std::string_view entityID,
                                           const ktime::Instant &t) const {
  return reduceDayRemote(HomeAssistant, Rule::kDelta, entityID, t);
}

base::Result<std::vector<DayData>>
Config::historyBulkAverageAndConvertToGreen(std::string_view entityID,
                                            const ktime::Instant &startTime,
                                            const ktime::Instant &endTime) const {
  return reduceBulkRemote(HomeAssistant, Rule::kGreen, entityID, startTime, endTime);
}

base::Result<std::vector<DayData>> Config::historyBulkDelta(std::string_view entityID,
                                                            const ktime::Instant &startTime,
                                                            const ktime::Instant &endTime) const {
  return reduceBulkRemote(HomeAssistant, Rule::kDelta, entityID, startTime, endTime);
}

} // namespace kelvara
