// The harness of the integration tests: it runs the real kelvara binary the
// way a supervisor would, in a working directory of its own (config.json,
// templates/, database.db), on a free loopback port, and talks raw HTTP to it
// so that status lines, Set-Cookie lines and error bodies can be checked byte
// for byte.
//
//   itest::WorkDir dir;
//   dir.WriteTheme("default", {{"base.html", "[{{embed}}]"}, {"admin.html", "admin"}});
//   auto app = itest::Launch(dir);            // started and listening
//   ASSERT_TRUE(app) << app.error().message();
//   auto r = (*app)->Get("/");
//   ASSERT_TRUE(r) << r.error().message();
//   EXPECT_EQ(r->status, 200);
//
// Nothing here sleeps for a fixed time: every wait polls with a bound. Under
// the emulator of a cross build the bounds are ten times longer
// (tests/support/emulator.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace itest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Path of the kelvara binary under test (the environment variable KELVARA_BIN,
/// else the build's own) and of the source tree.
[[nodiscard]] std::filesystem::path BinaryPath();
[[nodiscard]] std::filesystem::path SourceDir();

/// A fresh temporary folder that is removed with everything in it on
/// destruction (kept when KELVARA_KEEP_WORKDIR is set, for debugging).
/// Setup helpers throw std::runtime_error on failure; GoogleTest reports it.
class WorkDir {
public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir &) = delete;
  WorkDir &operator=(const WorkDir &) = delete;

  [[nodiscard]] const std::filesystem::path &Path() const { return path_; }
  /// `rel` below the folder.
  [[nodiscard]] std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  /// Writes `content` to `rel` (parent folders created), replacing any file.
  void Write(std::string_view rel, std::string_view content) const;
  /// The whole file, or nothing when it cannot be read.
  [[nodiscard]] std::optional<std::string> Read(std::string_view rel) const;
  [[nodiscard]] bool Exists(std::string_view rel) const;

  /// Writes the files of theme `name` below templates/<name>/.
  void WriteTheme(std::string_view name,
                  const std::vector<std::pair<std::string, std::string>> &files) const;
  /// Copies the repository's templates/ folder (the default theme) here.
  void CopyRepoTemplates() const;

private:
  std::filesystem::path path_;
};

/// One HTTP response as received, headers in order and unchanged.
struct Response {
  int status = 0;
  std::string statusLine; ///< without the CRLF
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body; ///< de-chunked when the response was chunked
  std::string raw;  ///< every byte received on the connection

  /// The first header of that name (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  /// Every header of that name, in order.
  [[nodiscard]] std::vector<std::string> Headers(std::string_view name) const;
};

/// Sends `request` exactly as given to 127.0.0.1:`port` and reads one
/// response. Sending and reading interleave, so a server that answers before
/// it has read a large body is still heard. With `noBody` (answers to HEAD)
/// the response ends with its headers. Fails on connection errors, on a
/// connection closed before a whole response, and after `limit`. With
/// `from` (a loopback address such as "127.0.0.2") the connection comes from
/// that address, standing for another machine or a proxy.
[[nodiscard]] base::Result<Response> Exchange(std::uint16_t port, std::string_view request,
                                              bool noBody = false,
                                              std::chrono::milliseconds limit = 10s,
                                              const char *from = nullptr);

/// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t FreePort();

/// How a run of the binary ended.
struct ExitInfo {
  bool exited = false; ///< false: ended by a signal
  int status = 0;      ///< exit status, or the signal number
  Clock::time_point at;
};

struct StartOptions {
  /// The PORT variable: unset (std::nullopt with pickPort false), a value
  /// taken verbatim, or, by default, 0: the binary listens on a port the
  /// kernel picks, which its log line names (Port() once WaitReady saw it).
  std::optional<std::string> port = std::nullopt;
  bool pickPort = true;
  std::string tz = "UTC";
  /// Further variables of the child's environment, which otherwise holds only
  /// PATH, HOME, LANG, TZ and PORT (no proxy variables).
  std::vector<std::pair<std::string, std::string>> env = {};
  /// Limits set with the shell's "ulimit" before the program starts, each
  /// the command's arguments: {"-n 256"} (descriptors, soft and hard), {"-f 64"}
  /// (file size, in 512-byte blocks).
  std::vector<std::string> ulimit = {};
};

/// A running kelvara process; killed (SIGKILL) on destruction if it still runs.
class Kelvara {
public:
  enum class Readiness { Listening, Exited, TimedOut };

  /// Spawns the binary in `dir` with stdout and stderr captured to files
  /// outside `dir` (so that a test sees only what the program writes itself).
  /// In the last minute of an hour of `options.tz` (but the one before
  /// midnight) it first waits until the hour has turned, so that no run meets
  /// the hourly update: time a run from the return, not from the call.
  [[nodiscard]] static base::Result<std::unique_ptr<Kelvara>> Spawn(const WorkDir &dir,
                                                                    const StartOptions &options);
  ~Kelvara();
  Kelvara(const Kelvara &) = delete;
  Kelvara &operator=(const Kelvara &) = delete;

