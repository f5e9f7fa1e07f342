// The one deadline of an exchange: the moment by which everything it does
// (name look-up, connecting, the TLS handshake, sending, any number of interim
// replies, the header and the body) must be over. A peer that stalls, drips
// a byte at a time, streams interim replies or floods an endless body is cut
// at the same moment, with the same errTimeout.
//
// The rule every step follows: a read or a write first asks Check(), then
// waits for its socket only through Wait(). So the clock is consulted on
// every read and write, whether bytes keep arriving or not, and no wait can
// outlast the deadline. Connection::Read and Connection::Write (and the TLS
// layer under them) keep to it, so a layer built on a Connection is bound by
// the deadline it passes on every frame: one Deadline per request, handed to
// each Read and Write of that request. ConnectionStream (stream.hpp) does
// that for Beast's WebSocket stream.
//
//   httpclient::Deadline deadline = httpclient::Deadline::After(10 * ktime::kSecond);
//   if (auto s = connection->Write(request, deadline); !s) ...  // s.error().Is(errTimeout)
//
// A Deadline is a value (a time point) and may be copied and shared freely.
#pragma once

#include <chrono>

#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace httpclient {

using Clock = std::chrono::steady_clock;

/// What every step returns when the exchange's time is up; the exchange adds
/// what it was waiting for.
inline const base::Error errTimeout = base::Error::Fixed("Timeout");

class Deadline {
public:
  explicit constexpr Deadline(Clock::time_point at) : at_(at) {}
  /// `limit` from now; a negative limit is one already over.
  [[nodiscard]] static Deadline After(ktime::Duration limit) {
    return Deadline(Clock::now() + std::chrono::nanoseconds(limit));
  }

  [[nodiscard]] Clock::time_point at() const { return at_; }
  [[nodiscard]] bool Passed() const { return Clock::now() >= at_; }

  /// errTimeout once the deadline has passed, else nothing: what each read
  /// and each write asks before it touches the socket.
  [[nodiscard]] base::Status Check() const {
    if (Passed())
      return base::Fail(errTimeout);
    return {};
  }

  /// Waits until `fd` can be read (or written, `forWrite`), at most until the
  /// deadline; errTimeout then. Readiness errors and hang-ups count as ready:
  /// they show in the read or write that follows.
  [[nodiscard]] base::Status Wait(int fd, bool forWrite) const;

private:
  Clock::time_point at_;
};

} // namespace httpclient
