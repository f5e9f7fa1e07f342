// The fake Home Assistant: a blocking HTTP/1.1 server on plain sockets, one
// thread per connection, small enough to misbehave on purpose (stall, cut a
// body short, redirect in circles) where a real server library would not let
// it.
//
// Replies built from stored rows are sent whole with Content-Length, as
// aiohttp does; replies that involve a generator are streamed with chunked
// encoding in pieces of about 64 KiB, compressed piece by piece when asked,
// so a year of 10-second samples never sits in memory.
#include "support/fake_home_assistant.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "platform/text/text.hpp"
#include "support/fake_websocket.hpp"
#include "support/fake_wire.hpp"

namespace fakeha {
namespace {

// Threshold rather than a cap: writeSeries compares the buffer with it after appending a whole
// row, so a piece can run past it by part of one row.
constexpr std::size_t kChunk = 64 * 1024;
// Checked between reads while the blank line that ends the head has not turned up; one more read
// of up to 16 KiB can carry the buffer past it.
constexpr std::size_t kMaxHead = 64 * 1024;
// 2020-01-01T00:00:00Z, the moment from which the synthetic energy counter starts to rise.
constexpr std::int64_t kUnix2020 = 1577836800;

// The state of `rows` in force at `start` stamped with `start`, then the rows
// strictly inside (start, end).
void emitStored(const std::vector<State> &rows, const ktime::Instant &start,
                const ktime::Instant &end, const Emit &emit) {
  // Finds the first row later than `start`, which needs rows sorted by time, as SetSeries leaves
  // them. With rows at 10, 20 and 30, start 20 and end 30, it points at 30: the state of 20 is
  // sent stamped 20, and 30 is left out because it is not before the end.
  auto after =
      std::upper_bound(rows.begin(), rows.end(), start,
                       [](const ktime::Instant &t, const State &s) { return t.Before(s.at); });
  if (after != rows.begin()) {
    State initial{start.In(ktime::Zone::UTC()), std::prev(after)->state};
    if (!emit(initial))
      return;
  }
  for (auto it = after; it != rows.end() && it->at.Before(end); ++it)
    if (!emit(*it))
      return;
}

} // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto &[k, v] : headers)
    if (text::EqualsIgnoreCase(k, name))
      return v;
  return std::nullopt;
}

std::string FormatTime(const ktime::Instant &t) {
  std::string out;
  appendTime(out, t.Unix(), t.Nanos());
  return out;
}

std::optional<WebSocketFault> WebSocketFaultFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, WebSocketFault> kNames[] = {
      {"none", WebSocketFault::kNone},
      {"refuse-upgrade", WebSocketFault::kRefuseUpgrade},
      {"auth-invalid", WebSocketFault::kAuthInvalid},
      {"unknown-command", WebSocketFault::kUnknownCommand},
      {"failure", WebSocketFault::kFailure},
      {"slow", WebSocketFault::kSlow},
      {"close-on-command", WebSocketFault::kCloseOnCommand},
  };
  for (const auto &[n, f] : kNames)
    if (n == name)
      return f;
  return std::nullopt;
}

std::optional<Fault> FaultFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, Fault> kNames[] = {
      {"none", Fault::kNone},
      {"500", Fault::k500},
      {"503", Fault::k503},
      {"slow", Fault::kSlow},
      {"stall-body", Fault::kStallBody},
      {"cut-short", Fault::kCutShort},
      {"cut-short-chunked", Fault::kCutShortChunked},
      {"not-json", Fault::kNotJson},
      {"two-series", Fault::kTwoSeries},
      {"empty-list", Fault::kEmptyList},
      {"null", Fault::kNull},
      {"redirect-other-host", Fault::kRedirectOtherHost},
      {"endless-interim", Fault::kEndlessInterim},
      {"endless-body", Fault::kEndlessBody},
      {"huge-chunk-size", Fault::kHugeChunkSize},
      {"long-state", Fault::kLongState},
      {"long-key", Fault::kLongKey},
      {"long-attribute", Fault::kLongAttribute},
      {"gzip-bomb-string", Fault::kGzipBombString},
      {"gzip-bomb-rows", Fault::kGzipBombRows},
  };
  for (const auto &[n, f] : kNames)
    if (n == name)
      return f;
  return std::nullopt;
}

