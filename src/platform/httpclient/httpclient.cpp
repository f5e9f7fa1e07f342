// httpclient::Get: the exchange, hop by hop, with Beast's HTTP/1 parser.
//
// Each hop takes an idle connection for its origin from the pool (or opens
// one: directly, through an http proxy, or through a CONNECT tunnel for
// https), writes the request and feeds the bytes that come back to a Beast
// basic_parser, which calls us for the status line, each field and each
// piece of the body. When the header ends we decide what the body is for: a
// 200's goes to the sink (through the gzip decoder when it is compressed), a
// followed redirect's is read and dropped so its connection can be reused,
// and for any other status the body is left unread and the connection closed.
// Only a connection whose reply has been read to its end, and that the server
// keeps open, goes back to the pool.
//
// A connection from the pool may have been closed by the server just as we
// took it; when it fails before the first byte of the reply, the hop is tried
// once more on a new connection (GET is safe to repeat).
#include "platform/httpclient/httpclient.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "platform/httpclient/connection.hpp"
#include "platform/httpclient/gzip.hpp"
#include "platform/httpclient/open.hpp"
#include "platform/httpclient/pool.hpp"
#include "platform/httpclient/proxy.hpp"
#include "platform/httpclient/url.hpp"
#include "platform/text/text.hpp"

namespace httpclient {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using beast_string = boost::beast::string_view;

constexpr int kMaxRedirects = 9;
// A redirect's body is read only so that its connection stays reusable; past
// this size the connection is given up instead.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
constexpr std::size_t kReadSize = 32 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// No reply comes near 2^60 bytes (an exbibyte); a length or a chunk size of
// that much or more (the 64-bit ffffffffffffffff, which is -1 to many
// servers) is a broken or hostile reply, not one to wait for.
constexpr std::uint64_t kLargestLength = std::uint64_t{1} << 60;

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that identify the user; they go only where the first URL went.
bool isSensitiveHeader(std::string_view name) {
  return text::EqualsIgnoreCase(name, "Authorization") ||
         text::EqualsIgnoreCase(name, "WWW-Authenticate") ||
         text::EqualsIgnoreCase(name, "Cookie") || text::EqualsIgnoreCase(name, "Cookie2");
}

// Header names are tokens and values must not break the header block: a CR
// or LF from a caller's data would otherwise start a header of its own.
base::Status checkHeader(std::string_view name, std::string_view value) {
  if (name.empty())
    return base::Fail("httpclient: empty header name");
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == ':')
      return base::Fail("httpclient: invalid header name \"" + std::string(name) + "\"");
  }
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return base::Fail("httpclient: invalid value for header \"" + std::string(name) + "\"");
  return {};
}

bool hasHeader(const Request &request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto &h) { return text::EqualsIgnoreCase(h.first, name); });
}

std::string seconds(ktime::Duration d) {
  auto ms = d / ktime::kMillisecond;
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0')
      fraction.pop_back();
    out += "." + fraction;
  }
  return out + " s";
}

// What the body of the reply being read is for; decided when its header ends.
enum class BodyUse : std::uint8_t { kPending, kToSink, kDiscard };

// The reply as Beast's parser reports it. The body goes to `output` while it
// arrives; an error there stops the parser and is kept in `stopped`.
class ReplyParser final : public http::basic_parser<false> {
public:
  ReplyParser() {
    header_limit(kHeaderLimit);
    body_limit(boost::none); // bodies of hundreds of MB stream through
  }

  int status = 0;
  std::string reason;
  std::optional<std::string> location;
  std::string contentEncoding;
  BodyUse use = BodyUse::kPending;
  std::function<base::Status(std::string_view)> output; ///< for kToSink
  std::optional<base::Error> stopped;                   ///< an error of `output`
  std::size_t discarded = 0;
  bool discardOverflow = false;

private:
  void on_request_impl(http::verb, beast_string, beast_string, int, error_code &) override {}

  void on_response_impl(int code, beast_string phrase, int, error_code &) override {
    status = code;
    reason = std::string(text::Trim(phrase));
  }

  void on_field_impl(http::field name, beast_string, beast_string value, error_code &) override {
    if (is_header_done())
      return; // a trailer after a chunked body
    if (name == http::field::location && !location && !text::Trim(value).empty())
      location = std::string(text::Trim(value));
    else if (name == http::field::content_encoding)
      contentEncoding = std::string(text::Trim(value));
  }

