// The portable functions' accuracy, against glibc (Linux only: the Windows build runs the
// bit-for-bit test in portable_math_test.cpp instead). The oracle is glibc's long double
// function, some 11 bits finer than a double, so an error can be told to a fraction of an ulp;
// glibc's own double functions are measured beside ours, as the yardstick ours replace.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "melvark-core/base/portable_math_cases.h"

namespace melvark {
namespace {

using namespace portable_math_cases;

// The error of `got` against the exact value `exact`, in units of the last place of the double
// nearest `exact` (subnormals: 2^-1074). Infinities must match in sign.
double ulp_error(double got, long double exact) {
  if (std::isnan(exact)) return std::isnan(got) ? 0.0 : 1e9;
  if (std::isnan(got)) return 1e9;
  const double nearest = static_cast<double>(exact);
  if (std::isinf(nearest)) return got == nearest ? 0.0 : 1e9;
  if (std::isinf(got)) return 1e9;
  int e = 0;
  std::frexp(nearest == 0 ? 0x1p-1074 : nearest, &e);
  const long double ulp = std::ldexp(1.0L, std::max(e - 53, -1074));
  return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
}

struct Oracle {
  const char* name;  // the case names starting with it
  long double (*exact)(long double, long double);
  double (*glibc)(double, double);
};

const Oracle kOracles[] = {
    {"expm1", [](long double x, long double) { return std::expm1(x); },
     [](double x, double) { return std::expm1(x); }},
    {"exp2", [](long double x, long double) { return std::exp2(x); },
     [](double x, double) { return std::exp2(x); }},
    {"exp", [](long double x, long double) { return std::exp(x); },
     [](double x, double) { return std::exp(x); }},
    {"log2", [](long double x, long double) { return std::log2(x); },
     [](double x, double) { return std::log2(x); }},
    {"log10", [](long double x, long double) { return std::log10(x); },
     [](double x, double) { return std::log10(x); }},
    {"log", [](long double x, long double) { return std::log(x); },
     [](double x, double) { return std::log(x); }},
    {"sin", [](long double x, long double) { return std::sin(x); },
     [](double x, double) { return std::sin(x); }},
    {"cos", [](long double x, long double) { return std::cos(x); },
     [](double x, double) { return std::cos(x); }},
    {"tan", [](long double x, long double) { return std::tan(x); },
     [](double x, double) { return std::tan(x); }},
    {"atan2", [](long double y, long double x) { return std::atan2(y, x); },
     [](double y, double x) { return std::atan2(y, x); }},
    {"atan", [](long double x, long double) { return std::atan(x); },
     [](double x, double) { return std::atan(x); }},
    {"acos", [](long double x, long double) { return std::acos(x); },
     [](double x, double) { return std::acos(x); }},
    {"cbrt", [](long double x, long double) { return std::cbrt(x); },
     [](double x, double) { return std::cbrt(x); }},
    {"pow", [](long double x, long double y) { return std::pow(x, y); },
     [](double x, double y) { return std::pow(x, y); }},
    {"hypot", [](long double x, long double y) { return std::hypot(x, y); },
     [](double x, double y) { return std::hypot(x, y); }},
};

const Oracle& oracle_for(const std::string& name) {
  for (const Oracle& o : kOracles) {
    if (name.rfind(o.name, 0) == 0) return o;
  }
  ADD_FAILURE() << "no oracle for " << name;
  return kOracles[0];
}

// Our worst error, and glibc's double function's on the same arguments (printed, not held).
struct Worst {
  double ours = 0, glibc = 0, ours_at_x = 0, ours_at_y = 0;
  void see(double x, double y, double ours_err, double glibc_err) {
    if (ours_err > ours) {
      ours = ours_err;
      ours_at_x = x;
      ours_at_y = y;
    }
    glibc = std::max(glibc, glibc_err);
  }
};

// Within 0.75 of an ulp everywhere: correctly rounded but for the rare argument whose value
// lies near halfway between two doubles (the reductions keep some 64 bits).
constexpr double kMaxUlps = 0.75;

TEST(PortableMathAccuracy, WithinAnUlpOfGlibcsLongDouble) {
  int index = 0;
  for (const Unary& c : unaries()) {
    const Oracle& o = oracle_for(c.name);
    Rng rng = rng_for(index++);
    Worst w;
    for (int k = 0; k < kDraws; ++k) {
      const double x = draw(rng, c.range);
      const long double exact = o.exact(x, 0);
      w.see(x, 0, ulp_error(c.ours(x), exact), ulp_error(o.glibc(x, 0), exact));
    }
    std::printf("%-14s ours %.3f ulp, glibc %.3f ulp\n", c.name, w.ours, w.glibc);
    EXPECT_LE(w.ours, kMaxUlps) << c.name << " at " << w.ours_at_x;
  }
  for (const Binary& c : binaries()) {
    const Oracle& o = oracle_for(c.name);
    Rng rng = rng_for(index++);
    Worst w;
    for (int k = 0; k < kDraws; ++k) {
      const double x = draw(rng, c.x);
      const double y = draw(rng, c.y);
      const long double exact = o.exact(x, y);
      w.see(x, y, ulp_error(c.ours(x, y), exact), ulp_error(o.glibc(x, y), exact));
    }
    std::printf("%-14s ours %.3f ulp, glibc %.3f ulp\n", c.name, w.ours, w.glibc);
    EXPECT_LE(w.ours, kMaxUlps) << c.name << " at " << w.ours_at_x << ", " << w.ours_at_y;
  }
}

}  // namespace
}  // namespace melvark
