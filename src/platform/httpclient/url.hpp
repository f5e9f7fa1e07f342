// The URLs of an exchange taken apart: what a request is sent to, and the
// comparisons the redirect rules make.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace httpclient {

struct Target {
  std::string url;           ///< as written (fragment dropped); what error messages show
  std::string scheme;        ///< "http" or "https"
  std::string host;          ///< lower case; an IPv6 address in brackets
  std::string address;       ///< the host to connect to: no brackets
  std::string port;          ///< the scheme's default when none is written
  std::string hostHeader;    ///< host, and ":port" when it is not the default
  std::string requestTarget; ///< path and query exactly as written; "/" for none

  [[nodiscard]] bool secure() const { return scheme == "https"; }
  /// "http://host:port": the origin that pooled connections are kept for.
  [[nodiscard]] std::string origin() const { return scheme + "://" + host + ":" + port; }
};

/// The first URL of an exchange; path and query are kept exactly as written
/// (no dot segments removed, nothing re-encoded).
[[nodiscard]] base::Result<Target> ParseTarget(std::string_view url);

/// A redirect's Location resolved against the URL that answered with it.
/// Bytes that may not appear in a URL (spaces, non-ASCII…) are percent-encoded
/// first, as browsers do.
[[nodiscard]] base::Result<Target> ResolveRedirect(const Target &from, std::string_view location);

/// Same host and port as `first`, or a sub-domain of its host on the same port.
[[nodiscard]] bool StaysWithFirstHost(const Target &first, const Target &next);

} // namespace httpclient
