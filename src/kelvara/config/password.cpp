// Password hashing with libcrypt; see password.hpp.
#include "kelvara/config/password.hpp"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "tools/tools.hpp"

namespace kelvara {

namespace {

constexpr char kYescryptPrefix[] = "$y$";

// One hash at a time: each holds yescrypt's working memory while it runs.
std::mutex hashing;

// crypt_rn of `password` with `setting` (a salt from crypt_gensalt_rn or a
// whole stored hash); empty when the library refuses either.
std::string cryptWith(std::string_view password, const char *setting) {
  // Passwords with a NUL byte cannot be passed to the C interface whole.
  if (password.find('\0') != std::string_view::npos)
    return {};
  const std::string text(password);
  // crypt_data is about 32 KiB: on the heap, not on a handler's stack.
  auto data = std::make_unique<crypt_data>();
  std::lock_guard lock(hashing);
  const char *out = crypt_rn(text.c_str(), setting, data.get(), sizeof(crypt_data));
  // A failure gives NULL or a text starting with '*' (never a valid hash).
  if (out == nullptr || out[0] == '*')
    return {};
  std::string result(out);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

} // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool IsLegacyPasswordHash(std::string_view stored) {
  return stored.size() == 64 && std::all_of(stored.begin(), stored.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos)
    return base::Fail("the password holds a NUL byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes of our own: the library draws the salt from the system's
  // generator (getrandom). Count 0 is its default cost.
  if (crypt_gensalt_rn(kYescryptPrefix, 0, nullptr, 0, salt, sizeof salt) == nullptr)
    return base::Fail("password salt: " + std::system_category().message(errno));
  std::string hash = cryptWith(password, salt);
  if (hash.empty())
    return base::Fail("the system's password library cannot hash with yescrypt");
  return hash;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  if (IsLegacyPasswordHash(stored))
    return ConstantTimeEquals(tools::Hash(password), stored);
  if (!stored.starts_with(kYescryptPrefix) || stored.find('\0') != std::string_view::npos)
    return false;
  const std::string setting(stored);
  const std::string computed = cryptWith(password, setting.c_str());
  return !computed.empty() && ConstantTimeEquals(computed, stored);
}

} // namespace kelvara
