// A stand-in for Home Assistant's REST history interface, on 127.0.0.1, for
// every test that talks to Home Assistant. It answers
//
//   GET /api/history/period/<start>?filter_entity_id=<ids>&end_time=<end>
//
// the way the real peer does: a JSON list with one inner list of full state
// objects per entity that has rows, times as RFC 3339 with microseconds and
// "+00:00", the state in force at the start stamped with the start (left out
// with the flag skip_initial_state), 401
// "401: Unauthorized" for a wrong token, 400 {"message": …} for bad times.
// It also answers GET /api/states/<entity_id> with the entity's state object
// (attributes with unit_of_measurement, last_reported, context), or 404
// {"message":"Entity not found."} for an entity it does not know, and
// GET /api/states with the list of every entity it knows.
// It also answers /api/websocket with the auth phase and hourly long-term
// statistics computed from its own samples or imported (fake_websocket.cpp),
// and keeps raw history for a window when asked (SetKeepDays), as a real
// installation purges it. On demand it misbehaves in every way a client must
// survive (see Fault and WebSocketFault), and it records each request so a
// test can check what was sent.
//
//   fakeha::FakeHomeAssistant fake;
//   ASSERT_TRUE(fake.Start());
//   fake.SetToken("t");
//   fake.SetSeries("sensor.energy", {{at(0), "1000.0"}, {at(3600), "1001.5"}});
//   ... request fake.BaseURL() + "/api/history/period/..." ...
//   EXPECT_EQ(fake.Requests().at(0).Header("Authorization"), "Bearer t");
//
// Thread safety: every method may be called from any thread while the server
// runs; each connection is served on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace fakeha {

/// One recorded state of an entity.
struct State {
  ktime::Instant at; ///< last_updated (and last_changed)
  std::string state; ///< "1234.567", "unavailable", …
};

/// Called by a generator for each row, in order; false means the client has
/// gone and the generator should stop.
using Emit = std::function<bool(const State &)>;

/// Produces the rows of `entity` for a request: first the state in force at
/// `start` stamped with `start` (if the entity had one), then every change
/// strictly between `start` and `end`, ascending. Replies from a generator
/// are streamed with chunked encoding and never held whole.
using Generator = std::function<void(std::string_view entity, const ktime::Instant &start,
                                     const ktime::Instant &end, const Emit &emit)>;

/// The rows of one entity for a window, as a Generator gives them.
using RowSource =
    std::function<void(const ktime::Instant &start, const ktime::Instant &end, const Emit &emit)>;

/// What an entity's long-term statistics hold: the change of a meter
/// (state_class total or total_increasing) or the mean of a measurement.
enum class StatisticKind : std::uint8_t { kMeter, kMeasurement };

/// One hourly row of long-term statistics; times in milliseconds since 1970.
struct StatisticsRow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<double> change; ///< meter: the rise over the hour, resets counted from 0
  std::optional<double> state;  ///< meter: the reading at the hour's end
  std::optional<double> sum;    ///< meter: the rises since the window's first hour
  std::optional<double> mean;   ///< measurement: the time-weighted mean of its numeric states
  std::optional<double> min;    ///< measurement: the least numeric state in force in the hour
  std::optional<double> max;    ///< measurement: the greatest
};

/// The hourly statistics of `rows` that start at or after `start` and before
/// `end`, for the hours that have ended by ktime::Now(), as Home Assistant's
/// recorder compiles them. A meter has a row for every hour from its first
/// reading on; a measurement for every hour with a numeric state in force.
[[nodiscard]] std::vector<StatisticsRow> HourlyStatistics(const RowSource &rows, StatisticKind kind,
                                                          const ktime::Instant &start,
                                                          const ktime::Instant &end);

/// The rows of imported statistics (`stored`: as recorder/import_statistics
/// keeps them, ascending by start: a meter's `state` and `sum`, a
/// measurement's `mean`, `min` and `max`) that start at or after `start` and
/// before `end`, as Home Assistant answers them: each with its `end`, and a
/// meter's `change` its `sum` less the `sum` of the row before, for the first
/// row of the window too (0 when there is none before).
[[nodiscard]] std::vector<StatisticsRow>
ImportedStatistics(const std::vector<StatisticsRow> &stored, const ktime::Instant &start,
                   const ktime::Instant &end);

