// Proxy selection from the environment.
#include "platform/httpclient/proxy.hpp"

#include <arpa/inet.h>

#include <boost/url.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "platform/httpclient/env.hpp"
#include "platform/text/text.hpp"

namespace httpclient {
namespace {

// Decides from the environment whether a request goes direct or through a proxy, and turns the
// chosen setting into a host, port and ready Basic credentials. ProxyFor rules out loopback first,
// picks the variable by scheme, lets the NO_PROXY list veto it and only then parses it, so a
// malformed setting is no error for an exempt target. Nothing is cached here: the variables are
// read again on each call.
std::string firstSet(const char *upper, const char *lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 in the last four) and its family.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

// `text` as an address, IPv6 with or without brackets. A URL's host is read
// `asConnected`, as the connection reads it (getaddrinfo with numeric hosts):
// IPv4 in any form inet_aton takes ("127.1", "0x7f000001", "2130706433",
// "0177.0.0.1"); NO_PROXY's entries only in the dotted form. An IPv4-mapped
// IPv6 address ("::ffff:127.0.0.1") is the IPv4 address it carries, as that
// is where it connects to.
std::optional<Address> parseAddress(std::string_view text, bool asConnected) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']')
    s = s.substr(1, s.size() - 2);
  Address a;
  in_addr v4{};
  if (s.find(':') == std::string::npos &&
      (asConnected ? inet_aton(s.c_str(), &v4) != 0 : inet_pton(AF_INET, s.c_str(), &v4) == 1)) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1)
    return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  a.family = std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0 ? AF_INET : AF_INET6;
  if (a.family == AF_INET)
    std::fill_n(a.bytes.begin(), 12, 0);
  return a;
}

// This machine, in every spelling a URL can give it: "localhost" and its
// sub-domains (with or without the final dot), 127.0.0.0/8 and ::1 however
// written, and the unspecified 0.0.0.0 and ::, which connect here too.
bool isLoopback(const Target &t) {
  std::string_view h = t.host;
  if (h.ends_with('.'))
    h.remove_suffix(1);
  if (h == "localhost" || h.ends_with(".localhost"))
    return true;
  const auto a = parseAddress(t.host, true);
  if (!a)
    return false;
  if (a->family == AF_INET)
    return a->bytes[12] == 127 || (a->bytes[12] | a->bytes[13] | a->bytes[14] | a->bytes[15]) == 0;
  const bool zeroes =
      std::all_of(a->bytes.begin(), a->bytes.end() - 1, [](auto b) { return b == 0; });
  return zeroes && (a->bytes[15] == 1 || a->bytes[15] == 0);
}

bool inBlock(const Address &host, const Address &block, int bits) {
  int offset = host.family == AF_INET ? 12 : 0;
  for (int i = 0; i < bits; ++i) {
    int byte = offset + i / 8, mask = 0x80 >> (i % 8);
    if ((host.bytes[static_cast<std::size_t>(byte)] & mask) !=
        (block.bytes[static_cast<std::size_t>(byte)] & mask))
      return false;
  }
  return true;
}

bool entryMatches(std::string_view entry, const Target &t, const std::optional<Address> &hostIp) {
  std::string e = text::ToLower(entry);
  // An optional ":port" after a name, an IPv4 address or a bracketed IPv6 one.
  auto colon = e.rfind(':');
  bool bracketed = !e.empty() && e.front() == '[';
  if (colon != std::string::npos && (bracketed ? colon > e.find(']') : e.find(':') == colon)) {
    if (e.substr(colon + 1) != t.port)
      return false;
    e.resize(colon);
  }
  if (auto slash = e.find('/'); slash != std::string::npos) {
    const std::string written = e.substr(0, slash);
    auto block = parseAddress(written, false);
    int bits = -1;
    std::string_view b = std::string_view(e).substr(slash + 1);
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (!block || ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > 128)
      return false;
    // An IPv4-mapped block ("::ffff:10.0.0.0/104") is the IPv4 block it maps.
    if (block->family == AF_INET && written.find(':') != std::string::npos) {
      if (bits < 96)
        return false;
      bits -= 96;
    }
    if (!hostIp || block->family != hostIp->family || bits > (block->family == AF_INET ? 32 : 128))
      return false;
    return inBlock(*hostIp, *block, bits);
  }
  if (auto ip = parseAddress(e, false))
    return hostIp && ip->family == hostIp->family &&
           inBlock(*hostIp, *ip, ip->family == AF_INET ? 32 : 128);
  if (e.starts_with("*."))
    e.erase(0, 2);
  else if (e.starts_with("."))
    e.erase(0, 1);
  if (e.empty())
    return false;
  const std::string &h = t.host;
  return h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.');
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 0x7F from spreading sign bits over their neighbours.
    unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0})
      out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes are left over: "a:" becomes "YTo=", a single "a" becomes "YQ==".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size())
      v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<Proxy> parseProxy(const std::string &setting) {
  std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
  auto parsed = boost::urls::parse_uri(text);
  // The setting may hold a password: the messages show only its scheme.
  if (!parsed || parsed->encoded_host().empty())
    return base::Fail("the proxy setting is not a URL with a host");
  if (text::ToLower(parsed->scheme()) != "http")
    return base::Fail("proxy scheme \"" + std::string(parsed->scheme()) +
                      "\" is not supported: only http:// proxies are");
  Proxy p;
  p.host = text::ToLower(parsed->encoded_host());
  p.address = text::ToLower(parsed->encoded_host_address());
  p.port = parsed->port().empty() ? "1080" : std::string(parsed->port());
  if (parsed->has_userinfo())
    p.authorization =
        "Basic " + base64(std::string(parsed->user()) + ":" + std::string(parsed->password()));
  return p;
}

} // namespace

bool NoProxyMatches(std::string_view list, const Target &target) {
  const auto hostIp = parseAddress(target.host, true);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos)
      end = list.size();
    std::string_view entry = list.substr(i, end - i);
    if (entry == "*" || (!entry.empty() && entryMatches(entry, target, hostIp)))
      return true;
    i = end + 1;
  }
  return false;
}

base::Result<std::optional<Proxy>> ProxyFor(const Target &target) {
  if (isLoopback(target))
    return std::nullopt;
  std::string setting;
  if (target.secure())
    setting = firstSet("HTTPS_PROXY", "https_proxy");
  else if (!Getenv("REQUEST_METHOD").empty())
    setting = Getenv("http_proxy");
  else
    setting = firstSet("HTTP_PROXY", "http_proxy");
  if (setting.empty() || NoProxyMatches(firstSet("NO_PROXY", "no_proxy"), target))
    return std::nullopt;
  auto proxy = parseProxy(setting);
  // The message names the upper-case variable even when the value came from the lower-case one.
  if (!proxy)
    return base::Fail(std::string(target.secure() ? "HTTPS_PROXY" : "HTTP_PROXY") + ": " +
                      proxy.error().message());
  return std::optional<Proxy>(std::move(*proxy));
}

} // namespace httpclient
