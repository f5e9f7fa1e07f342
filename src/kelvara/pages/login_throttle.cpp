// Log-in throttling; see login_throttle.hpp.
#include "kelvara/pages/login_throttle.hpp"

#include <algorithm>

namespace kelvara {

// Holds one record per address under a mutex: Failed counts failures and starts locks, Wait tells
// what is left of a lock, and Succeeded drops the record. Callers ask Wait first, because Failed
// counts and lengthens even during a lock. A capacity of 0 becomes 1, since Failed would otherwise
// look for a record to evict in an empty map.
LoginThrottle::LoginThrottle(ThrottleLimits limits, std::size_t capacity)
    : limits_(limits), capacity_(capacity == 0 ? 1 : capacity) {}

// A record whose lock is over and whose failures all lie a window back
// counts for nothing any more.
bool LoginThrottle::stale(const Record &r, Clock::time_point now) const {
  return now >= r.lockedUntil && now - r.lastEvent >= limits_.window;
}

LoginThrottle::Clock::duration LoginThrottle::Wait(std::string_view address,
                                                   Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = records_.find(std::string(address));
  if (it == records_.end() || now >= it->second.lockedUntil)
    return Clock::duration::zero();
  return it->second.lockedUntil - now;
}

LoginThrottle::Clock::duration LoginThrottle::Failed(std::string_view address,
                                                     Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = records_.find(std::string(address));
  if (it == records_.end()) {
    if (records_.size() >= capacity_)
      std::erase_if(records_, [&](const auto &kv) { return stale(kv.second, now); });
    if (records_.size() >= capacity_) {
      auto quietest = std::min_element(records_.begin(), records_.end(), [](auto &a, auto &b) {
        return a.second.lastEvent < b.second.lastEvent;
      });
      records_.erase(quietest);
    }
    it = records_.emplace(std::string(address), Record{}).first;
  }
  Record &r = it->second;
  if (r.failures > 0 && stale(r, now))
    r = Record{};
  ++r.failures;
  r.lastEvent = now;
  if (r.failures < limits_.failures)
    return Clock::duration::zero();
  // 1, 2, 4, 8… times the first lock, up to the limit.
  Clock::duration wait = limits_.firstLock;
  // With the default limits the fifth failure locks for 1 minute, the next ones for 2, 4 and 8,
  // and the ninth for 15 instead of 16. Stopping at the limit also keeps the doubling from
  // overflowing.
  for (int i = 0; i < r.locks && wait < limits_.maxLock; ++i)
    wait *= 2;
  wait = std::min<Clock::duration>(wait, limits_.maxLock);
  ++r.locks;
  r.lockedUntil = now + wait;
  // The window thus runs from the lock's end: after a first lock of 1 minute, the default record
  // goes stale 16 minutes after the failure.
  r.lastEvent = r.lockedUntil;
  return wait;
}

void LoginThrottle::Succeeded(std::string_view address) {
  std::lock_guard lock(mu_);
  records_.erase(std::string(address));
}

} // namespace kelvara
