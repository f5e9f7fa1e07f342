// Slows a password guesser down: after a few failed log-ins from one address
// within a window, that address is refused for a while, longer after each
// further failure, up to a limit. Other addresses are not affected, and the
// right password gets in again once the wait is over.
//
//   if (auto wait = throttle.Wait(address, now); wait > 0s) refuse(wait);
//   else if (ok) throttle.Succeeded(address);
//   else if (auto lock = throttle.Failed(address, now); lock > 0s) log(lock);
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvara {

struct ThrottleLimits {
  int failures = 5;                                              ///< allowed within `window`
  std::chrono::milliseconds window = std::chrono::minutes(15);   ///< counting failures
  std::chrono::milliseconds firstLock = std::chrono::minutes(1); ///< doubled at each lock
  std::chrono::milliseconds maxLock = std::chrono::minutes(15);
};

class LoginThrottle {
public:
  using Clock = std::chrono::steady_clock;

  /// Keeps at most `capacity` addresses; beyond that the quietest are forgotten.
  explicit LoginThrottle(ThrottleLimits limits = {}, std::size_t capacity = 4096);

  /// How long `address` must still wait before its next attempt is heard;
  /// zero when it may try now.
  [[nodiscard]] Clock::duration Wait(std::string_view address, Clock::time_point now);

  /// Counts a failed attempt; returns the wait that starts with it, zero
  /// when the address may still try.
  Clock::duration Failed(std::string_view address, Clock::time_point now);

  /// A successful log-in forgets the address's failures.
  void Succeeded(std::string_view address);

  [[nodiscard]] const ThrottleLimits &Limits() const { return limits_; }

private:
  struct Record {
    int failures = 0;
    int locks = 0;
    Clock::time_point lastEvent; ///< the last failure, or the end of the last lock
    Clock::time_point lockedUntil;
  };

  [[nodiscard]] bool stale(const Record &r, Clock::time_point now) const;

  const ThrottleLimits limits_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
};

} // namespace kelvara
