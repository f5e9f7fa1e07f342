// The route table; see router.hpp.
#include "platform/web/router.hpp"

#include "platform/text/text.hpp"

namespace web::detail {
namespace {

constexpr unsigned kGet = 1u << 0;
constexpr unsigned kHead = 1u << 1;

// For a static route (and a handler's that takes the paths below its own): the part of `key` below
// `prefix`, or nullopt when `key` is not the prefix or below it. `raw` is the path as received, of
// which the same length is cut so that the file name keeps its letter case.
std::optional<std::string_view> below(std::string_view prefix, std::string_view key,
                                      std::string_view raw) {
  if (prefix == "/")
    return raw;
  if (!key.starts_with(prefix) || (key.size() > prefix.size() && key[prefix.size()] != '/'))
    return std::nullopt;
  return raw.substr(prefix.size());
}

std::string allowList(unsigned methods) {
  std::string out;
  for (unsigned i = 0; i < std::size(kMethods); ++i) {
    if ((methods & (1u << i)) == 0)
      continue;
    if (!out.empty())
      out += ", ";
    out += kMethods[i];
  }
  return out;
}

} // namespace

std::optional<unsigned> MethodIndex(std::string_view method) {
  for (unsigned i = 0; i < std::size(kMethods); ++i)
    if (kMethods[i] == method)
      return i;
  return std::nullopt;
}

std::string MatchKey(std::string_view path) {
  std::string key = text::ToLower(path);
  if (key.size() > 1 && key.back() == '/')
    key.pop_back();
  return key;
}

void Router::AddStatic(std::string prefix, std::string folder) {
  Entry e;
  e.methods = kGet | kHead;
  e.key = MatchKey(prefix);
  e.folder = std::make_unique<StaticFolder>(std::move(folder));
  routes_.push_back(std::move(e));
}

void Router::AddRoute(const std::vector<std::string_view> &methods, std::string path,
                      Handler handler, bool andBelow) {
  Entry e;
  e.andBelow = andBelow;
  for (std::string_view m : methods)
    if (auto i = MethodIndex(m))
      e.methods |= 1u << *i;
  if (e.methods & kGet)
    e.methods |= kHead;
  e.key = MatchKey(path);
  e.handler = std::move(handler);
  routes_.push_back(std::move(e));
}

const Handler *Router::Route(const Request &req, Response &res) const {
  const auto method = MethodIndex(req.method);
  if (!method) {
    res.Plain(400, "Invalid http method");
    return nullptr;
  }
  const unsigned bit = 1u << *method;
  const std::string key = MatchKey(req.path);
  // The raw path with the same trailing slash dropped, so that it lines up with `key`.
  std::string_view raw = req.path;
  if (raw.size() > 1 && raw.back() == '/')
    raw.remove_suffix(1);

  unsigned allowed = 0; // methods of the routes whose path matched
  for (const Entry &e : routes_) {
    if (e.folder) {
      const auto rest = below(e.key, key, raw);
      if (!rest)
        continue;
      if ((e.methods & bit) == 0) {
        allowed |= e.methods;
        continue;
      }
      if (e.folder->Serve(*rest, req, res))
        return nullptr;
      continue; // not there: later routes may still take it
    }
    if (e.andBelow ? !below(e.key, key, raw) : e.key != key)
      continue;
    if ((e.methods & bit) == 0) {
      allowed |= e.methods;
      continue;
    }
    return &e.handler;
  }

  if (allowed != 0) {
    res.Plain(405, "Method Not Allowed");
    res.headers.emplace_back("Allow", allowList(allowed));
    return nullptr;
  }
  res.Plain(404, "Cannot " + std::string(req.method) + " " + std::string(req.path));
  return nullptr;
}

std::size_t Router::Sweep() const {
  std::size_t dropped = 0;
  for (const Entry &e : routes_)
    if (e.folder)
      dropped += e.folder->Sweep();
  return dropped;
}

} // namespace web::detail
