// The portable functions on both systems: C's special values, the overloads behaving as
// <cmath>'s, and the exact bits over a fixed set of arguments (the same test passes on Linux and
// under Wine, which is the point of these functions). Their accuracy against glibc is checked on
// Linux by portable_math_accuracy_test.cpp.
#include "melvark-core/base/portable_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark-core/base/portable_math_cases.h"

#include "test_util.h"

namespace melvark {
namespace {

using testing::kInf;
using testing::kNaN;
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = 0x0.0000000000001p-1022;  // the smallest subnormal

std::int64_t ordered(double x) {
  const auto i = std::bit_cast<std::int64_t>(x);
  return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
}
// Places apart, with NaN equal to NaN and +0 one place from -0.
std::int64_t places_apart(double a, double b) {
  if (a != a || b != b) return (a != a) == (b != b) ? 0 : std::numeric_limits<std::int64_t>::max();
  const std::int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

struct Special {
  const char* call;
  double got, want;
  int ulps;  // 0: exactly (signed zeros too)
};

TEST(PortableMath, SpecialValuesFollowC) {
  const double pi = 0x1.921fb54442d18p+1, pio2 = 0x1.921fb54442d18p+0;
  const double pio4 = 0x1.921fb54442d18p-1, three_pio4 = 0x1.2d97c7f3321d2p+1;
  const double hard = 0x1.6ac5b262ca1ffp+849;  // 6381956970095103 2^797, next to a multiple of pi/2
  const Special cases[] = {
      {"exp(0)", pmath::exp(0.0), 1.0, 0},
      {"exp(-0)", pmath::exp(-0.0), 1.0, 0},
      {"exp(inf)", pmath::exp(kInf), kInf, 0},
      {"exp(-inf)", pmath::exp(-kInf), 0.0, 0},
      {"exp(nan)", pmath::exp(kNaN), kNaN, 0},
      {"exp(710)", pmath::exp(710.0), kInf, 0},
      {"exp(-746)", pmath::exp(-746.0), 0.0, 0},
      {"exp(tiny)", pmath::exp(kTiny), 1.0, 0},
      {"exp(1)", pmath::exp(1.0), 0x1.5bf0a8b145769p+1, 1},
      {"exp(709.78)", pmath::exp(709.78), 0x1.fe9ce5c4c52b4p+1023, 1},
      {"exp(-745.13)", pmath::exp(-745.13), kTiny, 0},
      {"exp2(3)", pmath::exp2(3.0), 8.0, 0},
      {"exp2(-1)", pmath::exp2(-1.0), 0.5, 0},
      {"exp2(-1074)", pmath::exp2(-1074.0), kTiny, 0},
      {"exp2(-1075)", pmath::exp2(-1075.0), 0.0, 0},
      {"exp2(1023)", pmath::exp2(1023.0), 0x1p1023, 0},
      {"exp2(1024)", pmath::exp2(1024.0), kInf, 0},
      {"exp2(0.5)", pmath::exp2(0.5), 0x1.6a09e667f3bcdp+0, 1},
      {"expm1(0)", pmath::expm1(0.0), 0.0, 0},
      {"expm1(-0)", pmath::expm1(-0.0), -0.0, 0},
      {"expm1(inf)", pmath::expm1(kInf), kInf, 0},
      {"expm1(-inf)", pmath::expm1(-kInf), -1.0, 0},
      {"expm1(-50)", pmath::expm1(-50.0), -1.0, 0},
      {"expm1(1e-300)", pmath::expm1(1e-300), 1e-300, 0},
      {"expm1(-tiny)", pmath::expm1(-kTiny), -kTiny, 0},
      {"log(1)", pmath::log(1.0), 0.0, 0},
      {"log(0)", pmath::log(0.0), -kInf, 0},
      {"log(-0)", pmath::log(-0.0), -kInf, 0},
      {"log(-1)", pmath::log(-1.0), kNaN, 0},
      {"log(inf)", pmath::log(kInf), kInf, 0},
      {"log(-inf)", pmath::log(-kInf), kNaN, 0},
      {"log(nan)", pmath::log(kNaN), kNaN, 0},
      {"log(tiny)", pmath::log(kTiny), -0x1.74385446d71c3p+9, 1},
      {"log(max)", pmath::log(kMax), 0x1.62e42fefa39efp+9, 1},
      {"log2(tiny)", pmath::log2(kTiny), -1074.0, 0},
      {"log2(8)", pmath::log2(8.0), 3.0, 0},
      {"log2(0.5)", pmath::log2(0.5), -1.0, 0},
      {"log2(1)", pmath::log2(1.0), 0.0, 0},
      {"log2(-0)", pmath::log2(-0.0), -kInf, 0},
      {"log10(1000)", pmath::log10(1000.0), 3.0, 0},
      {"log10(1e-5)", pmath::log10(1e-5), -5.0, 0},
      {"log10(1)", pmath::log10(1.0), 0.0, 0},
      {"log10(-2)", pmath::log10(-2.0), kNaN, 0},
      {"pow(nan, 0)", pmath::pow(kNaN, 0.0), 1.0, 0},
      {"pow(5, -0)", pmath::pow(5.0, -0.0), 1.0, 0},
      {"pow(1, nan)", pmath::pow(1.0, kNaN), 1.0, 0},
      {"pow(-1, inf)", pmath::pow(-1.0, kInf), 1.0, 0},
      {"pow(-1, -inf)", pmath::pow(-1.0, -kInf), 1.0, 0},
      {"pow(0, -3)", pmath::pow(0.0, -3.0), kInf, 0},
      {"pow(-0, -3)", pmath::pow(-0.0, -3.0), -kInf, 0},
      {"pow(-0, -2)", pmath::pow(-0.0, -2.0), kInf, 0},
      {"pow(-0, 3)", pmath::pow(-0.0, 3.0), -0.0, 0},
      {"pow(-0, 2.5)", pmath::pow(-0.0, 2.5), 0.0, 0},
      {"pow(0.5, -inf)", pmath::pow(0.5, -kInf), kInf, 0},
      {"pow(2, -inf)", pmath::pow(2.0, -kInf), 0.0, 0},
      {"pow(0.5, inf)", pmath::pow(0.5, kInf), 0.0, 0},
      {"pow(2, inf)", pmath::pow(2.0, kInf), kInf, 0},
      {"pow(-inf, -3)", pmath::pow(-kInf, -3.0), -0.0, 0},
      {"pow(-inf, -2)", pmath::pow(-kInf, -2.0), 0.0, 0},
      {"pow(-inf, 3)", pmath::pow(-kInf, 3.0), -kInf, 0},
      {"pow(-inf, 2.5)", pmath::pow(-kInf, 2.5), kInf, 0},
      {"pow(inf, -1)", pmath::pow(kInf, -1.0), 0.0, 0},
      {"pow(-8, 1/3)", pmath::pow(-8.0, 1.0 / 3.0), kNaN, 0},
      {"pow(-2, 3)", pmath::pow(-2.0, 3.0), -8.0, 0},
      {"pow(-2, 4)", pmath::pow(-2.0, 4.0), 16.0, 0},
      {"pow(-2, 2^53)", pmath::pow(-2.0, 0x1p53), kInf, 0},
      {"pow(-2, -1075)", pmath::pow(-2.0, -1075.0), -0.0, 0},
      {"pow(2, 1024)", pmath::pow(2.0, 1024.0), kInf, 0},
      {"pow(2, -1074)", pmath::pow(2.0, -1074.0), kTiny, 0},
      {"pow(10, 2)", pmath::pow(10.0, 2.0), 100.0, 0},
      {"pow(10, 0.5)", pmath::pow(10.0, 0.5), 0x1.94c583ada5b53p+1, 1},
      {"pow(nan, 1)", pmath::pow(kNaN, 1.0), kNaN, 0},
      {"pow(1e300, 2)", pmath::pow(1e300, 2.0), kInf, 0},
      {"sin(0)", pmath::sin(0.0), 0.0, 0},
      {"sin(-0)", pmath::sin(-0.0), -0.0, 0},
      {"sin(-tiny)", pmath::sin(-kTiny), -kTiny, 0},
      {"sin(inf)", pmath::sin(kInf), kNaN, 0},
      {"sin(nan)", pmath::sin(kNaN), kNaN, 0},
      {"sin(pi)", pmath::sin(pi), 0x1.1a62633145c07p-53, 1},
      {"sin(1e22)", pmath::sin(1e22), -0x1.b453ab76bf397p-1, 1},
      {"sin(max)", pmath::sin(kMax), 0x1.452fc98b34e97p-8, 1},
      {"sin(hard)", pmath::sin(hard), 1.0, 1},
      {"cos(0)", pmath::cos(0.0), 1.0, 0},
      {"cos(-inf)", pmath::cos(-kInf), kNaN, 0},
      {"cos(pi/2)", pmath::cos(pio2), 0x1.1a62633145c07p-54, 1},
      {"cos(1e22)", pmath::cos(1e22), 0x1.0be2cef01c8f4p-1, 1},
      {"cos(max)", pmath::cos(kMax), -0x1.fffe62ecfab75p-1, 1},
      {"cos(hard)", pmath::cos(hard), -0x1.14ae72e6ba22fp-61, 1},
      {"tan(-0)", pmath::tan(-0.0), -0.0, 0},
      {"tan(inf)", pmath::tan(kInf), kNaN, 0},
      {"tan(pi/2)", pmath::tan(pio2), 0x1.d02967c31cdb5p+53, 1},
      {"atan(-0)", pmath::atan(-0.0), -0.0, 0},
      {"atan(inf)", pmath::atan(kInf), pio2, 0},
      {"atan(-inf)", pmath::atan(-kInf), -pio2, 0},
      {"atan(1)", pmath::atan(1.0), pio4, 0},
      {"atan(nan)", pmath::atan(kNaN), kNaN, 0},
      {"atan2(0, 0)", pmath::atan2(0.0, 0.0), 0.0, 0},
      {"atan2(-0, 0)", pmath::atan2(-0.0, 0.0), -0.0, 0},
      {"atan2(0, -0)", pmath::atan2(0.0, -0.0), pi, 0},
      {"atan2(-0, -0)", pmath::atan2(-0.0, -0.0), -pi, 0},
      {"atan2(-0, -1)", pmath::atan2(-0.0, -1.0), -pi, 0},
      {"atan2(0, 1)", pmath::atan2(0.0, 1.0), 0.0, 0},
      {"atan2(-1, 0)", pmath::atan2(-1.0, 0.0), -pio2, 0},
      {"atan2(1, -0)", pmath::atan2(1.0, -0.0), pio2, 0},
      {"atan2(-1, -inf)", pmath::atan2(-1.0, -kInf), -pi, 0},
      {"atan2(1, inf)", pmath::atan2(1.0, kInf), 0.0, 0},
      {"atan2(-inf, 5)", pmath::atan2(-kInf, 5.0), -pio2, 0},
      {"atan2(inf, -inf)", pmath::atan2(kInf, -kInf), three_pio4, 0},
      {"atan2(-inf, inf)", pmath::atan2(-kInf, kInf), -pio4, 0},
      {"atan2(nan, 1)", pmath::atan2(kNaN, 1.0), kNaN, 0},
      {"atan2(1, -1)", pmath::atan2(1.0, -1.0), three_pio4, 0},
      {"atan2(tiny, -max)", pmath::atan2(kTiny, -kMax), pi, 0},
      {"acos(1)", pmath::acos(1.0), 0.0, 0},
      {"acos(-1)", pmath::acos(-1.0), pi, 0},
      {"acos(0)", pmath::acos(0.0), pio2, 0},
      {"acos(1.5)", pmath::acos(1.5), kNaN, 0},
      {"acos(-1.5)", pmath::acos(-1.5), kNaN, 0},
      {"cbrt(-0)", pmath::cbrt(-0.0), -0.0, 0},
      {"cbrt(-inf)", pmath::cbrt(-kInf), -kInf, 0},
      {"cbrt(nan)", pmath::cbrt(kNaN), kNaN, 0},
      {"cbrt(27)", pmath::cbrt(27.0), 3.0, 0},
      {"cbrt(-8)", pmath::cbrt(-8.0), -2.0, 0},
      {"cbrt(tiny)", pmath::cbrt(kTiny), 0x1p-358, 0},
      {"cbrt(0.001)", pmath::cbrt(0.001), 0x1.999999999999ap-4, 1},
      {"hypot(inf, nan)", pmath::hypot(kInf, kNaN), kInf, 0},
      {"hypot(nan, -inf)", pmath::hypot(kNaN, -kInf), kInf, 0},
      {"hypot(nan, 1)", pmath::hypot(kNaN, 1.0), kNaN, 0},
      {"hypot(3, 4)", pmath::hypot(3.0, 4.0), 5.0, 0},
      {"hypot(-3, 0)", pmath::hypot(-3.0, 0.0), 3.0, 0},
      {"hypot(0, -0)", pmath::hypot(0.0, -0.0), 0.0, 0},
      {"hypot(max, max)", pmath::hypot(kMax, kMax), kInf, 0},
      {"hypot(tiny, tiny)", pmath::hypot(kTiny, kTiny), kTiny, 0},
      {"hypot(1e300, 1e300)", pmath::hypot(1e300, 1e300), 0x1.0e4d50f99b211p+997, 1},
  };
  for (const Special& c : cases) {
    EXPECT_LE(places_apart(c.got, c.want), c.ulps)
        << c.call << " gave " << fmt::format("{:a}", c.got) << ", want " << fmt::format("{:a}", c.want);
  }
}

// The call sites were std:: calls: float arguments give float, integers and mixed ones double.
TEST(PortableMath, OverloadsTypeAsCmath) {
  static_assert(std::is_same_v<decltype(pmath::exp(1.0f)), float>);
  static_assert(std::is_same_v<decltype(pmath::exp(1)), double>);
  static_assert(std::is_same_v<decltype(pmath::pow(10.0f, 0.5f)), float>);
  static_assert(std::is_same_v<decltype(pmath::pow(10.0f, 0.5)), double>);
  static_assert(std::is_same_v<decltype(pmath::pow(2.0, 3)), double>);
  static_assert(std::is_same_v<decltype(pmath::pow(2, 3)), double>);
  static_assert(std::is_same_v<decltype(pmath::atan2(1.0f, 2.0)), double>);
  EXPECT_EQ(pmath::pow(10.0f, 2.0f), 100.0f);
  EXPECT_EQ(pmath::pow(2, 10), 1024.0);
  EXPECT_EQ(pmath::exp2(3), 8.0);
  EXPECT_EQ(pmath::abs(std::complex<double>(-3.0, 4.0)), 5.0);
  EXPECT_EQ(pmath::log10(100.0f), 2.0f);
  EXPECT_EQ(pmath::polar(2.0, 0.0), std::complex<double>(2.0, 0.0));
  const std::complex<double> turn = pmath::exp(std::complex<double>(0.0, 0x1.921fb54442d18p+1));
  EXPECT_EQ(turn.real(), -1.0);
  EXPECT_NEAR(turn.imag(), 1.2246467991473532e-16, 1e-31);
  EXPECT_EQ(pmath::exp(std::complex<double>(1.0, 0.0)).real(), pmath::exp(1.0));
}

// A fold of every result's bits (NaNs as one) over a case's arguments.
std::uint64_t fold(std::uint64_t h, double v) {
  const std::uint64_t bits = v != v ? 0x7ff8000000000000ull : std::bit_cast<std::uint64_t>(v);
  h ^= bits;
  h *= 0x100000001b3ull;
  return h ^ (h >> 29);
}

// The same bits on every system: these constants were taken from a Linux build; under Wine the
// same functions must give them too. (They change only when an algorithm is changed on purpose.)
// Every batch length up to two groups of four and a rest, each starting anywhere in the first
// `starts` values: `batch(start, length, out)` must give the bits of the whole batch's `whole`.
template <typename Batch>
void expect_any_split(const std::vector<double>& whole, std::size_t starts, Batch batch) {
  for (std::size_t length = 0; length <= 11; ++length) {
    for (std::size_t start = 0; start + length <= starts; ++start) {
      std::vector<double> part(length, -1.0);
      batch(start, length, std::span<double>(part));
      for (std::size_t i = 0; i < length; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(part[i]),
                  std::bit_cast<std::uint64_t>(whole[start + i]))
            << length << " from " << start;
      }
    }
  }
}

TEST(PortableMath, Pow10BatchGivesPowsBits) {
  // The batch must be pow(10, y) to the bit everywhere: on its own path, at pow's special
  // exponents, at the edges of its range and beyond them (overflow, subnormal results, zero).
  std::vector<double> ys = {0.0,   -0.0,    1.0,    2.0,   -1.0,    0.5,     -0.5,
                            1e-300, -1e-300, 299.9,  -299.9, 300.0,  -300.0,  307.5,
                            308.3,  309.0,   -307.9, -310.0, -323.5, -324.0, -400.0,
                            1e6,    kInf,    -kInf,  kNaN,   -10.0, -3.5,    0.1};
  // Decibel levels as gains take (dB / 10 and dB / 20): a dense sweep of the span notes use.
  for (int i = -2000; i <= 400; ++i) ys.push_back(i / 100.0 + 0.001 * (i % 7));
  Rng rng(77);
  for (int i = 0; i < 2000; ++i) ys.push_back((rng.uniform() - 0.5) * 640.0);
  // Both sides of the batch's own range and of its special exponents, a few steps apart, so
  // that groups of neighbours mix the batch's path with pow's.
  for (double edge : {300.0, -300.0, 0.0, 1.0, 2.0, -1.0, 1e-300, -1e-300}) {
    double up = edge, down = edge;
    for (int i = 0; i < 5; ++i) {
      ys.push_back(up = std::nextafter(up, kInf));
      ys.push_back(down = std::nextafter(down, -kInf));
    }
  }
  // Many more across the batch's range, tiny ones among them.
  for (int i = 0; i < 200000; ++i) {
    const double u = rng.uniform() - 0.5;
    ys.push_back(i % 5 == 0 ? u * 1e-12 : u * 600.0);
  }
  std::vector<double> got(ys.size(), -1.0);
  pmath::pow10(ys, got);
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const double want = pmath::pow(10.0, ys[i]);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want))
        << fmt::format("10^{:a}", ys[i]);
  }
  expect_any_split(got, 40, [&](std::size_t start, std::size_t length, std::span<double> out) {
    pmath::pow10(std::span<const double>(ys).subspan(start, length), out);
  });
  // A shorter output takes only as many.
  std::vector<double> two(2, -1.0);
  pmath::pow10(ys, two);
  EXPECT_EQ(two[0], 1.0);
}

