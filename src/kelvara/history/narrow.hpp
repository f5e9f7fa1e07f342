// A 64-bit value as a reading: the nearest 32-bit float, as IEEE 754
// rounding gives it, also beyond the float range, where a plain cast is
// undefined. The day cache stores its REALs as doubles and the dashboard
// works in doubles for a moment; both come back to float here.
#pragma once

#include <cfloat>
#include <cmath>

namespace kelvara {

/// `d` rounded to the nearest float: from half an ulp past the largest float
/// on, an infinity; a NaN stays a NaN; values written from floats come back
/// unchanged.
[[nodiscard]] inline float narrowToFloat(double d) {
  // Half an ulp above FLT_MAX: from here on, rounding to nearest gives infinity.
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  const double magnitude = std::fabs(d);
  if (magnitude >= kOverflow)
    return d > 0 ? HUGE_VALF : -HUGE_VALF;
  if (magnitude > static_cast<double>(FLT_MAX))
    return d > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(d);
}

} // namespace kelvara
