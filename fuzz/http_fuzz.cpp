// Fuzzes the way of a request through the HTTP server: the input is the raw
// bytes a client sends on one connection (one request, several pipelined
// ones, or a broken one), read by the real server with its parser limits,
// routed through a route table like the product's (static assets, a page, an
// admin route for every method, a redirect) to handlers that read form
// fields, cookies and headers and echo them into response headers.
//
// The server listens on 127.0.0.1 only. Sessions read from a socket, and the
// point is to fuzz exactly that code, so each input goes over a fresh
// loopback connection: sent, the sending side shut, the answer read to the
// end. Besides crashes and sanitizer reports it checks that
//   - the server answers and closes the connection within a few seconds;
//   - the answer is a run of well-formed responses: a status line, header
//     lines "Name: value", and as many body bytes as Content-Length says
//     (none after a HEAD, which shows as the next status line or the end);
//   - no file outside the assets folder is ever served (a marker file sits
//     next to it, reachable through symbolic links and ".." paths);
//   - an echoed value never starts a header line of its own (echoes lose
//     their line ends, so a marker with one cannot come from an echo);
//   - a 500 comes only from the handler that is asked to fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/web/web.hpp"

namespace {

namespace fs = std::filesystem;

// Control bytes keep the marker out of every echo: request paths cannot hold
// them, and header values lose them.
constexpr std::string_view kSecret = "q7z\x01outside\x01the\x01assets";
constexpr std::string_view kInjected = "\nX-Injected";

[[noreturn]] void fail(const char *what, std::string_view reply) {
  std::fprintf(stderr, "%s; answer:\n%.*s\n", what, static_cast<int>(reply.size()), reply.data());
  std::abort();
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

void writeFile(const fs::path &path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// assets/ with a few files, and the marker beside it.
fs::path makeFolders() {
  char pattern[] = "/tmp/kelvara-http-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    std::abort();
  const fs::path root = pattern;
  const fs::path assets = root / "assets";
  fs::create_directories(assets / "sub");
  fs::create_directories(assets / "empty");
  writeFile(root / "secret.txt", kSecret);
  writeFile(root / "index.html", kSecret);
  writeFile(assets / "index.html", "<p>assets</p>");
  writeFile(assets / "style.css", "body{color:#123}");
  writeFile(assets / "Chart.UMD.js", "var Chart;");
  writeFile(assets / "sub" / "index.html", "<p>sub</p>");
  writeFile(assets / "sub" / "a b%.svg", "<svg/>");
  fs::create_symlink("../secret.txt", assets / "out.txt");
  fs::create_symlink("..", assets / "up");
  fs::create_symlink("sub", assets / "inside");
  return root;
}

// The injection check's marker may not be added as a header on purpose.
bool isMarkerName(std::string name) {
  for (char &c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "x-injected";
}

// What the admin route reads, as the product's admin handler does, and
// echoes where headers are built from request data.
base::Status admin(web::Context &c) {
  static constexpr std::string_view kFields[] = {"username",
                                                 "password",
                                                 "keep_old_password",
                                                 "installation_date",
                                                 "base_url",
                                                 "api_key",
                                                 "polled_smart_energy_summation",
                                                 "fossil_percentage",
                                                 "theme",
                                                 "name"};
  std::size_t total = 0;
  for (std::string_view field : kFields)
    total += c.FormValue(field).size();
  const std::string user = c.Cookie("admin_username");
  const std::string hash = c.Cookie("admin_password_hash");
  if (!c.FormValue("fail").empty())
    return base::Fail("asked to fail");
  c.AddHeader("Set-Cookie", "admin_username=" + c.FormValue("username") + "; Path=/");
  const std::string name = c.FormValue("header_name");
  if (!isMarkerName(name))
    c.AddHeader(name, c.FormValue("header_value"));
  if (const std::string to = c.FormValue("redirect"); !to.empty()) {
    c.Redirect(303, to);
    return {};
  }
  c.Html("<p>" + std::to_string(total) + " " + std::to_string(user.size() + hash.size()) + " " +
         std::to_string(c.Header("Content-Type").size()) + " " +
         std::string(c.Method()).substr(0, 8) + "</p>");
  return {};
}

struct Server {
  Server() : root(makeFolders()) {
    std::signal(SIGPIPE, SIG_IGN);
    app.Static("/assets", (root / "assets").string());
    app.Handle({"GET", "HEAD"}, "/", [](web::Context &c) -> base::Status {
      c.AddHeader("Set-Cookie", "admin_username=" + c.Cookie("admin_username"));
      c.Html("<p>index</p>");
      return {};
    });
    app.Handle({"GET", "HEAD"}, "/accuracy-notice", [](web::Context &c) -> base::Status {
      c.Text(200, "notice");
      return {};
    });
    app.Handle({"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"},
               "/admin", admin);
    app.Handle({"GET", "HEAD"}, "/restart", [](web::Context &c) -> base::Status {
      c.Redirect(307, "./");
      return {};
    });
    auto bound = app.Bind("0", "127.0.0.1");
    if (!bound)
      std::abort();
    port = *bound;
    thread = std::thread([this] { (void)app.Serve(); });
  }

  fs::path root;
  web::App app;
  std::uint16_t port = 0;
  std::thread thread;
};

// Sends `request` on a new connection, shuts the sending side and reads the
// answer until the server closes; nullopt when it does not close in time.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    std::abort();
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Closed with a reset, so that a long run does not use up local ports in TIME_WAIT.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal may interrupt the calls; a connect goes on.
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    int error = errno;
    if (error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
      }
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    if (error != 0)
      fail("cannot connect to the server", std::strerror(error));
  }
  // The server may answer and close before taking everything: that is fine.
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    const bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(fd);
    if (timedOut)
      return std::nullopt;
    return reply; // the end, or a reset after the answer
  }
}

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What is wrong with the framing of `reply`, or nullptr. No body the handlers
// send begins like a status line, which is how a HEAD's missing body shows.
const char *framingProblem(std::string_view reply) {
  while (!reply.empty()) {
    if (!reply.starts_with("HTTP/1.1 ") && !reply.starts_with("HTTP/1.0 "))
      return "the answer is not a run of HTTP responses";
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string_view::npos)
      return "a response header does not end";
    std::string_view header = reply.substr(0, end + 2);
    reply.remove_prefix(end + 4);
    const std::string_view statusLine = header.substr(0, header.find("\r\n"));
    if (statusLine.size() < 12 || !std::isdigit(static_cast<unsigned char>(statusLine[9])) ||
        !std::isdigit(static_cast<unsigned char>(statusLine[10])) ||
        !std::isdigit(static_cast<unsigned char>(statusLine[11])))
      return "a status line without its code";
    const int status =
        (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
    header.remove_prefix(statusLine.size() + 2);
    std::optional<std::size_t> length;
    while (!header.empty()) {
      const std::string_view line = header.substr(0, header.find("\r\n"));
      header.remove_prefix(line.size() + 2);
      const std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos ||
          !std::all_of(line.begin(), line.begin() + colon, isTokenChar) ||
          line.find_first_of("\r\n") != std::string_view::npos)
        return "a malformed header line";
      std::string name(line.substr(0, colon));
      for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name != "content-length")
        continue;
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' '))
        value.remove_prefix(1);
      if (value.empty() || length || !std::all_of(value.begin(), value.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
          }))
        return "a missing, doubled or malformed Content-Length";
      length = std::stoull(std::string(value));
    }
    if (status < 200)
      continue; // 100 Continue: the real answer follows
    if (!length) {
      if (status != 304 && status != 204)
        return "a response without Content-Length";
      continue;
    }
    if (reply.empty() || reply.starts_with("HTTP/1."))
      continue; // the answer to a HEAD
    if (reply.size() < *length)
      return "a body shorter than its Content-Length";
    reply.remove_prefix(*length);
  }
  return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static Server *server = new Server(); // lives until the process ends
  const std::string_view request(reinterpret_cast<const char *>(data), size);
  const auto reply = exchange(server->port, request);
  if (!reply)
    fail("the server did not close the connection within 5 s", "");
  if (const char *problem = framingProblem(*reply))
    fail(problem, *reply);
  if (contains(*reply, kSecret))
    fail("a file outside the assets folder was served", *reply);
  if (contains(*reply, kInjected))
    fail("an echoed value started a header line", *reply);
  // With its line end, a status line cannot come from an echo.
  if (contains(*reply, " 500 Internal Server Error\r\n") && !contains(request, "fail"))
    fail("a 500 nobody asked for", *reply);
  return 0;
}
