// The sincos that FFTW's twiddle factors are computed with.
//
// FFTW computes its twiddle factors with the C library's sincos, and glibc's and the mingw
// runtime's differ in the last bit now and then: the same transform gave different bits on Linux
// and on Windows (from 4096 points on), which the sympathetic strings made audible. The program
// therefore gives FFTW our portable sine and cosine on both systems. Here the definition carries
// the C name, the link pulls it in (--undefined=sincos, melvark-core/CMakeLists.txt) and the
// shared FFTW's reference binds to the executable's definition before glibc's.
#include "melvark-core/base/portable_math.h"

extern "C" void melvark_sincos(double x, double* s, double* c) __asm__("sincos");
extern "C" void melvark_sincos(double x, double* s, double* c) {
  *s = melvark::pmath::sin(x);
  *c = melvark::pmath::cos(x);
}

// Named by fft.cpp, so that this object is linked wherever transforms are: a sanitizer's runtime
// defines sincos too and, first on the link line, would satisfy --undefined=sincos alone.
namespace melvark {
extern const char fft_sincos_linked = 1;
}
