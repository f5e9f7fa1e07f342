// Small helpers shared by the pages: the password hash and the two template
// functions "divide" and "HTMLDateFormat". All are pure functions that never
// fail; the template engine registers the latter two and inserts their
// results as raw HTML.
//
//   tools::Hash("")                        // "e3b0c442…b855"
//   tools::TemplateDivide(12345, 1)        // "1.23 * 10<sup>4</sup>"
//   tools::TemplateHTMLDateFormat(date)    // "2023-01-15"
#pragma once

#include <string>
#include <string_view>

#include "platform/time/instant.hpp"

namespace tools {

/// The SHA-256 digest of the bytes of `toHash` as 64 lower-case hex digits.
[[nodiscard]] std::string Hash(std::string_view toHash);

/// num1 / num2 in single precision, written with two decimals; a quotient of
/// 1000 and more, or below 0.01, as "m * 10<sup>e</sup>". Negative, zero,
/// infinite and NaN quotients never take that form ("+Inf", "-Inf", "NaN").
[[nodiscard]] std::string TemplateDivide(float num1, float num2);

/// "YYYY-MM-DD" of `date` on its own zone's clock (the value of an HTML date
/// input), or "" for the zero instant.
[[nodiscard]] std::string TemplateHTMLDateFormat(const ktime::Instant &date);

/// The decimal text of `x` rounded to two decimals (half away from zero): the
/// fewest digits that read back as the rounded value, never an exponent.
[[nodiscard]] std::string FormatTwoDecimals(double x);
/// The same with three decimals, as the export writes its figures.
[[nodiscard]] std::string FormatThreeDecimals(double x);

namespace detail {
/// The natural logarithm used by TemplateDivide (exposed for its tests).
[[nodiscard]] double NaturalLog(double x);
/// 10 to the power `n`, as TemplateDivide scales by it (exposed for its tests).
[[nodiscard]] double PowerOfTen(int n);
} // namespace detail

} // namespace tools
