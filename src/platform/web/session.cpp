// One connection's requests, after the shape of Beast's async server
// example's session. This is the one translation unit that includes Beast.
//
// A session reads one request (header first, so that "Expect: 100-continue" can
// be answered and over-long headers or bodies refused early), lets the router
// and maybe a handler build the response in memory, writes it, and reads the
// next request. Reads and writes go piece by piece, and the session tells the
// registry of connections (connections.hpp) which phase it is in and when a
// byte last moved. Each session's socket lives on a strand of its own, so
// that a close from the sweep or a clean stop never runs beside the
// session's own handlers.
#include "platform/web/session.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/time/format.hpp"
#include "platform/time/instant.hpp"
#include "platform/web/framing.hpp"
#include "platform/web/static_files.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace web::detail {
namespace {

constexpr std::uint32_t kHeaderLimit = 4096;   // request line and headers
constexpr std::uint64_t kBodyLimit = 4194304;  // 4 MiB
constexpr std::size_t kDrainLimit = 16u << 20; // read and dropped after a refused request
constexpr std::size_t kHeaderReadSize = 4096;
constexpr std::size_t kBodyReadSize = 65536;

// The Date header's text, made once per second per thread. The clock is read
// through ktime, in 64-bit seconds on every target (the C++ library's
// system_clock may read a 32-bit clock on 32-bit ARM).
std::string_view httpDate() {
  thread_local std::int64_t last = -1;
  thread_local std::string text;
  const std::int64_t now = ktime::Now().Unix();
  if (now != last) {
    text = ktime::FormatHTTPDate(now);
    last = now;
  }
  return text;
}

// The Transfer-Encoding fields of a request, in order.
template <class Fields> std::vector<std::string_view> transferEncodings(const Fields &fields) {
  std::vector<std::string_view> values;
  const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it)
    values.push_back(it->value());
  return values;
}

class Session : public Connection, public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, SessionHost &server) : socket_(std::move(socket)), server_(server) {
    // The listener is IPv4 only, so every peer has an IPv4 address.
    beast::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec)
      peer_ = peer.address().to_string();
    if (!ec && peer.address().is_v4()) {
      fromTrustedProxy_ = server_.IsTrustedProxy(peer.address().to_v4());
      admitted_ = server_.Admits(peer.address().to_v4());
    }
  }
  ~Session() override { server_.Registry().Remove(this); }

  // On the session's strand from the first step: once registered, the
  // session may be closed from other threads.
  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->server_.Registry().Add(self);
      self->readHeader();
    });
  }

  void Close() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  void CloseIfQuiet() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      const Phase now = self->phase();
      beast::error_code ec;
      if ((now == Phase::kIdle || now == Phase::kLinger) && self->socket_.available(ec) == 0)
        self->close();
    });
  }

