// Form fields, cookies and header parameters; see form.hpp.
#include "platform/web/form.hpp"

#include <cstddef>

#include "platform/text/text.hpp"

namespace web::detail {
namespace {

// A header value's parameters after the first ';': `key=token` or
// `key="quoted \"string\""`, separated by ';'. Calls `f(key, value)` for each
// until it returns true.
template <class F> bool forEachParam(std::string_view value, F f) {
  std::size_t i = value.find(';');
  if (i == std::string_view::npos)
    return false;
  ++i;
  while (i < value.size()) {
    // Also skips repeated semicolons, so "; ;a=1" still yields "a".
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';'))
      ++i;
    const std::size_t keyStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';')
      ++i;
    const std::string_view key = text::Trim(value.substr(keyStart, i - keyStart));
    std::string val;
    // A key without '=' is still passed on, with an empty value.
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // string. One at the very end of the input has nothing to escape and is kept.
          if (value[i] == '\\' && i + 1 < value.size())
            ++i;
          val += value[i++];
        }
        if (i < value.size())
          ++i; // closing quote
        // Whatever stands between the closing quote and the next ';' is ignored. A ';' inside the
        // quotes was already consumed as text, so name="a;b" gives "a;b".
        while (i < value.size() && value[i] != ';')
          ++i;
      } else {
        const std::size_t valStart = i;
        while (i < value.size() && value[i] != ';')
          ++i;
        val = std::string(text::Trim(value.substr(valStart, i - valStart)));
      }
    }
    if (!key.empty() && f(key, std::move(val)))
      return true;
  }
  return false;
}

} // namespace

std::string DecodeComponent(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: in "%41" the index 0 + 2 is below 3 and gives "A",
    // while "%4" fails the test and is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = text::HexDigit(text[i + 1]);
      const int lo = text::HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits, and the loop steps over the '%'. Decoded output is not read
        // again, so "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += plus_as_space && c == '+' ? ' ' : c;
  }
  return out;
}

Fields ParseURLEncoded(std::string_view text) {
  Fields fields;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty())
      continue;
    // Splits at the first '=' only, so "a=b=c" is "a" with "b=c". Decoding comes after the
    // splitting, so that an escaped "%26" or "%3D" stays data and does not act as a separator.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      fields.emplace_back(DecodeComponent(piece, true), std::string());
    else
      fields.emplace_back(DecodeComponent(piece.substr(0, eq), true),
                          DecodeComponent(piece.substr(eq + 1), true));
  }
  return fields;
}

// One forward pass in which pos never exceeds body.size(), as substr would throw beyond it. Each
// early return hands back the fields collected so far.
Fields ParseMultipart(std::string_view body, std::string_view boundary) {
  Fields fields;
  if (boundary.empty())
    return fields;
  const std::string dash = "--" + std::string(boundary);
  // The CRLF before the dashes belongs to the delimiter, so it does not end up in the field's
  // value.
  const std::string delimiter = "\r\n" + dash;

  // The first delimiter may open the body or follow a preamble.
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos)
      return fields;
    pos += delimiter.size();
  }

  for (;;) {
    // After a delimiter: "--" closes the body; otherwise blanks and CRLF open a part.
    if (body.substr(pos, 2) == "--")
      return fields;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
      ++pos;
    if (body.substr(pos, 2) != "\r\n")
      return fields;
    pos += 2;

    // Part headers, up to the empty line.
    std::string name;
    bool isField = false;
    for (;;) {
      const std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos)
        return fields;
      const std::string_view line = body.substr(pos, eol - pos);
      // Moved on before the test for the empty line, so that after the break pos is at the first
      // byte of the part's content.
      pos = eol + 2;
      if (line.empty())
        break;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        continue;
      if (!text::EqualsIgnoreCase(text::Trim(line.substr(0, colon)), "content-disposition"))
        continue;
      const std::string_view value = text::Trim(line.substr(colon + 1));
      if (MediaType(value) != "form-data")
        continue;
      auto fieldName = HeaderParam(value, "name");
      auto fileName = HeaderParam(value, "filename");
      // An empty filename still counts as a plain field. A part without a usable name is not kept,
      // but its content is still skipped below.
      isField = fieldName && !fieldName->empty() && (!fileName || fileName->empty());
      if (fieldName)
        name = std::move(*fieldName);
    }

    // With an empty value the delimiter starts right at pos, so end equals pos and the field is
    // stored as "". A part with no delimiter after it is cut short and is dropped.
    const std::size_t end = body.find(delimiter, pos);
    if (end == std::string_view::npos)
      return fields;
    if (isField)
      fields.emplace_back(std::move(name), std::string(body.substr(pos, end - pos)));
    pos = end + delimiter.size();
  }
}

// ParseMultipart also uses this for Content-Disposition, where the part before the ';' is
// "form-data".
std::string MediaType(std::string_view content_type) {
  const std::string_view type = text::Trim(content_type.substr(0, content_type.find(';')));
  return text::ToLower(type);
}

std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  std::optional<std::string> found;
  // Returning true stops the walk, so the first parameter of that name wins over later duplicates.
  forEachParam(value, [&](std::string_view key, std::string val) {
    if (!text::EqualsIgnoreCase(key, name))
      return false;
    found = std::move(val);
    return true;
  });
  return found;
}

std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view piece = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    // Only the first '=' separates, so "t=ab==" keeps its value "ab==". Names are compared with
    // letter case, and the result is a view into the header.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      continue;
    if (text::Trim(piece.substr(0, eq)) == name)
      return text::Trim(piece.substr(eq + 1));
  }
  return std::nullopt;
}

// The pointer refers into the list and holds only while the list is left unchanged.
const std::string *FirstValue(const Fields &fields, std::string_view name) {
  for (const auto &[key, value] : fields)
    if (key == name)
      return &value;
  return nullptr;
}

} // namespace web::detail
