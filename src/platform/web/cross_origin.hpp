// Refuses requests that a page of another site made the browser send, as
// Go's net/http CrossOriginProtection does: a browser says where a request
// comes from in Sec-Fetch-Site (all current ones) or at least in Origin
// (older ones); a request with neither comes from no browser (a script,
// curl) and passes. Meant for every request that changes something; GET
// and HEAD are not exempt here, so a route that acts on a GET can use it.
//
//   if (auto why = web::CrossOriginRefusal(c)) { c.Text(403, std::string(*why)); return {}; }
#pragma once

#include <optional>
#include <string_view>

namespace web {

class Context;

/// Why a request with these headers is refused as cross-origin, or nothing
/// when it passes:
///   - Sec-Fetch-Site "same-origin" or "none" (typed, bookmarked) passes, any
///     other value ("cross-site", "same-site") is refused;
///   - without it, an Origin whose host and port differ from Host is refused;
///   - without either, the request passes.
[[nodiscard]] std::optional<std::string_view>
CrossOriginRefusal(std::string_view secFetchSite, std::string_view origin, std::string_view host);

/// The same for the request of `c`.
[[nodiscard]] std::optional<std::string_view> CrossOriginRefusal(const Context &c);

} // namespace web
