// The connections: an acceptor and one session per connection on an Asio
// io_context, after the shape of Beast's async server example. This is the one
// translation unit that includes Beast and Asio.
//
// A session reads one request (header first, so that "Expect: 100-continue" can
// be answered and over-long headers or bodies refused early), lets the router
// and maybe a handler build the response in memory, writes it, and reads the
// next request. Reads and writes go piece by piece, and the session tells the
// registry of connections (connections.hpp) which phase it is in and when a
// byte last moved; a sweep closes connections past their limits, and accept
// sheds idle ones when descriptors run out. Each session's socket lives on a
// strand of its own, so that a close from the sweep or a clean stop never
// runs beside the session's own handlers.
//
// Threads: a few base threads run the io_context. Handlers run on the thread
// that read their request; when every thread has been inside a handler for a
// moment (2 ms) with none returning, a watcher thread starts another, so that a
// thread always remains for I/O and a handler that blocks for seconds holds up
// nothing else. An extra thread ends again after half a second without work
// while more than the base number of threads are idle.
#include "platform/web/web.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <sched.h>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/time/format.hpp"
#include "platform/time/instant.hpp"
#include "platform/web/connections.hpp"
#include "platform/web/framing.hpp"
#include "platform/web/request.hpp"
#include "platform/web/router.hpp"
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
constexpr auto kMaintenanceInterval = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Out of descriptors: connections closed at a time to make room, and how soon
// accept tries again once some were.
constexpr std::size_t kShedBatch = 16;
constexpr auto kShedRetry = std::chrono::milliseconds(2);
constexpr std::size_t kHeaderReadSize = 4096;
constexpr std::size_t kBodyReadSize = 65536;
constexpr auto kShutdownPoll = std::chrono::milliseconds(5);
constexpr auto kExtraThreadPoll = std::chrono::milliseconds(500);
constexpr auto kStuckAfter = std::chrono::milliseconds(2);

int baseThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = CPU_COUNT(&set);
  // Two at least: one handler at a time then never needs an extra thread.
  return std::clamp(cpus, 2, 4);
}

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

bool outOfDescriptors(const beast::error_code &ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Accept errors after which the listener still works: out of memory for a
// moment, or a peer gone before we took its connection.
bool isTemporary(const beast::error_code &ec) {
  return ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

// The Transfer-Encoding fields of a request, in order.
template <class Fields> std::vector<std::string_view> transferEncodings(const Fields &fields) {
  std::vector<std::string_view> values;
  const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it)
    values.push_back(it->value());
  return values;
}

} // namespace

class Server {
public:
  Server()
      : ioc_(baseThreadCount()), work_(ioc_.get_executor()), maintenance_(ioc_), sweep_(ioc_),
        acceptStrand_(asio::make_strand(ioc_)), retry_(acceptStrand_) {
    base_ = baseThreadCount();
  }

