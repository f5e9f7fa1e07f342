// The time limit of each request to Home Assistant; see request_limit.hpp.
#include "kelvara/history/request_limit.hpp"

#include <atomic>

namespace kelvara {

namespace {

constexpr ktime::Duration kHistoryTimeout = 10 * ktime::kSecond;

std::atomic<ktime::Duration> historyTimeoutOverride{0};

} // namespace

ktime::Duration requestTimeout() {
  const ktime::Duration d = historyTimeoutOverride.load(std::memory_order_relaxed);
  return d > 0 ? d : kHistoryTimeout;
}

void setHistoryTimeoutForTesting(ktime::Duration timeout) {
  historyTimeoutOverride.store(timeout, std::memory_order_relaxed);
}

} // namespace kelvara
