// An HTTP/1.1 client that hands the body over as it arrives, so a reply of
// hundreds of MB is never held whole. Replies are read by Beast's parser, gzip
// is decoded by zlib and https runs on OpenSSL; none of them shows in this
// header.
//
// Settings of every request: one limit for the whole exchange (name look-up,
// connecting, the TLS handshake, sending, the header and the body); proxies
// from HTTP_PROXY, HTTPS_PROXY, NO_PROXY (and the lower-case forms; https
// through a CONNECT tunnel); TLS verified against the system's roots (or
// those SSL_CERT_FILE / SSL_CERT_DIR name), always, with the host name or
// address checked and the name sent by SNI; redirects followed, at most 9 in
// a row; Authorization sent on a redirect only to the same host and port or a
// sub-domain of it on the same port; gzip asked for and decoded.
//
// Thread safety: Get may be called from many threads at once. Connections are
// reused through one pool of idle connections (at most 100, each closed after
// 90 s idle); a connection serves one call at a time, never two at once.
//
//   auto r = httpclient::Get({.url = u, .headers = {{"Authorization", "Bearer x"}}},
//                            [&](std::string_view chunk) { return parser.Feed(chunk); });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace httpclient {

struct Request {
  /// An absolute http or https URL; its path and query go on the request line
  /// exactly as written (nothing re-encoded, no dot segments removed).
  std::string url;
  /// Sent as given, besides Host and "Accept-Encoding: gzip". A name or value
  /// that would break the header block (CR, LF, a colon in the name…) fails
  /// the call before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  ktime::Duration timeout = 10 * ktime::kSecond; ///< the whole exchange, redirects included
};

struct Response {
  int status = 0;
  std::string statusText; ///< "401 Unauthorized": code, a space, the reason phrase
};

/// Receives the body in chunks; an error stops the transfer and is what Get returns.
using BodySink = std::function<base::Status(std::string_view chunk)>;

/// GET `request.url`. The body reaches `sink` only when the final status is
/// 200; for any other status the body is not read and the Response is returned
/// without error. Transport failures, time-outs (also mid-body) and the tenth
/// redirect in a row are errors.
[[nodiscard]] base::Result<Response> Get(const Request &request, const BodySink &sink);

} // namespace httpclient
