// Cost of one felt-hammer strike, per key, partial count and mode-step kernel.
#include <cmath>

#include <benchmark/benchmark.h>

#include "melvark-core/model/hammer.h"

namespace {

using melvark::hammer::ModeKernel;
using melvark::hammer::StrikeInput;

constexpr double kSr = 48000;

// Key 48 is 440 Hz, so key 0 is 27.5 Hz. The stretch factor b is lowest at key 24, where it is
// 10^-4.06, and grows towards either end, pushing high partials sharper.
StrikeInput note_strike(int key, int velocity, std::size_t max_partials) {
  StrikeInput in;
  const double f0 = 440.0 * std::pow(2.0, (key - 48) / 12.0);
  const double b = std::pow(10.0, (key > 23 ? (key - 24) * 0.037 : (24 - key) * 0.0166) - 4.06);
  for (std::size_t n = 1; n <= max_partials; ++n) {
    const double dn = static_cast<double>(n);
    const double f = dn * f0 * std::sqrt(1 + b * dn * dn);
    // Frequencies rise with n, so the first one over 20 kHz ends the list: key 72 (1760 Hz) keeps
    // 9 partials whether 24 or 160 were asked for.
    if (f > 20000) break;
    in.freqs.push_back(f);
    in.decays.push_back(0.4 + 4.5e-7 * f * f);
  }
  in.fundamental = f0;
  in.key = static_cast<uint64_t>(key);
  in.strings = key < 8 ? 1 : key < 28 ? 2 : 3;
  in.speed = 0.4 * std::pow(12.0, velocity / 127.0);
  return in;
}

void strike(benchmark::State& state, ModeKernel kernel) {
  // Both kernels are registered regardless of the CPU, so support is checked at run time, before
  // the loop can execute an AVX2 instruction.
  if (kernel == ModeKernel::Avx2 && !melvark::hammer::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const StrikeInput in = note_strike(static_cast<int>(state.range(0)), 96,
                                     static_cast<std::size_t>(state.range(1)));
  melvark::hammer::StrikeStats stats;
  for (auto _ : state) {
    auto r = melvark::hammer::strike_with(in, kSr, kernel, &stats);
    benchmark::DoNotOptimize(r);
  }
  state.counters["modes"] = static_cast<double>(in.freqs.size());
  state.counters["steps"] = static_cast<double>(stats.steps);
  // The rate flag multiplies by the iteration count and divides by time, so the product here
  // stands for one strike.
  state.counters["mode_steps/s"] = benchmark::Counter(
      static_cast<double>(in.freqs.size() * stats.steps), benchmark::Counter::kIsIterationInvariantRate);
}

void args(benchmark::internal::Benchmark* b) {
  for (int key : {0, 24, 48, 72})
    for (int partials : {24, 160}) b->Args({key, partials});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(strike, avx2, ModeKernel::Avx2)->Apply(args);
BENCHMARK_CAPTURE(strike, portable, ModeKernel::Portable)->Apply(args);

}  // namespace
