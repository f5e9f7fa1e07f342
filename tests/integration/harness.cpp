// Process, socket and file plumbing of the integration harness. The child is
// started with posix_spawn (safe in a threaded test process), its outputs go
// to files, and every wait is a bounded poll.
#include "integration/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/emulator.hpp"

namespace itest {

namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it belongs directly after the failed system call, before anything
// else can change errno.
std::runtime_error setupError(const std::string &what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// The size test comes first because the three-iterator std::equal would otherwise read past the
// end of `b`. The casts matter too: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A file that cannot be opened gives an empty string, the same as an empty file. Callers that must
// tell the two apart test for the file first, as WorkDir::Read does.
std::string readFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A closed file descriptor on every way out.
struct Fd {
  // -1 stands for no descriptor. 0 is a valid one, hence the `>= 0` test in the destructor.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // by another thread in between.
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

// Port 0 is allowed and lets the kernel choose a port on bind, which FreePort relies on.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Parses the head of a response; false while it is not complete.
bool parseHead(std::string_view data, Response &r, std::size_t &bodyStart) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return false;
  // Skips the four bytes of the blank line, so `bodyStart` is the first byte of the body. It
  // equals data.size() when no body byte has arrived yet.
  bodyStart = end + 4;
  std::string_view head = data.substr(0, end);
  auto eol = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, eol));
  r.status = 0;
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, so the line needs at least
  // 12. A shorter line leaves the status at 0.
  if (r.statusLine.size() >= 12)
    r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  r.headers.clear();
  while (eol != std::string_view::npos) {
    // `eol` is the end of the line just handled. Dropping it and its CRLF puts the next header at
    // the front. On the last header find returns npos, so `line` is the whole rest and the loop
    // ends after storing it.
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const auto colon = line.find(':');
    // A line without a colon is kept as well, with the whole line as its name and an empty value,
    // so that a test can see it.
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    // Names keep their spelling, and repeated headers stay separate entries in the order received.
    // Response::Header and Headers do the case-insensitive match.
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

// Decodes a chunked body; nothing while it is not complete.
std::optional<std::string> dechunk(std::string_view data) {
  // For "4\r\nabcd\r\n0\r\n\r\n" the first pass reads size 4, appends "abcd" and drops six bytes.
  // The second reads size 0, finds the closing "\r\n" and returns "abcd".
  std::string out;
  while (true) {
    const auto eol = data.find("\r\n");
    if (eol == std::string_view::npos)
      return std::nullopt;
    // The size is hexadecimal: "1a" means 26 bytes. strtoul stops at the first other character, so
    // a chunk extension after ';' is ignored. The copy supplies the terminating NUL that strtoul
    // needs.
    const std::size_t size = std::strtoul(std::string(data.substr(0, eol)).c_str(), nullptr, 16);
    data.remove_prefix(eol + 2);
    if (size == 0) {
      // Trailers end with an empty line.
      if (data.starts_with("\r\n") || data.find("\r\n\r\n") != std::string_view::npos)
        return out;
      return std::nullopt;
    }
    // The two extra bytes are the CRLF behind the chunk's data. Waiting for them too means the
    // next pass starts exactly at a size line.
    if (data.size() < size + 2)
      return std::nullopt;
    out.append(data.substr(0, size));
    data.remove_prefix(size + 2);
  }
}

// The response held in `data`, once it is complete (or `closed` says no more comes).
std::optional<Response> complete(const std::string &data, bool noBody, bool closed) {
  // Exchange calls this with everything received so far after each read. Parsing starts from
  // scratch each time, so no parser state has to survive between reads.
  Response r;
  std::size_t bodyStart = 0;
  if (!parseHead(data, r, bodyStart))
    return std::nullopt;
  const std::string_view rest = std::string_view(data).substr(bodyStart);
  // These responses end with their head whatever their headers say. A HEAD answer may carry the
  // Content-Length of a body that is not sent, and waiting for it would run into the time limit.
  if (noBody || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
    r.raw = data;
    return r;
  }
  // Chunked coding is looked at before Content-Length because HTTP gives it precedence when both
  // are present.
  if (auto te = r.Header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
    auto body = dechunk(rest);
    if (!body)
      return std::nullopt;
    r.body = std::move(*body);
  } else if (auto cl = r.Header("Content-Length")) {
    const std::size_t n = std::strtoull(cl->c_str(), nullptr, 10);
    if (rest.size() < n)
      return std::nullopt;
    // Bytes beyond the announced length stay out of `body` but remain visible in `raw`.
    r.body = std::string(rest.substr(0, n));
  } else {
    // With neither a length nor chunks, the end of the connection is the end of the body, so the
    // answer counts as whole once `closed` is true.
    if (!closed)
      return std::nullopt;
    r.body = std::string(rest);
  }
  r.raw = data;
  return r;
}

// A HEAD response ends with its head; whatever a faulty server sends after
// it, until it closes or for at most a second, lands in `raw` for the test.
Response drainAfterHead(int fd, Response r) {
  const auto deadline = Clock::now() + 1s;
  char buf[4096];
  while (Clock::now() < deadline) {
    // Polling in slices of 50 ms lets the loop look at the deadline again. A silent server that
    // keeps the connection open costs the full second, while one that closes ends the wait at once
    // through recv returning 0.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    r.raw.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// Socket inodes of the IPv4 TCP listeners on `port`, from the kernel's table.
std::vector<std::string> listenerInodes(std::uint16_t port) {
  // This table covers IPv4 sockets. A listener on an IPv6 socket is listed elsewhere by the kernel
  // and is not found here.
  std::ifstream in("/proc/net/tcp");
  std::vector<std::string> inodes;
  std::string line;
  std::getline(in, line); // column titles
  while (std::getline(in, line)) {
    // "  0: 00000000:1F90 00000000:0000 0A ... uid timeout inode ..."
    std::istringstream fields(line);
    // The transmit and receive queues share one column, as do the timer's two numbers, so the
    // inode is the tenth word.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // State 0A is LISTEN. Connections that merely use the port as their local end have other
    // states and are passed over.
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos)
      continue;
    // Addresses and ports are in hexadecimal: "00000000:1F90" is port 8080.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
      inodes.push_back(inode);
  }
  return inodes;
}

// True when process `pid` holds a socket listening on `port`.
bool listensOn(pid_t pid, std::uint16_t port) {
  // The kernel's table gives the inode of each listener but not its process. Matching those inodes
  // against the links in the process's fd folder supplies the missing half.
  const auto inodes = listenerInodes(port);
  if (inodes.empty())
    return false;
  // Descriptors can close while they are being listed, and the process can end. The error code
  // turns an unreadable folder into an empty listing and lets a vanished link be skipped.
  std::error_code ec;
  for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    if (ec)
      continue;
    // The link of a socket descriptor reads like "socket:[12345]", with the inode in the brackets.
    for (const auto &inode : inodes)
      if (target.string() == "socket:[" + inode + "]")
        return true;
  }
  return false;
}

// The port of the "Listening on 0.0.0.0:<port>" line in `log`, once the line
// is whole; 0 before.
std::uint16_t loggedPort(std::string_view log) {
  constexpr std::string_view kLine = " Listening on 0.0.0.0:";
  const auto at = log.find(kLine);
  if (at == std::string_view::npos)
    return 0;
  // The log may be read in the middle of a write. Without the wait for the newline, "80" of a
  // half-written "8080" would pass for the port.
  const std::string_view rest = log.substr(at + kLine.size());
  const auto end = rest.find('\n');
  // from_chars has to stop exactly at the newline, so "8080" is accepted and "80x" gives 0. `port`
  // is wider than 16 bits so that a number above 65535 is rejected instead of wrapping in the
  // cast.
  unsigned port = 0;
  if (end == std::string_view::npos ||
      std::from_chars(rest.data(), rest.data() + end, port).ptr != rest.data() + end ||
      port > 65535)
    return 0;
  return static_cast<std::uint16_t>(port);
}

std::string childEnvEntry(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value);
}

} // namespace

