// Small text helpers of the client: ASCII case folding (host names, schemes
// and header names are case-insensitive in ASCII only) and environment look-up.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace httpclient {

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

/// The variable's value; empty when it is unset.
inline std::string Getenv(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

} // namespace httpclient