TEST(PortableMath, ExpBatchGivesExpsBits) {
  // The batch must be exp to the bit everywhere: on its own path (|x| < 700), at its edges and
  // beyond them (overflow, subnormal results, zero, infinities, NaN).
  std::vector<double> xs = {0.0,   -0.0,   1.0,    -1.0,   1e-300, -1e-300, 699.9,  -699.9,
                            700.0, -700.0, 709.78, 709.79, -745.0, -745.2,  -750.0, 1e6,
                            kInf,  -kInf,  kNaN,   0.5,    -30.0,  1e-12};
  for (double edge : {700.0, -700.0, 0.0, 709.782712893383973096, -745.1332191019412076235}) {
    double up = edge, down = edge;
    for (int i = 0; i < 5; ++i) {
      xs.push_back(up = std::nextafter(up, kInf));
      xs.push_back(down = std::nextafter(down, -kInf));
    }
  }
  Rng rng(53);
  for (int i = 0; i < 200000; ++i) {
    const double u = rng.uniform() - 0.5;
    xs.push_back(i % 5 == 0 ? u * 1e-9 : i % 5 == 1 ? u * 1600.0 : u * 60.0);
  }
  std::vector<double> got(xs.size(), -1.0);
  pmath::exp(xs, got);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(pmath::exp(xs[i])))
        << fmt::format("exp({:a})", xs[i]);
  }
  expect_any_split(got, 40, [&](std::size_t start, std::size_t length, std::span<double> out) {
    pmath::exp(std::span<const double>(xs).subspan(start, length), out);
  });
}