fs::path BinaryPath() {
  // Another build of the program (a release build, say) may be tested instead.
  if (const char *bin = std::getenv("KELVARA_BIN"); bin != nullptr && *bin != '\0')
    return bin;
  return KELVARA_BINARY;
}
fs::path SourceDir() {
  return KELVARA_SOURCE_DIR;
}

// ---- WorkDir ----

WorkDir::WorkDir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvara-it-XXXXXX";
  // mkdtemp replaces the X's inside `templ` itself, so afterwards the string holds the real folder
  // name.
  if (::mkdtemp(templ.data()) == nullptr)
    throw setupError("mkdtemp");
  path_ = templ;
}

WorkDir::~WorkDir() {
  // The variable's presence is what counts, so even an empty value keeps the folder. ~Kelvara
  // follows the same rule for the output folder.
  if (std::getenv("KELVARA_KEEP_WORKDIR") != nullptr)
    return;
  // Every file system call here takes an error code, since an exception leaving a destructor would
  // end the test process.
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The iterator enters a folder on the increment after visiting it, so the permissions granted
    // here come in time for the descent. Links are left out because the change would apply to
    // their target, which may lie outside this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void WorkDir::Write(std::string_view rel, std::string_view content) const {
  const fs::path p = path_ / rel;
  // `rel` may name folders that do not exist yet, as in "templates/x/y.html".
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open is noticed here as well, because the stream stays in its failed state through
  // the write.
  if (!out)
    throw std::runtime_error("cannot write " + p.string());
}