private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    headerBytes_ = 0;
    Enter(buffer_.size() == 0 ? Phase::kIdle : Phase::kHeader);
    parseHeader();
  }

  // Hands the parser what has arrived and reads more until the header is
  // whole; the first byte of a request starts the header's time limit.
  void parseHeader() {
    if (buffer_.size() != 0) {
      if (phase() == Phase::kIdle)
        Enter(Phase::kHeader);
      const auto *data = static_cast<const char *>(buffer_.data().data());
      if (HasFoldedLine(std::string_view(data, buffer_.size())))
        return refuse(http::error::bad_value);
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      headerBytes_ += used; // the request line may go in one piece, the fields in another
      if (!ec && parser_->is_header_done())
        return onHeader();
      if (ec && ec != http::error::need_more)
        return refuse(ec);
    }
    socket_.async_read_some(buffer_.prepare(kHeaderReadSize),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec)
                                return self->close(); // gone, before or amid a request
                              self->parseHeader();
                            });
  }

  void onHeader() {
    // Beast's own limit leaves the request line out; ours counts it in.
    if (headerBytes_ > kHeaderLimit)
      return refuse(http::error::header_limit);
    const auto &req = parser_->get();
    if (!AcceptableTransferEncoding(transferEncodings(req)))
      return refuse(http::error::bad_transfer_encoding);
    if (parser_->is_done())
      return process();
    Enter(Phase::kBody);
    // Large bodies come in pieces of up to 64 KiB rather than of what the
    // header left room for.
    const auto length = parser_->content_length();
    if (!length || *length > kHeaderReadSize)
      buffer_.reserve(kBodyReadSize);
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Enter(Phase::kWrite);
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          if (wec)
                            return self->close();
                          self->Enter(Phase::kBody);
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Piece by piece, so that each piece counts as progress.
  void readBody() {
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec)
                              return self->refuse(ec);
                            if (self->parser_->is_done())
                              return self->process();
                            self->Progress();
                            self->readBody();
                          });
  }

  void process() {
    Enter(Phase::kHandler);
    auto &msg = parser_->get();
    Request &req = req_; // reused, so that its list of headers keeps its room
    req.method = msg.method_string();
    const std::string_view target = msg.target();
    const std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q != std::string_view::npos ? target.substr(q + 1) : std::string_view();
    req.body = msg.body();
    req.headers.clear();
    for (const auto &field : msg)
      req.headers.emplace_back(field.name_string(), field.value());
    req.fromTrustedProxy = fromTrustedProxy_;
    req.admitted = admitted_;
    req.peer = peer_;

    res_ = Response();
    server_.Dispatch(req, res_);
    send(req.method == "HEAD", msg.version(), msg.keep_alive());
  }

  // Answers a request that could not be read, when there is anyone to answer.
  void refuse(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      res_.Plain(431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      res_.Plain(413, "Request Entity Too Large");
    } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
               ec.category() != beast::http::make_error_code(http::error::bad_target).category()) {
      return close(); // the peer went away, or the socket failed
    } else {
      res_.Plain(400, "Bad Request");
    }
    send(false, 11, false);
  }

  // The status line and headers of res_ into `msg`; returns whether a body
  // (or at least its Content-Length) belongs to the answer.
  template <class Message> bool header(Message &msg, unsigned version, bool keepAlive) {
    int status = res_.status;
    if (status < 100 || status > 999)
      status = 500;
    server_.CountResponse(status);
    msg.result(static_cast<unsigned>(status));
    msg.version(version == 10 ? 10 : 11);
    msg.set(http::field::date, httpDate());
    if (!res_.contentType.empty())
      msg.set(http::field::content_type, res_.contentType);
    for (const auto &[name, value] : res_.headers)
      msg.insert(name, value);
    msg.keep_alive(keepAlive);
    return !(res_.bodyless || status < 200 || status == 204 || status == 304);
  }

  void send(bool head, unsigned version, bool keepAlive) {
    Enter(Phase::kWrite);
    keepAlive_ = keepAlive && !server_.Closing();
    if (res_.stream && !head) {
      streamed_.emplace();
      if (header(*streamed_, version, keepAlive_)) {
        beast::file file;
        file.native_handle(res_.stream->Release());
        beast::error_code ec;
        streamed_->body().reset(std::move(file), ec);
        if (ec)
          return close();
        streamed_->content_length(res_.stream->size);
      }
      streamedWriter_.emplace(*streamed_);
      return writeSome(*streamedWriter_, &Session::onStreamedWrite);
    }
    msg_ = {};
    body_ = {};
    if (header(msg_, version, keepAlive_)) {
      const std::string_view body = res_.Body();
      msg_.content_length(res_.stream ? res_.stream->size : body.size());
      if (!head)
        body_ = body;
    }
    // The header's text as Beast's serializer writes it, into a buffer that
    // keeps its room: walking the serializer's buffer sequences cost about a
    // quarter of a request's own instructions.
    head_.clear();
    head_ += msg_.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    const unsigned code = msg_.result_int();
    head_ += static_cast<char>('0' + code / 100 % 10);
    head_ += static_cast<char>('0' + code / 10 % 10);
    head_ += static_cast<char>('0' + code % 10);
    head_ += ' ';
    head_ += msg_.reason();
    head_ += "\r\n";
    for (const auto &field : msg_) {
      head_ += field.name_string();
      head_ += ": ";
      head_ += field.value();
      head_ += "\r\n";
    }
    head_ += "\r\n";
    written_ = 0;
    writeBuffered();
  }

  // The header and body_ piece by piece, each piece counting as progress.
  void writeBuffered() {
    const std::array<asio::const_buffer, 2> rest{
        asio::buffer(head_) + written_,
        asio::buffer(body_.data(), body_.size()) +
            (written_ > head_.size() ? written_ - head_.size() : 0)};
    socket_.async_write_some(
        rest, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->written_ += n;
          if (!ec && self->written_ < self->head_.size() + self->body_.size()) {
            self->Progress();
            return self->writeBuffered();
          }
          self->onWrite(ec);
        });
  }

  // Piece by piece, so that each piece counts as progress; `done` at the end
  // or on an error.
  template <class Serializer>
  void writeSome(Serializer &writer, void (Session::*done)(beast::error_code)) {
    http::async_write_some(
        socket_, writer,
        [self = shared_from_this(), &writer, done](beast::error_code ec, std::size_t) {
          if (!ec && !writer.is_done()) {
            self->Progress();
            return self->writeSome(writer, done);
          }
          ((*self).*done)(ec);
        });
  }

  void onStreamedWrite(beast::error_code ec) {
    streamedWriter_.reset();
    streamed_.reset(); // closes the file
    onWrite(ec);
  }

  void onWrite(beast::error_code ec) {
    if (ec)
      return close();
    if (keepAlive_)
      return readHeader();
    // Say we are done, then take and drop what the peer still sends, so that
    // unread bytes do not make the kernel reset the connection before the
    // peer has read the answer.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    Enter(Phase::kLinger);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit)
                                return self->close();
                              self->Progress();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  SessionHost &server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t headerBytes_ = 0; // of the request being read
  Request req_;                 // the request being answered; views into parser_ and buffer_
  Response res_;
  http::response<http::span_body<const char>> msg_; // its header only; the body is body_
  std::string head_;                                // msg_'s header as sent
  std::string_view body_;                           // into res_
  std::size_t written_ = 0;
  std::optional<http::response<http::file_body>> streamed_; // a file too large for memory
  std::optional<http::response_serializer<http::file_body>> streamedWriter_;
  bool keepAlive_ = false;
  bool fromTrustedProxy_ = false; // the peer, as App::TrustProxy names it
  bool admitted_ = false;         // the peer may be served at all
  std::string peer_;              // the client's address, as text
  std::size_t drained_ = 0;
  std::array<char, 4096> scratch_{};
};

} // namespace

void StartSession(tcp::socket socket, SessionHost &host) {
  std::make_shared<Session>(std::move(socket), host)->Start();
}

} // namespace web::detail