  ~Server() {
    Stop();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread &t : threads)
      if (t.joinable())
        t.join();
    beast::error_code ignored;
    if (acceptor_)
      acceptor_->close(ignored);
  }

  base::Result<std::uint16_t> Bind(const std::string &port, const std::string &host) {
    const std::string where = "listen tcp4 " + host + ":" + port + ": ";
    if (acceptor_)
      return base::Fail(where + "already listening");
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) > 65535)
      return base::Fail(where + "invalid port");
    beast::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    if (ec)
      return base::Fail(where + "invalid address");
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(std::stoul(port)));

    tcp::acceptor acceptor(acceptStrand_);
    if (acceptor.open(endpoint.protocol(), ec); ec)
      return base::Fail(where + "socket: " + ec.message());
    // As other servers do: a restart must not wait for old connections' TIME_WAIT.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
      return base::Fail(where + "setsockopt: " + ec.message());
    if (acceptor.bind(endpoint, ec); ec)
      return base::Fail(where + "bind: " + ec.message());
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
      return base::Fail(where + "listen: " + ec.message());
    const auto bound = acceptor.local_endpoint(ec);
    if (ec)
      return base::Fail(where + ec.message());
    acceptor_.emplace(std::move(acceptor));
    name_ = host + ":" + std::to_string(bound.port());
    return bound.port();
  }

  base::Status Serve() {
    {
      std::lock_guard lock(mu_);
      if (!acceptor_)
        return base::Fail("web: serve before bind");
      if (serving_)
        return base::Fail("web: already serving");
      if (stopping_)
        return {}; // shut down before it began
      serving_ = true;
      running_ = base_;
    }
    asio::post(acceptStrand_, [this] { doAccept(); });
    doMaintenance();
    doSweep();
    {
      std::lock_guard lock(mu_);
      for (int i = 1; i < base_; ++i)
        threads_.emplace_back([this] { ioc_.run(); });
      threads_.emplace_back([this] { watch(); });
    }
    ioc_.run();
    std::lock_guard lock(mu_);
    if (failure_)
      return base::Fail(*failure_);
    return {};
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      wake_.notify_all();
    }
    ioc_.stop();
  }

  void Shutdown(std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    closing_.store(true);
    {
      std::lock_guard lock(mu_);
      if (!serving_) {
        stopping_ = true;
        return;
      }
    }
    asio::post(acceptStrand_, [this] {
      beast::error_code ignored;
      retry_.cancel();
      acceptor_->close(ignored);
    });
    // Sessions that finish a request now close instead of waiting for the
    // next one; those between requests are closed here, again and again
    // (one whose next request has begun to arrive is left to be served),
    // until none is left.
    for (;;) {
      connections.CloseQuiet();
      if (connections.size() == 0 || Clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(kShutdownPoll);
    }
    Stop();
  }

  void SetTimeouts(const Timeouts &timeouts) { timeouts_ = timeouts; }

  base::Status TrustProxy(const std::string &address, bool only) {
    beast::error_code ec;
    const auto parsed = asio::ip::make_address_v4(address, ec);
    if (ec)
      return base::Fail("trusted proxy " + address + ": not an IPv4 address");
    proxy_ = parsed;
    proxyOnly_ = only;
    return {};
  }

  /// Whether a connection from `peer` comes from the trusted proxy.
  [[nodiscard]] bool IsTrustedProxy(const asio::ip::address_v4 &peer) const {
    return proxy_ && peer == *proxy_;
  }

  /// Whether a connection from `peer` is served at all: with TrustProxy's
  /// `only`, just the proxy's and the machine's own (127.0.0.1, for a health
  /// check) are.
  [[nodiscard]] bool Admits(const asio::ip::address_v4 &peer) const {
    return !proxyOnly_ || IsTrustedProxy(peer) || peer == asio::ip::address_v4::loopback();
  }

  /// True once a clean stop has begun: responses say "Connection: close".
  [[nodiscard]] bool Closing() const { return closing_.load(std::memory_order_relaxed); }

  /// Fills `res` for `req`, running the route's handler if there is one.
  void Dispatch(const Request &req, Response &res) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (!req.admitted) {
      res.Plain(403, "Forbidden");
      return;
    }
    const Handler *handler = router.Route(req, res);
    if (handler == nullptr)
      return;
    Busy busy(*this);
    Context c(req);
    base::Status status;
    try {
      status = (*handler)(c);
    } catch (...) {
      // Errors are values; a throwing handler is a bug, but not the server's end.
      status = base::Fail("Internal Server Error");
    }
    if (!status) {
      res.Plain(500, status.error().message());
      return;
    }
    res.status = c.status_;
    res.contentType = c.contentType_;
    res.body = std::move(c.body_);
    res.file = std::move(c.sharedBody_);
    res.headers = std::move(c.headers_);
  }

  Router router;
  Connections connections;

