/*
 * Gives each fixed error a process-unique, nonzero number, which Wrap copies and Is compares.
 */
#include "platform/error/error.hpp"

#include <atomic>

namespace base {

Error Error::Fixed(std::string message) {
  static std::atomic<std::uint64_t> next{1};
  Error e(std::move(message));
  e.id_ = next.fetch_add(1, std::memory_order_relaxed);
  return e;
}

} // namespace base
