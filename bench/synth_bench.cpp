// The piano engine's costs at 48 kHz:
// - BM_SynthBlock: one 1024-frame block with many notes sounding under the sustain pedal (the
//   sympathetic strings ringing in the Final quality), Regular and Final. Each cycle builds a
//   fresh engine, strikes the notes in an untimed block, then times the following second of sound.
// - BM_NoteOn: the sound thread's time for one note-on (manual time: the engine's own note-start
//   measurement), for a note never announced, one announced too late for a worker to start it,
//   one a worker started too late, and one prepared ahead, with and without the soft pedal.
// - BM_EngineBuild and BM_LevelMeasure: building an engine, and the key-level measurement that a
//   build with `dynamics` above 0 needs the first time for a parameter set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "melvark-core/base/params.h"
#include "melvark-core/stream/dynamics.h"
#include "melvark-core/stream/sound_thread.h"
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
  double voices = 0, partials = 0, strings = 0, cycles = 0;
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
      strings += engine->bank() ? static_cast<double>(engine->bank()->size()) : 0.0;
      cycles += 1;
      state.ResumeTiming();
    }
  }
  if (cycles > 0) {
    state.counters["voices_after_1s"] = voices / cycles;
    state.counters["partials_after_1s"] = partials / cycles;
    state.counters["strings_after_1s"] = strings / cycles;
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

// Late: announced just before its block, no worker has started it. Started: a worker has had
// 100 us with it, so the note-on waits for it (at most 1.5 ms) before preparing it itself.
enum NoteOnMode { kNeverAnnounced = 0, kLate = 1, kPrepared = 2, kStarted = 3 };

void BM_NoteOn(benchmark::State& state) {
  const auto mode = static_cast<NoteOnMode>(state.range(0));
  const bool soft = state.range(1) != 0;
  const auto quality = static_cast<QualityLevel>(state.range(2));
  set_measuring(true);
  SynthEngine engine(Params(), kRate, quality, 1);
  std::vector<float> left(kBlockFrames), right(kBlockFrames);
  engine.event(0, pack(EventKind::Soft(soft ? 127 : 0)));
  engine.process(left, right);
  (void)engine.take_parts();
  uint64_t worst = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    // Keys and velocities that the hammer cache has not seen yet.
    const auto key = static_cast<uint8_t>(21 + (i * 37) % 88);
    const auto velocity = static_cast<uint8_t>(20 + (i * 29 + i / 88) % 107);
    ++i;
    if (mode != kNeverAnnounced) engine.prefetch(key, velocity);
    if (mode == kPrepared) {
      while (engine.prepared_ahead() < 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (mode == kStarted) std::this_thread::sleep_for(std::chrono::microseconds(100));
    engine.event(0, pack(EventKind::NoteOn(key, velocity)));
    engine.event(512, pack(EventKind::NoteOff(key)));
    engine.process(left, right);
    const uint64_t ns = engine.last_piece().note_starts_ns;
    worst = std::max(worst, ns);
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  const Parts parts = engine.take_parts();
  state.counters["worst_ms"] = static_cast<double>(worst) * 1e-6;
  state.counters["not_ready"] =
      static_cast<double>(parts.not_ready) / std::max<double>(1.0, static_cast<double>(i));
  set_measuring(false);
}

BENCHMARK(BM_NoteOn)
    ->ArgNames({"mode", "soft", "quality"})
    ->ArgsProduct({{kNeverAnnounced, kLate, kStarted, kPrepared}, {0, 1}, {2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

void BM_EngineBuild(benchmark::State& state) {
  const auto quality = static_cast<QualityLevel>(state.range(0));
  Params params;
  (void)params.set("dynamics", static_cast<double>(state.range(1)));
  if (state.range(1) > 0) (void)dynamics::levels(params, kRate, quality, 1);  // measured once
  for (auto _ : state) {
    SynthEngine engine(params, kRate, quality, 1);
    benchmark::DoNotOptimize(&engine);
  }
}

BENCHMARK(BM_EngineBuild)
    ->ArgNames({"quality", "dynamics"})
    ->ArgsProduct({{1, 2}, {0, 30}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_LevelMeasure(benchmark::State& state) {
  const auto quality = static_cast<QualityLevel>(state.range(0));
  const Params reset = dynamics::reset(Params());
  for (auto _ : state) {
    const Levels levels = dynamics::measure(reset, kRate, quality, 1);
    benchmark::DoNotOptimize(levels.data());
  }
}

BENCHMARK(BM_LevelMeasure)
    ->ArgNames({"quality"})
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace melvark
