// httpclient::Get on libcurl.
//
// Redirects are followed here, hop by hop, rather than by curl: curl drops a
// custom Authorization header as soon as the host changes, while we keep it
// for a sub-domain of the first host on the same port, and once a hop has left
// those hosts the header stays off for the rest of the chain. Each hop is one
// curl_easy_perform on the same easy handle, with whatever is left of the
// exchange's time limit.
//
// The header callback decides, when the headers of the final response end,
// what happens to the body: a 200 streams it to the sink, a redirect that is
// followed has its (small) body read and dropped so the connection can be
// reused, and any other status stops the transfer before a byte of the body
// is read.
//
// Connections are reused through a small pool of easy handles: each handle
// keeps its own connections and serves one exchange at a time, taken from the
// pool at the start of Get and put back at its end. A connection cache shared
// between handles is not safe while transfers run at once, so only the DNS
// cache and TLS sessions are shared (a curl_share, one mutex per kind of data).
#include "platform/httpclient/httpclient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace httpclient {
namespace {

constexpr int kMaxRedirects = 9;
// Idle easy handles kept for the next exchanges; more at once get handles of
// their own, freed when they end.
constexpr std::size_t kPooledHandles = 8;
// Live connections one handle keeps (one per host it talked to, mostly).
constexpr long kConnectionsPerHandle = 4;
constexpr long kIdleSeconds = 90;
// A redirect's body is read only so that its connection stays reusable; past
// this size the connection is given up instead.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;

std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

void lockShare(CURL *, curl_lock_data data, curl_lock_access, void *) {
  shareLocks[static_cast<std::size_t>(data)].lock();
}

void unlockShare(CURL *, curl_lock_data data, void *) {
  shareLocks[static_cast<std::size_t>(data)].unlock();
}

// The process-wide share, made on first use and never freed: pooled handles
// use it until the process ends.
CURLSH *share() {
  static CURLSH *const handle = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH *s = curl_share_init();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return handle;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  return out;
}

// The reason phrases of the registered status codes, for replies that carry
// none (HTTP/2, or an empty phrase in HTTP/1.x).
std::string_view standardReason(int code) {
  switch (code) {
  case 100:
    return "Continue";
  case 101:
    return "Switching Protocols";
  case 102:
    return "Processing";
  case 103:
    return "Early Hints";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 203:
    return "Non-Authoritative Information";
  case 204:
    return "No Content";
  case 205:
    return "Reset Content";
  case 206:
    return "Partial Content";
  case 207:
    return "Multi-Status";
  case 208:
    return "Already Reported";
  case 226:
    return "IM Used";
  case 300:
    return "Multiple Choices";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 305:
    return "Use Proxy";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 402:
    return "Payment Required";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 406:
    return "Not Acceptable";
  case 407:
    return "Proxy Authentication Required";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Request Entity Too Large";
  case 414:
    return "Request URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Requested Range Not Satisfiable";
  case 417:
    return "Expectation Failed";
  case 418:
    return "I'm a teapot";
  case 421:
    return "Misdirected Request";
  case 422:
    return "Unprocessable Entity";
  case 423:
    return "Locked";
  case 424:
    return "Failed Dependency";
  case 425:
    return "Too Early";
  case 426:
    return "Upgrade Required";
  case 428:
    return "Precondition Required";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 451:
    return "Unavailable For Legal Reasons";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  case 506:
    return "Variant Also Negotiates";
  case 507:
    return "Insufficient Storage";
  case 508:
    return "Loop Detected";
  case 510:
    return "Not Extended";
  case 511:
    return "Network Authentication Required";
  default:
    return "";
  }
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that identify the user; they go only where the first URL went.
bool isSensitiveHeader(std::string_view name) {
  return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "WWW-Authenticate") ||
         equalsIgnoreCase(name, "Cookie") || equalsIgnoreCase(name, "Cookie2");
}

// Header names are tokens and values must not break the header block: a CR
// or LF from a caller's data would otherwise start a header of its own.
base::Status checkHeader(std::string_view name, std::string_view value) {
  if (name.empty())
    return base::Fail("httpclient: empty header name");
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == ':')
      return base::Fail("httpclient: invalid header name \"" + std::string(name) + "\"");
  }
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return base::Fail("httpclient: invalid value for header \"" + std::string(name) + "\"");
  return {};
}

struct UrlDeleter {
  void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char *p) const { curl_free(p); }
};