private:
  // Marks the calling thread as inside a handler for its lifetime.
  struct Busy {
    explicit Busy(Server &s) : server(s) {
      // Only a watcher waiting for this moment is woken: under load the
      // threads overlap in handlers all the time, and waking it on every
      // overlap costs a futex call and a context switch per request.
      if (server.busy_.fetch_add(1) + 1 >= server.running_.load() &&
          server.watcherWaiting_.load()) {
        std::lock_guard lock(server.mu_);
        server.wake_.notify_all();
      }
    }
    ~Busy() {
      server.finished_.fetch_add(1);
      server.busy_.fetch_sub(1);
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    Server &server;
  };

  // The watcher: when every thread is inside a handler and none of them has
  // finished for kStuckAfter, those handlers are slow ones, and a thread is
  // added. Waiting that moment first keeps a burst of quick handlers, which
  // merely happen to overlap, from starting threads that are not needed.
  void watch() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      watcherWaiting_.store(true);
      wake_.wait(lock, [this] { return stopping_ || busy_.load() >= running_.load(); });
      watcherWaiting_.store(false);
      const auto finished = finished_.load();
      if (wake_.wait_for(lock, kStuckAfter, [this] { return stopping_; }))
        break;
      if (busy_.load() >= running_.load() && finished_.load() == finished) {
        reapRetired();
        running_.fetch_add(1);
        threads_.emplace_back([this] { extraThread(); });
      }
    }
  }

  void extraThread() {
    for (;;) {
      const std::size_t ran = ioc_.run_one_for(kExtraThreadPoll);
      if (ioc_.stopped())
        return;
      if (ran != 0)
        continue; // still wanted: retire only after a whole poll period without work
      std::lock_guard lock(mu_);
      if (running_.load() - busy_.load() > base_) {
        running_.fetch_sub(1);
        retired_.push_back(std::this_thread::get_id());
        return;
      }
    }
  }

  void doAccept();
  void retryAccept(std::chrono::milliseconds after);

  // Closes the connections past their limits, a few times per shortest limit.
  void doSweep() {
    const auto shortest = std::min({timeouts_.idle, timeouts_.header, timeouts_.progress});
    sweep_.expires_after(std::clamp<std::chrono::milliseconds>(
        shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1)));
    sweep_.async_wait([this](const beast::error_code &ec) {
      if (ec)
        return;
      connections.Sweep(timeouts_, Clock::now());
      doSweep();
    });
  }

  // Every few seconds: drops unused static files and joins extra threads that
  // ended, then hands freed memory back, so an idle server stays small.
  void doMaintenance() {
    maintenance_.expires_after(kMaintenanceInterval);
    maintenance_.async_wait([this](const beast::error_code &ec) {
      if (ec)
        return;
      bool freed = router.Sweep() != 0;
      {
        std::lock_guard lock(mu_);
        freed = reapRetired() || freed;
      }
      // The first quiet interval after traffic: the connections' buffers are free.
      const std::uint64_t requests = requests_.load(std::memory_order_relaxed);
      if (requests != requestsSeen_) {
        requestsSeen_ = requests;
        busySinceTrim_ = true;
      } else if (busySinceTrim_) {
        busySinceTrim_ = false;
        freed = true;
      }
      if (freed)
        ::malloc_trim(0);
      doMaintenance();
    });
  }

  // Joins the extra threads that retired; they have let go of mu_ (held by the
  // caller) and only have to finish. Returns whether there were any.
  bool reapRetired() {
    const bool any = !retired_.empty();
    for (std::thread::id id : retired_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread &t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        it->join();
        threads_.erase(it);
      }
    }
    retired_.clear();
    return any;
  }

  void fail(const beast::error_code &ec) {
    std::lock_guard lock(mu_);
    if (!failure_)
      failure_ = base::Error("accept tcp " + name_ + ": " + ec.message());
    stopping_ = true;
    wake_.notify_all();
    ioc_.stop();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer maintenance_;
  asio::steady_timer sweep_;
  asio::strand<asio::io_context::executor_type> acceptStrand_; // the acceptor's and retry_'s
  asio::steady_timer retry_;
  std::optional<tcp::acceptor> acceptor_;
  std::string name_;
  Timeouts timeouts_;
  std::optional<asio::ip::address_v4> proxy_; // set before serving, read-only afterwards
  bool proxyOnly_ = false;
  std::atomic<bool> closing_{false};

  std::mutex mu_; // guards the members below and the changes of running_
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> retired_;
  std::optional<base::Error> failure_;
  bool serving_ = false;
  int base_ = 1;
  std::atomic<int> running_{0};             // threads running the io_context
  std::atomic<int> busy_{0};                // of those, inside a handler
  std::atomic<bool> watcherWaiting_{false}; // the watcher waits for every thread to be busy
  std::atomic<std::uint64_t> finished_{0};  // handler calls that have returned
  std::condition_variable wake_;            // for the watcher
  std::atomic<std::uint64_t> requests_{0};  // requests dispatched
  std::uint64_t requestsSeen_ = 0;          // by the last maintenance (its timer only)
  bool busySinceTrim_ = false;
  bool stopping_ = false;
};