  void on_header_impl(error_code &) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t> &length, error_code &ec) override {
    if (length && *length >= kLargestLength)
      ec = http::error::bad_content_length;
  }

  void on_chunk_header_impl(std::uint64_t size, beast_string, error_code &ec) override {
    if (size >= kLargestLength)
      ec = http::error::bad_chunk;
  }

  void on_finish_impl(error_code &) override {}

  std::size_t on_body_impl(beast_string body, error_code &ec) override {
    deliver(body, ec);
    return body.size();
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast_string body, error_code &ec) override {
    deliver(body, ec);
    return body.size();
  }

  void deliver(std::string_view body, error_code &ec) {
    if (use == BodyUse::kDiscard) {
      discarded += body.size();
      if (discarded > kRedirectBodyLimit) {
        discardOverflow = true;
        ec = http::error::body_limit;
      }
      return;
    }
    if (use != BodyUse::kToSink || !output)
      return;
    base::Status s = output(body);
    if (!s) {
      stopped = s.error();
      ec = http::error::body_limit; // any error: it stops the parser
    }
  }
};

// "HTTP/1.1 401" with nothing after the code is sent by some servers; Beast
// wants the space before the (empty) reason phrase. Returns false while the
// status line is not complete in `buffer`.
bool normaliseStatusLine(std::string &buffer, std::size_t &used) {
  std::string_view data(buffer.data(), used);
  auto eol = data.find('\n');
  if (eol == std::string_view::npos)
    return used >= kHeaderLimit; // let the parser report a line that never ends
  std::size_t end = eol > 0 && data[eol - 1] == '\r' ? eol - 1 : eol;
  // "HTTP/d.d ddd" is 12 bytes
  if (end == 12 && data.starts_with("HTTP/") && data[8] == ' ') {
    if (used == buffer.size())
      buffer.resize(buffer.size() + 1);
    std::memmove(buffer.data() + 13, buffer.data() + 12, used - 12);
    buffer[12] = ' ';
    ++used;
  }
  return true;
}

// What happened to a reply being read.
enum class Outcome : std::uint8_t {
  kDone,       ///< the whole message has been read
  kHeaderOnly, ///< the header has been read and the body left alone
};

// The bytes of one connection and the parser they go to.
class Wire {
public:
  explicit Wire(Connection &connection) : connection_(connection), buffer_(kReadSize, '\0') {}

  /// Feeds `parser` until the message ends, or until its header ends when
  /// `decide` (called once the header of a final reply is complete) leaves
  /// parser.use pending: that body stays unread.
  base::Result<Outcome> Read(ReplyParser &parser, Deadline deadline,
                             const std::function<void(ReplyParser &)> &decide) {
    bool statusLineChecked = false;
    bool decided = false;
    for (;;) {
      if (used_ > 0 && !statusLineChecked)
        statusLineChecked = normaliseStatusLine(buffer_, used_);
      if (used_ > 0 && statusLineChecked) {
        error_code ec;
        std::size_t n = parser.put(boost::asio::buffer(buffer_.data(), used_), ec);
        consume(n);
        if (parser.stopped)
          return base::Fail(*parser.stopped);
        if (parser.discardOverflow)
          return Outcome::kHeaderOnly;
        if (ec && ec != http::error::need_more)
          return base::Fail("malformed reply: " + ec.message());
        if (parser.is_header_done() && !decided && parser.status >= 200) {
          decided = true;
          decide(parser);
          if (parser.use == BodyUse::kPending && !parser.is_done())
            return Outcome::kHeaderOnly;
          parser.eager(true);
        }
        if (parser.is_done())
          return Outcome::kDone;
        if (!ec && n > 0)
          continue; // more may be parsed from what is buffered
      }
      if (used_ == buffer_.size())
        buffer_.resize(buffer_.size() + kReadSize); // a header longer than one read
      auto got = connection_.Read(buffer_.data() + used_, buffer_.size() - used_, deadline);
      if (!got)
        return base::Fail(got.error());
      if (*got == 0) {
        if (!parser.got_some())
          return base::Fail(received_ ? "transfer closed in the middle of the reply's header"
                                      : "the server closed the connection without a reply");
        error_code ec;
        parser.put_eof(ec);
        if (parser.stopped)
          return base::Fail(*parser.stopped);
        if (ec || !parser.is_done())
          return base::Fail(parser.is_header_done()
                                ? "transfer closed before the end of the body"
                                : "transfer closed in the middle of the reply's header");
        return Outcome::kDone;
      }
      received_ = true;
      used_ += *got;
    }
  }

