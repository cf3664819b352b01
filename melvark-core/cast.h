// Saturating float-to-integer conversion. A plain cast of an out-of-range value or a NaN is
// undefined behaviour; the sound code relies on clamping (NaN becomes 0).
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace melvark {

template <std::integral I, std::floating_point F>
constexpr I saturate_cast(F x) {
  if (std::isnan(x)) return 0;
  // The limits are exact powers of two (or zero), so comparing in F is exact.
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(x);  // truncates toward zero
}

}  // namespace melvark
