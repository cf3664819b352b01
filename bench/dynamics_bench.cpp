// Cost of building a piano engine whose velocity gains need the key levels, at 48 kHz in each
// quality: the measurement (three keys rendered on their own threads) plus the engine itself.
// The measurement is called directly, so neither the memory map nor the cache file answers; the
// engine is built with `dynamics` 0 so that it does not ask for the levels a second time.
// A second benchmark times the answer of the memory map, as every later build sees it.
#include <benchmark/benchmark.h>

#include "melvark-core/base/params.h"
#include "melvark-core/stream/dynamics.h"
#include "melvark-core/stream/synth.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;

void BM_EngineWithMeasuredLevels(benchmark::State& state) {
  const auto quality = static_cast<QualityLevel>(state.range(0));
  const Params params;
  const Params reset = dynamics::reset(params);
  for (auto _ : state) {
    const Levels levels = dynamics::measure(reset, kRate, quality, 1);
    const auto gains = synth::velocity_gains(levels, 30.0);
    SynthEngine engine(params, kRate, quality, 1);
    benchmark::DoNotOptimize(gains.data());
    benchmark::DoNotOptimize(&engine);
  }
  state.SetLabel(std::string(quality_text(quality)));
}
BENCHMARK(BM_EngineWithMeasuredLevels)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MeasureOnly(benchmark::State& state) {
  const auto quality = static_cast<QualityLevel>(state.range(0));
  const Params reset = dynamics::reset(Params());
  for (auto _ : state) {
    const Levels levels = dynamics::measure(reset, kRate, quality, 1);
    benchmark::DoNotOptimize(levels.data());
  }
  state.SetLabel(std::string(quality_text(quality)));
}
BENCHMARK(BM_MeasureOnly)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LevelsFromMemory(benchmark::State& state) {
  const Params params;
  (void)dynamics::levels(params, kRate, QualityLevel::Draft, 1);  // measured or read once
  for (auto _ : state) {
    auto levels = dynamics::levels(params, kRate, QualityLevel::Draft, 1);
    benchmark::DoNotOptimize(levels.get());
  }
}
BENCHMARK(BM_LevelsFromMemory);

}  // namespace
}  // namespace melvark