// Nothing means there is no regular file of that name, while an existing empty file gives an empty
// string. Links are followed.
std::optional<std::string> WorkDir::Read(std::string_view rel) const {
  const fs::path p = path_ / rel;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec))
    return std::nullopt;
  return readFile(p);
}

// symlink_status looks at the link itself, so a link whose target is missing still counts as
// existing.
bool WorkDir::Exists(std::string_view rel) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path_ / rel, ec));
}

void WorkDir::WriteTheme(std::string_view name,
                         const std::vector<std::pair<std::string, std::string>> &files) const {
  // Created even when `files` is empty, so a theme without any file can be set up.
  fs::create_directories(path_ / "templates" / name);
  for (const auto &[rel, content] : files)
    Write("templates/" + std::string(name) + "/" + rel, content);
}

// Files of the same name are replaced, and other files already in the work folder's templates
// stay.
void WorkDir::CopyRepoTemplates() const {
  fs::copy(SourceDir() / "templates", path_ / "templates",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// ---- Response ----

std::optional<std::string> Response::Header(std::string_view name) const {
  // The first match wins. A header that may be repeated, such as Set-Cookie, needs Headers.
  for (const auto &[n, v] : headers)
    if (iequals(n, name))
      return v;
  return std::nullopt;
}

std::vector<std::string> Response::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto &[n, v] : headers)
    if (iequals(n, name))
      out.push_back(v);
  return out;
}

// ---- Exchange ----

