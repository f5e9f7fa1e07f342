// The cross-origin check; see cross_origin.hpp.
#include "platform/web/cross_origin.hpp"

#include <string>

#include "platform/web/web.hpp"

namespace web {

namespace {

// The host and port of an origin ("https://a.example:8443" gives
// "a.example:8443"); "" for "null" and anything without a scheme.
std::string_view originHost(std::string_view origin) {
  // A scheme of no length ("://x") is treated like a missing one; the empty result never matches
  // in CrossOriginRefusal.
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0)
    return {};
  std::string_view rest = origin.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

} // namespace

std::optional<std::string_view> CrossOriginRefusal(std::string_view secFetchSite,
                                                   std::string_view origin, std::string_view host) {
  // When Sec-Fetch-Site is present it decides alone, and Origin is not looked at.
  if (!secFetchSite.empty()) {
    if (secFetchSite == "same-origin" || secFetchSite == "none")
      return std::nullopt;
    return "cross-origin request detected from Sec-Fetch-Site header";
  }
  if (origin.empty())
    return std::nullopt;
  const std::string_view from = originHost(origin);
  // The emptiness test matters when Host is empty too: Origin "null" would otherwise equal it and
  // pass.
  if (!from.empty() && from == host)
    return std::nullopt;
  return "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is "
         "missing, and Origin does not match Host";
}

std::optional<std::string_view> CrossOriginRefusal(const Context &c) {
  // The header copies live only until this call returns. The result may outlive them because it
  // views string literals, never the arguments.
  return CrossOriginRefusal(c.Header("Sec-Fetch-Site"), c.Header("Origin"), c.Header("Host"));
}

} // namespace web
