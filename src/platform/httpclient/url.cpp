// URL parsing and resolution by Boost.URL.
#include "platform/httpclient/url.hpp"

#include <boost/url.hpp>

#include "platform/text/text.hpp"

namespace httpclient {
namespace {

// Both entry points end here, so a redirect meets the same scheme and host checks as a first URL.
// Fields are copied out of `u`, which is only a view of its caller's buffer.
base::Result<Target> describe(boost::urls::url_view u, std::string_view shown) {
  Target t;
  t.scheme = text::ToLower(u.scheme());
  if (t.scheme != "http" && t.scheme != "https")
    return base::Fail("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  if (!u.has_authority() || u.encoded_host().empty())
    return base::Fail("parse \"" + std::string(shown) + "\": missing host");
  t.host = text::ToLower(u.encoded_host());
  t.address = text::ToLower(u.encoded_host_address());
  const std::string defaultPort = t.secure() ? "443" : "80";
  t.port = u.port().empty() ? defaultPort : std::string(u.port());
  t.hostHeader = t.port == defaultPort ? t.host : t.host + ":" + t.port;
  t.requestTarget = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  // True for a bare "?" too, which is then kept.
  if (u.has_query()) {
    t.requestTarget += '?';
    t.requestTarget += u.encoded_query();
  }
  std::string_view written = u.buffer();
  if (auto hash = written.find('#'); hash != std::string_view::npos)
    written = written.substr(0, hash);
  t.url = std::string(written);
  return t;
}

// Location headers in the wild carry spaces and raw UTF-8; what a URL may
// not hold is percent-encoded so that it parses.
std::string encodeStrayBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the cast a byte from 0x80 up could be negative and index before kHex; 0xC3 becomes
    // "%C3".
    auto c = static_cast<unsigned char>(ch);
    // '%' is not listed, so an escape already present, such as "%20", is not turned into "%2520".
    bool stray = c <= 0x20 || c >= 0x7f || ch == '"' || ch == '<' || ch == '>' || ch == '\\' ||
                 ch == '^' || ch == '`' || ch == '{' || ch == '|' || ch == '}';
    if (stray) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

} // namespace

base::Result<Target> ParseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return base::Fail("parse \"" + std::string(url) + "\": " + parsed.error().message());
  return describe(*parsed, url);
}

base::Result<Target> ResolveRedirect(const Target &from, std::string_view location) {
  auto base = boost::urls::parse_uri(from.url);
  // Named because `reference` is a view into it and must not outlive it.
  const std::string encoded = encodeStrayBytes(location);
  auto reference = boost::urls::parse_uri_reference(encoded);
  if (!base || !reference)
    return base::Fail("failed to parse Location header \"" + std::string(location) + "\"");
  boost::urls::url resolved;
  if (auto r = boost::urls::resolve(*base, *reference, resolved); !r)
    return base::Fail("failed to parse Location header \"" + std::string(location) +
                      "\": " + r.error().message());
  return describe(resolved, location);
}

bool StaysWithFirstHost(const Target &first, const Target &next) {
  if (next.port != first.port)
    return false;
  if (next.host == first.host)
    return true;
  // The dot must stand right before the suffix: for "example.com", "api.example.com" has '.' at
  // index 15 - 11 - 1 = 3 and passes, while "badexample.com" has 'd' at index 2 and fails.
  return next.host.size() > first.host.size() + 1 && next.host.ends_with(first.host) &&
         next.host[next.host.size() - first.host.size() - 1] == '.';
}

} // namespace httpclient