// The returned function keeps nothing but the step, and row k depends on k alone, so two requests
// for overlapping periods agree on the rows they share. IDs with neither "energy" nor "fossil" get
// no rows.
Generator SyntheticGenerator(std::int64_t stepSeconds) {
  // A step of zero or less becomes 1, since the code below divides by it.
  const std::int64_t step = std::max<std::int64_t>(1, stepSeconds);
  return [step](std::string_view entity, const ktime::Instant &start, const ktime::Instant &end,
                const Emit &emit) {
    const bool energy = entity.find("energy") != std::string_view::npos;
    const bool fossil = !energy && entity.find("fossil") != std::string_view::npos;
    if (!energy && !fossil)
      return;
    auto value = [&](std::int64_t k) {
      std::int64_t t = k * step;
      if (energy) {
        // Counts in thousandths so that no floating point is involved: one thousandth per second
        // from 1000.000, held there before 2020. An hour into 2020 this is 1003600, written
        // "1003.600".
        std::int64_t thousandths = 1000000 + std::max<std::int64_t>(0, t - kUnix2020);
        std::string s = std::to_string(thousandths / 1000);
        s += '.';
        appendDigits(s, thousandths % 1000, 3);
        return s;
      }
      // Two kinds of gap are mixed into the percentages at fixed row numbers: k = 17, 70, 123 and
      // so on are "unavailable", k = 101, 312 and so on "unknown". When both rules match,
      // "unavailable" wins.
      if (k % 53 == 17)
        return std::string("unavailable");
      if (k % 211 == 101)
        return std::string("unknown");
      // One sine wave per UTC day between 20 and 60: 40 at midnight, 60 at 06:00, 20 at 18:00.
      double pct =
          40.0 + 20.0 * std::sin(2.0 * std::numbers::pi * static_cast<double>(t % 86400) / 86400.0);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.4f", pct);
      return std::string(buf);
    };
    // Row k is stamped k·step seconds plus a fraction that varies with k, as
    // real samples never fall on whole seconds.
    auto stamp = [&](std::int64_t k) {
      // The fraction is k·104729 modulo a million, in microseconds: 0.104729 s for k = 1 and
      // 0.047290 s for k = 10. It stays below one second, and so below one step, which keeps the
      // stamps in order.
      return ktime::Instant::FromUnix(
          k * step, static_cast<std::int32_t>((k * 104729) % 1000000) * 1000, ktime::Zone::UTC());
    };
    ktime::Instant now = ktime::Now();
    // No rows are made up for the future, even when the requested period reaches into it.
    ktime::Instant limit = now.Before(end) ? now : end;
    std::int64_t s = start.Unix();
    // Rounds down, also for negative times, to the last row whose whole second is not after start.
    // With step 10, start 105 gives k = 10; start 100.0 also gives 10, but that row is stamped
    // 100.047290, so the check below steps back to 9.
    std::int64_t k = (s >= 0 ? s : s - step + 1) / step;
    if (start.Before(stamp(k)))
      --k; // row k came after start; the state in force is the one before it
    if (!start.Before(limit))
      return;
    // The state in force goes out stamped with the start, as emitStored does; writeSeries
    // recognises it by that stamp when it has to skip it.
    if (!emit(State{start.In(ktime::Zone::UTC()), value(k)}))
      return;
    for (++k;; ++k) {
      ktime::Instant at = stamp(k);
      if (!at.Before(limit))
        return;
      if (!start.Before(at))
        continue;
      if (!emit(State{at, value(k)}))
        return;
    }
  };
}

struct FakeHomeAssistant::Impl {
  // Held by pointer because its thread keeps a raw pointer to it while the list changes. The
  // thread closes `fd` itself, sets it to -1 and then sets `done`, all under connMu; after that it
  // takes no more locks and can be joined.
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Settings and records, guarded by mu.
  mutable std::mutex mu;
  std::condition_variable stopped;
  std::string token = "test-token";
  std::map<std::string, std::vector<State>, std::less<>> series;
  std::map<std::string, std::string, std::less<>> attributes;
  Generator generator;
  Fault fault = Fault::kNone;
  ktime::Duration delay = 11 * ktime::kSecond;
  bool gzip = false;
  int redirects = 0;
  int redirectStatus = 302;
  std::string redirectTo;
  std::string logFile;
  std::string pathPrefix;
  std::vector<RecordedRequest> requests;
  int keepDays = 0;        // raw history kept; 0: all of it
  bool honourFlags = true; // minimal_response and no_attributes
  WebSocketFault wsFault = WebSocketFault::kNone;
  bool statistics = true;
  // Imported statistics by entity, answered instead of computed ones.
  std::map<std::string, std::shared_ptr<const std::vector<StatisticsRow>>, std::less<>> imported;
  std::vector<std::string> wsMessages;
  int wsConnections = 0;
  int banAfter = 0; // refused tokens before a ban; 0: never banned
  int refusedTokens = 0;
  int connections = 0;
  bool stopping = false;

  // The server.
  int listenFd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::mutex connMu;
  std::list<std::unique_ptr<Connection>> conns;

