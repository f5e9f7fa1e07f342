// The reason phrases of the registered HTTP status codes.
#pragma once

#include <string_view>

namespace httpclient {

/// "Unauthorized" for 401; empty for a code that is not registered.
[[nodiscard]] std::string_view StandardReason(int code);

} // namespace httpclient
