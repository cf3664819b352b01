// Number texts: the shortest decimal that reads back to the same 64-bit value, in the two
// forms the system prints.
#pragma once

#include <string>

namespace melvark {

// Plain decimal, never an exponent, no fractional part for whole numbers:
// 1 -> "1", 0.45 -> "0.45", 1e12 -> "1000000000000", NaN -> "NaN", inf -> "inf".
std::string plain_number(double x);

// The debug form used inside cache keys: always a fractional part ("1.0", "-21.99"), and the
// exponent form from 1e16 and below 1e-4 (except 0): "1e16", "2.5e-5".
std::string debug_number(double x);

}  // namespace melvark
