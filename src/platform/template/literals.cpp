// Go's literal syntax for template constants: quoted strings (strconv's
// Unquote) and number literals as ideal constants.
#include "platform/template/literals.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace tmpl {

// Clears `out` first and appends as it decodes, so a refusal can leave half the text there; the
// callers in the parser use it only after true. `in` must not view `out`'s own buffer. The quote
// character picks the rules: a backquote takes the text nearly as it stands, the others go through
// the escape loop.
bool Unquote(std::string_view in, std::string &out, char32_t *rune) {
  out.clear();
  // A lone quote would otherwise pass as both its own opening and closing quote.
  if (in.size() < 2)
    return false;
  const char q = in.front();
  if (in.back() != q)
    return false;
  std::string_view s = in.substr(1, in.size() - 2);
  // Raw text knows no escapes, so a backslash stays a backslash, but carriage returns are dropped:
  // a CRLF line end inside the literal becomes a plain newline.
  if (q == '`') {
    for (char ch : s)
      if (ch != '\r')
        out += ch;
    return true;
  }
  for (std::size_t i = 0; i < s.size();) {
    const char ch = s[i];
    if (ch == q)
      return false;
    if (ch != '\\') {
      out += ch;
      ++i;
      continue;
    }
    // A backslash as the last character of the body has nothing to escape. From here on `i` stands
    // just past the escape letter.
    if (++i >= s.size())
      return false;
    const char e = s[i++];
    switch (e) {
    case 'a':
      out += '\a';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'v':
      out += '\v';
      break;
    case '\\':
      out += '\\';
      break;
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: \" is refused inside '…' and \' inside "…".
      if (e != q)
        return false;
      out += e;
      break;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed at 2, 4 or 8, so even \U fills no more than the 32 bits of `v`.
      const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size())
        return false;
      char32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int h = text::HexDigit(s[i + k]);
        if (h < 0)
          return false;
        v = v * 16 + static_cast<char32_t>(h);
      }
      i += n;
      if (e == 'x') {
        out += static_cast<char>(v);
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
          return false;
        text::utf8::Append(out, v);
      }
      break;
    }
    default:
      // Octal takes exactly three digits, the first already read: \101 is 65, 'A', while \400
      // would be 256 and is refused.
      if (e >= '0' && e <= '7') {
        if (i + 2 > s.size())
          return false;
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          const char d = s[i++];
          if (d < '0' || d > '7')
            return false;
          v = v * 8 + (d - '0');
        }
        if (v > 255)
          return false;
        out += static_cast<char>(v);
        break;
      }
      return false;
    }
  }
  if (q == '\'') {
    // Exactly one code point, or one byte written as \x or octal.
    if (out.empty())
      return false;
    // The test looks at the source, not at the result, because a byte such as '\xff' is no UTF-8
    // on its own and could not be decoded below.
    const bool byteEscape =
        s.size() >= 2 && s[0] == '\\' && (s[1] == 'x' || (s[1] >= '0' && s[1] <= '7'));
    if (byteEscape) {
      if (out.size() != 1)
        return false;
      // Going through unsigned char keeps bytes above 127 positive: '\xff' gives 255.
      if (rune != nullptr)
        *rune = static_cast<unsigned char>(out[0]);
      return true;
    }
    std::size_t w = 1;
    const char32_t r = text::utf8::Decode(out, 0, w);
    // The first code point has to use up all of `out`; 'ab' decodes one byte of two and is
    // refused.
    if (w != out.size() || (r == text::utf8::kRuneError && w == 1 && out != "\xEF\xBF\xBD"))
      return false;
    if (rune != nullptr)
      *rune = r;
    return true;
  }
  return true;
}

// Takes off the sign, the underscores and the base prefix in that order, then reads the bare
// digits as an unsigned integer or a double and puts the sign back at the end. `out` is set only
// on success, `why` only on failure.
bool ParseNumber(std::string_view text, Value &out, std::string &why) {
  std::string s;
  bool neg = false;
  std::string_view t = text;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) {
    why = "illegal number syntax: \"" + std::string(text) + "\"";
    return false;
  }
  if (t.back() == 'i') {
    why = "complex numbers are not supported: \"" + std::string(text) + "\"";
    return false;
  }
  // Underscores may only separate digits.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      if (i == 0 || i + 1 >= t.size() || t[i + 1] == '_') {
        why = "illegal number syntax: \"" + std::string(text) + "\"";
        return false;
      }
      continue;
    }
    s += t[i];
  }
  int base = 10;
  std::string_view body = s;
  // More than two characters are required, so a bare "0x" keeps its 'x', which the decimal reading
  // then stops at and refuses.
  const bool hexPrefix = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hexPrefix) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2;
    body.remove_prefix(2);
  }
  // In hex an 'e' is a digit, so 0x1e is the int 30 and the exponent letter is 'p'. Octal and
  // binary literals have no float form here.
  const bool isFloat = hexPrefix
                           ? body.find_first_of("pP.") != std::string_view::npos
                           : (base == 10 && body.find_first_of(".eE") != std::string_view::npos);
  if (!isFloat) {
    if (base == 10 && body.size() > 1 && body[0] == '0')
      base = 8; // a leading zero means octal, as in Go
    std::uint64_t u = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
    // Reading must also reach the end of the text: in "08" the base is 8, the 8 is no digit of it,
    // and the literal is refused.
    if (body.empty() || r.ec != std::errc() || r.ptr != body.data() + body.size()) {
      why = r.ec == std::errc::result_out_of_range
                ? "integer overflow: \"" + std::string(text) + "\""
                : "illegal number syntax: \"" + std::string(text) + "\"";
      return false;
    }
    // The negative side reaches one further: -9223372036854775808 fits, the same digits without
    // the sign do not.
    if (u > (neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1)) {
      why = std::string(text) + " overflows int";
      return false;
    }
    // Negating while still unsigned avoids signed overflow for the lowest int64, whose magnitude
    // no int64 can hold.
    out = Value(neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u));
    return true;
  }
  double d = 0;
  std::from_chars_result r{};
  if (hexPrefix) {
    r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::hex);
  } else {
    r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  }
  if (body.empty() || r.ptr != body.data() + body.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    why = "illegal number syntax: \"" + std::string(text) + "\"";
    return false;
  }
  if (r.ec == std::errc::result_out_of_range && std::fabs(d) > 1) {
    why = "illegal number syntax: \"" + std::string(text) + "\"";
    return false;
  }
  out = Value(neg ? -d : d);
  return true;
}

} // namespace tmpl
