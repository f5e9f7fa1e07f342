// Home Assistant's history interface: the requests and the operations of
// Config that read a day or a period.
//
// A reply is read with Boost.JSON's incremental parser straight from the HTTP
// client's body callback (reply_reader.hpp), on a thread of its own when
// there is more than one CPU (body_pipe.hpp); each sample either is kept
// (queryHistory) or folded into its day groups (reduction.hpp).
#include "kelvara/history/requests.hpp"

#include <optional>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "kelvara/config/supervisor.hpp"
#include "kelvara/history/body_pipe.hpp"
#include "kelvara/history/days.hpp"
#include "kelvara/history/gap_filling.hpp"
#include "kelvara/history/reduction.hpp"
#include "kelvara/history/reply_reader.hpp"
#include "kelvara/history/statistics.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace kelvara {

namespace {

// A period over more local dates than this is asked for in pieces…
constexpr std::int64_t kMostDatesInOneRequest = 9;
// …of at most this many dates each.
constexpr std::int64_t kDatesPerPiece = 7;

// A query's value as an HTML form writes it: unreserved characters as they
// are, a space as '+', every other byte as "%XX".
void appendQueryEscaped(std::string &out, std::string_view s) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  out += boost::urls::encode(s, boost::urls::unreserved_chars, options);
}

// One history request whose samples go to `consumer`; the number of series
// in the reply. Nothing is retried, nothing logged.
base::Result<std::size_t> fetchHistory(const HomeAssistant &ha, std::string_view entityID,
                                       const ktime::Instant &startTime,
                                       const ktime::Instant &endTime, bool skipInitialState,
                                       SampleConsumer &consumer) {
  httpclient::Request request;
  const APIAccess api = apiAccess(ha);
  request.url = historyURL(api.baseURL, entityID, startTime, endTime, skipInitialState);
  if (auto parsed = boost::urls::parse_uri(request.url); !parsed)
    return base::Fail("parse \"" + request.url + "\": " + parsed.error().message());
  request.headers.emplace_back("Authorization", "Bearer " + api.token);
  request.timeout = requestTimeout();

  // What the reply itself got wrong says whose reply it was; the client's
  // errors name the URL, which names the sensor.
  const auto named = [entityID](const base::Error &e) {
    return e.Wrap("the history of \"" + std::string(entityID) + "\": " + e.message());
  };
  ReplyReader reader(&consumer);
  auto response = receiveInto(
      severalCPUs(),
      [&reader, &named](std::string_view chunk) -> base::Status {
        if (auto fed = reader.Feed(chunk); !fed)
          return base::Fail(named(fed.error()));
        return {};
      },
      [&request](const httpclient::BodySink &sink) { return httpclient::Get(request, sink); });
  if (!response)
    return base::Fail(response.error());
  if (response->status != 200)
    return base::Fail(errNon200.Wrap(errNon200.message() + " - " + response->statusText));
  auto series = reader.Finish();
  if (!series)
    return base::Fail(named(series.error()));
  return series;
}

base::Result<DayData> reduceDayRemote(const HomeAssistant &ha, Rule rule, std::string_view entityID,
                                      const ktime::Instant &t) {
  const auto [start, end] = dayWindow(t);
  ReducingConsumer consumer(rule, ReplyReducer::Form::kSingleDay);
  auto series = fetchHistory(ha, entityID, start, end, false, consumer);
  if (!series)
    return base::Fail(series.error());
  return consumer.Finish(*series == 1).front();
}

// The samples of [startTime, endTime] for a bulk reduction; true when they
// come from exactly one series, as a single reply with one series would.
//
// Over more than 9 local dates the period is asked for in consecutive
// pieces of at most 7 dates, each from a local midnight (the first from
// startTime) to where the next begins (the last to endTime). Home Assistant
// stamps the state in force at a request's start with that start, so the
// pieces after the first skip it: the one of the first piece is that of the
// whole period, and the others are no samples of their own. Home Assistant
// sends the rows strictly inside a request's window, so each sample comes in
// exactly one piece (one stamped on the very second of a boundary, with no
// fraction, would come in none). An ID naming several entities is asked for
// whole, as its series could only be told apart by their entity IDs.
base::Result<bool> fetchPeriod(const HomeAssistant &ha, std::string_view entityID,
                               const ktime::Instant &startTime, const ktime::Instant &endTime,
                               SampleConsumer &consumer) {
  if (localDatesSpanned(startTime, endTime) <= kMostDatesInOneRequest ||
      entityID.find(',') != std::string_view::npos) {
    auto series = fetchHistory(ha, entityID, startTime, endTime, false, consumer);
    if (!series)
      return base::Fail(series.error());
    return *series == 1;
  }
  bool one = false, several = false;
  ktime::Instant from = startTime;
  ktime::Date next = localDate(startTime);
  for (bool first = true;; first = false) {
    next = next.AddDays(kDatesPerPiece);
    const ktime::Instant boundary = localDayStart(next);
    const bool last = !boundary.Before(endTime);
    const ktime::Instant to = last ? endTime : boundary;
    auto series = fetchHistory(ha, entityID, from, to, !first, consumer);
    if (!series)
      return base::Fail(series.error());
    one = one || *series == 1;
    several = several || *series > 1;
    if (last)
      return one && !several;
    from = to;
  }
}