base::Result<Response> Exchange(std::uint16_t port, std::string_view request, bool noBody,
                                std::chrono::milliseconds limit, const char *from) {
  // SOCK_CLOEXEC keeps the socket out of a child spawned by another thread. An inherited copy
  // would hold the connection open after this side has closed it.
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0)
    return base::Fail(std::string("socket: ") + std::strerror(errno));
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1)
      return base::Fail(std::string("not an IPv4 address: ") + from);
    if (::bind(sock.fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0)
      return base::Fail(std::string("bind ") + from + ": " + std::strerror(errno));
  }
  // The connect is still blocking, which spares the handling of EINPROGRESS. The socket turns
  // non-blocking afterwards, and the time limit starts to run then.
  const sockaddr_in addr = loopback(port);
  if (::connect(sock.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
    return base::Fail(std::string("connect: ") + std::strerror(errno));
  ::fcntl(sock.fd, F_SETFL, ::fcntl(sock.fd, F_GETFL) | O_NONBLOCK);

  // One deadline covers the whole exchange, so a server that trickles out single bytes cannot
  // extend it.
  const auto deadline = Clock::now() + limit * testsupport::SlowdownFactor();
  std::size_t sent = 0;
  bool sending = true;
  std::string data;
  char buf[65536];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return base::Fail("timed out; received so far: " + data.substr(0, 2000));
    // POLLOUT is requested only while something is left to send. An idle socket is nearly always
    // writable, so poll would otherwise return at once and the loop would spin.
    pollfd p{sock.fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR)
        continue;
      return base::Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (sending && (p.revents & POLLOUT) != 0) {
      // send may take a part of the request, and `sent` marks where the next round goes on.
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would kill the test process.
      const ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      // A server that has answered and closed early refuses the rest: read its answer.
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        sending = false;
      if (sent == request.size())
        sending = false;
    }
    // Hang-ups and errors also lead to recv, which first hands out data that is still buffered and
    // then reports the end or the error.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
      if (n > 0) {
        data.append(buf, static_cast<std::size_t>(n));
        // Returning as soon as the response is whole, without waiting for the close, makes this
        // work with servers that keep the connection alive.
        if (auto r = complete(data, noBody, false)) {
          if (noBody)
            return drainAfterHead(sock.fd, std::move(*r));
          return *r;
        }
        // The answer is coming: a body still unsent is no longer wanted.
        sending = false;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Tried once more with `closed` set: a body without a length is now complete, whereas one
        // shorter than its Content-Length still is not and ends in the failure below.
        if (auto r = complete(data, noBody, true))
          return *r;
        return base::Fail(
            "connection closed before a whole response; received: " + data.substr(0, 2000) +
            (n < 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string()));
      }
    }
  }
}

