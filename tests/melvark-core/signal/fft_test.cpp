// The transforms give the same bits on every system: FFTW's twiddle factors come from the C
// library's sincos, which differs between glibc and the mingw runtime, so the program supplies
// its own (fft.cpp). These folds were taken on Linux; the Windows build must give them too.
#include "melvark-core/signal/fft.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark-core/rng.h"

namespace melvark {
namespace {

std::uint64_t fold(std::uint64_t h, double v) {
  h ^= std::bit_cast<std::uint64_t>(v);
  h *= 0x100000001b3ull;
  return h ^ (h >> 29);
}

TEST(RealFft, SameBitsOnEverySystem) {
  struct Case {
    std::size_t n;
    std::uint64_t want;
  };
  // Sizes the engine uses (powers of two and a sample rate's worth) past the small ones that
  // need no twiddle factors of their own.
  const Case cases[] = {
      {1024, 0x42006a3d0721c37eull},  {4096, 0x5a17283adfdf2363ull},
      {8192, 0x09ff286a5c047d8bull},  {65536, 0x8cd5266aabf5b813ull},
      {96000, 0x989388f6636cc236ull},
  };
  std::string got;
  for (const Case& c : cases) {
    const RealFft<double>& fft = shared_real_fft<double>(c.n);
    ASSERT_TRUE(fft.valid());
    AlignedVec<double> in(c.n), back(c.n);
    AlignedVec<std::complex<double>> spectrum(c.n / 2 + 1);
    Rng rng(c.n);
    for (double& x : in) x = rng.uniform() - 0.5;
    fft.forward(in.data(), spectrum.data());
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& z : spectrum) h = fold(fold(h, z.real()), z.imag());
    fft.inverse(spectrum.data(), back.data());
    for (double x : back) h = fold(h, x);
    EXPECT_EQ(h, c.want) << c.n << " points";
    got += fmt::format("{{{}, 0x{:016x}ull}}, ", c.n, h);
  }
  if (HasFailure()) ADD_FAILURE() << "this build's folds: " << got;
}

// Two real signals from one complex transform of X1 + iX2 (their whole Hermitian spectra): the
// real parts are the first signal and the imaginary parts the second, as two real inverse
// transforms give them, to rounding.
TEST(ComplexInverseFft, TwoRealSignalsFromOneTransform) {
  for (std::size_t n : {std::size_t{8}, std::size_t{512}, std::size_t{1000}}) {
    const RealFft<double> real(n);
    const ComplexInverseFft complex(n);
    ASSERT_TRUE(real.valid() && complex.valid());
    const std::size_t bins = n / 2 + 1;
    AlignedVec<std::complex<double>> a(bins), b(bins), scratch(bins), whole(n), out(n);
    Rng rng(n);
    for (std::size_t k = 0; k < bins; ++k) {
      a[k] = {rng.uniform() - 0.5, rng.uniform() - 0.5};
      b[k] = {rng.uniform() - 0.5, rng.uniform() - 0.5};
    }
    // The end bins of a real signal's spectrum are real.
    for (std::size_t k : {std::size_t{0}, n / 2}) {
      if (n % 2 == 0 || k == 0) {
        a[k].imag(0.0);
        b[k].imag(0.0);
      }
    }
    const std::complex<double> i(0.0, 1.0);
    for (std::size_t k = 0; k < bins; ++k) {
      whole[k] = a[k] + i * b[k];
      if (k != 0 && n - k != k) whole[n - k] = std::conj(a[k]) + i * std::conj(b[k]);
    }
    const AlignedVec<std::complex<double>> kept = whole;
    complex.inverse(whole.data(), out.data());
    EXPECT_EQ(whole, kept) << "the input is left as it was";
    AlignedVec<double> first(n), second(n);
    scratch = a;
    real.inverse(scratch.data(), first.data());
    scratch = b;
    real.inverse(scratch.data(), second.data());
    double worst = 0, scale = 0;
    for (std::size_t j = 0; j < n; ++j) {
      worst = std::max(
          {worst, std::abs(out[j].real() - first[j]), std::abs(out[j].imag() - second[j])});
      scale = std::max({scale, std::abs(first[j]), std::abs(second[j])});
    }
    EXPECT_LT(worst, 1e-13 * scale) << n << " points";
  }
}

TEST(ComplexInverseFft, SameBitsOnEverySystem) {
  // The strike residual's size, whose frames must repeat on every system.
  const std::size_t n = 512;
  const ComplexInverseFft fft(n);
  ASSERT_TRUE(fft.valid());
  AlignedVec<std::complex<double>> in(n), out(n);
  Rng rng(n);
  for (auto& z : in) z = {rng.uniform() - 0.5, rng.uniform() - 0.5};
  fft.inverse(in.data(), out.data());
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& z : out) h = fold(fold(h, z.real()), z.imag());
  EXPECT_EQ(h, 0xe5d712df27de7a69ull) << fmt::format("this build's fold: 0x{:016x}ull", h);
}

}  // namespace
}  // namespace melvark