  /// Polls every 20 ms until the process listens on its port (a picked one
  /// read from its "Listening on" line) or ends.
  [[nodiscard]] Readiness WaitReady(std::chrono::milliseconds limit = 10s);
  /// Waits for the process to end; nothing when it still runs after `limit`.
  [[nodiscard]] std::optional<ExitInfo> WaitExit(std::chrono::milliseconds limit = 10s);
  /// True while the process has not ended.
  [[nodiscard]] bool Running();

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] pid_t Pid() const { return pid_; }
  /// What the process has written so far.
  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;
  /// Both outputs, for failure messages.
  [[nodiscard]] std::string Outputs() const;
  /// The log (standard error) without the line the program writes when it
  /// starts listening, which every run has.
  [[nodiscard]] std::string Log() const;

  /// Raw bytes to the server; see Exchange.
  [[nodiscard]] base::Result<Response> Send(std::string_view request, bool noBody = false) const;
  /// A request with Host and "Connection: close" added after `headers`
  /// (each a full "Name: value" line without CRLF); Content-Length is added
  /// when `body` is not empty.
  [[nodiscard]] base::Result<Response> Request(std::string_view method, std::string_view target,
                                               const std::vector<std::string> &headers = {},
                                               std::string_view body = {}) const;
  [[nodiscard]] base::Result<Response> Get(std::string_view target,
                                           const std::vector<std::string> &headers = {}) const {
    return Request("GET", target, headers);
  }
  [[nodiscard]] base::Result<Response> Head(std::string_view target,
                                            const std::vector<std::string> &headers = {}) const {
    return Request("HEAD", target, headers);
  }
  /// A POST of an application/x-www-form-urlencoded body.
  [[nodiscard]] base::Result<Response> PostForm(std::string_view target, std::string_view form,
                                                const std::vector<std::string> &headers = {}) const;
  /// PostForm from the loopback address `from` ("127.0.0.2"), as a second client.
  [[nodiscard]] base::Result<Response>
  PostFormFrom(std::string_view from, std::string_view target, std::string_view form,
               const std::vector<std::string> &headers = {}) const;
  /// Logs in with `username` and `password` and returns the request header
  /// that carries the new session ("Cookie: kelvara_session=…"); fails when
  /// the log-in sets no session cookie.
  [[nodiscard]] base::Result<std::string> LogIn(std::string_view username,
                                                std::string_view password) const;

private:
  Kelvara() = default;
  void reap(int waitStatus);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path outDir_;
  std::optional<ExitInfo> exit_;
};

/// Spawns the binary and waits until it listens. Fails with both outputs when
/// the process ends or does not listen within 10 s.
[[nodiscard]] base::Result<std::unique_ptr<Kelvara>> Launch(const WorkDir &dir,
                                                            const StartOptions &options = {});

/// Percent-encodes a form value (application/x-www-form-urlencoded).
[[nodiscard]] std::string FormEncode(std::string_view value);
/// "k1=v1&k2=v2", each value encoded.
[[nodiscard]] std::string FormBody(const std::vector<std::pair<std::string, std::string>> &fields);

/// The lines of `text` (without their line feeds); a last line without a line
/// feed counts too.
[[nodiscard]] std::vector<std::string> Lines(std::string_view text);

/// True when `line` is a log line: "YYYY/MM/DD HH:MM:SS " and a message.
[[nodiscard]] bool IsLogLine(std::string_view line);
/// The message part of a log line (empty when `line` is not one).
[[nodiscard]] std::string LogMessage(std::string_view line);

/// Lower-case hexadecimal SHA-256 of `text`.
[[nodiscard]] std::string Sha256Hex(std::string_view text);

/// The value of the cookie `name` that a Set-Cookie line sets ("" when the
/// line sets another cookie).
[[nodiscard]] std::string SetCookieValue(std::string_view line, std::string_view name);

/// One row of the cache table as stored.
struct CacheRow {
  std::int64_t time = 0;
  double green = 0;
  double consumption = 0;
  bool operator==(const CacheRow &) const = default;
};

inline void PrintTo(const CacheRow &r, std::ostream *os) {
  *os << "{" << r.time << ", " << r.green << ", " << r.consumption << "}";
}

/// The stored creation text of a table, from sqlite_master.
[[nodiscard]] base::Result<std::string> TableSQL(const std::filesystem::path &db,
                                                 std::string_view table);
/// Every row of the cache table, ascending by time.
[[nodiscard]] base::Result<std::vector<CacheRow>> ReadCache(const std::filesystem::path &db);
/// Runs `sql` (one or more statements) on the database, creating the file.
[[nodiscard]] base::Status ExecSQL(const std::filesystem::path &db, const std::string &sql);
/// Creates the cache table (as the program does) and inserts or replaces `rows`.
[[nodiscard]] base::Status WriteCache(const std::filesystem::path &db,
                                      const std::vector<CacheRow> &rows);

/// Unix seconds of the start of the local day `daysBack` calendar days before
/// today, in the zone `tz` (for instance "UTC" or "Europe/Berlin").
[[nodiscard]] std::int64_t LocalDayStart(std::string_view tz, int daysBack = 0);
/// "dd/mm" of Unix seconds `t` in zone `tz`.
[[nodiscard]] std::string DayLabel(std::string_view tz, std::int64_t t);

} // namespace itest