std::uint16_t FreePort() {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0)
    throw setupError("socket");
  sockaddr_in addr = loopback(0);
  // Binding to port 0 makes the kernel choose, and getsockname tells what it chose. The socket
  // closes on return, so the number is not reserved for the caller.
  if (::bind(sock.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
    throw setupError("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    throw setupError("getsockname");
  return ntohs(addr.sin_port);
}

// ---- Kelvara ----

namespace {

// Seconds from now to the next full hour of the clock of `tz`, unless that
// hour is midnight (nothing then).
std::optional<int> secondsToTheFullHour(std::string_view tz);

// A configured run that meets a full hour also runs the hourly update, whose
// requests, rows and log lines a test would take for the start-up update's.
// No run of a test lasts a minute: one spawned in the last minute of an hour
// starts once the hour has turned. Not before midnight: a test has taken its
// dates already, and those that depend on them keep clear of midnight.
void clearOfTheFullHour(std::string_view tz) {
  // With 30 s left, at 10:59:30, the spawn waits 31 s and starts at 11:00:01. With 70 s left it
  // starts at once.
  constexpr int kMargin = 60;
  if (const auto left = secondsToTheFullHour(tz); left && *left < kMargin)
    std::this_thread::sleep_for(std::chrono::seconds(*left + 1));
}

} // namespace

// Returns as soon as the process is started; whether it listens is for WaitReady to find out. On
// an early return the destructor of `k` clears away what has been set up so far.
base::Result<std::unique_ptr<Kelvara>> Kelvara::Spawn(const WorkDir &dir,
                                                      const StartOptions &options) {
  clearOfTheFullHour(options.tz);
  std::unique_ptr<Kelvara> k(new Kelvara());
  // The output folder lies beside the work folder, so the program and tests that list the work
  // folder do not meet it. Each start gets its own, and a second start in the same folder leaves
  // the first one's output intact.
  std::string outTempl = dir.Path().string() + "-out-XXXXXX";
  if (::mkdtemp(outTempl.data()) == nullptr)
    return base::Fail(std::string("mkdtemp: ") + std::strerror(errno));
  k->outDir_ = outTempl;

  // The environment is built from nothing, so variables of the test process reach the program only
  // if they are named here or in `options`.
  std::vector<std::string> env;
  const char *path = std::getenv("PATH");
  env.push_back(childEnvEntry("PATH", path != nullptr ? path : "/usr/bin:/bin"));
  env.push_back(childEnvEntry("HOME", dir.Path().string()));
  env.push_back("LANG=C");
  env.push_back(childEnvEntry("TZ", options.tz));
  // Sanitizer builds are tuned through these; pass them on.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char *v = std::getenv(name))
      env.push_back(childEnvEntry(name, v));
  if (options.pickPort) {
    // The kernel's pick, which WaitReady reads from the log: a port picked
    // here and set free again could be taken by another process before the
    // binary binds it, and a second start in the same folder would run the
    // start-up update once more.
    env.push_back(childEnvEntry("PORT", "0"));
  } else if (options.port) {
    env.push_back(childEnvEntry("PORT", *options.port));
    // Text that does not start with a number gives 0, and WaitReady then looks for the port in the
    // log.
    k->port_ = static_cast<std::uint16_t>(std::atoi(options.port->c_str()));
  }
  for (const auto &[name, value] : options.env)
    env.push_back(childEnvEntry(name, value));
  // `envp` points into the strings of `env`, so `env` must not grow or change from here until the
  // spawn.
  std::vector<char *> envp;
  for (auto &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string bin = BinaryPath().string();
  const std::string out = (k->outDir_ / "stdout").string();
  const std::string err = (k->outDir_ / "stderr").string();
  // The child carries these actions out in order before it executes the program. The output files
  // are thus opened before the change of folder, and a relative path to the binary would be looked
  // up from the work folder.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.Path().c_str());
  auto command = testsupport::EmulatedCommand(bin);
  if (!options.ulimit.empty()) {
    // The shell sets the limits and then becomes the program, under the same
    // process ID.
    std::string script;
    // A limit "-n 64" gives `ulimit -n 64 && exec "$0" "$@"`. Because of the `&&`, a refused limit
    // ends the shell with an error instead of running the program without it.
    for (const std::string &limit : options.ulimit)
      script += "ulimit " + limit + " && ";
    script += "exec \"$0\" \"$@\"";
    // After `sh -c script` the next word becomes $0 and the others $@, so the original command can
    // follow unchanged and needs no quoting.
    command.insert(command.begin(), {"/bin/sh", "-c", script});
  }
  auto argv = testsupport::Argv(command);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawnp(&k->pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // The value of the process ID is unspecified after a failure, and the destructor would send a
    // signal to any positive one.
    k->pid_ = -1;
    return base::Fail("posix_spawn " + bin + ": " + std::strerror(rc));
  }
  return k;
}

Kelvara::~Kelvara() {
  // Once the child has been reaped its ID may belong to another process, so `exit_` must be
  // checked before the kill. The waitpid removes the zombie and ensures that stderr gets no more
  // output from the child before it is read below.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
  }
  // In sanitizer builds a fault in the program is its own report on stderr,
  // whatever the test looked at.
  if (!outDir_.empty()) {
    const std::string err = Stderr();
    if (err.find("Sanitizer") != std::string::npos ||
        err.find("runtime error:") != std::string::npos)
      ADD_FAILURE() << "the program reported a fault:\n" << err;
  }
  std::error_code ec;
  if (!outDir_.empty() && std::getenv("KELVARA_KEEP_WORKDIR") == nullptr)
    fs::remove_all(outDir_, ec);
}

// `status` holds the exit code when `exited` is true and the signal number otherwise: exit(3)
// gives true and 3, a SIGKILL gives false and 9. `at` is the moment the end was noticed, so its
// precision depends on how often the caller polls.
void Kelvara::reap(int waitStatus) {
  ExitInfo e;
  e.at = Clock::now();
  e.exited = WIFEXITED(waitStatus);
  e.status = e.exited ? WEXITSTATUS(waitStatus) : WTERMSIG(waitStatus);
  exit_ = e;
}

// More than a query: it collects the child's status when the child has ended. That works once per
// process, so later calls answer from `exit_`.
bool Kelvara::Running() {
  if (exit_ || pid_ <= 0)
    return false;
  int ws = 0;
  if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
    reap(ws);
    return false;
  }
  return true;
}

// Each round checks for an exit first, so a program that dies at start is reported as Exited and
// not as a time-out. The deadline comes last, which grants at least one full look even with a
// limit of zero.
Kelvara::Readiness Kelvara::WaitReady(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit * testsupport::SlowdownFactor();
  while (true) {
    if (!Running())
      return Readiness::Exited;
    if (port_ == 0)
      port_ = loggedPort(Stderr());
    // The listening socket must be this process's own: a connect probe could
    // reach another test's server that happens to hold the same port.
    if (port_ != 0 && listensOn(pid_, port_))
      return Readiness::Listening;
    if (Clock::now() >= deadline)
      return Readiness::TimedOut;
    std::this_thread::sleep_for(20ms);
  }
}

// A process that has already ended gives its recorded exit at once. After a time-out the process
// is still running and can be waited for again.
std::optional<ExitInfo> Kelvara::WaitExit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit * testsupport::SlowdownFactor();
  // Short polls keep the recorded time of exit within a few milliseconds.
  while (Running()) {
    if (Clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return exit_;
}

std::string Kelvara::Stdout() const {
  return readFile(outDir_ / "stdout");
}
std::string Kelvara::Stderr() const {
  return readFile(outDir_ / "stderr");
}
std::string Kelvara::Outputs() const {
  return "\n--- stdout ---\n" + Stdout() + "\n--- stderr ---\n" + Stderr();
}
// The "Listening on" line is dropped because its port can differ from run to run. Lines without a
// time stamp have an empty LogMessage and are therefore kept.
std::string Kelvara::Log() const {
  std::string out;
  for (const std::string &line : Lines(Stderr()))
    if (!LogMessage(line).starts_with("Listening on "))
      out += line + "\n";
  return out;
}

// The result is a complete header line that can be passed on in the `headers` of Request or
// PostForm. Cookies with another name or an empty value are passed over.
base::Result<std::string> Kelvara::LogIn(std::string_view username,
                                         std::string_view password) const {
  auto r = PostForm("/admin", FormBody({{"username", std::string(username)},
                                        {"password", std::string(password)}}));
  if (!r)
    return base::Fail(r.error());
  for (const std::string &line : r->Headers("Set-Cookie"))
    if (const std::string id = SetCookieValue(line, "kelvara_session"); !id.empty())
      return "Cookie: kelvara_session=" + id;
  return base::Fail("the log-in set no session cookie: " + r->statusLine + "\n" + r->body);
}

// With a port picked by the kernel, `port_` is known only after WaitReady has returned Listening.
base::Result<Response> Kelvara::Send(std::string_view request, bool noBody) const {
  return Exchange(port_, request, noBody);
}

// `headers` are whole lines without their line ends. An empty body gets no Content-Length, so a
// test can supply its own.
base::Result<Response> Kelvara::Request(std::string_view method, std::string_view target,
                                        const std::vector<std::string> &headers,
                                        std::string_view body) const {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto &h : headers)
    req += h + "\r\n";
  if (!body.empty())
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  return Send(req, method == "HEAD");
}

// Builds the request itself because Request has no way to set the source address. Unlike Request,
// it sends a Content-Length of 0 for an empty form.
base::Result<Response> Kelvara::PostFormFrom(std::string_view from, std::string_view target,
                                             std::string_view form,
                                             const std::vector<std::string> &headers) const {
  std::string req = "POST " + std::string(target) + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto &h : headers)
    req += h + "\r\n";
  req += "Content-Type: application/x-www-form-urlencoded\r\n";
  req += "Content-Length: " + std::to_string(form.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += form;
  return Exchange(port_, req, false, 10s, std::string(from).c_str());
}

base::Result<Response> Kelvara::PostForm(std::string_view target, std::string_view form,
                                         const std::vector<std::string> &headers) const {
  std::vector<std::string> all = headers;
  all.emplace_back("Content-Type: application/x-www-form-urlencoded");
  return Request("POST", target, all, form);
}

// A failure message takes in the program's outputs while it is being built, before `k` goes out of
// scope and its destructor deletes the output files.
base::Result<std::unique_ptr<Kelvara>> Launch(const WorkDir &dir, const StartOptions &options) {
  auto k = Kelvara::Spawn(dir, options);
  if (!k)
    return k;
  switch ((*k)->WaitReady()) {
  case Kelvara::Readiness::Listening:
    return k;
  case Kelvara::Readiness::TimedOut:
    return base::Fail("kelvara did not listen within 10 s" + (*k)->Outputs());
  case Kelvara::Readiness::Exited:
    break;
  }
  return base::Fail("kelvara ended before listening" + (*k)->Outputs());
}

// ---- Text helpers ----

std::string FormEncode(std::string_view value) {
  // Works byte by byte: "a b/c" becomes "a+b%2Fc", and a two-byte UTF-8 letter becomes two %XX
  // groups. A literal '+' is escaped to %2B, as a bare one would be read as a space.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    // Needed for bytes above 127: as a negative char they would give a negative index in `c >> 4`
    // and be invalid for isalnum.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string out;
  for (const auto &[k, v] : fields) {
    // After the first field `out` holds at least "=", so this is false only there.
    // {{"a","1"},{"b","x y"}} gives "a=1&b=x+y".
    if (!out.empty())
      out += '&';
    out += FormEncode(k) + "=" + FormEncode(v);
  }
  return out;
}

// A newline at the end adds no empty line: "a\n\nb\n" gives "a", "" and "b". A last line without a
// newline is included.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    out.emplace_back(text.substr(0, eol));
    if (eol == std::string_view::npos)
      break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

bool IsLogLine(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS " is 20 characters; a message follows.
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() <= shape.size())
    return false;
  // 'd' in the shape stands for any digit, and every other character must match itself. The ranges
  // are not checked, so a month of 99 passes.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i])
      return false;
  }
  return true;
}

