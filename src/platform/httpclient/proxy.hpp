// Which proxy, if any, a request goes through: HTTP_PROXY for http, HTTPS_PROXY
// for https, NO_PROXY for the exceptions, each also in lower case (the
// upper-case form wins when both are set). Loopback targets are never
// proxied, however written ("localhost.", "127.1", "0x7f000001",
// "[::ffff:127.0.0.1]", "[0:0:0:0:0:0:0:1]"…). Under CGI (REQUEST_METHOD set) HTTP_PROXY may come
// from a client's "Proxy:" header, so only http_proxy is trusted there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/httpclient/url.hpp"

namespace httpclient {

struct Proxy {
  std::string host;          ///< as written, lower case; IPv6 in brackets
  std::string address;       ///< the host to connect to: no brackets
  std::string port;          ///< 1080 when none is written, as other clients assume
  std::string authorization; ///< "Basic …" from the URL's user and password, or empty

  /// "host:port", for messages: never the credentials.
  [[nodiscard]] std::string name() const { return host + ":" + port; }
};

/// The proxy for `target` from the environment; nothing for a direct
/// connection. A proxy setting that cannot be used (not a URL, a scheme other
/// than http) is an error rather than a silent direct connection.
[[nodiscard]] base::Result<std::optional<Proxy>> ProxyFor(const Target &target);

/// Whether NO_PROXY's list (commas or spaces between entries) exempts `target`:
/// "*" exempts every host; "example.com" and ".example.com" that domain and its
/// sub-domains; an IP address itself, a CIDR block ("10.0.0.0/8") the addresses
/// in it; an entry with ":port" only that port. An IPv4-mapped IPv6 address
/// ("[::ffff:10.1.2.3]"), in the URL or in an entry, counts as the IPv4
/// address it carries.
[[nodiscard]] bool NoProxyMatches(std::string_view list, const Target &target);

} // namespace httpclient