TEST(PortableMath, HypotBatchGivesHypotsBits) {
  // The batch must be hypot to the bit everywhere: on its own path (both arguments within
  // 2^+-500, at most 60 octaves apart), at the edges of that path and off it (zeros,
  // subnormals, infinities, NaNs, far-apart and huge arguments).
  std::vector<double> xs, ys;
  const auto add = [&](double x, double y) {
    xs.push_back(x);
    ys.push_back(y);
  };
  const double specials[] = {0.0,
                             -0.0,
                             kInf,
                             -kInf,
                             kNaN,
                             1.0,
                             -1.0,
                             0x1p-1074,
                             0x1p-1022,
                             0x1p-500,
                             0x1p-501,
                             0x1p500,
                             0x1p501,
                             0x1.fffffffffffffp500,
                             0x1.fffffffffffffp-502,
                             1e308,
                             3.0};
  for (double x : specials) {
    for (double y : specials) add(x, y);
  }
  Rng rng(91);
  // Exponents 59 to 62 octaves apart: either side of where hypot gives a + b.
  for (int gap = 59; gap <= 62; ++gap) {
    for (int i = 0; i < 50; ++i) {
      const double x = 0.5 + rng.uniform();
      add(x, std::ldexp(rng.uniform() + 0.5, -gap) * (i % 2 ? -1.0 : 1.0));
    }
  }
  // Mostly the common case (lengths near 1 as phases have), then wider exponents.
  for (int i = 0; i < 200000; ++i) {
    const double x = (rng.uniform() - 0.5) * 2.0, y = (rng.uniform() - 0.5) * 2.0;
    if (i % 4 == 3) {
      add(std::ldexp(x, static_cast<int>(rng.uniform() * 1100.0) - 550),
          std::ldexp(y, static_cast<int>(rng.uniform() * 1100.0) - 550));
    } else {
      add(x, y);
    }
  }
  std::vector<double> got(xs.size(), -1.0);
  pmath::hypot(xs, ys, got);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]),
              std::bit_cast<std::uint64_t>(pmath::hypot(xs[i], ys[i])))
        << fmt::format("hypot({:a}, {:a})", xs[i], ys[i]);
  }
  // Every length up to two groups and a rest, from anywhere among the special cases; the
  // shortest of the three spans sets the count.
  expect_any_split(got, 60, [&](std::size_t start, std::size_t length, std::span<double> out) {
    pmath::hypot(std::span<const double>(xs).subspan(start, length + 1),
                 std::span<const double>(ys).subspan(start, length), out);
  });
}