  /// Whether any byte of a reply has arrived on this connection.
  [[nodiscard]] bool Received() const { return received_; }
  /// Whether bytes beyond the messages read so far are waiting.
  [[nodiscard]] bool HasLeftover() const { return used_ > 0; }

private:
  void consume(std::size_t n) {
    std::memmove(buffer_.data(), buffer_.data() + n, used_ - n);
    used_ -= n;
  }

  Connection &connection_;
  std::string buffer_;
  std::size_t used_ = 0;
  bool received_ = false;
};

// How a hop reaches its target.
struct Route {
  std::optional<Proxy> proxy;
  std::string poolKey;
};

Route routeFor(const Target &t, std::optional<Proxy> proxy) {
  Route r;
  if (!proxy)
    r.poolKey = t.origin();
  else if (t.secure())
    r.poolKey = t.origin() + " via " + proxy->name() + " " + proxy->authorization;
  else
    r.poolKey = "proxy " + proxy->name() + " " + proxy->authorization;
  r.proxy = std::move(proxy);
  return r;
}

// A new connection for `route`: TLS verified against the target's host, and
// through a proxy's tunnel when an https target goes through one (or any
// target, with `tunnel`).
base::Result<std::unique_ptr<Connection>> open(const Target &t, const Route &route,
                                               Deadline deadline, bool tunnel = false) {
  const std::string &host = route.proxy ? route.proxy->address : t.address;
  const std::string &port = route.proxy ? route.proxy->port : t.port;
  auto connection = Connection::Open(host, port, deadline);
  if (!connection)
    return base::Fail(connection.error());
  if (route.proxy && (t.secure() || tunnel)) {
    std::string authority = t.host + ":" + t.port;
    std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!route.proxy->authorization.empty())
      connect += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
    connect += "\r\n";
    if (auto s = (*connection)->Write(connect, deadline); !s)
      return base::Fail(s.error());
    Wire wire(**connection);
    ReplyParser reply;
    reply.skip(true); // a reply to CONNECT has no body: the tunnel follows
    auto read = wire.Read(reply, deadline, [](ReplyParser &) {});
    if (!read)
      return base::Fail("proxy " + route.proxy->name() + ": " + read.error().message());
    if (reply.status < 200 || reply.status > 299 || wire.HasLeftover())
      return base::Fail("proxy " + route.proxy->name() + " refused the tunnel to " + authority +
                        ": " + std::to_string(reply.status) +
                        (reply.reason.empty() ? "" : " " + reply.reason));
  }
  if (t.secure())
    if (auto s = (*connection)->StartTls(t.address, deadline); !s)
      return base::Fail(s.error());
  return connection;
}

std::string requestHead(const Request &request, const Target &t, const Route &route,
                        bool withSensitive) {
  const bool viaHttpProxy = route.proxy && !t.secure();
  std::string head = "GET ";
  head += viaHttpProxy ? t.scheme + "://" + t.hostHeader + t.requestTarget : t.requestTarget;
  head += " HTTP/1.1\r\n";
  if (!hasHeader(request, "Host"))
    head += "Host: " + t.hostHeader + "\r\n";
  if (viaHttpProxy && !route.proxy->authorization.empty())
    head += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
  for (const auto &[name, value] : request.headers) {
    if (!withSensitive && isSensitiveHeader(name))
      continue;
    head += name;
    head += value.empty() ? ":" : ": ";
    head += value;
    head += "\r\n";
  }
  if (!hasHeader(request, "Accept-Encoding"))
    head += "Accept-Encoding: gzip\r\n";
  head += "\r\n";
  return head;
}

