// The transforms give the same bits on every system: FFTW's twiddle factors come from the C
// library's sincos, which differs between glibc and the mingw runtime, so the program supplies
// its own (fft.cpp). These folds were taken on Linux; the Windows build must give them too.
#include "melvark-core/fft.h"

#include <bit>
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

}  // namespace
}  // namespace melvark