/// Deterministic data for any window, one row every `stepSeconds` seconds:
/// IDs containing "energy" are a cumulative kWh meter (1000 + 0.001 × seconds
/// since 2020-01-01, three decimals); IDs containing "fossil" a percentage
/// 40 + 20·sin(2π·t/86400) with "unavailable" and "unknown" now and then;
/// other IDs have no rows. No rows lie after ktime::Now().
[[nodiscard]] Generator SyntheticGenerator(std::int64_t stepSeconds = 300);

/// How the history endpoint misbehaves (after the token check).
enum class Fault : std::uint8_t {
  kNone,
  k500,               ///< 500 text/plain, as aiohttp answers a crash
  k503,               ///< 503 with an empty body, as while Home Assistant stops
  kSlow,              ///< waits Delay() before answering at all
  kStallBody,         ///< sends the headers and half the body, then waits Delay()
  kCutShort,          ///< Content-Length promises more than is sent; then closes
  kCutShortChunked,   ///< a chunked body that ends without its last chunk
  kNotJson,           ///< 200 with a body that is not JSON
  kTwoSeries,         ///< the entity's series and a second one
  kEmptyList,         ///< 200 "[]"
  kNull,              ///< 200 "null"
  kRedirectOtherHost, ///< 302 to the same path on the other loopback name
  // Hostile replies: none of them ends by itself; each goes on until the
  // client goes away or the server stops.
  kEndlessInterim, ///< "100 Continue" interim replies, one after another
  kEndlessBody,    ///< 200 chunked: ordinary samples of the entity, forever
  kHugeChunkSize,  ///< 200 chunked whose first chunk size is ffffffffffffffff, then silence
  kLongState,      ///< 200 chunked: one sample whose state never ends
  kLongKey,        ///< 200 chunked: one sample whose first key never ends
  kLongAttribute,  ///< 200 chunked: one sample whose attribute value never ends
  kGzipBombString, ///< 200 gzip: a state that never ends, about 1000 times smaller sent
  kGzipBombRows,   ///< 200 gzip: ordinary samples forever, about 1000 times smaller sent
};

/// How the WebSocket endpoint /api/websocket misbehaves.
enum class WebSocketFault : std::uint8_t {
  kNone,
  kRefuseUpgrade,  ///< 403 to the upgrade request, as a proxy that refuses it
  kAuthInvalid,    ///< auth_invalid whatever the token, then closes
  kUnknownCommand, ///< statistics unknown, as before Home Assistant 2022.10
  kFailure,        ///< success: false with home_assistant_error
  kSlow,           ///< waits Delay() before answering a statistics command
  kCloseOnCommand, ///< closes the connection when a statistics command comes
};

/// The WebSocket fault named as on the command line ("refuse-upgrade", …).
[[nodiscard]] std::optional<WebSocketFault> WebSocketFaultFromName(std::string_view name);

/// The fault named as on the command line ("500", "slow", "cut-short", …);
/// nothing for an unknown name. Redirect chains are not faults: SetRedirects.
[[nodiscard]] std::optional<Fault> FaultFromName(std::string_view name);

/// One request as it arrived.
struct RecordedRequest {
  std::string line;                                         ///< "GET /api/... HTTP/1.1"
  std::string method;                                       ///< "GET"
  std::string target;                                       ///< "/api/...?..." exactly as sent
  std::vector<std::pair<std::string, std::string>> headers; ///< in order, as sent

  /// The first header of that name (case-insensitive).
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

class FakeHomeAssistant {
public:
  FakeHomeAssistant();
  ~FakeHomeAssistant(); ///< stops the server
  FakeHomeAssistant(const FakeHomeAssistant &) = delete;
  FakeHomeAssistant &operator=(const FakeHomeAssistant &) = delete;