// The phrase for a reply that carries none: Beast's table, but with the
// names that status texts have always shown here (those of Go's net/http):
// the older names of 413, 414 and 416, the registered 103, 418 and 425 that
// Beast lacks, and none for the unregistered 444, 499 and 599 it names.
std::string_view standardReason(int code) {
  switch (code) {
  case 103:
    return "Early Hints";
  case 413:
    return "Request Entity Too Large";
  case 414:
    return "Request URI Too Long";
  case 416:
    return "Requested Range Not Satisfiable";
  case 418:
    return "I'm a teapot";
  case 425:
    return "Too Early";
  case 444:
  case 499:
  case 599:
    return {};
  default:
    break;
  }
  const auto r = http::obsolete_reason(static_cast<http::status>(code));
  return r == "<unknown-status>" ? std::string_view() : std::string_view(r.data(), r.size());
}

std::string statusText(const ReplyParser &reply) {
  std::string_view reason = reply.reason;
  if (reason.empty())
    reason = standardReason(reply.status);
  std::string text = std::to_string(reply.status);
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

// One hop's result: the final reply, or where its redirect goes.
struct Hop {
  int status = 0;
  std::string statusText;
  std::optional<std::string> location; ///< set when the redirect is followed
};

// One call of Get: its deadline, and the sink behind the gzip decoder.
class Exchange {
public:
  Exchange(const Request &request, const BodySink &sink, ktime::Duration limit)
      : request_(request), sink_(sink), limit_(limit), deadline_(Deadline::After(limit)) {}

  /// One hop to `t`. Errors of the sink come back as they are; all others
  /// say which URL they concern.
  base::Result<Hop> Run(const Target &t, bool withSensitive) {
    auto hop = run(t, withSensitive);
    if (!hop && !sinkError_)
      return base::Fail(hop.error().Wrap("GET \"" + t.url + "\": " + hop.error().message()));
    return hop;
  }

  [[nodiscard]] std::string TimeoutText(bool inBody) const {
    return "Timeout: " +
           std::string(inBody ? "the body did not arrive" : "no complete reply arrived") +
           " within the limit of " + seconds(limit_);
  }

  [[nodiscard]] bool Expired() const { return deadline_.Passed(); }

private:
  base::Result<Hop> run(const Target &t, bool withSensitive) {
    auto proxy = ProxyFor(t);
    if (!proxy)
      return base::Fail(proxy.error());
    const Route route = routeFor(t, std::move(*proxy));
    const std::string head = requestHead(request_, t, route, withSensitive);
    std::unique_ptr<Connection> connection = TakeIdle(route.poolKey);
    if (connection) {
      bool stale = false;
      auto hop = runOn(connection, route, head, &stale);
      if (!stale)
        return hop;
      // The server had closed the idle connection: once more, on a new one.
    }
    auto opened = open(t, route, deadline_);
    if (!opened)
      return base::Fail(timeoutNamed(opened.error(), false));
    connection = std::move(*opened);
    return runOn(connection, route, head, nullptr);
  }

  // Sends `head` on `connection` and reads the reply; the connection goes
  // back to the pool when the reply was read whole and the server keeps it.
  // With `stale`, a failure before the first byte of a reply sets it instead
  // of being final.
  base::Result<Hop> runOn(std::unique_ptr<Connection> &connection, const Route &route,
                          const std::string &head, bool *stale) {
    Wire wire(*connection);
    auto written = connection->Write(head, deadline_);
    std::optional<ReplyParser> reply;
    base::Result<Outcome> read = Outcome::kDone;
    if (written) {
      // Interim replies (1xx) come before the real one.
      do {
        reply.emplace();
        read = wire.Read(*reply, deadline_, [this](ReplyParser &r) { decide(r); });
      } while (read && *read == Outcome::kDone && reply->status >= 100 && reply->status < 200);
    }
    if (!written || !read) {
      const base::Error &error = written ? read.error() : written.error();
      if (sinkError_)
        return base::Fail(*sinkError_);
      if (stale != nullptr && !wire.Received() && !error.Is(errTimeout)) {
        *stale = true;
        return base::Fail(error);
      }
      return base::Fail(timeoutNamed(error, reply && reply->is_header_done()));
    }
    if (decoder_ && *read == Outcome::kDone)
      if (auto s = decoder_->Finish(); !s)
        return base::Fail(s.error());

    Hop hop;
    hop.status = reply->status;
    hop.statusText = statusText(*reply);
    if (reply->use == BodyUse::kDiscard)
      hop.location = reply->location;
    if (*read == Outcome::kDone && reply->keep_alive() && !wire.HasLeftover())
      GiveIdle(route.poolKey, std::move(connection));
    return hop;
  }

  [[nodiscard]] base::Error timeoutNamed(const base::Error &error, bool inBody) const {
    if (!error.Is(errTimeout))
      return error;
    return errTimeout.Wrap(TimeoutText(inBody) + " (" + error.message() + ")");
  }

  // Decides, at the end of the final reply's header, what its body is for.
  void decide(ReplyParser &reply) {
    if (isFollowedRedirect(reply.status) && reply.location) {
      reply.use = BodyUse::kDiscard;
      return;
    }
    if (reply.status != 200)
      return; // left unread
    reply.use = BodyUse::kToSink;
    const std::string &coding = reply.contentEncoding;
    if (text::EqualsIgnoreCase(coding, "gzip") || text::EqualsIgnoreCase(coding, "x-gzip")) {
      decoder_ =
          std::make_unique<GzipDecoder>([this](std::string_view piece) { return deliver(piece); });
      reply.output = [this](std::string_view piece) { return decoder_->Feed(piece); };
    } else if (coding.empty() || text::EqualsIgnoreCase(coding, "identity")) {
      reply.output = [this](std::string_view piece) { return deliver(piece); };
    } else {
      reply.output = [coding](std::string_view) -> base::Status {
        return base::Fail("the reply is encoded as \"" + coding + "\", which was not asked for");
      };
    }
  }

  // Each piece of the body, as decoded; the deadline is asked here too, as a
  // few compressed bytes can decode to a great many.
  base::Status deliver(std::string_view piece) {
    if (auto s = deadline_.Check(); !s)
      return s;
    if (!sink_ || piece.empty())
      return {};
    base::Status s;
    try {
      s = sink_(piece);
    } catch (const std::exception &e) {
      s = base::Fail(std::string("httpclient: body sink failed: ") + e.what());
    } catch (...) {
      s = base::Fail("httpclient: body sink failed");
    }
    if (!s)
      sinkError_ = s.error();
    return s;
  }

  const Request &request_;
  const BodySink &sink_;
  ktime::Duration limit_;
  Deadline deadline_;
  std::unique_ptr<GzipDecoder> decoder_;
  std::optional<base::Error> sinkError_;
};

} // namespace

