// Name lookup, connecting and plain socket I/O, each bounded by the deadline.
//
// getaddrinfo() cannot be given a time limit, so a lookup of a name runs on a
// short-lived thread of its own while the exchange waits at most until its
// deadline; a lookup still running then finishes on its own and its answer
// is dropped. IP addresses (the usual way of naming a Home Assistant on the
// local network) and the names that never need a resolver are answered here.
#include "platform/httpclient/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/httpclient/tls.hpp"
#include "platform/text/text.hpp"

namespace httpclient {
namespace {

struct Endpoint {
  int family;
  sockaddr_storage address;
  socklen_t length;
};

std::string errnoText(int error) {
  return std::strerror(error);
}

std::vector<Endpoint> endpointsOf(const addrinfo *list) {
  std::vector<Endpoint> out;
  for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    Endpoint e{a->ai_family, {}, static_cast<socklen_t>(a->ai_addrlen)};
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    out.push_back(e);
  }
  return out;
}

// A lookup shared by the waiting exchange and its helper thread; whoever
// lets go last frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  std::vector<Endpoint> endpoints;
};

base::Result<std::vector<Endpoint>> lookUp(const std::string &host, const std::string &port,
                                           Deadline deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
      addrinfo *list = nullptr;
      int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      std::vector<Endpoint> endpoints;
      if (status == 0) {
        endpoints = endpointsOf(list);
        ::freeaddrinfo(list);
      }
      std::lock_guard lock(lookup->mutex);
      lookup->finished = true;
      lookup->status = status;
      lookup->endpoints = std::move(endpoints);
      lookup->done.notify_one();
    }).detach();
  } catch (const std::system_error &e) {
    return base::Fail("cannot look up \"" + host + "\": " + e.what());
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline.at(), [&] { return lookup->finished; }))
    return base::Fail(errTimeout.Wrap("Timeout while looking up \"" + host + "\""));
  if (lookup->status != 0)
    return base::Fail("cannot resolve host name \"" + host +
                      "\": " + ::gai_strerror(lookup->status));
  if (lookup->endpoints.empty())
    return base::Fail("cannot resolve host name \"" + host + "\": no address");
  return std::move(lookup->endpoints);
}

base::Result<std::vector<Endpoint>> resolve(const std::string &host, const std::string &port,
                                            Deadline deadline) {
  // An address as written needs no resolver.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) == 0) {
    auto endpoints = endpointsOf(list);
    ::freeaddrinfo(list);
    return endpoints;
  }
  // Names with a fixed meaning (RFC 6761): "localhost" and its sub-domains are
  // this machine, and ".invalid" names exist nowhere.
  const std::string name =
      text::ToLower(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
  if (name == "localhost" || name.ends_with(".localhost")) {
    std::vector<Endpoint> loopback;
    for (const char *address : {"127.0.0.1", "::1"}) {
      if (::getaddrinfo(address, port.c_str(), &hints, &list) == 0) {
        auto more = endpointsOf(list);
        ::freeaddrinfo(list);
        loopback.insert(loopback.end(), more.begin(), more.end());
      }
    }
    return loopback;
  }
  if (name == "invalid" || name.ends_with(".invalid"))
    return base::Fail("cannot resolve host name \"" + host + "\": no such host");
  return lookUp(host, port, deadline);
}

std::string describe(const Endpoint &e) {
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (e.family == AF_INET) {
    const auto &a = reinterpret_cast<const sockaddr_in &>(e.address);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto &a = reinterpret_cast<const sockaddr_in6 &>(e.address);
  ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  port = ntohs(a.sin6_port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// A connected non-blocking socket to `e`, or the reason there is none.
base::Result<int> connectTo(const Endpoint &e, Deadline deadline) {
  int fd = ::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0)
    return base::Fail("cannot open a socket: " + errnoText(errno));
  auto fail = [&](std::string message) {
    ::close(fd);
    return base::Fail(std::move(message));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&e.address), e.length) != 0) {
    if (errno != EINPROGRESS)
      return fail("cannot connect to " + describe(e) + ": " + errnoText(errno));
    if (auto ready = deadline.Wait(fd, true); !ready)
      return fail(ready.error().Is(errTimeout)
                      ? errTimeout.Wrap("Timeout while connecting to " + describe(e)).message()
                      : ready.error().message());
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
      return fail("cannot connect to " + describe(e) + ": " + errnoText(error));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

} // namespace

base::Result<std::unique_ptr<Connection>>
Connection::Open(const std::string &host, const std::string &port, Deadline deadline) {
  auto endpoints = resolve(host, port, deadline);
  if (!endpoints)
    return base::Fail(endpoints.error());
  std::optional<base::Error> last;
  for (const Endpoint &e : *endpoints) {
    auto fd = connectTo(e, deadline);
    if (fd)
      return std::unique_ptr<Connection>(new Connection(*fd));
    last = fd.error();
    if (last->Is(errTimeout))
      break;
  }
  if (!last)
    return base::Fail("cannot resolve host name \"" + host + "\": no address");
  return base::Fail(*last);
}

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
  tls_.reset();
  ::close(fd_);
}

base::Status Connection::StartTls(const std::string &host, Deadline deadline) {
  auto session = TlsSession::Start(fd_, host, deadline);
  if (!session)
    return base::Fail(session.error());
  tls_ = std::move(*session);
  return {};
}

base::Status Connection::Write(std::string_view bytes, Deadline deadline) {
  if (auto s = deadline.Check(); !s)
    return s;
  if (tls_)
    return tls_->Write(bytes, deadline);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail("send: " + errnoText(errno));
    if (auto ready = deadline.Wait(fd_, true); !ready)
      return ready;
  }
  return {};
}

base::Result<std::size_t> Connection::Read(char *buffer, std::size_t size, Deadline deadline) {
  if (auto s = deadline.Check(); !s)
    return base::Fail(s.error());
  if (tls_)
    return tls_->Read(buffer, size, deadline);
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno == EINTR)
      continue;
    if (errno == ECONNRESET)
      return 0; // the parser tells a complete reply from a cut one
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail("recv: " + errnoText(errno));
    if (auto ready = deadline.Wait(fd_, false); !ready)
      return base::Fail(ready.error());
  }
}

bool Connection::LooksReusable() {
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n == 0)
    return true;
  if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
    return false;
  // Readable while idle: a close, or bytes nobody asked for; TLS may also
  // have sent session tickets, which its layer reads and keeps quiet about.
  return tls_ && tls_->LooksReusable();
}

} // namespace httpclient
