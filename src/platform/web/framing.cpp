/*
 * Two stateless checks on a request's header block: one looks for folded lines, the other counts
 * codings over the Transfer-Encoding values.
 */
#include "platform/web/framing.hpp"

#include "platform/text/text.hpp"

namespace web::detail {

bool HasFoldedLine(std::string_view head) {
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return false;
  // Keeps the last header line's CRLF but leaves out the empty line and the body, where a leading
  // blank is no fold.
  head = head.substr(0, end + 2);
  for (std::size_t eol = head.find("\r\n"); eol != std::string_view::npos;
       eol = head.find("\r\n", eol + 2))
    if (eol + 2 < head.size() && (head[eol + 2] == ' ' || head[eol + 2] == '\t'))
      return true;
  return false;
}

bool AcceptableTransferEncoding(const std::vector<std::string_view> &values) {
  if (values.empty())
    return true;
  // Counted over all the fields, so "chunked" in two separate ones is refused like "chunked,
  // chunked". A field of nothing but commas leaves zero and is refused too.
  int codings = 0;
  for (std::string_view rest : values) {
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = text::Trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty())
        continue;
      if (!text::EqualsIgnoreCase(coding, "chunked"))
        return false; // gzip, identity, chunked with parameters…
      ++codings;
    }
  }
  return codings == 1; // chunked twice is refused too
}

} // namespace web::detail
