// The sincos that FFTW's twiddle factors are computed with (see fft_sincos_posix.cpp): our
// portable sine and cosine, not the mingw runtime's x87 ones. The runtime defines sincos in one
// object with functions other libraries need, so a definition of our own would clash; the static
// link instead renames every call of sincos to __wrap_sincos (--wrap=sincos,
// melvark-core/CMakeLists.txt).
#include "melvark-core/base/portable_math.h"

extern "C" void __wrap_sincos(double x, double* s, double* c) {
  *s = melvark::pmath::sin(x);
  *c = melvark::pmath::cos(x);
}

// Named by fft.cpp, so that this object is linked wherever transforms are.
namespace melvark {
extern const char fft_sincos_linked = 1;
}