  // Waits `d` unless Stop comes first; false when stopped.
  bool wait(ktime::Duration d) {
    std::unique_lock lock(mu);
    // The wait gives up `mu` while it sleeps, so other requests carry on. The predicate also
    // catches a Stop that came before the wait began, whose notification would otherwise be
    // missed.
    return !stopped.wait_for(lock, std::chrono::nanoseconds(d), [&] { return stopping; });
  }

  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return; // the listener was shut down
      }
      // As aiohttp does: a reply's pieces go out at once, not held back
      // until the client acknowledges the one before.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(connMu);
      // Reap the threads of closed connections so a long run does not pile them up.
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      if (isStopping()) {
        ::close(fd);
        return;
      }
      {
        std::lock_guard l(mu);
        ++connections;
      }
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      Connection *raw = c.get();
      c->thread = std::thread([this, raw] {
        serve(raw->fd);
        std::lock_guard l(connMu);
        ::close(raw->fd);
        raw->fd = -1;
        raw->done = true;
      });
      conns.push_back(std::move(c));
    }
  }

  // Blocks until something arrives. False means the peer closed, the socket failed, or Stop shut
  // the connection down; serve then ends in each case.
  bool readMore(int fd, std::string &buf) {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) {
          (void)sendSimple(fd, 431, "text/plain; charset=utf-8",
                           "431: Request Header Fields Too Large", false);
          return;
        }
        if (!readMore(fd, buf))
          return;
      }
      std::string_view head(buf.data(), end);
      RecordedRequest req;
      std::size_t lineEnd = head.find("\r\n");
      req.line = std::string(head.substr(0, lineEnd));
      std::string_view rest =
          lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
      while (!rest.empty()) {
        std::size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = h.find(':');
        if (colon == std::string_view::npos)
          continue;
        req.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                                 std::string(trim(h.substr(colon + 1))));
      }
      auto sp1 = req.line.find(' ');
      auto sp2 = sp1 == std::string::npos ? std::string::npos : req.line.find(' ', sp1 + 1);
      if (sp2 == std::string::npos) {
        (void)sendSimple(fd, 400, "text/plain; charset=utf-8", "400: Bad Request", false);
        return;
      }
      req.method = req.line.substr(0, sp1);
      req.target = req.line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string version = req.line.substr(sp2 + 1);
      const std::string rawHead = buf.substr(0, end + 4);
      buf.erase(0, end + 4);

      // A request body, if any, is read and dropped.
      std::size_t bodyLength = 0;
      if (auto cl = req.Header("Content-Length")) {
        auto r = std::from_chars(cl->data(), cl->data() + cl->size(), bodyLength);
        if (r.ec != std::errc())
          bodyLength = 0;
      }
      while (buf.size() < bodyLength)
        if (!readMore(fd, buf))
          return;
      buf.erase(0, bodyLength);

      bool keepAlive = version == "HTTP/1.1";
      if (auto conn = req.Header("Connection")) {
        if (text::EqualsIgnoreCase(*conn, "close"))
          keepAlive = false;
        else if (text::EqualsIgnoreCase(*conn, "keep-alive"))
          keepAlive = true;
      }
      record(req);
      if (isUpgrade(req)) {
        upgrade(fd, req, rawHead);
        return;
      }
      if (!handle(fd, req, keepAlive) || !keepAlive)
        return;
    }
  }

  static bool isUpgrade(const RecordedRequest &req) {
    auto upgradeTo = req.Header("Upgrade");
    return upgradeTo && text::EqualsIgnoreCase(*upgradeTo, "websocket");
  }

  // GET /api/websocket with an Upgrade: the WebSocket API until the client
  // leaves; an upgrade of any other path is refused as aiohttp refuses it.
  // Below a path prefix (the Supervisor's proxy) it is <prefix>/websocket.
  void upgrade(int fd, const RecordedRequest &req, const std::string &rawHead) {
    auto url = boost::urls::parse_origin_form(req.target);
    WebSocketPeer peer;
    std::string path = "/api/websocket";
    {
      std::lock_guard lock(mu);
      peer.token = token;
      peer.fault = wsFault;
      peer.statistics = statistics;
      peer.delay = delay;
      if (!pathPrefix.empty())
        path = pathPrefix + "/websocket";
    }
    if (!url || url->path() != path) {
      (void)sendSimple(fd, 404, "text/plain; charset=utf-8", "404: Not Found", false);
      return;
    }
    if (peer.fault == WebSocketFault::kRefuseUpgrade) {
      (void)sendSimple(fd, 403, "text/plain; charset=utf-8", "403: Forbidden", false);
      return;
    }
    {
      std::lock_guard lock(mu);
      ++wsConnections;
    }
    peer.wait = [this](ktime::Duration d) { return wait(d); };
    peer.rows = [this](std::string_view entity, const ktime::Instant &start,
                       const ktime::Instant &end, const Emit &emit) {
      Source src = sourceOf(std::string(entity));
      Generator gen;
      {
        std::lock_guard lock(mu);
        gen = generator;
      }
      if (src.rows)
        emitStored(*src.rows, start, end, emit);
      else if (gen)
        gen(src.entity, start, end, emit);
    };
    peer.imported = [this](std::string_view entity, const ktime::Instant &start,
                           const ktime::Instant &end) -> std::optional<std::vector<StatisticsRow>> {
      std::shared_ptr<const std::vector<StatisticsRow>> rows;
      {
        std::lock_guard lock(mu);
        if (auto it = imported.find(text::ToLower(std::string(entity))); it != imported.end())
          rows = it->second;
      }
      if (!rows)
        return std::nullopt;
      return ImportedStatistics(*rows, start, end);
    };
    peer.attributes = [this](std::string_view entity) {
      return sourceOf(std::string(entity)).attributes;
    };
    peer.record = [this](std::string text) {
      std::lock_guard lock(mu);
      wsMessages.push_back(std::move(text));
    };
    ServeWebSocket(fd, rawHead, peer);
  }

  void record(const RecordedRequest &req) {
    std::string path;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      // The path is copied so that the file is written without holding `mu`.
      path = logFile;
    }
    if (!path.empty()) {
      std::ofstream log(path, std::ios::app);
      log << req.line << '\n';
    }
  }

  // An empty contentType leaves that header out, and `extra` holds whole header lines without
  // their line ends. Content-Length is sent even for an empty body, so a client on a kept
  // connection knows where the reply ends.
  bool sendSimple(int fd, int status, std::string_view contentType, std::string_view body,
                  bool keepAlive, const std::vector<std::string> &extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    if (!contentType.empty())
      out += "Content-Type: " + std::string(contentType) + "\r\n";
    for (const auto &h : extra)
      out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keepAlive)
      out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return sendAll(fd, out);
  }

  // Routes one request; false when the connection must be closed.
  bool handle(int fd, const RecordedRequest &req, bool keepAlive) {
    std::string_view target = req.target;
    std::string prefix;
    {
      std::lock_guard lock(mu);
      prefix = pathPrefix;
    }
    if (!prefix.empty()) {
      if (!target.starts_with(prefix) || target.substr(prefix.size()).find('/') != 0)
        return sendSimple(fd, 404, "text/plain; charset=utf-8", "404: Not Found", keepAlive);
      target.remove_prefix(prefix.size());
    }
    bool direct = false; // reached through a redirect chain: no more redirects
    if (target.starts_with("/r/")) {
      std::string_view t = target.substr(3);
      int left = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), left);
      std::string_view rest(r.ptr, static_cast<std::size_t>(t.data() + t.size() - r.ptr));
      if (r.ec != std::errc() || !rest.starts_with('/'))
        return sendSimple(fd, 404, "text/plain; charset=utf-8", "404: Not Found", keepAlive);
      if (left > 0)
        return redirect(fd, left, rest, keepAlive);
      target = rest;
      direct = true;
    }

    auto url = boost::urls::parse_origin_form(target);
    if (!url)
      return sendSimple(fd, 400, "text/plain; charset=utf-8", "400: Bad Request", keepAlive);
    std::string path = url->path();
    bool history = path == "/api/history/period" || path.starts_with("/api/history/period/");

    Fault f;
    int chain;
    std::string expected;
    {
      std::lock_guard lock(mu);
      f = fault;
      chain = redirects > 0 ? redirects : (redirectTo.empty() ? 0 : 1);
      expected = "Bearer " + token;
    }
    if (history && !direct) {
      if (chain > 0)
        return redirect(fd, chain, target, keepAlive);
      if (f == Fault::kRedirectOtherHost) {
        std::string host = req.Header("Host").value_or("127.0.0.1");
        std::string other = host.starts_with("localhost") ? "127.0.0.1" : "localhost";
        return sendSimple(fd, 302, "text/plain; charset=utf-8", "", keepAlive,
                          {"Location: http://" + other + ":" + std::to_string(port) + "/r/0" +
                           std::string(target)});
      }
    }

    if (!path.starts_with("/api"))
      return sendSimple(fd, 404, "text/plain; charset=utf-8", "404: Not Found", keepAlive);
    {
      std::lock_guard lock(mu);
      if (banAfter > 0 && refusedTokens >= banAfter)
        return sendSimple(fd, 403, "text/plain; charset=utf-8", "403: Forbidden", keepAlive);
      if (req.Header("Authorization") != expected)
        ++refusedTokens;
    }
    if (req.Header("Authorization") != expected)
      return sendSimple(fd, 401, "text/plain; charset=utf-8", "401: Unauthorized", keepAlive);
    if (path.starts_with("/api/states/"))
      return stateReply(fd, path.substr(std::strlen("/api/states/")), keepAlive);
    if (path == "/api/states")
      return statesReply(fd, keepAlive);
    if (path == "/api/" || path == "/api")
      return sendSimple(fd, 200, "application/json", R"({"message":"API running."})", keepAlive);
    if (!history)
      return sendSimple(fd, 404, "text/plain; charset=utf-8", "404: Not Found", keepAlive);
    return historyReply(fd, req, *url, f, keepAlive);
  }

  // GET /api/states/<entity_id>: the entity's current state object, as
  // Home Assistant writes it (with last_reported and context), or 404.
  // Entities with stored rows or attributes are known, and so are those whose
  // attributes can be guessed from the ID; the state is the last stored one.
  bool stateReply(int fd, const std::string &rawID, bool keepAlive) {
    const std::string id = text::ToLower(rawID);
    std::string attrs;
    State current{ktime::Now(), "unknown"};
    bool known = false;
    {
      std::lock_guard lock(mu);
      if (auto a = attributes.find(id); a != attributes.end()) {
        attrs = a->second;
        known = true;
      }
      if (auto it = series.find(id); it != series.end()) {
        known = true;
        for (const State &row : it->second)
          if (!ktime::Now().Before(row.at))
            current = row;
      }
    }
    const bool guessed =
        id.find("energy") != std::string::npos || id.find("fossil") != std::string::npos;
    if (!known && !guessed)
      return sendSimple(fd, 404, "application/json", R"({"message":"Entity not found."})",
                        keepAlive);
    if (attrs.empty())
      attrs = defaultAttributes(id);
    std::string body;
    appendState(body, id, attrs, current);
    // Newer versions add these two after last_updated.
    body.pop_back();
    std::string stamp;
    appendTime(stamp, current.at.Unix(), current.at.Nanos());
    body += R"(,"last_reported":")" + stamp +
            R"(","context":{"id":"01HZX3K4Q2M9T6V8B7N5C1D0EF","parent_id":null,"user_id":null}})";
    return sendSimple(fd, 200, "application/json", body, keepAlive);
  }

  // GET /api/states: every entity it knows (those with attributes or stored
  // rows), in no particular order, as the real list comes.
  bool statesReply(int fd, bool keepAlive) {
    std::vector<std::pair<std::string, std::string>> known;
    {
      std::lock_guard lock(mu);
      for (const auto &[id, attrs] : attributes)
        known.emplace_back(id, attrs);
      for (const auto &[id, rows] : series)
        if (!attributes.contains(id))
          known.emplace_back(id, defaultAttributes(id));
    }
    std::string body = "[";
    for (const auto &[id, attrs] : known) {
      if (body.size() > 1)
        body += ",\n";
      appendState(body, id, attrs, State{ktime::Now(), "1"});
    }
    body += "]";
    return sendSimple(fd, 200, "application/json", body, keepAlive);
  }

  bool redirect(int fd, int left, std::string_view rest, bool keepAlive) {
    std::string base;
    int status;
    {
      std::lock_guard lock(mu);
      base = redirectTo;
      status = redirectStatus;
    }
    std::string location;
    // `left` counts this redirect, so the next address carries one less. Only the last hop uses
    // the configured base; earlier ones stay on this server with relative locations. With left 3
    // the client goes through /r/2, /r/1 and /r/0, three redirects in all.
    if (left > 1)
      location = "/r/" + std::to_string(left - 1) + std::string(rest);
    else if (!base.empty())
      location = base + "/r/0" + std::string(rest);
    else
      location = "/r/0" + std::string(rest);
    return sendSimple(fd, status, "text/plain; charset=utf-8", "", keepAlive,
                      {"Location: " + location});
  }

  bool badRequest(int fd, std::string_view message, bool keepAlive) {
    std::string body = R"({"message":)";
    appendJsonString(body, message);
    body += '}';
    return sendSimple(fd, 400, "application/json", body, keepAlive);
  }

  // One requested entity with its data copied out of the settings, so that a reply can be written
  // without holding `mu`.
  struct Source {
    std::string entity;
    std::string attributes;
    // No value means that no series was ever set. An empty vector is a set series without rows:
    // the generator is not asked and the entity is missing from the reply.
    std::optional<std::vector<State>> rows; // stored rows; else the generator
  };

  // What is known of `rawID` (lower-cased); the caller must not hold mu.
  Source sourceOf(const std::string &rawID) {
    std::lock_guard lock(mu);
    return sourceLocked(text::ToLower(rawID));
  }
  Source sourceLocked(const std::string &id) {
    Source s;
    s.entity = id;
    auto a = attributes.find(id);
    s.attributes = recordedAttributes(a != attributes.end() ? a->second : defaultAttributes(id));
    if (auto it = series.find(id); it != series.end())
      s.rows = it->second;
    return s;
  }

  bool historyReply(int fd, const RecordedRequest &req, const boost::urls::url_view &url, Fault f,
                    bool keepAlive) {
    std::string path = url.path();
    std::string startText =
        path.size() > std::strlen("/api/history/period/") ? path.substr(20) : std::string();
    ktime::Instant start;
    if (startText.empty()) {
      start = ktime::Now().Add(-24 * ktime::kHour);
    } else if (auto t = ktime::ParseRFC3339(startText)) {
      start = *t;
    } else {
      return badRequest(fd, "Invalid datetime", keepAlive);
    }
    std::optional<std::string> endText, filter;
    ReplyShape shape;
    for (auto p : url.params()) {
      if (p.key == "end_time" && !endText)
        endText = p.value;
      else if (p.key == "filter_entity_id" && !filter)
        filter = p.value;
      else if (p.key == "skip_initial_state")
        shape.skipInitial = true;
      else if (p.key == "minimal_response")
        shape.minimal = true;
      else if (p.key == "no_attributes")
        shape.noAttributes = true;
    }
    ktime::Instant end = start.Add(24 * ktime::kHour);
    if (endText) {
      auto t = ktime::ParseRFC3339(*endText);
      if (!t)
        return badRequest(fd, "Invalid end_time", keepAlive);
      end = *t;
    }
    if (!filter || trim(*filter).empty())
      return badRequest(fd, "filter_entity_id is missing", keepAlive);

    std::vector<Source> sources;
    Generator gen;
    bool gz;
    ktime::Duration stall;
    {
      std::lock_guard lock(mu);
      std::string_view ids = trim(*filter);
      while (true) {
        auto comma = ids.find(',');
        std::string id = text::ToLower(trim(ids.substr(0, comma)));
        if (!id.empty())
          sources.push_back(sourceLocked(id));
        if (comma == std::string_view::npos)
          break;
        ids.remove_prefix(comma + 1);
      }
      gen = generator;
      gz = gzip;
      stall = delay;
      if (!honourFlags)
        shape.minimal = shape.noAttributes = false;
      if (keepDays > 0)
        shape.keptFrom = ktime::Now().Add(-keepDays * 24 * ktime::kHour);
    }
    if (f == Fault::kTwoSeries && !sources.empty()) {
      Source second = sources.front();
      second.entity += "_2";
      sources.insert(sources.begin() + 1, std::move(second));
    }

    Coding coding = gz ? chooseCoding(req) : Coding::kIdentity;
    switch (f) {
    case Fault::k500:
      return sendSimple(fd, 500, "text/plain; charset=utf-8",
                        "500 Internal Server Error\n\nServer got itself in trouble", keepAlive);
    case Fault::k503:
      return sendSimple(fd, 503, "", "", keepAlive);
    case Fault::kSlow:
      if (!wait(stall))
        return false;
      break;
    case Fault::kNotJson:
      return sendBody(fd, "text/html; charset=utf-8", "<html><body>Not JSON</body></html>", coding,
                      keepAlive);
    case Fault::kEmptyList:
      return sendBody(fd, "application/json", "[]", coding, keepAlive);
    case Fault::kNull:
      return sendBody(fd, "application/json", "null", coding, keepAlive);
    case Fault::kEndlessInterim:
    case Fault::kEndlessBody:
    case Fault::kHugeChunkSize:
    case Fault::kLongState:
    case Fault::kLongKey:
    case Fault::kLongAttribute:
    case Fault::kGzipBombString:
    case Fault::kGzipBombRows:
      return hostileReply(fd, f, sources.empty() ? std::string("sensor.none") : sources[0].entity,
                          start, stall);
    default:
      break;
    }

    bool usesGenerator = std::any_of(sources.begin(), sources.end(),
                                     [](const Source &s) { return !s.rows.has_value(); }) &&
                         gen;
    bool stream = usesGenerator && (f == Fault::kNone || f == Fault::kSlow);
    if (stream)
      return streamSeries(fd, sources, gen, start, end, shape, coding, keepAlive);

    std::string body;
    writeSeries(sources, gen, start, end, shape, body, [] { return true; });
    if (f == Fault::kStallBody || f == Fault::kCutShort)
      return sendBroken(fd, body, coding, f, stall);
    if (f == Fault::kCutShortChunked) {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
      out += chunk(std::string_view(body).substr(0, body.size() / 2));
      (void)sendAll(fd, out);
      return false;
    }
    return sendBody(fd, "application/json", body, coding, keepAlive);
  }

  // Writes the reply's JSON into `out`, calling `flush` whenever a piece is
  // ready; false when flush failed (the client has gone). A row whose state
  // equals the row before is left out, as significant_changes_only does.
  bool writeSeries(const std::vector<Source> &sources, const Generator &gen,
                   const ktime::Instant &start, const ktime::Instant &end, const ReplyShape &shape,
                   std::string &out, const std::function<bool()> &flush) {
    out += '[';
    bool anySeries = false;
    bool ok = true;
    for (const auto &src : sources) {
      bool started = false;
      std::string previous;
      const std::string_view attrs =
          shape.noAttributes ? std::string_view("{}") : std::string_view(src.attributes);
      bool any = false;
      Emit emit = [&](const State &s) {
        if (shape.keptFrom && s.at.Before(*shape.keptFrom))
          return true; // purged
        // The state in force at the start counts as the row before, even
        // when it is not sent.
        if (any && s.state == previous)
          return true;
        any = true;
        previous = s.state;
        if (shape.skipInitial && s.at.SameInstant(start))
          return true;
        if (!started) {
          if (anySeries)
            out += ',';
          out += '[';
          started = anySeries = true;
          appendState(out, src.entity, attrs, s);
        } else {
          out += ',';
          if (shape.minimal)
            appendMinimalState(out, s);
          else
            appendState(out, src.entity, attrs, s);
        }
        if (out.size() >= kChunk && !flush()) {
          ok = false;
          return false;
        }
        return !isStoppingRelaxed();
      };
      if (src.rows)
        emitStored(*src.rows, start, end, emit);
      else if (gen)
        gen(src.entity, start, end, emit);
      if (!ok)
        return false;
      if (started)
        out += ']';
    }
    out += ']';
    return true;
  }

  // A copy of `stopping` that can be read for each row without locking `mu`. Relaxed order is
  // enough, as no other data is passed along with it.
  std::atomic<bool> stopFlag{false};
  bool isStoppingRelaxed() const { return stopFlag.load(std::memory_order_relaxed); }

  static std::string codingHeader(Coding coding) {
    switch (coding) {
    case Coding::kGzip:
      return "Content-Encoding: gzip\r\n";
    case Coding::kDeflate:
      return "Content-Encoding: deflate\r\n";
    case Coding::kIdentity:
      break;
    }
    return "";
  }

  bool sendBody(int fd, std::string_view contentType, std::string_view body, Coding coding,
                bool keepAlive) {
    Compressor z(coding);
    // Compressed in full first, because Content-Length must give the size as sent, not that of the
    // JSON.
    std::string payload = z.Run(body, true);
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) + "\r\n" +
                      codingHeader(coding) + "Content-Length: " + std::to_string(payload.size()) +
                      "\r\n";
    if (!keepAlive)
      out += "Connection: close\r\n";
    out += "\r\n";
    out += payload;
    return sendAll(fd, out);
  }

  // Half of the promised body, then a stall or an abrupt close.
  bool sendBroken(int fd, const std::string &body, Coding coding, Fault f, ktime::Duration d) {
    Compressor z(coding);
    std::string payload = z.Run(body, true);
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                      codingHeader(coding) + "Content-Length: " + std::to_string(payload.size()) +
                      "\r\n\r\n";
    // The header announces the full payload and half of it follows. Returning false in the end
    // makes serve give up the connection, so the client sees it close early, after the delay in
    // the case of a stall.
    out += std::string_view(payload).substr(0, payload.size() / 2);
    if (!sendAll(fd, out))
      return false;
    if (f == Fault::kStallBody)
      (void)wait(d);
    return false;
  }

  // A reply that never ends: a head, then `lead` once, then `repeat` again
  // and again, each piece as one chunk (or sent as it is, when `chunked` is
  // false), until the client goes away or the server stops. Always false:
  // the connection is done.
  bool sendEndless(int fd, std::string_view head, std::string_view lead, std::string_view repeat,
                   bool chunked = true) {
    if (!sendAll(fd, head) || !sendAll(fd, chunked ? chunk(lead) : std::string(lead)))
      return false;
    const std::string piece = chunked ? chunk(repeat) : std::string(repeat);
    while (!isStoppingRelaxed() && sendAll(fd, piece)) {
    }
    return false;
  }

  // The hostile faults, each with the shape its name says; `entity` and
  // `start` fill the samples.
  bool hostileReply(int fd, Fault f, const std::string &entity, const ktime::Instant &start,
                    ktime::Duration stall) {
    const std::string chunkedHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
    std::string row;
    appendState(row, entity, R"({"unit_of_measurement":"kWh"})", State{start, "1000.5"});
    std::string rows;
    while (rows.size() < kChunk)
      rows += row + ",";
    const std::string sampleStart = R"([[{"entity_id":)" + std::string("\"") + entity + "\",";
    switch (f) {
    case Fault::kEndlessInterim:
      return sendEndless(fd, "", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n",
                         false);
    case Fault::kEndlessBody:
      return sendEndless(fd, chunkedHead + "\r\n", "[[", rows);
    case Fault::kHugeChunkSize:
      if (sendAll(fd, chunkedHead + "\r\nffffffffffffffff\r\n[[]]"))
        (void)wait(stall);
      return false;
    case Fault::kLongState:
      return sendEndless(fd, chunkedHead + "\r\n", sampleStart + R"("state":")",
                         std::string(kChunk, '1'));
    case Fault::kLongKey:
      return sendEndless(fd, chunkedHead + "\r\n", R"([[{")", std::string(kChunk, 'k'));
    case Fault::kLongAttribute:
      return sendEndless(fd, chunkedHead + "\r\n",
                         sampleStart + R"("attributes":{"friendly_name":")",
                         std::string(kChunk, 'a'));
    case Fault::kGzipBombString:
    case Fault::kGzipBombRows: {
      Compressor z(Coding::kGzip);
      const bool string = f == Fault::kGzipBombString;
      std::string lead = z.Flushed(string ? sampleStart + R"("state":")" : "[[");
      std::string block;
      while (block.size() < 1024 * 1024)
        block += string ? std::string(kChunk, '1') : rows;
      lead += z.Flushed(block); // the first flush of a block may differ from the next
      const std::string repeat = z.Flushed(block);
      return sendEndless(fd, chunkedHead + "Content-Encoding: gzip\r\n\r\n", lead, repeat);
    }
    default:
      return false;
    }
  }

  bool streamSeries(int fd, const std::vector<Source> &sources, const Generator &gen,
                    const ktime::Instant &start, const ktime::Instant &end, const ReplyShape &shape,
                    Coding coding, bool keepAlive) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                       codingHeader(coding) + "Transfer-Encoding: chunked\r\n";
    if (!keepAlive)
      head += "Connection: close\r\n";
    head += "\r\n";
    if (!sendAll(fd, head))
      return false;
    Compressor z(coding);
    std::string pending;
    pending.reserve(kChunk + 4096);
    auto flush = [&] {
      std::string piece = z.Run(pending, false);
      pending.clear();
      return piece.empty() || sendAll(fd, chunk(piece));
    };
    if (!writeSeries(sources, gen, start, end, shape, pending, flush))
      return false;
    std::string last = z.Run(pending, true);
    std::string tail = last.empty() ? std::string() : chunk(last);
    tail += "0\r\n\r\n";
    return sendAll(fd, tail);
  }
};

