// The open connections of the server: what limits idle and slow peers, what
// makes room when descriptors run out, and what a clean stop waits for. No
// Asio here: a connection is known by the phase it is in, when it entered
// that phase (or last moved a byte, where progress is what counts), and a way
// to close it from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/web/web.hpp"

namespace web::detail {

using Clock = std::chrono::steady_clock;

/// One connection as the registry sees it. Enter and Progress are called by
/// the connection itself; the registry reads the phase from other threads.
class Connection {
public:
  enum class Phase : std::uint8_t {
    kIdle,    ///< no byte of a request yet (a new or a kept-alive connection)
    kHeader,  ///< a request begun, its header not yet whole
    kBody,    ///< reading the body
    kHandler, ///< the response being made
    kWrite,   ///< writing the response
    kLinger,  ///< answered and closing: taking what the peer still sends
  };

  Connection() { Enter(Phase::kIdle); }
  virtual ~Connection() = default;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  /// Closes the connection; safe from any thread, done on the connection's own.
  virtual void Close() = 0;

  /// For a clean stop: closes the connection if it is between requests and
  /// no byte of a new one is waiting to be read; else leaves it alone.
  virtual void CloseIfQuiet() = 0;

  /// Close, once: the registry asks through this, and passes over a
  /// connection already asked while it is still going away.
  void CloseOnce() {
    if (!closeAsked_.exchange(true))
      Close();
  }
  [[nodiscard]] bool closeAsked() const { return closeAsked_.load(); }

  void Enter(Phase phase) {
    Progress();
    phase_.store(phase, std::memory_order_release);
  }
  /// A byte moved: the limit on a body read or a write starts again.
  void Progress() {
    since_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  }

  [[nodiscard]] Phase phase() const { return phase_.load(std::memory_order_acquire); }
  [[nodiscard]] Clock::time_point since() const {
    return Clock::time_point(Clock::duration(since_.load(std::memory_order_acquire)));
  }

private:
  std::atomic<Phase> phase_{Phase::kIdle};
  std::atomic<Clock::rep> since_{0};
  std::atomic<bool> closeAsked_{false};
};

/// Every open connection. Safe for concurrent use.
class Connections {
public:
  void Add(const std::shared_ptr<Connection> &connection);
  void Remove(const Connection *connection);

  /// Closes the connections past their phase's limit in `limits` at `now`:
  /// idle for `idle`, a header begun `header` ago and still not whole, a body
  /// read, a write or a lingering close with no byte moved for `progress`.
  /// Returns how many.
  std::size_t Sweep(const Timeouts &limits, Clock::time_point now);

  /// Descriptors ran out: closes up to `count` connections that no request
  /// is being served on, lingering and idle ones first, then those whose
  /// request header has not arrived whole, the oldest first in each group.
  /// Returns how many.
  std::size_t Shed(std::size_t count);

  /// For a clean stop: asks every connection between requests (idle or
  /// lingering) to close if nothing new has arrived on it (CloseIfQuiet).
  void CloseQuiet();

  /// Registered connections, those asked to close and not yet gone included.
  [[nodiscard]] std::size_t size() const;

private:
  // Every live connection not yet asked to close; taken under the lock, used
  // and dropped outside it.
  [[nodiscard]] std::vector<std::shared_ptr<Connection>> snapshot() const;

  mutable std::mutex mu_;
  std::unordered_map<const Connection *, std::weak_ptr<Connection>> open_;
};

} // namespace web::detail
