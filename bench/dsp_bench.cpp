/*
 * Times impulse-response synthesis and FFT convolution at 48 kHz. Inputs and settings are fixed
 * before each timed loop, with constant seeds, so repeated runs do the same work. The two modal
 * benchmarks count one mode or partial over one output sample as an item, which lets their rates
 * be compared between sizes; the other two report time alone.
 */
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/rng.h"

namespace melvark {
namespace {

// The piano's Final-quality body: 320 modes over 2 ring times of 1 s at 48 kHz.
void BM_BodyIr(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(dsp::body_ir(48000, count, 1.0, 1.0, 1.0, 7));
  // 96000 is 2 s at 48000 Hz, so 320 modes make 30,720,000 items per iteration; it must follow the
  // ring time and rate passed above.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count) * 96000);
}
BENCHMARK(BM_BodyIr)->Arg(80)->Arg(320)->Unit(benchmark::kMillisecond);

// Partials that never die away, so every sample of every partial is rendered.
void BM_ModalIrFullLength(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<Partial> ps(count);
  Rng rng(3);
  for (Partial& p : ps) {
    p.freq = 50 + 5000 * rng.uniform();
    p.amp = 1;
    p.phase = rng.uniform();
  }
  for (auto _ : state) benchmark::DoNotOptimize(dsp::modal_ir(ps, 48000, 48000));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count) * 48000);
}
BENCHMARK(BM_ModalIrFullLength)->Arg(32)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_FftConvolve(benchmark::State& state) {
  Rng rng(1);
  std::vector<double> signal(48000 * 10), response(static_cast<std::size_t>(state.range(0)));
  for (double& x : signal) x = rng.normal();
  for (double& x : response) x = rng.normal();
  for (auto _ : state) benchmark::DoNotOptimize(dsp::fft_convolve(signal, response));
}
// Responses of 1 s and 6 s against the 10 s signal.
BENCHMARK(BM_FftConvolve)->Arg(48000)->Arg(288000)->Unit(benchmark::kMillisecond);

void BM_PlainReverbIr(benchmark::State& state) {
  ReverbSpec spec{0.3, 2.3, 0.85, 0.022, 0.45, 0};
  for (auto _ : state) benchmark::DoNotOptimize(spec.ir(48000, 5));
}
BENCHMARK(BM_PlainReverbIr)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace melvark
