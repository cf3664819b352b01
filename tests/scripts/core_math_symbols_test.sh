#!/usr/bin/env bash
# The engine library calls no C-library function whose last bit differs between systems: every
# exp, pow, sin, cos, log, atan2, hypot, cabs... of the sound goes through melvark-core's portable
# functions (a std:: call that slipped in, or a std::abs of a complex number, shows here as an
# undefined symbol). The exact ones (sqrt, fmod, ldexp, rounding) are allowed.
#   core_math_symbols_test.sh LIBMELVARK_CORE.a
set -euo pipefail
lib=$1
[ -f "$lib" ] || { echo "core_math_symbols_test: no library $lib" >&2; exit 1; }
functions='exp|exp2|expm1|log|log2|log10|log1p|pow|sin|cos|tan|sincos|asin|acos|atan|atan2|sinh|cosh|tanh|asinh|acosh|atanh|cbrt|hypot|erf|erfc|tgamma|lgamma|cabs|carg|cexp|clog|cpow|csqrt|csin|ccos|__[a-z0-9]+_finite'
found=$(nm -A "$lib" 2>/dev/null | grep -E " U (${functions})f?l?$" |
  grep -v 'portable_math\|fft_sincos' || true)
if [ -n "$found" ]; then
  echo "melvark-core calls the C library's mathematics (use pmath::):" >&2
  echo "$found" >&2
  exit 1
fi
echo "no C-library transcendental function called from melvark-core"
