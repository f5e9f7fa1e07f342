// strconv's text forms for template values: the digits of floats as Go
// writes them for their width (32 or 64 bits), and quoted strings and runes.
// Digits come from std::to_chars, which rounds exactly and gives the
// shortest round-trip digits for float and double alike; the layout around
// them (when to use an exponent, how many decimals) follows strconv's ftoa.
#include "platform/template/strconv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/text/utf8.hpp"

namespace tmpl {

namespace {

// Decimal digits d[0..nd) with the decimal point after dp digits; as strconv's
// decimalSlice. Zero has nd == 0.
struct Digits {
  // readScientific stores digits without a bounds check, so the cap of 760 in precisionDigits must
  // stay below this size.
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Reads "[-]d[.ddd]e±XX" as written by to_chars(scientific).
void readScientific(const char *first, const char *last, Digits &digs) {
  // A sign is skipped, not recorded: AppendFloat passes magnitudes and writes the sign itself. The
  // text "1.25e+02" gives the digits 125 and exp 2, hence dp 3, which stands for 125.
  const char *p = first;
  if (p < last && *p == '-')
    ++p;
  digs.nd = 0;
  int exp = 0;
  for (; p < last && *p != 'e'; ++p) {
    if (*p == '.')
      continue;
    digs.d[digs.nd++] = *p;
  }
  if (p < last && *p == 'e') {
    ++p;
    bool neg = false;
    if (p < last && (*p == '+' || *p == '-'))
      neg = *p++ == '-';
    for (; p < last; ++p)
      exp = exp * 10 + (*p - '0');
    if (neg)
      exp = -exp;
  }
  // Drop trailing zeros: strconv's digit slices never hold them.
  while (digs.nd > 0 && digs.d[digs.nd - 1] == '0')
    --digs.nd;
  // The scientific form has one digit before its point, so dp is one more than the exponent: 5e-02
  // gives dp -1, that is 0.05.
  digs.dp = digs.nd == 0 ? 0 : exp + 1;
}

// The cast picks the float overload of to_chars, whose digits are the fewest that identify the
// value among floats. Without it 59.666668f would show the longer digits of its double value.
void shortestDigits(double f, bool is32, Digits &digs) {
  char buf[64];
  const auto r = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f),
                                      std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  readScientific(buf, r.ptr, digs);
}

// `n` significant digits, exactly rounded (n >= 1).
void precisionDigits(double f, int n, Digits &digs) {
  char buf[900];
  // Keeps the text within buf and the digits within Digits::d.
  n = std::min(n, 760);
  // to_chars counts the digits after the point, hence n - 1.
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, n - 1);
  readScientific(buf, r.ptr, digs);
}

// Writes prec digits after the point, padded with zeros when there are fewer: digits 125 with dp 3
// and prec 4 give 1.2500e+02. Surplus digits are cut, not rounded, so digs must come in already
// rounded.
void fmtE(std::string &out, bool neg, const Digits &digs, int prec, char fmt) {
  if (neg)
    out += '-';
  out += digs.nd == 0 ? '0' : digs.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(digs.nd, prec + 1);
    for (; i < m; ++i)
      out += digs.d[i];
    for (; i <= prec; ++i)
      out += '0';
  }
  out += fmt;
  int exp = digs.dp - 1;
  // Zero has no digits and dp 0, which would otherwise show as exponent -1.
  if (digs.nd == 0)
    exp = 0;
  out += exp < 0 ? '-' : '+';
  if (exp < 0)
    exp = -exp;
  // Go writes at least two exponent digits: e+05, e+21, e+100.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, exp);
    out.append(buf, r.ptr);
  }
}

// Digits 12 with dp 4 give 1200, the missing integer places being filled with zeros; digit 5 with
// dp -1 and prec 2 gives 0.05.
void fmtF(std::string &out, bool neg, const Digits &digs, int prec) {
  if (neg)
    out += '-';
  if (digs.dp > 0) {
    int m = std::min(digs.nd, digs.dp);
    out.append(digs.d, static_cast<std::size_t>(m));
    for (; m < digs.dp; ++m)
      out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is the index in d of the i-th decimal. Below 0 it is a zero between the point and the
      // first digit, from nd on a trailing zero.
      const int j = digs.dp + i - 1;
      out += (0 <= j && j < digs.nd) ? digs.d[j] : '0';
    }
  }
}

// strconv's formatDigits for 'g'.
void fmtG(std::string &out, bool neg, const Digits &digs, int prec, bool shortest) {
  // The exponent decides the layout. For shortest digits the limit is 6, so 123456 stays
  // positional and 1234567 becomes 1.234567e+06; at the low end 0.0001 stays and 0.00001 becomes
  // 1e-05.
  int eprec = prec;
  if (eprec > digs.nd && digs.nd >= digs.dp)
    eprec = digs.nd;
  if (shortest)
    eprec = 6;
  const int exp = digs.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > digs.nd)
      prec = digs.nd;
    fmtE(out, neg, digs, prec - 1, 'e');
    return;
  }
  if (prec > digs.dp)
    prec = digs.nd;
  fmtF(out, neg, digs, std::max(prec - digs.dp, 0));
}