  /// Listens on 127.0.0.1:`port` (0: any free port) and serves until Stop.
  [[nodiscard]] base::Status Start(std::uint16_t port = 0);
  /// Closes the listener and every connection, ends waits and joins threads.
  void Stop();

  [[nodiscard]] std::uint16_t port() const;
  /// "http://127.0.0.1:<port>", with no trailing slash.
  [[nodiscard]] std::string BaseURL() const;

  /// The accepted token (default "test-token"); "Authorization: Bearer <token>".
  void SetToken(std::string token);
  /// Stored rows of `entity` (sorted here); replaces earlier ones. Entities
  /// with stored rows are answered from them, all others by the generator.
  void SetSeries(std::string entity, std::vector<State> rows);
  /// The attributes object written for `entity`, as JSON text (default, and
  /// for an empty text: unit and classes guessed from the ID). An entity with attributes is known
  /// to /api/states, as are those with stored rows or an ID holding "energy" or "fossil".
  void SetAttributes(std::string entity, std::string attributesJson);
  /// After this many refused tokens, every request is answered 403
  /// "403: Forbidden", as an installation with a ban threshold does (0, the
  /// default: never). Setting it starts the count again.
  void SetBanAfter(int refusedTokens);
  /// The source of rows for entities without stored rows (default: none).
  void SetGenerator(Generator generator);
  void SetFault(Fault fault);
  /// How long kSlow and kStallBody wait (default 11 s); Stop ends the wait.
  void SetDelay(ktime::Duration delay);
  /// Compresses replies when the client asks for gzip (or deflate).
  void SetGzip(bool on);
  /// Answers each history request with `count` redirects in a row before the
  /// real reply; each Location is relative to this server.
  void SetRedirects(int count, int status = 302);
  /// Sends the last redirect of the chain (or a single one) to `base` (e.g.
  /// "http://localhost:<port>" of this or another fake), which then answers
  /// the same path and query without redirecting again.
  void SetRedirectTo(std::string base);
  /// Keeps raw history for the last `days` days only (0, the default: all),
  /// as Home Assistant's recorder purges it: older rows are not sent, the
  /// state in force at an older start neither. Statistics keep everything.
  void SetKeepDays(int days);
  /// Whether history requests with minimal_response and no_attributes get
  /// the reply those flags ask for (default), or full state objects as if
  /// the flags were not there.
  void SetHonourFlags(bool on);
  void SetWebSocketFault(WebSocketFault fault);
  /// Whether the recorder keeps long-term statistics (default): off, every
  /// statistics command gets an empty result, as for sensors without a
  /// state_class.
  void SetStatistics(bool on);
  /// Hourly statistics of `entity` as recorder/import_statistics gives them
  /// (see ImportedStatistics; sorted here), answered instead of those
  /// computed from its rows; replaces earlier ones.
  void SetImportedStatistics(std::string entity, std::vector<StatisticsRow> rows);
  /// Appends each request line to this file.
  void SetLogFile(std::string path);
  /// Serves the API below `prefix` (e.g. "/core", as the Supervisor's proxy
  /// of Home Assistant does for an add-on): the prefix is taken off each
  /// target before routing (the WebSocket is then <prefix>/websocket), and a
  /// target without it is answered 404.
  void SetPathPrefix(std::string prefix);

  /// Every request received so far, in order of arrival (WebSocket
  /// upgrades included).
  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  /// Forgets the requests and WebSocket messages received so far.
  void ClearRequests();
  /// Connections accepted so far (WebSocket ones included).
  [[nodiscard]] int Connections() const;
  /// Every text message WebSocket clients sent, in order of arrival.
  [[nodiscard]] std::vector<std::string> WebSocketMessages() const;
  /// WebSocket connections upgraded so far.
  [[nodiscard]] int WebSocketConnections() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// "2016-05-30T21:43:29.204838+00:00", the fraction left out when the
/// microseconds are zero, as Home Assistant writes times.
[[nodiscard]] std::string FormatTime(const ktime::Instant &t);

} // namespace fakeha