std::optional<std::string> urlPart(CURLU *u, CURLUPart part, unsigned flags = 0) {
  char *raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr)
    return std::nullopt;
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

// A URL taken apart: what the request is sent to and what the redirect rules
// compare.
struct Target {
  std::string url; ///< as handed to curl
  std::string scheme;
  std::string host; ///< lower case; IPv6 in brackets
  std::string port; ///< the scheme's default when none is written
};

base::Result<Target> describe(CURLU *u, std::string_view shown) {
  Target t;
  auto url = urlPart(u, CURLUPART_URL);
  auto scheme = urlPart(u, CURLUPART_SCHEME);
  auto host = urlPart(u, CURLUPART_HOST);
  auto port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!url || !scheme || !host || host->empty() || !port)
    return base::Fail("parse \"" + std::string(shown) + "\": missing host");
  t.url = *url;
  t.scheme = toLower(*scheme);
  if (t.scheme != "http" && t.scheme != "https")
    return base::Fail("unsupported protocol scheme \"" + *scheme + "\"");
  t.host = toLower(*host);
  t.port = *port;
  return t;
}

// The first URL of an exchange. Path and query are kept exactly as written
// (no dot segments removed, nothing re-encoded): they go on the request line
// as the caller built them.
base::Result<Target> parseFirst(const std::string &url) {
  UrlHandle u(curl_url());
  if (!u)
    return base::Fail("httpclient: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK)
    return base::Fail("parse \"" + url + "\": " + curl_url_strerror(rc));
  return describe(u.get(), url);
}

// A Location resolved against the URL that answered with it.
base::Result<Target> resolveRedirect(const std::string &from, const std::string &location) {
  UrlHandle u(curl_url());
  if (!u)
    return base::Fail("httpclient: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, from.c_str(), CURLU_PATH_AS_IS);
  if (rc == CURLUE_OK)
    rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK)
    return base::Fail("failed to parse Location header \"" + location +
                      "\": " + curl_url_strerror(rc));
  return describe(u.get(), location);
}

// Same host and port as the first request, or a sub-domain of its host on the
// same port.
bool staysWithFirstHost(const Target &first, const Target &next) {
  if (next.port != first.port)
    return false;
  if (next.host == first.host)
    return true;
  return next.host.size() > first.host.size() + 1 && next.host.ends_with(first.host) &&
         next.host[next.host.size() - first.host.size() - 1] == '.';
}

std::string getenvString(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string firstSet(const char *upper, const char *lower) {
  std::string v = getenvString(upper);
  return v.empty() ? getenvString(lower) : v;
}

struct ProxySettings {
  std::string proxy;   ///< empty: connect directly
  std::string noProxy; ///< curl's NOPROXY list
};

// The proxy of a target from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (the
// upper-case form first, then the lower-case one). Loopback targets are never
// proxied. Under CGI (REQUEST_METHOD set) HTTP_PROXY may come from a client's
// "Proxy:" header, so only http_proxy is trusted there.
ProxySettings proxyFor(const Target &t) {
  ProxySettings p;
  const std::string &h = t.host;
  if (h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "[::1]")
    return p;
  if (t.scheme == "https") {
    p.proxy = firstSet("HTTPS_PROXY", "https_proxy");
  } else if (!getenvString("REQUEST_METHOD").empty()) {
    p.proxy = getenvString("http_proxy");
  } else {
    p.proxy = firstSet("HTTP_PROXY", "http_proxy");
  }
  p.noProxy = firstSet("NO_PROXY", "no_proxy");
  return p;
}

// What one hop of the exchange has seen so far; the callbacks fill it.
struct Hop {
  const BodySink *sink = nullptr;
  int status = 0;
  std::string reason;
  bool hasLocation = false;
  std::string location;
  enum class Body : std::uint8_t { kPending, kToSink, kDiscard } body = Body::kPending;
  bool stoppedAtHeaders = false; // final status other than 200: body left unread
  bool redirectBodyDropped = false;
  std::size_t discarded = 0;
  std::optional<base::Error> sinkError;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 401 Unauthorized": the code and the phrase after it.
void readStatusLine(std::string_view line, Hop &hop) {
  hop.status = 0;
  hop.reason.clear();
  hop.hasLocation = false;
  hop.location.clear();
  auto space = line.find(' ');
  if (space == std::string_view::npos)
    return;
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  int code = 0;
  std::size_t i = 0;
  for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
    code = code * 10 + (rest[i] - '0');
  if (i != 3)
    return;
  hop.status = code;
  hop.reason = std::string(trimmed(rest.substr(3)));
}

std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user) {
  auto &hop = *static_cast<Hop *>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (hop.body != Hop::Body::kPending)
    return length; // trailers after a chunked body
  if (line.starts_with("HTTP/")) {
    readStatusLine(line, hop);
    return length;
  }
  if (trimmed(line).empty()) {
    if (hop.status >= 100 && hop.status < 200)
      return length; // an interim response; the real one follows
    if (hop.status == 200) {
      hop.body = Hop::Body::kToSink;
    } else if (isFollowedRedirect(hop.status) && hop.hasLocation) {
      hop.body = Hop::Body::kDiscard;
    } else {
      hop.stoppedAtHeaders = true;
      return 0;
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos &&
      equalsIgnoreCase(trimmed(line.substr(0, colon)), "Location")) {
    std::string_view value = trimmed(line.substr(colon + 1));
    if (!value.empty()) {
      hop.hasLocation = true;
      hop.location = std::string(value);
    }
  }
  return length;
}

std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user) {
  auto &hop = *static_cast<Hop *>(user);
  std::size_t length = size * count;
  switch (hop.body) {
  case Hop::Body::kToSink:
    if (hop.sink != nullptr && *hop.sink) {
      try {
        base::Status s = (*hop.sink)(std::string_view(data, length));
        if (!s) {
          hop.sinkError = s.error();
          return CURL_WRITEFUNC_ERROR;
        }
      } catch (const std::exception &e) {
        hop.sinkError = base::Error(std::string("httpclient: body sink failed: ") + e.what());
        return CURL_WRITEFUNC_ERROR;
      } catch (...) {
        hop.sinkError = base::Error("httpclient: body sink failed");
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return length;
  case Hop::Body::kDiscard:
    hop.discarded += length;
    if (hop.discarded > kRedirectBodyLimit) {
      hop.redirectBodyDropped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  case Hop::Body::kPending:
    break;
  }
  return CURL_WRITEFUNC_ERROR;
}

struct EasyDeleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Easy handles not in use, with their live connections. Each is used by one
// exchange at a time: Take hands it out of the pool, Give puts it back. The
// most recently used handle goes out first, so its connections are the
// likeliest to be alive; a handle idle for longer than a connection may stay
// idle is freed, connections and all.
class HandlePool {
public:
  EasyHandle Take() {
    std::vector<EasyHandle> stale;
    EasyHandle handle;
    {
      std::lock_guard lock(mutex_);
      stale = dropStale();
      if (!idle_.empty()) {
        handle = std::move(idle_.back().handle);
        idle_.pop_back();
      }
    }
    if (!handle)
      handle.reset(curl_easy_init());
    return handle; // the stale ones are freed here, outside the lock
  }

  void Give(EasyHandle handle) {
    std::vector<EasyHandle> stale;
    {
      std::lock_guard lock(mutex_);
      stale = dropStale();
      if (idle_.size() == kPooledHandles) {
        stale.push_back(std::move(idle_.front().handle));
        idle_.erase(idle_.begin());
      }
      idle_.push_back({std::move(handle), Clock::now()});
    }
  } // the stale ones are freed here, outside the lock

private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    EasyHandle handle;
    Clock::time_point since;
  };

  // Called with the mutex held; the caller frees what comes back.
  std::vector<EasyHandle> dropStale() {
    std::vector<EasyHandle> stale;
    auto cutoff = Clock::now() - std::chrono::seconds(kIdleSeconds);
    auto fresh =
        std::find_if(idle_.begin(), idle_.end(), [&](const Idle &i) { return i.since > cutoff; });
    for (auto it = idle_.begin(); it != fresh; ++it)
      stale.push_back(std::move(it->handle));
    idle_.erase(idle_.begin(), fresh);
    return stale;
  }

  std::mutex mutex_;
  std::vector<Idle> idle_; ///< oldest first
};

// Made on first use and never freed, like the share: handles in it may be
// taken by any thread until the process ends.
HandlePool &pool() {
  static HandlePool *const p = new HandlePool;
  return *p;
}

// An easy handle for one exchange, back to the pool when the exchange ends.
class Lease {
public:
  Lease() : handle_(pool().Take()) {}
  ~Lease() {
    if (handle_)
      pool().Give(std::move(handle_));
  }
  Lease(const Lease &) = delete;
  Lease &operator=(const Lease &) = delete;
  CURL *get() const { return handle_.get(); }

private:
  EasyHandle handle_;
};
struct ListDeleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

base::Status appendHeader(std::unique_ptr<curl_slist, ListDeleter> &list, const std::string &line) {
  curl_slist *next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr)
    return base::Fail("httpclient: out of memory");
  list.release();
  list.reset(next);
  return {};
}

base::Result<std::unique_ptr<curl_slist, ListDeleter>> headerList(const Request &request,
                                                                  bool withSensitive) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  // curl adds "Accept: */*" by default; the request carries only what the
  // caller asked for (and Host, Accept-Encoding).
  if (auto s = appendHeader(list, "Accept:"); !s)
    return std::unexpected(s.error());
  for (const auto &[name, value] : request.headers) {
    if (!withSensitive && isSensitiveHeader(name))
      continue;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (auto s = appendHeader(list, line); !s)
      return std::unexpected(s.error());
  }
  return list;
}

std::string transportError(const Target &t, CURLcode rc, const char *detail) {
  std::string message = "GET \"" + t.url + "\": " + curl_easy_strerror(rc);
  if (detail != nullptr && *detail != '\0') {
    std::string_view d = trimmed(detail);
    message += ": ";
    message += d;
  }
  return message;
}

} // namespace

base::Result<Response> Get(const Request &request, const BodySink &sink) {
  using Clock = std::chrono::steady_clock;
  // A limit beyond a day is no limit worth keeping apart, and clamping it
  // keeps the deadline and curl's millisecond option from overflowing.
  const ktime::Duration limit = std::clamp<ktime::Duration>(request.timeout, 0, 24 * ktime::kHour);
  const auto deadline = Clock::now() + std::chrono::nanoseconds(limit);

  for (const auto &[name, value] : request.headers)
    if (auto s = checkHeader(name, value); !s)
      return std::unexpected(s.error());

  auto first = parseFirst(request.url);
  if (!first)
    return std::unexpected(first.error());

  CURLSH *shared = share();
  Lease easy;
  if (!easy.get())
    return base::Fail("httpclient: cannot create a transfer");
  CURL *c = easy.get();

  Target target = *first;
  bool withSensitive = true;
  for (int redirects = 0;; ++redirects) {
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0)
      return base::Fail(transportError(target, CURLE_OPERATION_TIMEDOUT, "no time left"));

    auto headers = headerList(request, withSensitive);
    if (!headers)
      return std::unexpected(headers.error());
    ProxySettings proxy = proxyFor(target);
    Hop hop;
    hop.sink = &sink;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_SHARE, shared);
    curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    // An empty proxy turns off curl's own reading of the environment, which
    // would ignore HTTP_PROXY.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
    if (!proxy.noProxy.empty())
      curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);

    CURLcode rc = curl_easy_perform(c);
    // The list must outlive the transfer; drop curl's pointer to it now.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

    if (hop.sinkError)
      return std::unexpected(*hop.sinkError);
    bool stoppedOnPurpose =
        rc == CURLE_WRITE_ERROR && (hop.stoppedAtHeaders || hop.redirectBodyDropped);
    if (rc != CURLE_OK && !stoppedOnPurpose)
      return base::Fail(transportError(target, rc, errorBuffer));

    if (hop.status == 0)
      return base::Fail("GET \"" + target.url + "\": no HTTP status line in the reply");

    if (hop.body == Hop::Body::kDiscard) {
      if (redirects == kMaxRedirects)
        return base::Fail("GET \"" + request.url + "\": stopped after " +
                          std::to_string(kMaxRedirects + 1) + " redirects in a row");
      auto next = resolveRedirect(target.url, hop.location);
      if (!next)
        return std::unexpected(next.error());
      if (withSensitive && !staysWithFirstHost(*first, *next))
        withSensitive = false;
      target = std::move(*next);
      continue;
    }

    Response response;
    response.status = hop.status;
    std::string_view reason = hop.reason;
    if (reason.empty())
      reason = standardReason(hop.status);
    response.statusText = std::to_string(hop.status);
    if (!reason.empty()) {
      response.statusText += ' ';
      response.statusText += reason;
    }
    return response;
  }
}

} // namespace httpclient
