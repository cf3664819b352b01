// Cost of one 1024-frame block of the string section at 48 kHz with 16 or 48 sounding players
// (the violins, 4 players a note, notes a minor third apart from G3), bodies and equaliser
// included.
// Argument 0: players; argument 1: style (0 arco, 1 pizzicato, 2 tremolo, 3 spiccato).
#include <vector>

#include <benchmark/benchmark.h>

#include "melvark-core/base/params.h"
#include "melvark-core/stream/strings.h"

namespace melvark {
namespace {

constexpr std::size_t kBlock = kBlockFrames;

void BM_StringsBlock(benchmark::State& state) {
  const auto players = static_cast<int>(state.range(0));
  Params params;
  (void)params.set("engine", 1.0);
  (void)params.set("str_players", 4.0);
  (void)params.set("str_section", 1.0);
  (void)params.set("str_style", static_cast<double>(state.range(1)));
  (void)params.set("eq_1k", 2.0);
  StringsEngine engine(params, 48000.0, QualityLevel::Final, 1);
  std::vector<float> left(kBlock), right(kBlock);
  const int notes = players / 4;
  auto key = [](int n) { return static_cast<uint8_t>(55 + 3 * n); };
  auto strike = [&] {
    // Struck together: a chord, so no note glides into another.
    for (int n = 0; n < notes; ++n) engine.event_on(0, 0, pack(EventKind::NoteOn(key(n), 100)));
  };
  auto sounding = [&] {
    int count = 0;
    for (std::size_t i = 0; i < engine.active_count(); ++i) {
      count += !engine.active_player(i).released && !engine.active_player(i).stolen;
    }
    return count;
  };
  strike();
  engine.process(left, right);
  for (auto _ : state) {
    // Plucked and bounced notes end by themselves: strike again once they have.
    if (sounding() < players) {
      state.PauseTiming();
      for (int n = 0; n < notes; ++n) engine.event_on(0, 0, pack(EventKind::NoteOff(key(n))));
      for (int b = 0; b < 250; ++b) engine.process(left, right);  // until the old ones are gone
      strike();
      engine.process(left, right);
      state.ResumeTiming();
    }
    engine.process(left, right);
    benchmark::DoNotOptimize(left.data());
  }
  state.counters["players"] = static_cast<double>(sounding());
}

BENCHMARK(BM_StringsBlock)
    ->ArgsProduct({{16, 48}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

void BM_StringsIdleBlock(benchmark::State& state) {
  Params params;
  (void)params.set("engine", 1.0);
  StringsEngine engine(params, 48000.0, QualityLevel::Final, 1);
  std::vector<float> left(kBlock), right(kBlock);
  for (auto _ : state) {
    engine.process(left, right);
    benchmark::DoNotOptimize(left.data());
  }
}

BENCHMARK(BM_StringsIdleBlock)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace melvark
