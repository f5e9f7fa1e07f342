// Decoding of what a request carries besides its path: form fields of the query
// string and of urlencoded and multipart bodies, cookies, and the parameters of
// a Content-Type. Lenient by design, as browsers are: a malformed piece is
// skipped or kept literally, never a reason to refuse the whole request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::detail {

/// Name and value pairs in the order they appear.
using Fields = std::vector<std::pair<std::string, std::string>>;

/// Percent-decodes `text`; with `plus_as_space` a '+' reads as a space. An
/// escape that is not '%' and two hex digits is kept as it stands.
[[nodiscard]] std::string DecodeComponent(std::string_view text, bool plus_as_space);

/// The pairs of an application/x-www-form-urlencoded text ("a=1&b=x+y"):
/// pieces separated by '&', empty pieces skipped, a piece without '=' read as a
/// name with an empty value.
[[nodiscard]] Fields ParseURLEncoded(std::string_view text);

/// The non-file fields of a multipart/form-data body with `boundary`: parts
/// whose Content-Disposition names the field and carries no (or an empty)
/// filename. Parsing stops at the closing delimiter or at the first malformed
/// part; the fields before it are kept.
[[nodiscard]] Fields ParseMultipart(std::string_view body, std::string_view boundary);

/// The media type of a Content-Type value, lower-cased and without parameters
/// ("Multipart/Form-Data; boundary=x" gives "multipart/form-data").
[[nodiscard]] std::string MediaType(std::string_view content_type);

/// The value of parameter `name` (letter case ignored) of a header value such
/// as Content-Type or Content-Disposition, unquoted; nullopt when absent.
[[nodiscard]] std::optional<std::string> HeaderParam(std::string_view value, std::string_view name);

/// The value of the first cookie `name` in one Cookie header value
/// ("a=1; b=2"), blanks around it removed; nullopt when that header has none.
[[nodiscard]] std::optional<std::string_view> CookieValue(std::string_view header,
                                                          std::string_view name);

/// The value of the first field `name` in `fields`; nullptr when absent.
[[nodiscard]] const std::string *FirstValue(const Fields &fields, std::string_view name);

} // namespace web::detail