FakeHomeAssistant::FakeHomeAssistant() : impl_(std::make_unique<Impl>()) {}

FakeHomeAssistant::~FakeHomeAssistant() {
  // The threads use impl_, so they have to be joined before it is destroyed.
  Stop();
}

// Port 0 lets the system choose a free port; port() and BaseURL() then give the real one. Start
// and Stop use listenFd without a lock, so they should be called from one thread. After Stop the
// server can be started again with its settings and records intact.
base::Status FakeHomeAssistant::Start(std::uint16_t port) {
  if (impl_->listenFd >= 0)
    return base::Fail("fake home assistant: already started");
  // SOCK_CLOEXEC keeps the listening socket from being inherited by programs that the test starts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::Fail(std::string("fake home assistant: socket: ") + std::strerror(errno));
  // Allows a fixed port to be bound again soon after Stop, while old connections on it are still
  // in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0) {
    // The message is built before the socket is closed, since close may change errno.
    std::string message = std::string("fake home assistant: listen on 127.0.0.1:") +
                          std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return base::Fail(message);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  {
    std::lock_guard lock(impl_->mu);
    // Both stop flags are cleared before the acceptor starts; after an earlier Stop it would
    // otherwise drop its first connection and end.
    impl_->stopping = false;
  }
  impl_->stopFlag = false;
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
  return {};
}

