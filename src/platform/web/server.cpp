// The connections: an acceptor and one session per connection on an Asio
// io_context, after the shape of Beast's async server example. This is the one
// translation unit that includes Beast and Asio.
//
// A session reads one request (header first, so that "Expect: 100-continue" can
// be answered and over-long headers or bodies refused early), lets the router
// and maybe a handler build the response in memory, writes it, and reads the
// next request. A session has one operation in flight at a time, so it needs no
// strand even though several threads run the io_context.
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

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/time/instant.hpp"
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
    text = FormatHTTPDate(now);
    last = now;
  }
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// Accept errors after which the listener still works: out of descriptors or
// memory for a moment, or a peer gone before we took its connection.
bool isTemporary(const beast::error_code &ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

} // namespace

class Server {
public:
  Server() : ioc_(baseThreadCount()), work_(ioc_.get_executor()), maintenance_(ioc_), retry_(ioc_) {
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

    tcp::acceptor acceptor(ioc_);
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
      serving_ = true;
      running_ = base_;
    }
    doAccept();
    doMaintenance();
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

  /// Fills `res` for `req`, running the route's handler if there is one.
  void Dispatch(const Request &req, Response &res) {
    requests_.fetch_add(1, std::memory_order_relaxed);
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
    res.contentType = std::move(c.contentType_);
    res.body = std::move(c.body_);
    res.headers = std::move(c.headers_);
  }

  Router router;

private:
  // Marks the calling thread as inside a handler for its lifetime.
  struct Busy {
    explicit Busy(Server &s) : server(s) {
      if (server.busy_.fetch_add(1) + 1 >= server.running_.load()) {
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
      wake_.wait(lock, [this] { return stopping_ || busy_.load() >= running_.load(); });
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
  asio::steady_timer retry_;
  std::optional<tcp::acceptor> acceptor_;
  std::string name_;

  std::mutex mu_; // guards the members below and the changes of running_
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> retired_;
  std::optional<base::Error> failure_;
  bool serving_ = false;
  int base_ = 1;
  std::atomic<int> running_{0};            // threads running the io_context
  std::atomic<int> busy_{0};               // of those, inside a handler
  std::atomic<std::uint64_t> finished_{0}; // handler calls that have returned
  std::condition_variable wake_;           // for the watcher
  std::atomic<std::uint64_t> requests_{0}; // requests dispatched
  std::uint64_t requestsSeen_ = 0;         // by the last maintenance (its timer only)
  bool busySinceTrim_ = false;
  bool stopping_ = false;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, Server &server) : socket_(std::move(socket)), server_(server) {}

  void Start() { readHeader(); }

private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->onHeader(ec, n);
                            });
  }

  void onHeader(beast::error_code ec, std::size_t headerBytes) {
    // Beast's own limit leaves the request line out; ours counts it in.
    if (!ec && headerBytes > kHeaderLimit)
      ec = http::error::header_limit;
    if (ec)
      return refuse(ec);
    if (parser_->is_done())
      return process();
    const auto &req = parser_->get();
    if (req.version() >= 11 && iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          if (wec)
                            return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec)
                         return self->refuse(ec);
                       self->process();
                     });
  }

  void process() {
    auto &msg = parser_->get();
    Request req;
    req.method = msg.method_string();
    const std::string_view target = msg.target();
    const std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string_view::npos)
      req.query = target.substr(q + 1);
    req.body = msg.body();
    req.headers.reserve(16);
    for (const auto &field : msg)
      req.headers.emplace_back(field.name_string(), field.value());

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
    keepAlive_ = keepAlive;
    if (res_.stream && !head) {
      streamed_.emplace();
      if (header(*streamed_, version, keepAlive)) {
        beast::file file;
        file.native_handle(res_.stream->Release());
        beast::error_code ec;
        streamed_->body().reset(std::move(file), ec);
        if (ec)
          return close();
        streamed_->content_length(res_.stream->size);
      }
      http::async_write(socket_, *streamed_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->streamed_.reset(); // closes the file
                          self->onWrite(ec);
                        });
      return;
    }
    msg_ = {};
    if (header(msg_, version, keepAlive)) {
      const std::string_view body = res_.Body();
      msg_.content_length(res_.stream ? res_.stream->size : body.size());
      if (!head)
        msg_.body() = http::span_body<const char>::value_type(body.data(), body.size());
    }
    http::async_write(
        socket_, msg_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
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
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit)
                                return self->close();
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
  Response res_;
  http::response<http::span_body<const char>> msg_;
  std::optional<http::response<http::file_body>> streamed_; // a file too large for memory
  bool keepAlive_ = false;
  std::size_t drained_ = 0;
  std::array<char, 4096> scratch_{};
};

} // namespace

void Server::doAccept() {
  acceptor_->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      beast::error_code ignored;
      // A response goes out in one write; do not let it wait for the peer's ACK.
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), *this)->Start();
      return doAccept();
    }
    if (ec == asio::error::operation_aborted)
      return;
    if (isTemporary(ec)) {
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([this](const beast::error_code &wec) {
        if (!wec)
          doAccept();
      });
      return;
    }
    fail(ec);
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

} // namespace web
