// Number texts: the shortest decimal that reads back to the same 64-bit value, in the two
// forms the system prints.
#pragma once

#include <string>

namespace melvark {

// Plain decimal, never an exponent, no fractional part for whole numbers:
// 1 -> "1", 0.45 -> "0.45", 1e12 -> "1000000000000", NaN -> "NaN", inf -> "inf".
std::string plain_number(double x);

// For messages that echo a number someone gave: `plain_number` for everyday sizes (magnitude
// from 1e-6 to below 1e15, and 0), the exponent form beyond, so 1e308 is "1e308", not 309
// digits. The float form is the shortest that reads back to the same 32-bit value: 1e38f is
// "1e38". NaN and infinities as in `plain_number`.
std::string readable_number(double x);
std::string readable_number(float x);

// The debug form used inside cache keys: always a fractional part ("1.0", "-21.99"), and the
// exponent form from 1e16 and below 1e-4 (except 0): "1e16", "2.5e-5".
std::string debug_number(double x);

}  // namespace melvark
