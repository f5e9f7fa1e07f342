// The statistics session: the auth phase and one statistics command per sensor
// and piece, each reply streamed into an HourGrouper.
#include "kelvara/history/statistics.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "kelvara/config/supervisor.hpp"
#include "kelvara/history/days.hpp"
#include "kelvara/history/request_limit.hpp"
#include "kelvara/history/statistics_days.hpp"
#include "kelvara/history/statistics_reply.hpp"
#include "platform/httpclient/websocket.hpp"

namespace kelvara {

namespace {

// The longest period one command asks for, in local dates.
constexpr std::int64_t kDatesPerRequest = 365;

// The auth phase's messages are small; anything longer is not Home Assistant.
constexpr std::size_t kAuthMessageLimit = 64 * 1024;

// Counted from the moment of the call, so connect() and every piece() get the full limit, however
// many pieces one Days() needs.
httpclient::Deadline requestDeadline() {
  return httpclient::Deadline::After(requestTimeout());
}

// One message of the auth phase, parsed whole.
base::Result<boost::json::object> receiveSmall(httpclient::WebSocket &ws,
                                               httpclient::Deadline deadline) {
  std::string text;
  // The pieces are joined first, because the parse below needs the message whole; the size limit
  // bounds what `text` can grow to.
  if (auto s = ws.Receive(
          [&text](std::string_view piece) -> base::Status {
            text.append(piece);
            return {};
          },
          deadline, kAuthMessageLimit);
      !s)
    return base::Fail(s.error());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object())
    return base::Fail("WebSocket: not a JSON object: " + text.substr(0, 200));
  return std::move(v.as_object());
}

// A missing key and a value that is not a string both give "", which the callers' comparisons then
// refuse like any other wrong type.
std::string textOf(const boost::json::object &o, std::string_view key) {
  const auto *v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

} // namespace

StatisticsSession::StatisticsSession(const HomeAssistant &ha) : ha_(ha) {}

StatisticsSession::~StatisticsSession() {
  // ws_ is null when no request was made or when Days() dropped a failed connection. The deadline
  // keeps a silent peer from holding up the destructor.
  if (ws_)
    ws_->Close(httpclient::Deadline::After(ktime::kSecond));
}

base::Result<std::vector<DayData>> StatisticsSession::Days(Rule rule, std::string_view entityID,
                                                           ktime::Date first, ktime::Date last) {
  std::vector<DayData> days;
  if (!failure_ && !ws_)
    if (auto s = connect(); !s)
      failure_ = s.error();
  // 1 January 2023 to 31 January 2024 makes two pieces: `to` is 31 December 2023 (364 days on),
  // then `last`. With `last` before `first` no piece is asked for and the result is empty.
  for (ktime::Date from = first; !failure_ && !(last < from);
       from = from.AddDays(kDatesPerRequest)) {
    const ktime::Date to = std::min(last, from.AddDays(kDatesPerRequest - 1));
    if (auto s = piece(rule, entityID, from, to, days); !s)
      failure_ = s.error();
  }
  // failure_ is never cleared, so a later call skips both connect() and the loop and ends here.
  // Dates from pieces already read are given up too: the caller gets all pieces or an error.
  if (failure_) {
    // A connection that failed mid-exchange is dropped, not closed politely:
    // its peer may never answer a close.
    ws_.reset();
    return base::Fail(*failure_);
  }
  return days;
}

base::Status StatisticsSession::connect() {
  const httpclient::Deadline deadline = requestDeadline();
  const APIAccess api = apiAccess(ha_);
  auto ws = httpclient::WebSocket::Connect(WebSocketURL(api.baseURL), deadline);
  if (!ws)
    return base::Fail(ws.error());
  // Home Assistant speaks first, so its greeting is read before the token is sent. One deadline
  // covers the connection and all three messages.
  auto greeting = receiveSmall(**ws, deadline);
  if (!greeting)
    return base::Fail(greeting.error());
  if (textOf(*greeting, "type") != "auth_required")
    return base::Fail("WebSocket: expected auth_required, got \"" + textOf(*greeting, "type") +
                      "\"");
  boost::json::object auth{{"type", "auth"}, {"access_token", api.token}};
  if (auto s = (*ws)->Send(boost::json::serialize(auth), deadline); !s)
    return s;
  auto verdict = receiveSmall(**ws, deadline);
  if (!verdict)
    return base::Fail(verdict.error());
  const std::string type = textOf(*verdict, "type");
  // Kept apart from the other failures so that a refused token can be told from a broken
  // connection.
  if (type == "auth_invalid")
    return base::Fail(
        errStatisticsAuth.Wrap(errStatisticsAuth.message() + ": " + textOf(*verdict, "message")));
  if (type != "auth_ok")
    return base::Fail("WebSocket: expected auth_ok, got \"" + type + "\"");
  // Set only after auth_ok: a non-null ws_ means an authenticated connection, which piece() relies
  // on.
  ws_ = std::move(*ws);
  return {};
}

base::Status StatisticsSession::piece(Rule rule, std::string_view entityID, ktime::Date first,
                                      ktime::Date last, std::vector<DayData> &out) {
  const httpclient::Deadline deadline = requestDeadline();
  // Home Assistant expects ids that increase within a connection; the reader also compares this
  // one with the reply's.
  const std::int64_t id = nextID_++;
  const bool meter = rule == Rule::kDelta;
  const char *type = meter ? "change" : "mean";
  // The end is exclusive, hence the start of the day after `last`. Both ends are local midnights,
  // so days of 23 or 25 hours are asked for whole.
  boost::json::object command{
      {"id", id},
      {"type", "recorder/statistics_during_period"},
      {"start_time", localDayStart(first).FormatRFC3339()},
      {"end_time", localDayStart(last.Next()).FormatRFC3339()},
      {"statistic_ids", boost::json::array{boost::json::string(entityID)}},
      {"period", "hour"},
      {"types", boost::json::array{type}},
  };
  // Meters may count in Wh or MWh; this has Home Assistant convert. A share in % needs no
  // conversion.
  if (meter)
    command["units"] = boost::json::object{{"energy", "kWh"}};
  if (auto s = ws_->Send(boost::json::serialize(command), deadline); !s)
    return s;

  // Declared before the reader, which keeps a pointer to it.
  HourGrouper hours(rule, first, last);
  StatisticsReplyReader reader(id, std::string(entityID), type, &hours);
  if (auto s =
          ws_->Receive([&reader](std::string_view piece) { return reader.Feed(piece); }, deadline);
      !s)
    return s;
  // Rows reach `hours` before the reply's verdict is known, so its days are taken only once this
  // succeeds.
  if (auto s = reader.Finish(); !s)
    return s;
  std::vector<DayData> days = hours.Finish();
  // Pieces are asked for in ascending order without overlap, so appending keeps the dates sorted.
  out.insert(out.end(), days.begin(), days.end());
  return {};
}

} // namespace kelvara