// The dates from startTime's to today's that `days` (raw day groups) leave
// out take the statistics' values, if there are any; so does the first date
// raw history has when it begins after startTime's. When statistics cannot
// be had the session keeps the reason and the dates stay for gap filling.
void addStatistics(StatisticsSession &statistics, Rule rule, std::string_view entityID,
                   const ktime::Instant &startTime, std::vector<DayData> &days) {
  const ktime::Date first = localDate(startTime);
  const ktime::Date today = localDate(ktime::Now());
  if (today < first)
    return;
  std::vector<bool> measured(static_cast<std::size_t>(today.Days() - first.Days() + 1));
  for (const DayData &d : days) {
    const ktime::Date date = localDate(d.DayTime);
    if (!(date < first) && !(today < date))
      measured[static_cast<std::size_t>(date.Days() - first.Days())] = true;
  }
  const auto missing = [&](ktime::Date d) {
    return !measured[static_cast<std::size_t>(d.Days() - first.Days())];
  };
  ktime::Date from = first, to = today;
  while (from <= today && !missing(from))
    from = from.Next();
  if (today < from)
    return; // raw history has every date
  while (!missing(to))
    to = to.AddDays(-1);
  // Home Assistant purges the state in force at the midnight that begins its
  // oldest raw date too, so that date's samples cover only part of it (today
  // is left alone: its statistics lag behind raw history).
  std::optional<ktime::Date> partial;
  if (from == first) {
    ktime::Date d = from;
    while (d < today && missing(d))
      d = d.Next();
    if (d < today) {
      partial = d;
      if (to < d)
        to = d;
    }
  }
  auto found = statistics.Days(rule, entityID, from, to);
  if (!found)
    return;
  for (const DayData &d : *found) {
    const ktime::Date date = localDate(d.DayTime);
    if (missing(date)) {
      days.push_back(d);
    } else if (partial && date == *partial) {
      for (DayData &raw : days)
        if (localDate(raw.DayTime) == date)
          raw = d;
    }
  }
}

base::Result<std::vector<DayData>> reduceBulkRemote(const HomeAssistant &ha, const Sensors &sensors,
                                                    Rule rule, std::string_view entityID,
                                                    const ktime::Instant &startTime,
                                                    const ktime::Instant &endTime,
                                                    StatisticsSession *statistics) {
  ReducingConsumer consumer(rule, ReplyReducer::Form::kByDay);
  auto oneSeries = fetchPeriod(ha, entityID, startTime, endTime, consumer);
  if (!oneSeries)
    return base::Fail(oneSeries.error());
  std::vector<DayData> days = consumer.Finish(*oneSeries);
  // The history counts in the meter's unit, statistics are asked for in kWh.
  if (rule == Rule::kDelta)
    for (DayData &day : days)
      day.Value = sensors.MeterToKWh(day.Value);
  if (statistics)
    addStatistics(*statistics, rule, entityID, startTime, days);
  return fillMissing(days, startTime, endTime);
}

} // namespace

std::string historyURL(std::string_view baseURL, std::string_view entityID,
                       const ktime::Instant &startTime, const ktime::Instant &endTime,
                       bool skipInitialState) {
  std::string url;
  url.reserve(baseURL.size() + entityID.size() + 128);
  url.append(baseURL);
  url += "/api/history/period/";
  appendQueryEscaped(url, startTime.FormatRFC3339());
  url += "?filter_entity_id=";
  url.append(entityID);
  url += "&end_time=";
  appendQueryEscaped(url, endTime.FormatRFC3339());
  if (skipInitialState)
    url += "&skip_initial_state";
  url += kThinReply;
  return url;
}

// ---- Methods of Config ----

base::Result<std::vector<HistoryChange>> Config::queryHistory(std::string_view entityID,
                                                              const ktime::Instant &startTime,
                                                              const ktime::Instant &endTime) const {
  CollectingConsumer consumer;
  auto series = fetchHistory(HomeAssistant, entityID, startTime, endTime, false, consumer);
  if (!series)
    return base::Fail(series.error());
  if (*series != 1)
    return HistoryResult{};
  return std::move(consumer.samples);
}

base::Result<std::vector<HistoryChange>> Config::getDayHistory(std::string_view entityID,
                                                               const ktime::Instant &t) const {
  const auto [start, end] = dayWindow(t);
  return queryHistory(entityID, start, end);
}

base::Result<DayData> Config::historyAverageAndConvertToGreen(std::string_view entityID,
                                                              const ktime::Instant &t) const {
  return reduceDayRemote(HomeAssistant, Rule::kGreen, entityID, t);
}

base::Result<DayData> Config::historyDelta(std::string_view entityID,
                                           const ktime::Instant &t) const {
  auto day = reduceDayRemote(HomeAssistant, Rule::kDelta, entityID, t);
  if (day)
    day->Value = Sensors.MeterToKWh(day->Value);
  return day;
}

base::Result<std::vector<DayData>> Config::historyBulkAverageAndConvertToGreen(
    std::string_view entityID, const ktime::Instant &startTime, const ktime::Instant &endTime,
    StatisticsSession *statistics) const {
  return reduceBulkRemote(HomeAssistant, Sensors, Rule::kGreen, entityID, startTime, endTime,
                          statistics);
}

base::Result<std::vector<DayData>> Config::historyBulkDelta(std::string_view entityID,
                                                            const ktime::Instant &startTime,
                                                            const ktime::Instant &endTime,
                                                            StatisticsSession *statistics) const {
  return reduceBulkRemote(HomeAssistant, Sensors, Rule::kDelta, entityID, startTime, endTime,
                          statistics);
}

} // namespace kelvara