base::Result<std::unique_ptr<Connection>> OpenConnection(const Target &target, bool tunnel,
                                                         Deadline deadline) {
  auto proxy = ProxyFor(target);
  if (!proxy)
    return base::Fail(proxy.error());
  return open(target, routeFor(target, std::move(*proxy)), deadline, tunnel);
}

base::Result<Response> Get(const Request &request, const BodySink &sink) {
  // A limit beyond a day is no limit worth keeping apart, and clamping it
  // keeps the deadline from overflowing.
  const ktime::Duration limit = std::clamp<ktime::Duration>(request.timeout, 0, 24 * ktime::kHour);
  for (const auto &[name, value] : request.headers)
    if (auto s = checkHeader(name, value); !s)
      return base::Fail(s.error());
  auto first = ParseTarget(request.url);
  if (!first)
    return base::Fail(first.error());

  Exchange exchange(request, sink, limit);
  Target target = *first;
  bool withSensitive = true;
  for (int redirects = 0;; ++redirects) {
    if (exchange.Expired())
      return base::Fail(
          errTimeout.Wrap("GET \"" + target.url + "\": " + exchange.TimeoutText(false)));
    auto hop = exchange.Run(target, withSensitive);
    if (!hop)
      return base::Fail(hop.error());
    if (!hop->location) {
      Response response;
      response.status = hop->status;
      response.statusText = std::move(hop->statusText);
      return response;
    }
    if (redirects == kMaxRedirects)
      return base::Fail("GET \"" + request.url + "\": stopped after " +
                        std::to_string(kMaxRedirects + 1) + " redirects in a row");
    auto next = ResolveRedirect(target, *hop->location);
    if (!next)
      return base::Fail(next.error());
    if (withSensitive && !StaysWithFirstHost(*first, *next))
      withSensitive = false;
    target = std::move(*next);
  }
}

} // namespace httpclient