// Does nothing when the server is not running, so a second call is harmless. The order matters:
// set the flags, wake the waits, end the acceptor so that the list can no longer grow, then wake
// and join the connection threads.
void FakeHomeAssistant::Stop() {
  if (impl_->listenFd < 0)
    return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopFlag = true;
  impl_->stopped.notify_all();
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  // The shutdown above makes the blocked accept fail, which ends the loop. The descriptor is
  // closed after the join so that its number cannot be reused while accept still uses it.
  impl_->acceptor.join();
  ::close(impl_->listenFd);
  impl_->listenFd = -1;
  std::list<std::unique_ptr<Impl::Connection>> conns;
  {
    std::lock_guard lock(impl_->connMu);
    // Shutting a socket down wakes a thread blocked in recv or send; closing it remains that
    // thread's job.
    for (auto &c : impl_->conns)
      if (c->fd >= 0)
        ::shutdown(c->fd, SHUT_RDWR);
    // The threads are joined from a local list, without the lock: each takes connMu at its end to
    // close its socket, and joining under that lock would deadlock.
    conns.swap(impl_->conns);
  }
  for (auto &c : conns)
    c->thread.join();
}

std::uint16_t FakeHomeAssistant::port() const {
  return impl_->port;
}

std::string FakeHomeAssistant::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeHomeAssistant::SetToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

