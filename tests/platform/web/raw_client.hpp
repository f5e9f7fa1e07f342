// A plain-socket HTTP client for the server tests: it sends bytes exactly as
// given and hands back the bytes received, so tests can check every header.
// Every wait is bounded by a receive time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webtest {

/// A response as read from the wire.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw; ///< the status line and headers as received

  /// The first header `name` (letter case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto &[k, v] : headers)
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return std::nullopt;
  }
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto &h : headers)
      if (h.first == name)
        ++n;
    return n;
  }
};

/// One connection to 127.0.0.1:`port`, from the loopback address `from`
/// (e.g. "127.0.0.2", to stand for another machine) when given.
class Connection {
public:
  explicit Connection(std::uint16_t port, const char *from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }
  ~Connection() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  bool ok() const { return ok_; }

  /// Sends all of `bytes`; false when the peer stopped taking them.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Reads one response; `head` says it answers a HEAD (no body follows).
  /// nullopt when the connection ended or timed out before a whole response.
  std::optional<Reply> Read(bool head = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return std::nullopt;
    Reply r;
    r.raw = buffer_.substr(0, end + 4);
    std::string_view text(r.raw);
    const std::size_t eol = text.find("\r\n");
    const std::string_view statusLine = text.substr(0, eol);
    if (statusLine.size() < 12)
      return std::nullopt;
    r.status = std::stoi(std::string(statusLine.substr(9, 3)));
    text.remove_prefix(eol + 2);
    while (text.size() > 2) {
      const std::size_t e = text.find("\r\n");
      const std::string_view line = text.substr(0, e);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      text.remove_prefix(e + 2);
    }
    buffer_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto cl = r.Header("Content-Length"); cl && !head)
      length = std::stoul(*cl);
    while (buffer_.size() < length)
      if (!fill())
        return std::nullopt;
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  /// True when the server closed the connection (reads EOF) within the time-out.
  bool Closed() {
    char c;
    return buffer_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }

private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0)
      return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

/// Sends `request` on a new connection and reads one response.
inline std::optional<Reply> Exchange(std::uint16_t port, std::string_view request,
                                     bool head = false, const char *from = nullptr) {
  Connection c(port, from);
  if (!c.ok() || !c.Send(request))
    return std::nullopt;
  return c.Read(head);
}

} // namespace webtest
