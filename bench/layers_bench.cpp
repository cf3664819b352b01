// Cost of one 1024-frame block of a two-layer mix, the piano and the string section sharing one
// room, as the live player renders it (eight pieces of 128 frames) with 1 and 3 pool threads, and
// as an offline render does (whole blocks, a thread per extra layer). A chord of 12 notes under the
// sustain pedal is struck every second; the first block after each chord is not timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "melvark-core/base/params.h"
#include "melvark-core/stream/layers.h"
#include "melvark-core/stream/strings.h"
#include "melvark-core/stream/synth.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;
constexpr int kTimedBlocks = 46;
constexpr std::size_t kChord = 12;

std::unique_ptr<LayerMix> piano_and_strings(LayerPool* pool) {
  auto mix = std::make_unique<LayerMix>(kRate);
  if (pool) {
    mix->use_pool(*pool);
    (void)mix->pieces();
  }
  mix->room_mask = 0b11;
  mix->room_slot = 0;
  Params piano;
  Params strings;
  (void)strings.set("engine", 1.0);
  mix->set(0, std::make_unique<SynthEngine>(piano, kRate, QualityLevel::Regular, 1),
           LayerSpec{0.0f, 0.0f, 0xFFFF, 0});
  mix->set(1, std::make_unique<StringsEngine>(strings, kRate, QualityLevel::Regular, 1),
           LayerSpec{-3.0f, 0.0f, 0xFFFF, -1});
  return mix;
}

void strike(LayerMix& mix, int round) {
  mix.event_on(0, 0, pack(EventKind::Sustain(0)));
  mix.event_on(1, 0, pack(EventKind::Sustain(127)));
  for (std::size_t i = 0; i < kChord; ++i) {
    const auto key = static_cast<uint8_t>(36 + (i * 7 + static_cast<std::size_t>(round) * 5) % 60);
    const auto velocity = static_cast<uint8_t>(60 + (i * 13) % 50);
    mix.event_on(static_cast<uint32_t>(2 + i), 0, pack(EventKind::NoteOn(key, velocity)));
  }
}

// Argument: pool threads, 0 for whole blocks.
void BM_PianoAndStringsBlock(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::unique_ptr<LayerPool> pool = threads ? std::make_unique<LayerPool>(threads) : nullptr;
  std::unique_ptr<LayerMix> mix = piano_and_strings(pool.get());
  std::vector<float> left(kBlockFrames), right(kBlockFrames);
  const auto render_block = [&] {
    if (!threads) {
      mix->process(left, right);
      return;
    }
    for (std::size_t at = 0; at < kBlockFrames; at += kPieceFrames) {
      mix->process_piece(std::span<float>(left.data() + at, kPieceFrames),
                         std::span<float>(right.data() + at, kPieceFrames));
    }
  };
  int blocks_left = 0, round = 0;
  for (auto _ : state) {
    if (blocks_left == 0) {
      state.PauseTiming();
      strike(*mix, round++);
      render_block();
      blocks_left = kTimedBlocks;
      state.ResumeTiming();
    }
    render_block();
    benchmark::DoNotOptimize(left.data());
    --blocks_left;
  }
  state.counters["voices"] = mix->active_voices();
  state.counters["realtime_load"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlockFrames / kRate,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PianoAndStringsBlock)
    ->ArgName("pool_threads")
    ->Arg(1)
    ->Arg(3)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
}  // namespace melvark
