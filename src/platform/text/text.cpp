// Case folding, trimming, the JSON and HTML escapers and UTF-8 repair; see
// text.hpp and utf8.hpp.
#include "platform/text/text.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/text/utf8.hpp"

namespace text {

// Compares, trims and escapes text byte by byte, with case folding limited to ASCII so that bytes
// of multi-byte UTF-8 characters pass through unchanged. The two escapers and the UTF-8 repair
// share one scheme: `written` marks the start of the text not yet copied, and a replacement first
// flushes the run before it. Whatever follows the last replacement is flushed after the loop.
// Invalid UTF-8 is found through utf8::Decode, which reports it as kRuneError with width 1.
std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many bytes from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Returns a view into the caller's text, so that text must outlive the result. Input made up of
// blanks alone ends as an empty view; the empty() tests keep front() and back() off an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

void AppendJSONString(std::string &out, std::string_view s, JSONControls controls) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool shortControls = controls == JSONControls::kShort;
  out += '"';
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const char *repl = nullptr;
    char buf[8];
    std::size_t width = 1;
    if (b < 0x80) {
      switch (b) {
      case '"':
        repl = "\\\"";
        break;
      case '\\':
        repl = "\\\\";
        break;
      case '\n':
        repl = "\\n";
        break;
      case '\r':
        repl = "\\r";
        break;
      case '\t':
        repl = "\\t";
        break;
      case '\b':
        if (shortControls)
          repl = "\\b";
        break;
      case '\f':
        if (shortControls)
          repl = "\\f";
        break;
      default:
        break;
      }
      if (repl == nullptr && (b < 0x20 || b == '<' || b == '>' || b == '&')) {
        buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0';
        buf[4] = kHex[b >> 4], buf[5] = kHex[b & 15], buf[6] = '\0';
        repl = buf;
      }
    } else {
      const char32_t r = utf8::Decode(s, i, width);
      // The width tells a bad byte from a genuine U+FFFD in the input, which decodes to the same
      // code point but with width 3 and is copied unchanged.
      if (r == utf8::kRuneError && width == 1)
        repl = "\\ufffd";
      else if (r == 0x2028)
        repl = "\\u2028";
      else if (r == 0x2029)
        repl = "\\u2029";
    }
    if (repl != nullptr) {
      out.append(s.substr(written, i - written));
      out += repl;
      written = i + width;
    }
    i += width;
  }
  out.append(s.substr(written));
  out += '"';
}

void AppendHTMLEscape(std::string &out, std::string_view s) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view repl;
    switch (s[i]) {
    case '"':
      repl = "&#34;";
      break;
    case '\'':
      repl = "&#39;";
      break;
    case '&':
      repl = "&amp;";
      break;
    case '<':
      repl = "&lt;";
      break;
    case '>':
      repl = "&gt;";
      break;
    case '\0':
      repl = "\xEF\xBF\xBD";
      break;
    default:
      // Skips the flush below, so ordinary bytes stay in the pending run.
      continue;
    }
    out.append(s.substr(written, i - written));
    out.append(repl);
    written = i + 1;
  }
  out.append(s.substr(written));
}

namespace utf8 {

std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 1;
    // ASCII bytes skip Decode and keep width 1. Each bad byte gets its own U+FFFD, so a cut-off
    // sequence of two bytes, E2 82, becomes two of them.
    if (static_cast<unsigned char>(s[i]) >= 0x80 && Decode(s, i, width) == kRuneError &&
        width == 1) {
      out.append(s.substr(written, i - written));
      out += "\xEF\xBF\xBD";
      written = i + 1;
    }
    i += width;
  }
  out.append(s.substr(written));
  return out;
}

} // namespace utf8

void AppendHex(std::string &out, const unsigned char *bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first, so byte 0x0A becomes "0a".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
}

} // namespace text
