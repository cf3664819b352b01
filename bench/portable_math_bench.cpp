// Cost per call of our portable functions against the C library's, on the arguments the sound
// mostly gives them (decay rates, decibels, phases, frequency ratios): a table of 4096 arguments
// walked in order, each result folded into a sum so that no call can be dropped.
//   bench/portable_math_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "melvark-core/base/portable_math.h"
#include "melvark-core/rng.h"

namespace {

// The seed is fixed, so our function and the C library's walk identical arguments, and so do
// repeated runs.
std::vector<double> arguments(double lo, double hi) {
  melvark::Rng rng(7);
  std::vector<double> v(4096);
  // Scales a draw to the range: with lo -30 and hi 5, a draw of 0.5 gives -12.5.
  for (double& x : v) x = lo + (hi - lo) * rng.uniform();
  return v;
}

// The callable's type is a template parameter, so the compiler can inline the wrapper and little
// but the function itself is timed.
template <typename F>
void unary(benchmark::State& state, F f, double lo, double hi) {
  const std::vector<double> args = arguments(lo, hi);
  double sum = 0;
  for (auto _ : state) {
    for (double x : args) sum += f(x);
    benchmark::DoNotOptimize(sum);
  }
  // One iteration is a whole table of 4096 calls, so the time per call is read from the item rate.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(args.size()));
}

template <typename F>
void binary(benchmark::State& state, F f, double lo, double hi, double ylo, double yhi) {
  const std::vector<double> xs = arguments(lo, hi);
  std::vector<double> ys = arguments(ylo, yhi);
  // Both tables come from the same seed, so unrotated they would hold the same draw at each index,
  // and with equal ranges x would equal y in each pair. Moving ys by one pairs each x with the
  // next draw, and the last x with the first.
  std::rotate(ys.begin(), ys.begin() + 1, ys.end());
  double sum = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < xs.size(); ++i) sum += f(xs[i], ys[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}

// Defines and registers a pair of benchmarks for one function name. The lambdas are needed because
// an overloaded std function cannot be deduced as a template argument; their double parameter
// picks the overload.
#define MELVARK_UNARY(name, lo, hi)                                                            \
  void BM_##name##_ours(benchmark::State& s) {                                                \
    unary(s, [](double x) { return melvark::pmath::name(x); }, lo, hi);                       \
  }                                                                                           \
  void BM_##name##_libm(benchmark::State& s) {                                                \
    unary(s, [](double x) { return std::name(x); }, lo, hi);                                  \
  }                                                                                           \
  BENCHMARK(BM_##name##_ours);                                                                \
  BENCHMARK(BM_##name##_libm);

// The ranges stay inside each function's domain: the logarithms start above zero, tan stops short
// of pi/2 (about 1.571), and acos covers -1 to 1.
MELVARK_UNARY(exp, -30.0, 5.0)
MELVARK_UNARY(exp2, -20.0, 10.0)
MELVARK_UNARY(expm1, -1.0, 1.0)
MELVARK_UNARY(log, 1e-3, 1e4)
MELVARK_UNARY(log2, 1e-3, 1e4)
MELVARK_UNARY(log10, 1e-6, 10.0)
MELVARK_UNARY(sin, -100.0, 100.0)
MELVARK_UNARY(cos, -100.0, 100.0)
MELVARK_UNARY(tan, -1.5, 1.5)
MELVARK_UNARY(atan, -10.0, 10.0)
MELVARK_UNARY(acos, -1.0, 1.0)
MELVARK_UNARY(cbrt, 0.0, 100.0)

void BM_pow_ours(benchmark::State& s) {
  // The base stays positive because a negative one with a fractional exponent gives NaN. Results
  // lie between 1e-6 and 1e6.
  binary(s, [](double x, double y) { return melvark::pmath::pow(x, y); }, 0.01, 100.0, -3.0, 3.0);
}
void BM_pow_libm(benchmark::State& s) {
  binary(s, [](double x, double y) { return std::pow(x, y); }, 0.01, 100.0, -3.0, 3.0);
}
void BM_atan2_ours(benchmark::State& s) {
  // The first table serves as y here, as atan2 takes y first. The signs of both vary, so all four
  // quadrants occur.
  binary(s, [](double y, double x) { return melvark::pmath::atan2(y, x); }, -5.0, 5.0, -5.0, 5.0);
}
void BM_atan2_libm(benchmark::State& s) {
  binary(s, [](double y, double x) { return std::atan2(y, x); }, -5.0, 5.0, -5.0, 5.0);
}
void BM_hypot_ours(benchmark::State& s) {
  binary(s, [](double x, double y) { return melvark::pmath::hypot(x, y); }, -5.0, 5.0, -5.0, 5.0);
}
void BM_hypot_libm(benchmark::State& s) {
  binary(s, [](double x, double y) { return std::hypot(x, y); }, -5.0, 5.0, -5.0, 5.0);
}
BENCHMARK(BM_pow_ours);
BENCHMARK(BM_pow_libm);
BENCHMARK(BM_atan2_ours);
BENCHMARK(BM_atan2_libm);
BENCHMARK(BM_hypot_ours);
BENCHMARK(BM_hypot_libm);

}  // namespace

BENCHMARK_MAIN();
