// Cost of the rate ladder per frame and bus: a ladder of seven buses (the piano's pre-body buses)
// with sound at one step only (every interpolator from that step up runs), at every step, and
// with nothing at any step (the delay lines alone), in whole blocks and in live pieces. The
// figure "per bus-frame" is the time of one call divided by frames x buses (adding the inputs
// included).
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "melvark-core/stream/rates.h"

namespace {

using melvark::RateLadder;
constexpr std::size_t kBuses = 7;

// Arguments: the step that carries a tone (0: none; kRateSteps + 1: every step), call length.
void BM_Ladder(benchmark::State& state) {
  const auto step = static_cast<std::size_t>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  RateLadder ladder(kBuses, 1024);
  std::vector<std::vector<float>> buses(kBuses, std::vector<float>(1024, 0.0f));
  std::vector<float*> out;
  for (auto& b : buses) out.push_back(b.data());
  // A tone to add, looked up rather than computed so that the filling costs little.
  std::vector<float> tone(4096);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 3.0 * double(i) / 4096.0));
  }
  uint64_t clock = 0;
  for (auto _ : state) {
    ladder.begin(clock, frames);
    for (std::size_t k = 1; k <= melvark::kRateSteps; ++k) {
      if (step != k && step != melvark::kRateSteps + 1) continue;
      for (std::size_t b = 0; b < kBuses; ++b) {
        const std::span<float> in = ladder.input(k, b);
        for (std::size_t j = 0; j < in.size(); ++j) in[j] += tone[(ladder.first(k) + j) & 4095];
      }
    }
    ladder.finish(out);
    benchmark::DoNotOptimize(buses[0][0]);
    clock += frames;
  }
  // Seconds per bus-frame (shown with an SI prefix: 1.5n is 1.5 ns).
  state.counters["per bus-frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * frames * kBuses),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(step == 0 ? "silent" : step > melvark::kRateSteps ? "every step" : "one step");
}
BENCHMARK(BM_Ladder)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1024, 128}})
    ->ArgNames({"step", "frames"});

}  // namespace