std::string LogMessage(std::string_view line) {
  // 20 is the length of the shape in IsLogLine; the two have to change together.
  return IsLogLine(line) ? std::string(line.substr(20)) : std::string();
}

std::string SetCookieValue(std::string_view line, std::string_view name) {
  // With the "=" in the prefix, a cookie whose name merely starts with `name` does not match. For
  // "id=abc; Path=/" and the name "id" the result is "abc".
  const std::string prefix = std::string(name) + "=";
  if (!line.starts_with(prefix))
    return {};
  line.remove_prefix(prefix.size());
  return std::string(line.substr(0, line.find(';')));
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first, so the 32 bytes of SHA-256 become 64 lower-case
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// ---- SQLite ----

namespace {

// Closing a null handle does nothing. Statements must be finalized before this runs, because
// sqlite3_close refuses to close a connection that still has some.
struct Db {
  sqlite3 *db = nullptr;
  ~Db() { sqlite3_close(db); }
};

base::Status openDb(Db &d, const fs::path &p, int flags) {
  // SQLite usually provides a handle even when opening fails. The error text is read from it, and
  // Db closes it; it is null only when memory ran out.
  if (sqlite3_open_v2(p.c_str(), &d.db, flags, nullptr) != SQLITE_OK)
    return base::Fail("open " + p.string() + ": " +
                      (d.db != nullptr ? sqlite3_errmsg(d.db) : "out of memory"));
  // The program under test may hold a lock on the same file. SQLite then retries for up to 2 s
  // before it reports the database as busy.
  sqlite3_busy_timeout(d.db, 2000);
  return {};
}

} // namespace

base::Result<std::string> TableSQL(const fs::path &db, std::string_view table) {
  Db d;
  if (auto st = openDb(d, db, SQLITE_OPEN_READONLY); !st)
    return base::Fail(st.error());
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(d.db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", -1,
                         &stmt, nullptr) != SQLITE_OK)
    return base::Fail(sqlite3_errmsg(d.db));
  // The length is passed explicitly because a string_view need not end in a NUL.
  sqlite3_bind_text(stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  std::optional<std::string> sql;
  // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into
  // `sql` first.
  if (sqlite3_step(stmt) == SQLITE_ROW)
    sql = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  if (!sql)
    return base::Fail("no table " + std::string(table));
  return *sql;
}

base::Result<std::vector<CacheRow>> ReadCache(const fs::path &db) {
  Db d;
  if (auto st = openDb(d, db, SQLITE_OPEN_READONLY); !st)
    return base::Fail(st.error());
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(d.db,
                         "SELECT time, green_energy_percentage, energy_consumption FROM cache "
                         "ORDER BY time",
                         -1, &stmt, nullptr) != SQLITE_OK)
    return base::Fail(sqlite3_errmsg(d.db));
  std::vector<CacheRow> rows;
  // `rc` is kept beyond the loop to tell the normal end, SQLITE_DONE, from an error in mid-table,
  // which would otherwise pass for a shorter result.
  int rc = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    rows.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_double(stmt, 1),
                    sqlite3_column_double(stmt, 2)});
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE)
    return base::Fail(sqlite3_errmsg(d.db));
  return rows;
}