// A close approximation of unicode.IsPrint outside ASCII: controls, format
// characters that are invisible, separators and non-characters are not.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F)
    return false;
  if (r < 0x7F)
    return true;
  if (r <= 0x9F || r == 0xAD)
    return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF)
    return false;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if (r >= 0xE000 && r <= 0xF8FF)
    return false;
  return true;
}

constexpr char kLowerHex[] = "0123456789abcdef";

} // namespace

void AppendQuotedRune(std::string &out, char32_t r, std::size_t width, std::string_view raw,
                      char quote) {
  // Just the quote in use is escaped, so an apostrophe in a double-quoted literal stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  // Width 1 tells a failed decode from a real U+FFFD in the text, which takes three bytes and is
  // copied by the branch below.
  if (r == 0xFFFD && width == 1 && !raw.empty() && static_cast<unsigned char>(raw[0]) >= 0x80) {
    const auto b = static_cast<unsigned char>(raw[0]);
    out += "\\x";
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 15];
    return;
  }
  if (isPrintRune(r)) {
    out.append(raw.substr(0, width));
    return;
  }
  switch (r) {
  case '\a':
    out += "\\a";
    return;
  case '\b':
    out += "\\b";
    return;
  case '\f':
    out += "\\f";
    return;
  case '\n':
    out += "\\n";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\t':
    out += "\\t";
    return;
  case '\v':
    out += "\\v";
    return;
  default:
    break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 15];
    out += kLowerHex[r & 15];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4)
      out += kLowerHex[(r >> s) & 15];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4)
      out += kLowerHex[(r >> s) & 15];
  }
}

// NaN and infinities leave first, as the digit code takes finite values. 'f' and 'e' with a
// precision go straight through to_chars; 'g' and the shortest forms go by way of Digits and the
// fmt functions.
void AppendFloat(std::string &out, double f, bool is32, char fmt, int prec) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-Inf" : "+Inf";
    return;
  }
  // signbit also catches negative zero, which f < 0 would miss.
  const bool neg = std::signbit(f);
  const double a = std::fabs(f);
  // Holds the largest double in fixed form: 309 integer digits, the point and the 700 decimals
  // allowed below.
  char buf[1100];
  if (fmt == 'f' && prec >= 0) {
    const auto r =
        std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, std::min(prec, 700));
    if (neg)
      out += '-';
    out.append(buf, r.ptr);
    if (prec > 700)
      out.append(static_cast<std::size_t>(prec - 700), '0');
    return;
  }
  if (fmt == 'e' && prec >= 0) {
    const auto r =
        std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, std::min(prec, 700));
    if (neg)
      out += '-';
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = s.find('e');
    out.append(s.substr(0, e));
    // The padding belongs to the mantissa, so it goes in before the exponent.
    if (prec > 700)
      out.append(static_cast<std::size_t>(prec - 700), '0');
    out.append(s.substr(e));
    return;
  }
  Digits digs_;
  Digits *digs = &digs_;
  const bool shortest = prec < 0;
  if (shortest) {
    shortestDigits(a, is32, *digs);
  } else {
    int n = prec;
    if (fmt == 'g' && n == 0)
      n = 1;
    if (fmt == 'f') {
      n = prec; // unreachable: handled above
    }
    precisionDigits(a, n, *digs);
    prec = n;
  }
  switch (fmt) {
  case 'e':
    fmtE(out, neg, *digs, shortest ? std::max(digs->nd - 1, 0) : prec, 'e');
    return;
  case 'f':
    // 1.25 has three digits and dp 1, so two decimals; 1200 has two digits and dp 4, so none.
    fmtF(out, neg, *digs, shortest ? std::max(digs->nd - digs->dp, 0) : prec);
    return;
  default:
    fmtG(out, neg, *digs, shortest ? digs->nd : prec, shortest);
    return;
  }
}

void AppendJSONFloat(std::string &out, double f, bool is32) {
  const double a = std::fabs(f);
  char fmt = 'f';
  if (a != 0) {
    if (is32) {
      // Compared as float: the float nearest to 1e-6 widens to slightly less than the double 1e-6
      // and would otherwise get an exponent.
      const float a32 = static_cast<float>(a);
      if (a32 < 1e-6f || a32 >= 1e21f)
        fmt = 'e';
    } else if (a < 1e-6 || a >= 1e21) {
      fmt = 'e';
    }
  }
  const std::size_t start = out.size();
  AppendFloat(out, f, is32, fmt, -1);
  if (fmt == 'e') {
    // e-09 becomes e-9, as encoding/json writes it.
    const std::size_t n = out.size() - start;
    // n counts just the text appended here, so earlier output is not touched. Exponents such as
    // e+21 and e-10 do not match and stay.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' &&
        out[out.size() - 2] == '0') {
      out[out.size() - 2] = out[out.size() - 1];
      out.pop_back();
    }
  }
}

void AppendQuoted(std::string &out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 1;
    const char32_t r = text::utf8::Decode(s, i, w);
    AppendQuotedRune(out, r, w, s.substr(i), '"');
    i += w;
  }
  out += '"';
}

} // namespace tmpl
