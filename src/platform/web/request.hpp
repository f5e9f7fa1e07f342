// The request and response as the router and the handlers see them: plain
// views and strings, so that nothing but the connection code needs Beast.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::detail {

/// A request read in full. The views point into the connection's buffers and
/// stay valid until the response has been sent.
struct Request {
  std::string_view method; ///< as received
  std::string_view path;   ///< the target before any '?', as received
  std::string_view query;  ///< the target after the first '?', without it
  std::string_view body;
  std::vector<std::pair<std::string_view, std::string_view>> headers; ///< in order
  bool fromTrustedProxy = false; ///< the peer is the proxy named by App::TrustProxy
  bool admitted = true;          ///< false: the listener serves no such peer (403)
  std::string_view peer;         ///< the client's IP address ("127.0.0.1"); "" when unknown

  /// The first header called `name` (letter case ignored); "" when absent.
  [[nodiscard]] std::string_view Header(std::string_view name) const;
};

/// An open file that is sent in pieces, for files too large to hold in memory.
/// Owns the descriptor until the sender takes it.
struct FileStream {
  FileStream(int descriptor, std::uint64_t bytes) : fd(descriptor), size(bytes) {}
  ~FileStream();
  FileStream(const FileStream &) = delete;
  FileStream &operator=(const FileStream &) = delete;
  /// Hands the descriptor over; the stream no longer closes it.
  int Release() { return std::exchange(fd, -1); }

  int fd;
  std::uint64_t size;
};

/// A response built in memory (or, for a large file, streamed from it) and
/// sent once complete.
struct Response {
  int status = 200;
  std::string_view contentType = "text/plain; charset=utf-8"; ///< static text; empty: none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<const std::string> file; ///< when set, the body: a file or a kept page
  std::unique_ptr<FileStream> stream;      ///< when set, the body is read from this file
  bool bodyless = false;                   ///< 304: neither a body nor a Content-Length

  [[nodiscard]] std::string_view Body() const {
    return file ? std::string_view(*file) : std::string_view(body);
  }

  /// Replaces everything with a fixed plain-text answer.
  void Plain(int code, std::string text) {
    *this = Response();
    status = code;
    body = std::move(text);
  }
};

} // namespace web::detail
