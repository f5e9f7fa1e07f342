// Small text helpers shared by the platform and the program: ASCII letter
// and digit classes, ASCII case folding (header names, schemes, host names
// and HTML names are case-insensitive in ASCII only), trimming of HTTP's
// optional white space, hex digits, and the two escapers whose output other programs read: JSON
// string literals and HTML text. UTF-8 lives in utf8.hpp beside this file;
// percent-encoding is Boost.URL's `boost::urls::encode`.
//
//   text::EqualsIgnoreCase("Content-Type", "content-type");   // true
//   text::Trim(" \tgzip ");                                     // "gzip"
//   std::string out;
//   text::AppendJSONString(out, "a<b");                         // "\"a\\u003cb\""
#pragma once

#include <string>
#include <string_view>

namespace text {

/// Whether `c` is an ASCII letter, A-Z or a-z.
constexpr bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/// Whether `c` is an ASCII digit, 0-9.
constexpr bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

/// Whether `c` is an ASCII letter or digit.
constexpr bool IsAsciiAlnum(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c);
}

/// `c` with A-Z mapped to a-z; every other byte as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with A-Z mapped to a-z.
[[nodiscard]] std::string ToLower(std::string_view s);

/// Whether `a` and `b` are equal when A-Z and a-z are taken as the same.
[[nodiscard]] bool EqualsIgnoreCase(std::string_view a, std::string_view b);

/// Whether `s` begins with `prefix`, A-Z and a-z taken as the same.
[[nodiscard]] bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);

/// `s` without the spaces and tabs at either end (HTTP's optional white
/// space; line breaks and other white space stay).
[[nodiscard]] std::string_view Trim(std::string_view s);

/// The value of a hex digit (either case), or -1 for any other byte.
[[nodiscard]] constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/// Appends each of the `size` bytes at `bytes` as two lower-case hex digits.
void AppendHex(std::string &out, const unsigned char *bytes, std::size_t size);

/// How AppendJSONString writes backspace and form feed.
enum class JSONControls {
  kShort,  ///< "\b" and "\f" (Go's encoding/json since 1.22).
  kNumeric ///< "\u0008" and "\u000c", like every other control character.
};

/// Appends `s` as a JSON string literal, quotes included: '"' and '\\'
/// escaped, "\n" "\r" "\t" short, other control characters and <, > and &
/// as "\u00XX" (lower-case hex, so the text is safe inside HTML), U+2028 and
/// U+2029 escaped (they end a line in JavaScript), and each byte that does
/// not begin valid UTF-8 as "\ufffd".
void AppendJSONString(std::string &out, std::string_view s,
                      JSONControls controls = JSONControls::kShort);

/// Appends `s` escaped for HTML text and quoted attribute values: & < > " '
/// as "&amp;" "&lt;" "&gt;" "&#34;" "&#39;", and NUL as U+FFFD.
void AppendHTMLEscape(std::string &out, std::string_view s);

} // namespace text