// A missing database file is created. `sql` may hold several statements; the first that fails ends
// the run, and those before it have been carried out.
base::Status ExecSQL(const fs::path &db, const std::string &sql) {
  Db d;
  if (auto st = openDb(d, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !st)
    return st;
  if (sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(sqlite3_errmsg(d.db));
  return {};
}

// Rows already in the table stay, except that one with the same time is replaced. Each insert
// commits on its own, so a failure leaves the earlier rows stored.
base::Status WriteCache(const fs::path &db, const std::vector<CacheRow> &rows) {
  Db d;
  if (auto st = openDb(d, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !st)
    return st;
  const char *create = "CREATE TABLE IF NOT EXISTS \"cache\" (\n"
                       "\t\t\"time\"\tNUMERIC NOT NULL,\n"
                       "\t\t\"green_energy_percentage\"\tREAL NOT NULL,\n"
                       "\t\t\"energy_consumption\"\tREAL NOT NULL,\n"
                       "\t\tPRIMARY KEY(\"time\")\n"
                       "\t);";
  if (sqlite3_exec(d.db, create, nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(sqlite3_errmsg(d.db));
  for (const auto &row : rows) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(d.db, "INSERT OR REPLACE INTO cache VALUES (?,?,?)", -1, &stmt,
                           nullptr) != SQLITE_OK)
      return base::Fail(sqlite3_errmsg(d.db));
    sqlite3_bind_int64(stmt, 1, row.time);
    sqlite3_bind_double(stmt, 2, row.green);
    sqlite3_bind_double(stmt, 3, row.consumption);
    const int rc = sqlite3_step(stmt);
    // Finalized before `rc` is examined, so that the early return leaves no open statement to keep
    // Db from closing.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
      return base::Fail(sqlite3_errmsg(d.db));
  }
  return {};
}

// ---- Days ----

namespace {

// Runs `f` with the C library's local zone set to `tz`, then restores it. The
// environment is process-wide, so test threads take turns.
std::mutex zoneMutex;

// The mutex is not recursive, so `f` must not call inZone or anything built on it, such as
// LocalDayStart or DayLabel.
template <class F> auto inZone(std::string_view tz, F f) {
  std::lock_guard lock(zoneMutex);
  const char *old = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the pointer that getenv returned. Nothing
  // saved means TZ was unset, and it is unset again afterwards.
  const std::optional<std::string> saved =
      old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", std::string(tz).c_str(), 1);
  ::tzset();
  auto result = f();
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  return result;
}

std::optional<int> secondsToTheFullHour(std::string_view tz) {
  return inZone(tz, []() -> std::optional<int> {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    if (tm.tm_hour == 23)
      return std::nullopt;
    // At 10:59:30 this is 3600 − (59·60 + 30) = 30. Exactly on the hour it is 3600, the way to the
    // next one.
    return 3600 - (tm.tm_min * 60 + tm.tm_sec);
  });
}

} // namespace

std::int64_t LocalDayStart(std::string_view tz, int daysBack) {
  return inZone(tz, [daysBack] {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // mktime normalizes a day of zero or less: the 2nd of March minus 5 days is day −3, which
    // becomes the 25th of February in a year of 28 February days.
    tm.tm_mday -= daysBack;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // −1 makes mktime work out whether summer time applies on that day. Days of 23 or 25 hours are
    // thus handled, which subtracting multiples of 86400 s would not do.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
  });
}

std::string DayLabel(std::string_view tz, std::int64_t t) {
  return inZone(tz, [t] {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[16];
    // Day before month, and tm_mon counts from 0: the 5th of March gives "05/03".
    std::snprintf(buf, sizeof buf, "%02d/%02d", tm.tm_mday, tm.tm_mon + 1);
    return std::string(buf);
  });
}

} // namespace itest
