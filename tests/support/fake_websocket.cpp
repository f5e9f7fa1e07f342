// The fake's /api/websocket on Beast's WebSocket stream over the connection's
// socket (the only place the fake uses Beast). Results are sent as one text
// message in fragments of 16 KiB, so a client sees a long reply arrive in
// pieces, as it would from a real installation over a slow link.
#include "support/fake_websocket.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace fakeha {
namespace {

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Sent in both auth_required and auth_ok. The tests compare these messages as whole strings, so a
// change here must be made there too.
constexpr std::string_view kVersion = "2026.12.1";

// Appends `s` as a quoted JSON string. Quotes and backslashes are escaped, while control
// characters are dropped rather than written as escapes.
void appendJsonText(std::string &out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    // Without the cast, the bytes of a UTF-8 sequence would be negative where char is signed,
    // compare below 0x20 and be lost.
    if (static_cast<unsigned char>(c) < 0x20)
      continue;
    out += c;
  }
  out += '"';
}

// As Home Assistant writes a float (orjson): the shortest digits that read
// back the same, in full with a fraction ("700.0", "0.000015") while the
// point falls within 16 digits before or 4 zeros after it, with an exponent
// beyond ("1e16", "1.5e-6").
void appendNumber(std::string &out, const std::optional<double> &v) {
  // JSON has no NaN or infinity, so these are written like a missing value.
  if (!v || !std::isfinite(*v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back the same. The longest
  // double takes about 24 characters, well within the buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, *v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  // Keeps the significant digits alone, without sign or point: "-1.5e-05" gives "15".
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9')
      digits += c;
  // from_chars does not accept a leading plus, so "+02" would leave the exponent at 0 if the sign
  // stayed.
  std::string_view expText = sci.substr(e + 1);
  if (expText.starts_with('+'))
    expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (sci.starts_with('-'))
    out += '-';
  // 700 is "7e+02": digits "7", exponent 2, point 3. Zero is "0e+00", which gives point 1 and so
  // "0.0".
  const int point = exp + 1; // digits before the decimal point
  const auto length = static_cast<int>(digits.size());
  if (point > 0 && point <= 16) {
    // All digits lie before the point, so zeros fill up to it: "7" with point 3 becomes "700.0".
    // The ".0" keeps a whole number readable as a float.
    if (length <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    // 0.000015 is "1.5e-05", so point is -4 and four zeros precede "15". 1e-6 has point -5 and
    // takes the exponent form below.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // Written from the parsed integer, so the exponent loses the padding and plus that to_chars
    // gives: "1e-6", not "1e-06".
    out += std::to_string(exp);
  }
}

// The types a row holds: those asked, or without `types` every type that
// any asked statistic has (null where its own lacks it).
struct Types {
  bool change = false, state = false, sum = false, lastReset = false;
  bool mean = false, min = false, max = false;
};

std::string failure(std::int64_t id, std::string_view code, std::string_view message) {
  std::string out = "{\"id\":" + std::to_string(id) +
                    ",\"type\":\"result\",\"success\":false,\"error\":{\"code\":";
  appendJsonText(out, code);
  out += ",\"message\":";
  appendJsonText(out, message);
  out += "}}";
  return out;
}

// Wh per unit of energy, for the "units" conversion.
std::optional<double> whPer(std::string_view unit) {
  if (unit == "Wh")
    return 1.0;
  if (unit == "kWh")
    return 1e3;
  if (unit == "MWh")
    return 1e6;
  // An unknown unit is no error: the caller then leaves the values unconverted.
  return std::nullopt;
}

// The text is tried as it stands first, so a time with its own offset keeps it. Only when that
// fails is "Z" appended, as for "2023-05-01T00:00:00".
std::optional<ktime::Instant> parseTime(std::string_view text) {
  if (auto t = ktime::ParseRFC3339(text))
    return *t;
  // A naive time is read in Home Assistant's zone, which is UTC here.
  if (auto t = ktime::ParseRFC3339(std::string(text) + "Z"))
    return *t;
  return std::nullopt;
}

// Holds one connection's conversation. Reads and writes block, and each message is answered before
// the next is read, so no locking is needed within it. The stream and the peer are held by
// reference and must outlive the session.
class Session {
public:
  Session(websocket::stream<tcp::socket> &ws, const WebSocketPeer &peer) : ws_(ws), peer_(peer) {}

  void Run() {
    if (!send(R"({"type":"auth_required","ha_version":")" + std::string(kVersion) + "\"}"))
      return;
    auto auth = receive();
    if (!auth)
      return;
    const auto *o = auth->if_object();
    const auto *token = o ? o->if_contains("access_token") : nullptr;
    // if_contains comes first because at() throws on a missing key, and the client may send any
    // object.
    const bool typeOk = o && o->if_contains("type") && o->at("type") == "auth";
    // A message that was not JSON arrives here as a null value, so `o` is null and it is refused
    // like a wrong token. The kAuthInvalid fault refuses even the right one.
    if (!typeOk || !token || !token->is_string() || token->as_string() != peer_.token ||
        peer_.fault == WebSocketFault::kAuthInvalid) {
      (void)send(R"({"type":"auth_invalid","message":"Invalid access token or password"})");
      boost::system::error_code ec;
      ws_.close(websocket::close_code::normal, ec);
      return;
    }
    if (!send(R"({"type":"auth_ok","ha_version":")" + std::string(kVersion) + "\"}"))
      return;
    // Ends when a read fails, which includes the client closing, or when command() asks for the
    // end.
    while (auto message = receive())
      if (!command(*message))
        return;
  }

private:
  // False when the write failed. command() passes this on to Run, which then stops reading.
  bool send(const std::string &text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }

  // Nothing means the connection is over, while a JSON null stands for text that did not parse.
  // Callers must keep the two apart: the first ends the session silently, the second gets an
  // answer.
  std::optional<boost::json::value> receive() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec)
      return std::nullopt;
    std::string text = boost::beast::buffers_to_string(buffer.data());
    // Recorded before parsing, so the auth message and malformed texts are seen too.
    if (peer_.record)
      peer_.record(text);
    boost::system::error_code parseError;
    boost::json::value v = boost::json::parse(text, parseError);
    if (parseError)
      return boost::json::value(); // answered as a message without an id
    return v;
  }

  // Answers one command; false when the connection is to end.
  bool command(const boost::json::value &message) {
    const auto *o = message.if_object();
    const auto *idValue = o ? o->if_contains("id") : nullptr;
    // An id written as 1.0 parses as a double and is refused like a missing one. The answer
    // carries id 0, as there is none to repeat, and the connection ends.
    if (!idValue || !idValue->is_int64()) {
      (void)send(failure(0, "invalid_format", "Message incorrectly formatted."));
      return false;
    }
    const std::int64_t id = idValue->as_int64();
    // As lastID_ starts at 0, the first id must be at least 1. A refused id leaves lastID_ and the
    // connection as they were.
    if (id <= lastID_)
      return send(failure(id, "id_reuse", "Identifier values have to increase."));
    // Set before the command is looked at, so an unknown or failing command uses up its id as
    // well.
    lastID_ = id;
    const auto *type = o->if_contains("type");
    const std::string_view kind =
        type && type->is_string() ? std::string_view(type->as_string()) : std::string_view();
    if (kind == "ping")
      return send("{\"id\":" + std::to_string(id) + ",\"type\":\"pong\"}");
    if (kind == "supported_features")
      return send("{\"id\":" + std::to_string(id) +
                  ",\"type\":\"result\",\"success\":true,\"result\":null}");
    // The kUnknownCommand fault affects the statistics command alone; ping and supported_features
    // are answered before this.
    if (kind != "recorder/statistics_during_period" ||
        peer_.fault == WebSocketFault::kUnknownCommand)
      return send(failure(id, "unknown_command", "Unknown command."));
    switch (peer_.fault) {
    case WebSocketFault::kFailure:
      return send(failure(id, "home_assistant_error", "Error while reading the statistics"));
    // Ends the session without a result for this id, so the client sees the connection drop while
    // it waits.
    case WebSocketFault::kCloseOnCommand:
      return false;
    case WebSocketFault::kSlow:
      // A false result means the fake is stopping, so the command stays unanswered. Otherwise the
      // reply below is the normal one, only late.
      if (!peer_.wait(peer_.delay))
        return false;
      break;
    default:
      break;
    }
    return statistics(id, *o);
  }

  // Checks the request in the order start, end, ids and period, then builds the whole reply in
  // memory. As nothing is sent before the end, an error found halfway can still be answered as a
  // failure.
  bool statistics(std::int64_t id, const boost::json::object &o) {
    // A missing key and a value that is not a string look the same to the callers. The view points
    // into the message, which lives until the command is answered.
    const auto text = [&](std::string_view key) -> std::optional<std::string_view> {
      const auto *v = o.if_contains(key);
      if (!v || !v->is_string())
        return std::nullopt;
      return std::string_view(v->as_string());
    };
    const auto startText = text("start_time");
    const auto start = startText ? parseTime(*startText) : std::nullopt;
    if (!start)
      return send(failure(id, "invalid_start_time", "Invalid start_time"));
    ktime::Instant end = ktime::Now();
    // Only an absent end_time means now; one that is present but unreadable is an error.
    if (o.if_contains("end_time")) {
      const auto endText = text("end_time");
      const auto parsed = endText ? parseTime(*endText) : std::nullopt;
      if (!parsed)
        return send(failure(id, "invalid_end_time", "Invalid end_time"));
      end = *parsed;
    }
    const auto *ids = o.if_contains("statistic_ids");
    // A missing period compares unequal to "hour" as well, so it is refused here too.
    if (!ids || !ids->is_array() || ids->as_array().empty() || text("period") != "hour")
      return send(failure(id, "invalid_format", "expected a list of statistic_ids and an hour"));
    Types want;
    const auto *types = o.if_contains("types");
    // Anything but an array counts as no `types` at all. An empty array asks for nothing, and the
    // rows then hold just their start and end.
    if (types && types->is_array()) {
      for (const auto &t : types->as_array()) {
        want.change = want.change || t == "change";
        want.state = want.state || t == "state";
        want.sum = want.sum || t == "sum";
        want.lastReset = want.lastReset || t == "last_reset";
        want.mean = want.mean || t == "mean";
        want.min = want.min || t == "min";
        want.max = want.max || t == "max";
      }
    } else {
      for (const auto &v : ids->as_array()) {
        // Passed over here because the loop below answers it with an error.
        if (!v.is_string())
          continue;
        const auto kind = kindOf(peer_.attributes(std::string(v.as_string())));
        if (kind == StatisticKind::kMeter)
          want.change = want.state = want.sum = want.lastReset = true;
        else if (kind == StatisticKind::kMeasurement)
          want.mean = want.min = want.max = true;
      }
    }
    std::optional<std::string> energyUnit;
    if (const auto *units = o.if_contains("units"); units && units->is_object())
      if (const auto *e = units->as_object().if_contains("energy"); e && e->is_string())
        energyUnit = std::string(e->as_string());

    std::string out =
        "{\"id\":" + std::to_string(id) + ",\"type\":\"result\",\"success\":true,\"result\":{";
    bool firstEntity = true;
    for (const auto &v : ids->as_array()) {
      if (!v.is_string())
        return send(failure(id, "invalid_format", "statistic_ids must be strings"));
      const std::string entity(v.as_string());
      const std::string attributes = peer_.attributes(entity);
      std::optional<std::vector<StatisticsRow>> imported;
      if (peer_.imported)
        imported = peer_.imported(entity, *start, end);
      const std::optional<StatisticKind> kind = kindOf(attributes);
      // Past this check, `kind` is set whenever `imported` is not, which the dereference of `kind`
      // below relies on.
      if ((!kind && !imported) || !peer_.statistics)
        continue;         // no statistics kept
      // For a meter in Wh asked in kWh this is 1000 / 1, so a change of 700 is written as 0.7. It
      // stays 1 when either unit is unknown.
      double divisor = 1; // the asked unit in the meter's own
      if (kind == StatisticKind::kMeter && energyUnit) {
        const auto from = whPer(unitOf(attributes));
        const auto to = whPer(*energyUnit);
        if (from && to)
          divisor = *to / *from;
      }
      const auto rows =
          imported ? std::move(*imported)
                   : HourlyStatistics([&](const ktime::Instant &s, const ktime::Instant &e,
                                          const Emit &emit) { peer_.rows(entity, s, e, emit); },
                                      *kind, *start, end);
      if (rows.empty())
        continue; // an id without statistics in the period is left out
      // Tracks entities written rather than the position in the list, since skipped ids must not
      // leave a comma behind.
      if (!firstEntity)
        out += ',';
      firstEntity = false;
      appendJsonText(out, entity);
      out += ":[";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const StatisticsRow &r = rows[i];
        if (i > 0)
          out += ',';
        // Used for state, sum and change; mean, min and max are written as they are.
        const auto scaled = [divisor](const std::optional<double> &x) {
          return x ? std::optional<double>(*x / divisor) : std::nullopt;
        };
        out += "{\"start\":" + std::to_string(r.start) + ",\"end\":" + std::to_string(r.end);
        // A type not asked for is left out entirely, while one asked for but absent from the row
        // is written as null.
        const auto field = [&out](bool wanted, const char *name, const std::optional<double> &x) {
          if (!wanted)
            return;
          out += ",\"";
          out += name;
          out += "\":";
          appendNumber(out, x);
        };
        // The order of these calls is the order in the reply, whatever order was asked, and the
        // tests compare the reply as text.
        field(want.lastReset, "last_reset", std::nullopt);
        field(want.state, "state", scaled(r.state));
        field(want.sum, "sum", scaled(r.sum));
        field(want.max, "max", r.max);
        field(want.mean, "mean", r.mean);
        field(want.min, "min", r.min);
        field(want.change, "change", scaled(r.change));
        out += '}';
      }
      out += ']';
    }
    out += "}}";
    return send(out);
  }

  static std::optional<StatisticKind> kindOf(std::string_view attributes) {
    // Both quotes are part of the search, so the key "unit_of_measurement" does not match.
    if (attributes.find("\"measurement\"") != std::string_view::npos)
      return StatisticKind::kMeasurement;
    // The open end lets this match "total" and "total_increasing" alike.
    if (attributes.find("\"total") != std::string_view::npos)
      return StatisticKind::kMeter;
    return std::nullopt;
  }

  // Needs the attributes written without a space after the colon. Without a match the unit is
  // empty, which whPer does not know, so nothing is converted.
  static std::string_view unitOf(std::string_view attributes) {
    constexpr std::string_view kKey = "\"unit_of_measurement\":\"";
    const auto at = attributes.find(kKey);
    if (at == std::string_view::npos)
      return {};
    const auto from = at + kKey.size();
    return attributes.substr(from, attributes.find('"', from) - from);
  }

  websocket::stream<tcp::socket> &ws_;
  const WebSocketPeer &peer_;
  std::int64_t lastID_ = 0;
};

} // namespace

void ServeWebSocket(int fd, std::string_view request, const WebSocketPeer &peer) {
  const int own = ::dup(fd); // the socket object closes its own descriptor
  if (own < 0)
    return;
  // Never run: it is only what the socket is constructed with, as all operations here are
  // synchronous.
  boost::asio::io_context io;
  boost::system::error_code ec;
  tcp::socket socket(io);
  socket.assign(tcp::v4(), own, ec);
  // The socket did not take the descriptor over, so it has to be closed by hand.
  if (ec) {
    ::close(own);
    return;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.auto_fragment(true);
  ws.write_buffer_bytes(16 * 1024);
  // The upgrade request has already been read off the socket, so its bytes are handed over here;
  // otherwise accept would wait for a request that does not come again.
  ws.accept(boost::asio::buffer(request.data(), request.size()), ec);
  if (ec)
    return;
  // Blocks until the conversation is over. The stream then goes out of scope and closes the
  // duplicate, while the caller's `fd` stays open.
  Session(ws, peer).Run();
}

} // namespace fakeha
