#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "melvark-core/signal/loudness.h"
#include "melvark-core/rng.h"

namespace {

std::vector<float> noise(std::size_t n, double amp, std::uint64_t seed) {
  melvark::Rng rng(seed);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(amp * (rng.uniform() * 2 - 1));
  return v;
}

// One live block of 1024 frames, limiting on every frame.
void BM_LiveLimiterBlock(benchmark::State& state) {
  melvark::Limiter lim = melvark::Limiter::live(48000);
  const std::vector<float> l0 = noise(1024, 2.0, 1), r0 = noise(1024, 2.0, 2);
  std::vector<float> l = l0, r = r0;
  for (auto _ : state) {
    l = l0;
    r = r0;
    benchmark::DoNotOptimize(lim.process(l, r, 1.0f, 1.0f));
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_LiveLimiterBlock);

// A minute of stereo sound at 48 kHz, measured as the loudness command measures a file.
void BM_IntegratedMinute(benchmark::State& state) {
  const std::vector<float> l = noise(48000 * 60, 0.3, 3), r = noise(48000 * 60, 0.3, 4);
  for (auto _ : state) benchmark::DoNotOptimize(melvark::loudness::integrated(l, r, 48000));
}
BENCHMARK(BM_IntegratedMinute)->Unit(benchmark::kMillisecond);

void BM_TruePeakMinute(benchmark::State& state) {
  const std::vector<float> l = noise(48000 * 60, 0.3, 5), r = noise(48000 * 60, 0.3, 6);
  for (auto _ : state) benchmark::DoNotOptimize(melvark::loudness::true_peak_db(l, r));
}
BENCHMARK(BM_TruePeakMinute)->Unit(benchmark::kMillisecond);

// Levelling a minute to -14 LUFS with the limiter at work.
void BM_LevelMinute(benchmark::State& state) {
  const std::vector<float> l0 = noise(48000 * 60, 0.05, 7), r0 = noise(48000 * 60, 0.05, 8);
  for (auto _ : state) {
    std::vector<float> l = l0, r = r0;
    benchmark::DoNotOptimize(melvark::loudness::level_to(l, r, 48000, -14, -1));
  }
}
BENCHMARK(BM_LevelMinute)->Unit(benchmark::kMillisecond);

}  // namespace
