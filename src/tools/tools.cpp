// Hash, and the number and date formatting of the template functions.
//
// The decimal logarithm and the power of ten in "divide" are computed with our
// own portable routines rather than the C library's, so that the point where a
// quotient switches to the "* 10<sup>e</sup>" form is the same on every
// platform: glibc's log and pow may differ from them in the last bit, and that
// bit decides e.g. whether 1000 reads "1000" or "1 * 10<sup>3</sup>".
#include "tools/tools.hpp"

#include <nettle/sha2.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/text/text.hpp"
#include "platform/time/format.hpp"

namespace tools {

namespace detail {

// Natural logarithm after fdlibm's e_log.c: argument reduction to [√2/2, √2)
// and a degree-14 minimax polynomial; error below 1 ulp.
double NaturalLog(double x) {
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kL1 = 6.666666666666735130e-01;
  constexpr double kL2 = 3.999999999940941908e-01;
  constexpr double kL3 = 2.857142874366239149e-01;
  constexpr double kL4 = 2.222219843214978396e-01;
  constexpr double kL5 = 1.818357216161805012e-01;
  constexpr double kL6 = 1.531383769920937332e-01;
  constexpr double kL7 = 1.479819860511658591e-01;
  constexpr double kSqrt2Half = 0.70710678118654752440084436210484903928483593768847;

  if (std::isnan(x) || x == std::numeric_limits<double>::infinity())
    return x;
  if (x < 0)
    return std::numeric_limits<double>::quiet_NaN();
  if (x == 0)
    return -std::numeric_limits<double>::infinity();

  int exponent = 0;
  double f1 = std::frexp(x, &exponent);
  if (f1 < kSqrt2Half) {
    f1 *= 2;
    --exponent;
  }
  const double f = f1 - 1;
  const double k = exponent;
  const double s = f / (2 + f);
  const double s2 = s * s;
  const double s4 = s2 * s2;
  const double t1 = s2 * (kL1 + s4 * (kL3 + s4 * (kL5 + s4 * kL7)));
  const double t2 = s4 * (kL2 + s4 * (kL4 + s4 * kL6));
  const double r = t1 + t2;
  const double hfsq = 0.5 * f * f;
  return k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);
}

// 10^n for an integer n by repeated squaring on the mantissa, and for a
// negative n one final division: 10^-3 is then exactly the double nearest
// 0.001, as a correctly rounded pow would give.
double PowerOfTen(int n) {
  if (n == 0)
    return 1;
  int xe = 0;
  double x1 = std::frexp(10.0, &xe);
  double a1 = 1;
  int ae = 0;
  for (std::int64_t i = n < 0 ? -static_cast<std::int64_t>(n) : n; i != 0; i >>= 1) {
    if (i & 1) {
      a1 *= x1;
      ae += xe;
    }
    x1 *= x1;
    xe <<= 1;
    if (x1 < .5) {
      x1 += x1;
      --xe;
    }
  }
  if (n < 0) {
    a1 = 1 / a1;
    ae = -ae;
  }
  return std::ldexp(a1, ae);
}

} // namespace detail

namespace {

// The shortest digits that read back as `x`, written positionally (padded
// with zeros, never with an exponent), with Go's names for the special values.
// The digits come from the shortest scientific form: a fixed-format to_chars
// would print the exact binary value of large numbers instead
// (999999999999999868928 rather than 999999999999999900000).
std::string PlainDecimal(double x) {
  if (std::isnan(x))
    return "NaN";
  if (std::isinf(x))
    return x > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);

  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa)
    if (c != '.')
      digits += c;
  // The value is 0.<digits> × 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

} // namespace

// nettle's digest is a plain function: OpenSSL 3's EVP route would set up
// its provider machinery at the first call, megabytes of resident memory for
// a process that otherwise needs OpenSSL only for https.
std::string Hash(std::string_view toHash) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, toHash.size(), reinterpret_cast<const std::uint8_t *>(toHash.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string out;
  text::AppendHex(out, digest, sizeof digest);
  return out;
}

std::string FormatTwoDecimals(double x) {
  return PlainDecimal(std::round(x * 100) / 100);
}

std::string FormatThreeDecimals(double x) {
  return PlainDecimal(std::round(x * 1000) / 1000);
}

std::string TemplateDivide(float num1, float num2) {
  const float quotient = num1 / num2; // single precision, then widened
  const double division = static_cast<double>(quotient);
  const double exponent = std::floor(detail::NaturalLog(division) * 0.4342944819032518);
  // Zero, negative, infinite and NaN quotients have no finite logarithm.
  const int powerOfTen = std::isfinite(exponent) ? static_cast<int>(exponent) : 0;
  if (powerOfTen >= -2 && powerOfTen <= 2)
    return FormatTwoDecimals(division);
  const double preComma = division / detail::PowerOfTen(powerOfTen);
  return FormatTwoDecimals(preComma) + " * 10<sup>" + std::to_string(powerOfTen) + "</sup>";
}

std::string TemplateHTMLDateFormat(const ktime::Instant &date) {
  return date.IsZero() ? std::string() : ktime::FormatDate(date.CalendarDate());
}

} // namespace tools
