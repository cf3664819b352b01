// The inputs the portable functions are checked on: per function, arguments drawn with a fixed
// seed from ranges of exponents (so that tiny, huge and subnormal arguments come up as often as
// ordinary ones), the same on every system.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "melvark-core/base/portable_math.h"
#include "melvark-core/rng.h"

namespace melvark::portable_math_cases {

// |x| = (1 + random mantissa) 2^e with e uniform in [min_exp, max_exp] (below -1022: subnormal),
// then offset + |x| with the sign given (0: either, at random). Pure integer work, so the
// arguments do not depend on any C library.
struct Range {
  int min_exp, max_exp;
  int sign;
  double offset = 0.0;
};

inline double draw(Rng& rng, const Range& r) {
  const std::uint64_t span = static_cast<std::uint64_t>(r.max_exp - r.min_exp + 1);
  const int e = r.min_exp + static_cast<int>(rng.next() % span);
  const std::uint64_t mantissa = rng.next() >> 12;
  std::uint64_t bits;
  if (e >= -1022) {
    bits = (static_cast<std::uint64_t>(e + 1023) << 52) | mantissa;
  } else {
    const int shift = -1022 - e;
    bits = shift > 52 ? 1 : ((mantissa | (1ull << 52)) >> shift);
  }
  double v = std::bit_cast<double>(bits);
  if (r.sign < 0 || (r.sign == 0 && (rng.next() & 1))) v = -v;
  return r.offset + v;
}

struct Unary {
  const char* name;
  double (*ours)(double);
  Range range;
};
struct Binary {
  const char* name;
  double (*ours)(double, double);
  Range x, y;
};

inline constexpr int kDraws = 20000;

inline const std::vector<Unary>& unaries() {
  static const std::vector<Unary> cases = {
      {"exp", pmath::exp, {-40, 10, 0}},
      {"exp2", pmath::exp2, {-40, 11, 0}},
      {"expm1", pmath::expm1, {-60, 7, 0}},
      {"log", pmath::log, {-1074, 1023, 1}},
      {"log near 1", pmath::log, {-53, -3, 0, 1.0}},
      {"log2", pmath::log2, {-1074, 1023, 1}},
      {"log2 near 1", pmath::log2, {-53, -3, 0, 1.0}},
      {"log10", pmath::log10, {-1074, 1023, 1}},
      {"log10 near 1", pmath::log10, {-53, -3, 0, 1.0}},
      {"sin", pmath::sin, {-30, 6, 0}},
      {"sin huge", pmath::sin, {6, 1023, 0}},
      {"cos", pmath::cos, {-30, 6, 0}},
      {"cos huge", pmath::cos, {6, 1023, 0}},
      {"tan", pmath::tan, {-30, 6, 0}},
      {"tan huge", pmath::tan, {6, 1023, 0}},
      {"atan", pmath::atan, {-40, 70, 0}},
      {"acos", pmath::acos, {-40, -1, 0}},
      {"acos near 1", pmath::acos, {-53, -2, -1, 1.0}},
      {"cbrt", pmath::cbrt, {-1074, 1023, 0}},
  };
  return cases;
}

inline const std::vector<Binary>& binaries() {
  static const std::vector<Binary> cases = {
      {"pow", pmath::pow, {-30, 30, 1}, {-12, 6, 0}},
      {"pow near 1", pmath::pow, {-45, -4, 0, 1.0}, {0, 20, 0}},
      {"atan2", pmath::atan2, {-30, 30, 0}, {-30, 30, 0}},
      {"atan2 wide", pmath::atan2, {-1074, 1023, 0}, {-1074, 1023, 0}},
      {"hypot", pmath::hypot, {-30, 30, 0}, {-30, 30, 0}},
      {"hypot wide", pmath::hypot, {-1074, 1023, 0}, {-1074, 1023, 0}},
  };
  return cases;
}

// The seed of a case: its place in the tables, so adding a case changes no other's inputs.
inline Rng rng_for(int index) { return Rng(0x5eed0000u + static_cast<std::uint64_t>(index)); }

}  // namespace melvark::portable_math_cases
