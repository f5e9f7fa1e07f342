// The bulk reduction as a save runs it (historyBulkDelta: the requests, in
// pieces over more than 9 dates, the reading of the replies, the grouping by
// local date and the gap filling) against whatever server --base names; run
// by bench/kelvara/bulk_nginx.sh against nginx serving Home Assistant's bytes.
//
// The period ends at a fixed instant (the clock is set there) so that every
// run asks for the same URLs. Prints one line:
//   seconds=<best> peak_kb=<VmHWM above idle> days=<entries> requests=<n>
// where idle is the resident size after one warm-up request. With --urls FILE
// it reads the bodies of the URLs listed there (paths below --base) through
// the same HTTP client into a sink that only counts them, to show what the
// client alone costs:
//   seconds=<best> bytes=<n>
//
//   bulk_reduction_bench --base http://127.0.0.1:PORT --days 365 [--runs 3]
//   bulk_reduction_bench --base http://127.0.0.1:PORT --urls FILE [--runs 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelvara/config/config.hpp"
#include "kelvara/history/requests.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/time/instant.hpp"
#include "process_memory.hpp"

namespace {

constexpr const char *kEntity = "sensor.energy_meter";

using bench::resetPeak;
using bench::statusKB;

// The client alone: every listed body read and counted, best of `runs`.
int readBodies(const std::string &base, const std::string &token, const std::string &list,
               int runs) {
  std::vector<std::string> targets;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      targets.push_back(line);
  double best = 1e300;
  std::size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string &target : targets) {
      httpclient::Request request;
      request.url = base + target;
      request.headers.emplace_back("Authorization", "Bearer " + token);
      request.timeout = 600 * ktime::kSecond;
      auto got = httpclient::Get(request, [&bytes](std::string_view chunk) -> base::Status {
        bytes += chunk.size();
        return {};
      });
      if (!got || got->status != 200) {
        std::fprintf(stderr, "%s failed\n", request.url.c_str());
        return 1;
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("seconds=%.3f bytes=%zu\n", best, bytes);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::string base;
  int days = 365;
  int runs = 3;
  std::string token = "bench-token";
  std::string urls;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--base")
      base = argv[i + 1];
    else if (flag == "--days")
      days = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--token")
      token = argv[i + 1];
    else if (flag == "--urls")
      urls = argv[i + 1];
  }
  if (base.empty()) {
    std::fprintf(stderr, "usage: bulk_reduction_bench --base URL [--days N] [--runs N]\n");
    return 2;
  }

  if (!urls.empty())
    return readBodies(base, token, urls, runs);

  kelvara::Config config;
  config.HomeAssistant.BaseURL = base;
  config.HomeAssistant.APIKey = token;
  // Each piece keeps a limit of its own; a whole year in one reply (the
  // figures before pieces) needs more than 10 s on a loaded machine.
  kelvara::setHistoryTimeoutForTesting(600 * ktime::kSecond);
  const ktime::Instant end =
      ktime::Instant::FromCivil(2024, 6, 1, 12, 0, 0, 0, ktime::Zone::Local());
  ktime::SetClockForTesting([end] { return end; });
  const ktime::Instant start = end.Add(-days * 24 * ktime::kHour);

  // Sets up the client and its connection; the answer does not matter.
  (void)config.queryHistory(kEntity, end.Add(-ktime::kSecond), end);
  resetPeak();
  const long idle = statusKB("VmRSS");

  double best = 1e300;
  long peak = 0;
  std::size_t entries = 0;
  for (int r = 0; r < runs; ++r) {
    resetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    auto reduced = config.historyBulkDelta(kEntity, start, end);
    const auto t1 = std::chrono::steady_clock::now();
    if (!reduced) {
      std::fprintf(stderr, "bulk reduction failed: %s\n", reduced.error().message().c_str());
      return 1;
    }
    entries = reduced->size();
    peak = std::max(peak, statusKB("VmHWM") - idle);
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("seconds=%.3f peak_kb=%ld idle_kb=%ld days=%zu\n", best, peak, idle, entries);
  return 0;
}
