// Cost of building the piano model and of one note, with the hammer cache cold (the strike runs)
// and warm (the strike is found). Keys: bass A1 (33), middle C (60), treble C7 (96).
#include <benchmark/benchmark.h>

#include <memory>

#include "melvark-core/model/model.h"

namespace melvark {
namespace {

constexpr double kRate = 48000;

// The table is static, so the returned reference outlives the call. The index must be 0, 1 or 2,
// since nothing checks it, and the order must match the names in quality_label.
const NoteQuality& quality_of(std::int64_t index) {
  static const NoteQuality qualities[] = {kDraftNote, kRegularNote, kFinalNote};
  return qualities[index];
}

// Reads the second argument, so it suits only benchmarks registered with a key and a quality, as
// note_args does.
void quality_label(benchmark::State& state) {
  static const char* names[] = {"draft", "regular", "final"};
  state.SetLabel(names[state.range(1)]);
}

void BM_ModelNew(benchmark::State& state) {
  const Params params;
  for (auto _ : state) {
    Model model(params, kRate, 12345);
    // Using a result of the model keeps the compiler from dropping its construction.
    benchmark::DoNotOptimize(model.gain(40));
  }
}
BENCHMARK(BM_ModelNew)->Unit(benchmark::kMillisecond);

void BM_NoteCold(benchmark::State& state) {
  const Params params;
  const auto key = static_cast<std::uint8_t>(state.range(0));
  const NoteQuality& quality = quality_of(state.range(1));
  std::uint64_t seed = 1;
  for (auto _ : state) {
    // Each pass needs a new model, or the second pass would find the strike of the first. Building
    // and destroying it stay off the clock.
    state.PauseTiming();
    auto model = std::make_unique<Model>(params, kRate, 12345);
    state.ResumeTiming();
    NoteSpec spec = model->note(key, 90, false, quality, seed++);
    benchmark::DoNotOptimize(spec.partials.data());
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
  quality_label(state);
}

void BM_NoteWarm(benchmark::State& state) {
  const Params params;
  const auto key = static_cast<std::uint8_t>(state.range(0));
  const NoteQuality& quality = quality_of(state.range(1));
  Model model(params, kRate, 12345);
  // Fills the cache off the clock with the key and quality the loop asks for. The loop's seeds
  // start at 1, so seed 0 is not repeated.
  model.note(key, 90, false, quality, 0);
  std::uint64_t seed = 1;
  for (auto _ : state) {
    NoteSpec spec = model.note(key, 90, false, quality, seed++);
    benchmark::DoNotOptimize(spec.partials.data());
  }
  quality_label(state);
}

void note_args(benchmark::internal::Benchmark* b) {
  // Gives nine runs per benchmark, the key as range(0) and the quality index as range(1).
  for (int key : {33, 60, 96}) {
    for (int quality = 0; quality < 3; ++quality) b->Args({key, quality});
  }
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_NoteCold)->Apply(note_args);
BENCHMARK(BM_NoteWarm)->Apply(note_args);

}  // namespace
}  // namespace melvark
