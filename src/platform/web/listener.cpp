// The listener: an acceptor and the threads that run the io_context, after
// the shape of Beast's async server example; each accepted connection is
// handed to a session (session.hpp). Asio's own code is compiled in
// lib_asio.cpp, Beast's in session.cpp alone.
//
// Threads: a few base threads run the io_context. Handlers run on the thread
// that read their request; when every thread has been inside a handler for a
// moment (2 ms) with none returning, a watcher thread starts another, so that a
// thread always remains for I/O and a handler that blocks for seconds holds up
// nothing else. An extra thread ends again after half a second without work
// while more than the base number of threads are idle. A sweep closes
// connections past their limits, and accept sheds idle ones when descriptors
// run out.
#include "platform/web/web.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/web/connections.hpp"
#include "platform/web/request.hpp"
#include "platform/web/router.hpp"
#include "platform/web/session.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace web::detail {
namespace {

constexpr auto kMaintenanceInterval = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Out of descriptors: connections closed at a time to make room, and how soon
// accept tries again once some were.
constexpr std::size_t kShedBatch = 16;
constexpr auto kShedRetry = std::chrono::milliseconds(2);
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

bool outOfDescriptors(const error_code &ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Accept errors after which the listener still works: out of memory for a
// moment, or a peer gone before we took its connection.
bool isTemporary(const error_code &ec) {
  return ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

} // namespace

class Server final : public SessionHost {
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
    error_code ignored;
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
    error_code ec;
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
      error_code ignored;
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
    error_code ec;
    const auto parsed = asio::ip::make_address_v4(address, ec);
    if (ec)
      return base::Fail("trusted proxy " + address + ": not an IPv4 address");
    proxy_ = parsed;
    proxyOnly_ = only;
    return {};
  }

  /// Whether a connection from `peer` comes from the trusted proxy.
  [[nodiscard]] bool IsTrustedProxy(const asio::ip::address_v4 &peer) const override {
    return proxy_ && peer == *proxy_;
  }

  /// Whether a connection from `peer` is served at all: with TrustProxy's
  /// `only`, just the proxy's and the machine's own (127.0.0.1, for a health
  /// check) are.
  [[nodiscard]] bool Admits(const asio::ip::address_v4 &peer) const override {
    return !proxyOnly_ || IsTrustedProxy(peer) || peer == asio::ip::address_v4::loopback();
  }

  /// True once a clean stop has begun: responses say "Connection: close".
  [[nodiscard]] bool Closing() const override { return closing_.load(std::memory_order_relaxed); }

  /// Fills `res` for `req`, running the route's handler if there is one.
  void Dispatch(const Request &req, Response &res) override {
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

  [[nodiscard]] Connections &Registry() override { return connections; }

  void CountResponse(int status) override {
    if (status >= 100 && status < 600)
      responses_[static_cast<std::size_t>(status / 100 - 1)].fetch_add(1,
                                                                       std::memory_order_relaxed);
  }

  [[nodiscard]] std::array<std::uint64_t, 5> ResponsesByClass() const {
    std::array<std::uint64_t, 5> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i)
      counts[i] = responses_[i].load(std::memory_order_relaxed);
    return counts;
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
    sweep_.async_wait([this](const error_code &ec) {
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
    maintenance_.async_wait([this](const error_code &ec) {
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

  void fail(const error_code &ec) {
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
  std::array<std::atomic<std::uint64_t>, 5> responses_{}; // sent, by status class 1xx-5xx
  std::uint64_t requestsSeen_ = 0; // by the last maintenance (its timer only)
  bool busySinceTrim_ = false;
  bool stopping_ = false;
};

// Runs on acceptStrand_, like every use of the acceptor.
void Server::doAccept() {
  acceptor_->async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
    if (!ec) {
      error_code ignored;
      // A response goes out in one write; do not let it wait for the peer's
      // ACK.
      socket.set_option(tcp::no_delay(true), ignored);
      StartSession(std::move(socket), *this);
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
  retry_.async_wait([this](const error_code &ec) {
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

void App::HandleBelow(std::initializer_list<std::string_view> methods, std::string path,
                      Handler handler) {
  server_->router.AddRoute(std::vector<std::string_view>(methods), std::move(path),
                           std::move(handler), true);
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

std::array<std::uint64_t, 5> App::ResponsesByClass() const {
  return server_->ResponsesByClass();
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
