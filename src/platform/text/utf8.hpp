// UTF-8 decoding, encoding and repair. Invalid input decodes to U+FFFD one
// byte at a time, as Go's utf8 package does, so no byte is ever skipped
// silently.
//
//   std::size_t width = 0;
//   char32_t r = text::utf8::Decode("\xC3\xA9", 0, width);   // U+00E9, width 2
//   text::utf8::ReplaceInvalid("a\xFFz");                     // "a\uFFFDz"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text::utf8 {

/// What an invalid byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;

/// The code point at s[i] and, in `width`, the number of bytes it takes; for a
/// byte that does not begin a valid sequence (overlong forms, surrogates and
/// truncated sequences included), kRuneError with width 1.
inline char32_t Decode(std::string_view s, std::size_t i, std::size_t &width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80)
    return b0;
  std::size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (i + n >= s.size())
    return kRuneError;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80)
      return kRuneError;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    return kRuneError;
  width = n + 1;
  return r;
}

/// Appends the UTF-8 encoding of `r` (a valid code point).
inline void Append(std::string &out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

/// `s` with every byte that does not begin a valid sequence replaced by
/// U+FFFD; valid text comes back unchanged.
[[nodiscard]] std::string ReplaceInvalid(std::string_view s);

} // namespace text::utf8