void FakeHomeAssistant::SetSeries(std::string entity, std::vector<State> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const State &a, const State &b) { return a.at.Before(b.at); });
  std::lock_guard lock(impl_->mu);
  impl_->series[text::ToLower(entity)] = std::move(rows);
}

void FakeHomeAssistant::SetAttributes(std::string entity, std::string attributesJson) {
  entity = text::ToLower(entity);
  if (attributesJson.empty())
    attributesJson = defaultAttributes(entity);
  std::lock_guard lock(impl_->mu);
  impl_->attributes[std::move(entity)] = std::move(attributesJson);
}

void FakeHomeAssistant::SetBanAfter(int refusedTokens) {
  std::lock_guard lock(impl_->mu);
  impl_->banAfter = std::max(0, refusedTokens);
  // Starting the count afresh also lifts a ban already in effect.
  impl_->refusedTokens = 0;
}

void FakeHomeAssistant::SetGenerator(Generator generator) {
  std::lock_guard lock(impl_->mu);
  // With an empty generator, entities without stored rows are simply absent from a history reply.
  impl_->generator = std::move(generator);
}

void FakeHomeAssistant::SetFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fault = fault;
}

void FakeHomeAssistant::SetDelay(ktime::Duration delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

void FakeHomeAssistant::SetGzip(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->gzip = on;
}

void FakeHomeAssistant::SetRedirects(int count, int status) {
  std::lock_guard lock(impl_->mu);
  // Applies to history requests. The status is used as given; one that reasonOf does not list is
  // sent with the reason "Unknown".
  impl_->redirects = std::max(0, count);
  impl_->redirectStatus = status;
}

void FakeHomeAssistant::SetRedirectTo(std::string base) {
  std::lock_guard lock(impl_->mu);
  impl_->redirectTo = std::move(base);
}

void FakeHomeAssistant::SetKeepDays(int days) {
  std::lock_guard lock(impl_->mu);
  impl_->keepDays = std::max(0, days);
}

void FakeHomeAssistant::SetHonourFlags(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->honourFlags = on;
}

void FakeHomeAssistant::SetStatistics(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->statistics = on;
}

void FakeHomeAssistant::SetImportedStatistics(std::string entity, std::vector<StatisticsRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const StatisticsRow &a, const StatisticsRow &b) {
    return a.start < b.start;
  });
  auto stored = std::make_shared<const std::vector<StatisticsRow>>(std::move(rows));
  std::lock_guard lock(impl_->mu);
  impl_->imported[text::ToLower(std::move(entity))] = std::move(stored);
}

void FakeHomeAssistant::SetWebSocketFault(WebSocketFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->wsFault = fault;
}

std::vector<std::string> FakeHomeAssistant::WebSocketMessages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wsMessages;
}

int FakeHomeAssistant::WebSocketConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wsConnections;
}

void FakeHomeAssistant::SetPathPrefix(std::string prefix) {
  std::lock_guard lock(impl_->mu);
  impl_->pathPrefix = std::move(prefix);
}

void FakeHomeAssistant::SetLogFile(std::string path) {
  std::lock_guard lock(impl_->mu);
  // An empty path turns the log off.
  impl_->logFile = std::move(path);
}

std::vector<RecordedRequest> FakeHomeAssistant::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeHomeAssistant::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
  impl_->wsMessages.clear();
}

int FakeHomeAssistant::Connections() const {
  std::lock_guard lock(impl_->mu);
  // Counts accepted connections over the object's whole life; neither Start nor ClearRequests
  // resets it. Several requests on one kept connection count once, so comparing this with
  // Requests() shows whether a client reuses connections.
  return impl_->connections;
}

} // namespace fakeha
