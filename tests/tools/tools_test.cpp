// Tests of Hash and the template functions "divide" and "HTMLDateFormat".
#include "tools/tools.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(Hash, LowerCaseHexSHA256) {
  struct Case {
    const char *name;
    // Held as std::string, not a C string, so an input can carry a NUL: the last case passes the
    // length 10 explicitly, since construction from the bare literal would stop after "ss" and
    // hash five bytes.
    std::string input;
    const char *want;
  };
  const Case kCases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"password", "password", "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7"},
      {"UTF-8 and a NUL byte", std::string("p\xC3\xA4ss\0word", 10),
       "ddbb00fe0cb3452f6c7728df09ddebc068dc203e2b7df50abeac079caeba8f62"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hash(c.input), c.want);
  }
}

TEST(TemplateDivide, Table) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The operands are floats, so each row fixes the result of single-precision rounding as well as
  // the formatting.
  struct Case {
    float num1, num2;
    const char *want;
  };
  // Scaling is chosen from the unrounded quotient: 999.999 stays plain although it prints as 1000,
  // while 1000 itself is scaled. The mantissa is not normalised again after rounding, so 9996
  // gives 9.996 and then "10 * 10<sup>3</sup>". Large negative quotients stay plain, as -5000
  // shows.
  static constexpr Case kCases[] = {
      {1, 3, "0.33"},
      {2, 3, "0.67"},
      {500, 2, "250"},
      {999.999f, 1, "1000"},
      {1000, 1, "1 * 10<sup>3</sup>"},
      {12345, 1, "1.23 * 10<sup>4</sup>"},
      {9996, 1, "10 * 10<sup>3</sup>"},
      {1, 1000, "1 * 10<sup>-3</sup>"},
      {1, 100, "10 * 10<sup>-3</sup>"}, // the float quotient lies just below 0.01
      {0, 5, "0"},
      {-5, 2, "-2.5"},
      {-5000, 1, "-5000"},
      {1, 1100, "9.09 * 10<sup>-4</sup>"},
      {5, 0, "+Inf"},
      {-5, 0, "-Inf"},
      {0, 0, "NaN"},
      {kInf, kInf, "NaN"},
      {0, -5, "-0"},
      {kInf, 1, "+Inf"},
      {1, kInf, "0"},
      {3.4e38f, 1, "3.4 * 10<sup>38</sup>"},
      {1e-45f, 1, "1.4 * 10<sup>-45</sup>"}, // the smallest subnormal float
      {0.01f, 1, "10 * 10<sup>-3</sup>"},
      {0.011f, 1, "0.01"},
      {123, 1, "123"},
      {-0.004f, 1, "-0"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.num1) + " / " + std::to_string(c.num2));
    EXPECT_EQ(TemplateDivide(c.num1, c.num2), c.want);
  }
}

TEST(TemplateDivide, TwoDecimalText) {
  struct Case {
    double x;
    const char *want;
  };
  // The sign survives rounding to zero, so -0.001 gives "-0". For 0.125, scaling by 100 gives
  // 12.5, which rounds to 13 and yields 0.13.
  static constexpr Case kCases[] = {
      {0.125, "0.13"}, // halves go away from zero
      {-0.125, "-0.13"},
      {2.675, "2.68"}, // 2.67499… in binary, but × 100 rounds to 267.5
      {0.1, "0.1"},
      {1e21, "999999999999999900000"}, // never an exponent; shortest digits padded
      {123456789.125, "123456789.13"},
      {-3.3999999521443642e38, "-339999995214436420000000000000000000000"},
      {1.005e-7, "0"},
      {-0.001, "-0"},
      {1234.5678, "1234.57"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(FormatTwoDecimals(c.x), c.want);
  }
}

// The portable logarithm and power must agree with the C library within one
// unit in the last place: a wrong constant would show far beyond that.
TEST(TemplateDivide, PortableLogAndPowerAreAccurate) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937_64 random(7);
  // Drawing the exponent uniformly spreads samples over the magnitudes; the range takes in the
  // positive floats, from 2^-149 to just under 2^128.
  std::uniform_real_distribution<double> exponent(-150, 130);
  for (int i = 0; i < 20000; ++i) {
    const double x = std::pow(2.0, exponent(random));
    const double want = std::log(x);
    const double got = detail::NaturalLog(x);
    // The relative bound sits just above 2^-52, about 2.22e-16; the tiny absolute term keeps it
    // above zero if the logarithm is 0. ASSERT ends the loop at the first miss.
    ASSERT_LE(std::abs(got - want), std::abs(want) * 2.3e-16 + 1e-300) << x;
  }
  EXPECT_EQ(detail::NaturalLog(1), 0);
  EXPECT_TRUE(std::isnan(detail::NaturalLog(-1)));
  EXPECT_EQ(detail::NaturalLog(0), -std::numeric_limits<double>::infinity());
  // Covers the decimal exponents of floats, -45 to 38, with one to spare at each end.
  for (int n = -46; n <= 39; ++n) {
    SCOPED_TRACE(n);
    const double want = std::pow(10.0, n);
    EXPECT_LE(std::abs(detail::PowerOfTen(n) - want), want * 4.5e-16);
    // 10^22 is the largest power of ten a double holds exactly, because 5^22 still fits in 53 bits
    // and 5^23 does not.
    if (n >= 0 && n <= 22) {
      EXPECT_EQ(detail::PowerOfTen(n), want); // exact powers stay exact
    }
  }
  EXPECT_EQ(detail::PowerOfTen(-3), 0.001);
}

TEST(TemplateHTMLDateFormat, DateOnTheInstantsOwnClock) {
  struct Case {
    const char *name;
    ktime::Instant date;
    const char *want;
  };
  // The zoned rows fall on another day in UTC: 23:30 at -5 hours is 04:30 on the 16th, and 00:30
  // at +2 hours is 22:30 on the 14th. Converting to UTC before formatting would therefore fail
  // them.
  const Case kCases[] = {
      {"zero instant", ktime::Instant(), ""},
      {"zero instant in another zone", ktime::Instant().In(ktime::Zone::Fixed(3600)), ""},
      {"UTC midnight", ktime::ParseDate("2023-01-15").value(), "2023-01-15"},
      {"late evening west of UTC",
       ktime::Instant::FromCivil(2023, 1, 15, 23, 30, 0, 0, ktime::Zone::Fixed(-5 * 3600)),
       "2023-01-15"},
      {"early morning east of UTC",
       ktime::Instant::FromCivil(2023, 1, 15, 0, 30, 0, 0, ktime::Zone::Fixed(2 * 3600)),
       "2023-01-15"},
      {"year 1, one second after zero",
       ktime::Instant::FromCivil(1, 1, 1, 0, 0, 1, 0, ktime::Zone::UTC()), "0001-01-01"},
      {"year 10000", ktime::Instant::FromCivil(10000, 2, 3, 0, 0, 0, 0, ktime::Zone::UTC()),
       "10000-02-03"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TemplateHTMLDateFormat(c.date), c.want);
  }
}

} // namespace
} // namespace tools
