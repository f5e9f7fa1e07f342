// The administrator's password as config.json keeps it: a salted, slow hash
// made by the system's password library (libcrypt's yescrypt, "$y$…", the
// form Debian's /etc/shadow uses). A file written by an older Kelvara holds
// the password's plain SHA-256 (64 lower-case hex digits) instead; that form
// still verifies, and the next save writes the new one.
//
//   auto stored = HashPassword("s3cret");          // "$y$j9T$…"
//   if (stored && VerifyPassword("s3cret", *stored)) ...
//
// Hashing costs about 16 MiB of memory for a few tens of milliseconds (more
// on a small board); calls from several threads run one at a time, so that
// concurrent log-ins never hold more than one such block.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvara {

/// A new hash of `password` with a fresh random salt, at the library's
/// default cost.
[[nodiscard]] base::Result<std::string> HashPassword(std::string_view password);

/// Whether `password` is the one `stored` was made from; `stored` is either
/// form above. An empty `stored`, or one of neither form, verifies nothing.
/// The comparison takes the same time wherever the texts differ.
[[nodiscard]] bool VerifyPassword(std::string_view password, std::string_view stored);

/// True for the older form (a plain SHA-256), which a save replaces.
[[nodiscard]] bool IsLegacyPasswordHash(std::string_view stored);

/// Equality of two texts in a time that depends only on their lengths.
[[nodiscard]] bool ConstantTimeEquals(std::string_view a, std::string_view b);

} // namespace kelvara
