// Proxy selection from the environment.
#include "platform/httpclient/proxy.hpp"

#include <arpa/inet.h>

#include <boost/url.hpp>

#include <array>
#include <charconv>

#include "platform/httpclient/env.hpp"
#include "platform/text/text.hpp"

namespace httpclient {
namespace {

std::string firstSet(const char *upper, const char *lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

bool isLoopback(const Target &t) {
  const std::string &h = t.host;
  return h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "[::1]";
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 in the last four) and its family.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> parseAddress(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']')
    s = s.substr(1, s.size() - 2);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data() + 12) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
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
    auto block = parseAddress(e.substr(0, slash));
    int bits = -1;
    std::string_view b = std::string_view(e).substr(slash + 1);
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (!block || !hostIp || block->family != hostIp->family || ec != std::errc() ||
        end != b.data() + b.size() || bits < 0 || bits > (block->family == AF_INET ? 32 : 128))
      return false;
    return inBlock(*hostIp, *block, bits);
  }
  if (auto ip = parseAddress(e))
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
    unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0})
      out += kAlphabet[(v >> shift) & 63];
  }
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
  const auto hostIp = parseAddress(target.host);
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
  if (!proxy)
    return base::Fail(std::string(target.secure() ? "HTTPS_PROXY" : "HTTP_PROXY") + ": " +
                      proxy.error().message());
  return std::optional<Proxy>(std::move(*proxy));
}

} // namespace httpclient