TEST(PortableMath, SameBitsOnEverySystem) {
  using namespace portable_math_cases;
  const std::uint64_t want_unary[] = {
      0xa04ce5e2eda43e87ull, 0x5f5a9d947fac6b7cull, 0xa2103908ae4994d4ull,
      0xa06c21f6b599de2cull, 0xfbf8b80546e31bbbull, 0x004fe3d2f5bcc3caull,
      0x7d872429fb2b34d2ull, 0x652d914d2ed415e3ull, 0x0f69161bbce802b0ull,
      0x9922321c6cfec5e7ull, 0x02d2151d93afb16cull, 0xdb398485246c104cull,
      0x0648a51c0e64ea50ull, 0x44736c4dee5d3711ull, 0x03cf8d58756cc7c7ull,
      0x26d444b487e7ce3cull, 0xba1af6f0ab7879f5ull, 0xf45e2b397fe5869full,
      0x3c51ea2bab6b41ecull,
  };
  const std::uint64_t want_binary[] = {
      0x2534c5deeb410afbull, 0x365c1bcf33ce590aull, 0xa11aee2c20d3fe79ull,
      0x1a3763c1331a6c25ull, 0xe8f37f40ea9a7fbfull, 0x7fb5f561e9974194ull,
  };
  ASSERT_EQ(std::size(want_unary), unaries().size());
  ASSERT_EQ(std::size(want_binary), binaries().size());
  std::string table;
  int index = 0;
  for (std::size_t i = 0; i < unaries().size(); ++i, ++index) {
    const Unary& c = unaries()[i];
    Rng rng = rng_for(index);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int k = 0; k < kDraws; ++k) h = fold(h, c.ours(draw(rng, c.range)));
    EXPECT_EQ(h, want_unary[i]) << c.name;
    table += fmt::format("0x{:016x}ull, ", h);
  }
  table += "\n";
  for (std::size_t i = 0; i < binaries().size(); ++i, ++index) {
    const Binary& c = binaries()[i];
    Rng rng = rng_for(index);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int k = 0; k < kDraws; ++k) {
      const double x = draw(rng, c.x);
      h = fold(h, c.ours(x, draw(rng, c.y)));
    }
    EXPECT_EQ(h, want_binary[i]) << c.name;
    table += fmt::format("0x{:016x}ull, ", h);
  }
  if (HasFailure()) ADD_FAILURE() << "this build's folds:\n" << table;
}

}  // namespace
}  // namespace melvark