namespace {

class Session : public Connection, public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, Server &server) : socket_(std::move(socket)), server_(server) {
    // The listener is IPv4 only, so every peer has an IPv4 address.
    beast::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec && peer.address().is_v4()) {
      fromTrustedProxy_ = server_.IsTrustedProxy(peer.address().to_v4());
      admitted_ = server_.Admits(peer.address().to_v4());
    }
  }
  ~Session() override { server_.connections.Remove(this); }

  // On the session's strand from the first step: once registered, the
  // session may be closed from other threads.
  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->server_.connections.Add(self);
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
  Server &server_;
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
  std::size_t drained_ = 0;
  std::array<char, 4096> scratch_{};
};

} // namespace

// Runs on acceptStrand_, like every use of the acceptor.
void Server::doAccept() {
  acceptor_->async_accept(asio::make_strand(ioc_),
                          [this](beast::error_code ec, tcp::socket socket) {
                            if (!ec) {
                              beast::error_code ignored;
                              // A response goes out in one write; do not let it wait for the peer's
                              // ACK.
                              socket.set_option(tcp::no_delay(true), ignored);
                              std::make_shared<Session>(std::move(socket), *this)->Start();
                              return doAccept();
                            }
                            if (ec == asio::error::operation_aborted || !acceptor_->is_open())
                              return;
                            if (outOfDescriptors(ec)) {
                              // Make room by closing connections no request is being served on, so
                              // that the clients waiting to be accepted are served.
                              const bool madeRoom = connections.Shed(kShedBatch) != 0;
                              return retryAccept(madeRoom ? kShedRetry : kAcceptRetry);
                            }
                            if (isTemporary(ec))
                              return retryAccept(kAcceptRetry);
                            fail(ec);
                          });
}

void Server::retryAccept(std::chrono::milliseconds after) {
  retry_.expires_after(after);
  retry_.async_wait([this](const beast::error_code &ec) {
    if (!ec && acceptor_->is_open())
      doAccept();
  });
}

} // namespace web::detail

namespace web {

App::App() : server_(std::make_unique<detail::Server>()) {}
App::~App() = default;

void App::Static(std::string prefix, std::string folder) {
  server_->router.AddStatic(std::move(prefix), std::move(folder));
}

void App::Handle(std::initializer_list<std::string_view> methods, std::string path,
                 Handler handler) {
  server_->router.AddRoute(std::vector<std::string_view>(methods), std::move(path),
                           std::move(handler));
}

void App::Handle(const std::vector<std::string> &methods, std::string path, Handler handler) {
  server_->router.AddRoute(std::vector<std::string_view>(methods.begin(), methods.end()),
                           std::move(path), std::move(handler));
}

base::Status App::Listen(std::string port) {
  if (auto bound = Bind(std::move(port)); !bound)
    return base::Fail(bound.error());
  return Serve();
}

base::Result<std::uint16_t> App::Bind(std::string port, std::string host) {
  return server_->Bind(port, host);
}

base::Status App::Serve() {
  return server_->Serve();
}

void App::Stop() {
  server_->Stop();
}

void App::Shutdown(std::chrono::milliseconds grace) {
  server_->Shutdown(grace);
}

void App::SetTimeouts(const Timeouts &timeouts) {
  server_->SetTimeouts(timeouts);
}

base::Status App::TrustProxy(std::string address, bool only) {
  return server_->TrustProxy(address, only);
}

} // namespace web
