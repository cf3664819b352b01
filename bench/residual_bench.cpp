// Cost of one strike's attack residual (0.4 s of band-shaped noise, two signals) at 48 kHz,
// by key, with a fresh seed each time as notes have.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "melvark-core/model/residual.h"

namespace melvark {
namespace {

void BM_ResidualRender(benchmark::State& state) {
  const Residual* table = Residual::c5();
  if (table == nullptr) {
    state.SkipWithError("no residual table");
    return;
  }
  const auto key = static_cast<std::uint8_t>(state.range(0));
  const double spread = static_cast<double>(state.range(1));
  std::uint64_t seed = 1;
  for (auto _ : state) {
    Residual::Signals s = table->render(key, 90.0, 0.05, 0.4, 1.0, 48000.0, seed++, spread);
    benchmark::DoNotOptimize(s.first.data());
    benchmark::DoNotOptimize(s.second.data());
  }
}
// The same into storage kept from the strike before, as a note-preparing thread renders.
void BM_ResidualRenderInto(benchmark::State& state) {
  const Residual* table = Residual::c5();
  if (table == nullptr) {
    state.SkipWithError("no residual table");
    return;
  }
  const auto key = static_cast<std::uint8_t>(state.range(0));
  const double spread = static_cast<double>(state.range(1));
  std::uint64_t seed = 1;
  Residual::Signals s;
  for (auto _ : state) {
    table->render_into(s, key, 90.0, 0.05, 0.4, 1.0, 48000.0, seed++, spread);
    benchmark::DoNotOptimize(s.first.data());
    benchmark::DoNotOptimize(s.second.data());
  }
}

void residual_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"key", "spread"})
      ->Args({48, 1})
      ->Args({72, 1})
      ->Args({96, 1})
      ->Args({72, 0})
      ->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_ResidualRender)->Apply(residual_args);
BENCHMARK(BM_ResidualRenderInto)->Apply(residual_args);

}  // namespace
}  // namespace melvark

BENCHMARK_MAIN();
