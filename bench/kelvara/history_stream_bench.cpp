// Bulk history streaming: wall time and peak resident memory of a bulk
// reduction over 1, 30 and 365 days of 10-second meter samples, side by side
// with `curl -s -o /dev/null` of the same reply from the same server.
//
// The fake Home Assistant runs as a separate process (its synthetic
// generator streams full state objects with chunked encoding), so the peak
// memory measured here is the reducing client's alone. Peak memory is the
// process's VmHWM, reset before each case through /proc/self/clear_refs, and
// compared with the resident size of the idle process after one warm-up
// request (TLS and connection pool set up, nothing held).
//
//   history_stream_bench [--days 1,30,365] [--runs 3] [--fake PATH]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/config/config.hpp"
#include "kelvara/history/requests.hpp"
#include "platform/time/instant.hpp"
#include "process_memory.hpp"

extern char **environ;

namespace {

constexpr const char *kToken = "bench-token";
constexpr const char *kEntity = "sensor.energy_meter";
constexpr std::int64_t kStepSeconds = 10;

using bench::resetPeak;
using bench::statusKB;

// A child process with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

std::optional<Child> spawn(const std::vector<std::string> &args) {
  int fds[2];
  if (::pipe(fds) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char *> argv;
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  const int rc = posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  c.out = fds[0];
  return c;
}

// Reads the child's output up to `stopAt` (or to its end when empty).
std::string readOutput(int fd, std::string_view stopAt = {}) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (!stopAt.empty() && text.find(stopAt) != std::string::npos)
      break;
  }
  return text;
}

struct CurlRun {
  double seconds = 0;
  double bytes = 0;
};

std::optional<CurlRun> runCurl(const std::string &url) {
  auto child =
      spawn({"curl", "-s", "-o", "/dev/null", "-H", std::string("Authorization: Bearer ") + kToken,
             "-w", "%{size_download} %{time_total} %{http_code}", url});
  if (!child)
    return std::nullopt;
  const std::string out = readOutput(child->out);
  ::close(child->out);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  CurlRun run;
  int code = 0;
  std::istringstream in(out);
  if (!(in >> run.bytes >> run.seconds >> code) || code != 200)
    return std::nullopt;
  return run;
}

std::vector<int> parseList(const char *text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    out.push_back(std::atoi(item.c_str()));
  return out;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<int> daysList = {1, 30, 365};
  int runs = 3;
  std::string fakePath = FAKE_HOME_ASSISTANT;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--days")
      daysList = parseList(argv[i + 1]);
    else if (flag == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--fake")
      fakePath = argv[i + 1];
  }

  auto fake = spawn({fakePath, "--token", kToken, "--step-seconds", std::to_string(kStepSeconds)});
  if (!fake) {
    std::fprintf(stderr, "cannot start %s\n", fakePath.c_str());
    return 1;
  }
  const std::string hello = readOutput(fake->out, "\n");
  const auto portAt = hello.find("PORT=");
  if (portAt == std::string::npos) {
    std::fprintf(stderr, "the fake did not report its port: %s\n", hello.c_str());
    ::kill(fake->pid, SIGTERM);
    return 1;
  }
  const std::string base =
      "http://127.0.0.1:" + std::to_string(std::atoi(hello.c_str() + portAt + 5));

  kelvara::Config config;
  config.HomeAssistant.BaseURL = base;
  config.HomeAssistant.APIKey = kToken;
  // A year of samples is far more than 10 s of transfer on a small board;
  // here the limit is lifted so that the figures show the reader itself.
  kelvara::setHistoryTimeoutForTesting(600 * ktime::kSecond);

  // A fixed period in the past, and the clock set to its end, so that every
  // run asks for the same bytes and gap filling ends on the period's last day.
  const ktime::Instant end =
      ktime::Instant::FromCivil(2024, 6, 1, 12, 0, 0, 0, ktime::Zone::Local());
  ktime::SetClockForTesting([end] { return end; });

  const long startRSS = statusKB("VmRSS");
  if (auto warm = config.queryHistory(kEntity, end.Add(-ktime::kHour), end); !warm) {
    std::fprintf(stderr, "warm-up failed: %s\n", warm.error().message().c_str());
    ::kill(fake->pid, SIGTERM);
    return 1;
  }
  resetPeak();
  const long idleRSS = statusKB("VmRSS");
  std::printf("process resident at start %ld kB, idle after one warm-up request %ld kB\n\n",
              startRSS, idleRSS);
  std::printf("| days | samples | reply MB | ours s | ours MB/s | curl s | curl MB/s | ours/curl "
              "| peak above idle | result |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");

  for (int days : daysList) {
    const ktime::Instant start = end.Add(-days * 24 * ktime::kHour);
    const std::string url = kelvara::historyURL(base, kEntity, start, end);

    double bestOurs = 1e300, bestCurl = 1e300, bytes = 0;
    long peakAbove = 0;
    std::string result;
    for (int r = 0; r < runs; ++r) {
      resetPeak();
      const auto t0 = std::chrono::steady_clock::now();
      auto reduced = config.historyBulkDelta(kEntity, start, end);
      const auto t1 = std::chrono::steady_clock::now();
      peakAbove = std::max(peakAbove, statusKB("VmHWM") - idleRSS);
      bestOurs = std::min(bestOurs, std::chrono::duration<double>(t1 - t0).count());
      result = reduced ? std::to_string(reduced->size()) + " days"
                       : "error: " + reduced.error().message();

      auto curl = runCurl(url);
      if (!curl) {
        std::fprintf(stderr, "curl failed for %d days\n", days);
        ::kill(fake->pid, SIGTERM);
        return 1;
      }
      bestCurl = std::min(bestCurl, curl->seconds);
      bytes = curl->bytes;
    }
    const double mb = bytes / 1e6;
    std::printf("| %d | %lld | %.1f | %.3f | %.0f | %.3f | %.0f | %.2f | %.1f MB | %s |\n", days,
                static_cast<long long>(days) * 86400 / kStepSeconds, mb, bestOurs, mb / bestOurs,
                bestCurl, mb / bestCurl, bestCurl / bestOurs, static_cast<double>(peakAbove) / 1024,
                result.c_str());
    std::fflush(stdout);
  }

  ::kill(fake->pid, SIGTERM);
  int status = 0;
  ::waitpid(fake->pid, &status, 0);
  ::close(fake->out);
  return 0;
}
