// Helpers of the client's tests: a body collector, request and environment
// set-up, and a canned server on 127.0.0.1 for replies the fake Home
// Assistant cannot shape.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/httpclient.hpp"
#include "support/emulator.hpp"
#include "support/scoped_env.hpp"

namespace httpclient_test {

// Collects the body and counts the pieces it came in.
struct Body {
  std::string text;
  int chunks = 0;
  httpclient::BodySink Sink() {
    return [this](std::string_view chunk) -> base::Status {
      text.append(chunk);
      ++chunks;
      return {};
    };
  }
};

// The default timeout only guards against a hang.
inline httpclient::Request request(std::string url, std::string token = "test-token",
                                   ktime::Duration timeout = 5 * ktime::kSecond *
                                                             testsupport::SlowdownFactor()) {
  return {
      .url = std::move(url), .headers = {{"Authorization", "Bearer " + token}}, .timeout = timeout};
}

using testsupport::ScopedEnv;

// The proxy variables cleared, so a developer's own settings do not leak in.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr},
      d{"https_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr},
      g{"ALL_PROXY", nullptr}, h{"all_proxy", nullptr}, i{"REQUEST_METHOD", nullptr};
};

// A listener on 127.0.0.1 at a free port. A thread hands each connection it
// accepts to `serve(connection, listener)`, one at a time, and closes it
// afterwards; `serve` may poll `listener` to notice the destructor, which
// shuts the listener down and joins the thread. Declare it as the last member
// of a server class, so that it stops before the rest of the class goes.
class LoopbackServer {
public:
  using Serve = std::function<void(int connection, int listener)>;
  explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0)
          return;
        serve_(c, fd_);
        ::close(c);
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

private:
  Serve serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// A request head from `connection`: bytes up to the blank line (or the end).
inline std::string ReadHead(int connection) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(connection, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// A server on 127.0.0.1 that answers every connection with the bytes that
// `reply` returns for the request head it read, then closes the connection.
class CannedServer {
public:
  explicit CannedServer(std::function<std::string(const std::string &head)> reply)
      : reply_(std::move(reply)), server_([this](int c, int) { answer(c); }) {}

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  /// Sends each reply in pieces, pausing after each of these offsets, so
  /// that the client reads it in parts that end there.
  void PauseAt(std::vector<std::size_t> offsets) {
    std::lock_guard lock(mu_);
    pauses_ = std::move(offsets);
  }
  [[nodiscard]] std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

private:
  void answer(int c) {
    std::string head = ReadHead(c);
    std::vector<std::size_t> pauses;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
      pauses = pauses_;
    }
    std::string out = reply_(head);
    std::size_t sent = 0;
    for (std::size_t at : pauses) {
      if (at <= sent || at >= out.size())
        continue;
      (void)::send(c, out.data() + sent, at - sent, MSG_NOSIGNAL);
      sent = at;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
  }

  std::function<std::string(const std::string &)> reply_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::size_t> pauses_;
  LoopbackServer server_;
};

inline std::string gzipped(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

} // namespace httpclient_test
