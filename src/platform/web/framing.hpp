// Checks of a request's framing that Beast's parser does not make: a request
// whose length could be read in two ways (by us and by a proxy in front of
// us) is refused, as RFC 9112 asks.
#pragma once

#include <string_view>
#include <vector>

namespace web::detail {

/// True when a header line of `head` (what has arrived of a request) begins
/// with a space or a tab, continuing the line before it (obs-fold). False
/// until the header is whole.
[[nodiscard]] bool HasFoldedLine(std::string_view head);

/// True when the Transfer-Encoding fields `values` (in order; none when the
/// request has no such field) name exactly one coding, "chunked" in any
/// letter case. Empty list elements count for nothing.
[[nodiscard]] bool AcceptableTransferEncoding(const std::vector<std::string_view> &values);

} // namespace web::detail
