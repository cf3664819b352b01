// Cost of one 1024-frame block of the piano engine at 48 kHz with many notes sounding under the
// sustain pedal, in the Regular and Final qualities. Each cycle builds a fresh engine, strikes
// the notes in an untimed block, then times the following second of sound (47 blocks).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "melvark-core/params.h"
#include "melvark-core/stream/synth.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;
constexpr int kTimedBlocks = 47;

void BM_SynthBlock(benchmark::State& state) {
  const auto quality = static_cast<QualityLevel>(state.range(0));
  const auto notes = static_cast<std::size_t>(state.range(1));
  Params params;
  (void)params.set("restrike", 1.0);  // more notes than keys: restruck keys keep sounding
  std::vector<float> left(kBlockFrames), right(kBlockFrames);
  double voices = 0, partials = 0, cycles = 0;
  int blocks_left = 0;
  std::unique_ptr<SynthEngine> engine;
  for (auto _ : state) {
    if (blocks_left == 0) {
      state.PauseTiming();
      engine = std::make_unique<SynthEngine>(params, kRate, quality, 1);
      engine->event(0, pack(EventKind::Sustain(127)));
      for (std::size_t i = 0; i < notes; ++i) {
        const auto key = static_cast<uint8_t>(21 + (i * 37) % 88);
        const auto velocity = static_cast<uint8_t>(60 + (i * 13) % 50);
        engine->event(static_cast<uint32_t>(i % 1024), pack(EventKind::NoteOn(key, velocity)));
      }
      engine->process(left, right);
      blocks_left = kTimedBlocks;
      state.ResumeTiming();
    }
    engine->process(left, right);
    benchmark::DoNotOptimize(left.data());
    if (--blocks_left == 0) {
      state.PauseTiming();
      voices += engine->active_voices();
      std::size_t p = 0;
      engine->for_each_voice([&](const Voice& v) { p += v.oscs.size(); });
      partials += static_cast<double>(p);
      cycles += 1;
      state.ResumeTiming();
    }
  }
  if (cycles > 0) {
    state.counters["voices_after_1s"] = voices / cycles;
    state.counters["partials_after_1s"] = partials / cycles;
  }
  state.counters["realtime_load"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlockFrames / kRate,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SynthBlock)
    ->ArgNames({"quality", "notes"})
    ->ArgsProduct({{1, 2}, {16, 64, 128}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
}  // namespace melvark
