// Fuzzes the decoding of form fields, cookies and header parameters. The
// input is read as every kind of text at once (a query string, a multipart
// body, a Cookie header, a Content-Type value); besides crashes and sanitizer
// reports it checks that what one parser reads comes back unchanged when it
// is written out again in each format:
//   - urlencoded: the fields, percent-encoded and joined, read the same;
//   - multipart: the fields as parts of a body read the same;
//   - cookies: every name of a Cookie header finds its first value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/web/form.hpp"

namespace {

using web::detail::Fields;

[[noreturn]] void fail(const char *what, std::string_view written) {
  std::fprintf(stderr, "%s; written:\n%.*s\n", what, static_cast<int>(written.size()),
               written.data());
  std::abort();
}

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void checkURLEncoded(const Fields &fields) {
  std::string text;
  for (const auto &[name, value] : fields) {
    if (!text.empty())
      text += '&';
    text += percentEncoded(name) + "=" + percentEncoded(value);
  }
  if (web::detail::ParseURLEncoded(text) != fields)
    fail("urlencoded fields read back differently", text);
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

void checkMultipart(const Fields &fields) {
  Fields parts;
  for (const auto &field : fields)
    if (!field.first.empty() && !contains(field.first, "\r") && !contains(field.first, "\n"))
      parts.push_back(field);
  // A boundary that no name or value holds.
  std::string boundary = "b0";
  for (bool clash = true; clash;) {
    clash = false;
    for (const auto &[name, value] : parts)
      clash = clash || contains(name, boundary) || contains(value, boundary);
    if (clash)
      boundary += static_cast<char>('a' + boundary.size() % 26);
  }
  std::string body = "preamble";
  for (const auto &[name, value] : parts) {
    body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
    for (char c : name) {
      if (c == '"' || c == '\\')
        body += '\\';
      body += c;
    }
    body += "\"\r\nContent-Type: text/plain\r\n\r\n" + value;
  }
  body += "\r\n--" + boundary + "--\r\n";
  if (web::detail::ParseMultipart(body, boundary) != parts)
    fail("multipart fields read back differently", body);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

void checkCookies(const Fields &fields) {
  Fields cookies;
  for (const auto &[name, value] : fields) {
    const bool nameOK = !name.empty() && !isBlank(name.front()) && !isBlank(name.back()) &&
                        !contains(name, ";") && !contains(name, "=");
    const bool valueOK = (value.empty() || (!isBlank(value.front()) && !isBlank(value.back()))) &&
                         !contains(value, ";");
    if (nameOK && valueOK)
      cookies.emplace_back(name, value);
  }
  std::string header;
  for (const auto &[name, value] : cookies) {
    if (!header.empty())
      header += "; ";
    header += name + "=" + value;
  }
  for (const auto &[name, value] : cookies) {
    const auto got = web::detail::CookieValue(header, name);
    if (!got || *got != *web::detail::FirstValue(cookies, name))
      fail("a cookie's value is read back differently", header);
  }
}

// Whatever a Cookie header holds, a found value is a blank-free piece of it.
void checkCookieValue(std::string_view header, std::string_view name) {
  const auto got = web::detail::CookieValue(header, name);
  if (!got)
    return;
  const bool inside = got->empty() || (got->data() >= header.data() &&
                                       got->data() + got->size() <= header.data() + header.size());
  if (!inside || contains(*got, ";") ||
      (!got->empty() && (isBlank(got->front()) || isBlank(got->back()))))
    fail("a cookie value is not a trimmed piece of its header", header);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);

  const Fields fields = web::detail::ParseURLEncoded(text);
  checkURLEncoded(fields);
  checkMultipart(fields);
  checkCookies(fields);
  for (const auto &field : fields)
    checkCookieValue(text, field.first);
  checkCookieValue(text, "admin_username");

  (void)web::detail::DecodeComponent(text, false);
  (void)web::detail::MediaType(text);
  (void)web::detail::HeaderParam(text, "name");
  (void)web::detail::HeaderParam(text, "filename");
  (void)web::detail::ParseMultipart(text, "XyZ");
  if (auto boundary = web::detail::HeaderParam(text, "boundary"))
    (void)web::detail::ParseMultipart(text, *boundary);
  return 0;
}
