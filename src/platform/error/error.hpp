// Error values for every layer: a message and, for the fixed `err…` values of
// a module, an identity that survives wrapping, so a caller can ask
// `e.Is(errNon200)` after context has been added ("%w: %s").
//
//   inline const base::Error errNoChanges = base::Error::Fixed("no changes");
//   base::Status Save() { return base::Fail(errNoChanges.Wrap("saving")); }
//   if (!s && s.error().Is(errNoChanges)) ...
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace base {

class Error {
public:
  /// A plain error with `message` and no identity.
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// A fixed error value with its own identity; define each once, at namespace scope.
  static Error Fixed(std::string message);

  /// This error with `message` as its text and this error's identity kept.
  [[nodiscard]] Error Wrap(std::string message) const {
    Error e(std::move(message));
    e.id_ = id_;
    return e;
  }

  [[nodiscard]] const std::string &message() const { return message_; }

  /// True when this error is `fixed` or wraps it.
  [[nodiscard]] bool Is(const Error &fixed) const { return fixed.id_ != 0 && id_ == fixed.id_; }

private:
  std::string message_;
  std::uint64_t id_ = 0;
};

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

/// `return Fail("…");` from a function returning Result<T> or Status.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

} // namespace base
