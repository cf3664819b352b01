// Cost of convolving one 1024-frame stereo block with long responses at 48 kHz.
//
// Arguments: response milliseconds (1200 as the piano's body responses, 2000 and 6000 as rooms),
// form (0 = with late stage, stages 0 and 2 as a room builds them; 1 = plain, as an engine's
// body convolvers), kernel (0 = portable, 1 = AVX2), pieces (0 = one
// 1024-frame block per call, 128 = eight 128-frame pieces per block). Time is per 1024-frame
// stereo block; `worst_us` is the slowest single block seen, which is what a sound thread feels.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "melvark-core/rng.h"
#include "melvark-core/stream/conv.h"

namespace melvark {
namespace {

constexpr std::size_t kBlock = 1024;
constexpr double kRate = 48000.0;

std::vector<float> room_like(std::size_t n, std::uint64_t seed) {
  Rng r(seed);
  std::vector<float> h(n);
  for (std::size_t i = 0; i < n; ++i) {
    h[i] = static_cast<float>(r.normal() * std::exp(-6.9 * static_cast<double>(i) / n));
  }
  return h;
}

void BM_StereoBlock(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(static_cast<double>(state.range(0)) * kRate / 1000.0);
  const bool plain = state.range(1) == 1;
  const bool avx2 = state.range(2) == 1;
  const auto piece = static_cast<std::size_t>(state.range(3));
  if (avx2 && conv_best_kernel() != ConvKernel::kAvx2) {
    state.SkipWithError("no AVX2");
    return;
  }
  const std::vector<float> hl = room_like(n, 1);
  const std::vector<float> hr = room_like(n, 2);
  std::vector<Convolver> convs;
  convs.push_back(plain ? Convolver(hl, kBlock) : Convolver::with_late(hl, kBlock, 0));
  convs.push_back(plain ? Convolver(hr, kBlock) : Convolver::with_late(hr, kBlock, 2));
  for (auto& c : convs) c.set_kernel(avx2 ? ConvKernel::kAvx2 : ConvKernel::kPortable);

  // Continuous sound, so every partition works on every block.
  Rng r(3);
  std::vector<float> in(64 * kBlock);
  for (auto& v : in) v = static_cast<float>(0.1 * r.normal());
  std::vector<float> out(kBlock);
  std::size_t at = 0;
  double worst_s = 0.0;
  double total_s = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& c : convs) {
      const std::span<const float> block(in.data() + at, kBlock);
      if (piece == 0) {
        c.process(block, out);
      } else {
        for (std::size_t i = 0; i < kBlock; i += piece) {
          const std::size_t k = std::min(piece, kBlock - i);
          c.process_chunk(block.subspan(i, k), std::span<float>(out).subspan(i, k));
        }
      }
      benchmark::DoNotOptimize(out.data());
    }
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    worst_s = std::max(worst_s, dt.count());
    total_s += dt.count();
    at = (at + kBlock) % in.size();
  }
  state.counters["worst_us"] = worst_s * 1e6;
  // Percent of one core at 48 kHz: mean block time over the block's 21.3 ms.
  if (state.iterations() > 0) {
    state.counters["core_pct"] =
        100.0 * total_s / static_cast<double>(state.iterations()) / (kBlock / kRate);
  }
}

BENCHMARK(BM_StereoBlock)
    ->ArgNames({"ms", "plain", "avx2", "piece"})
    ->ArgsProduct({{1200, 2000, 6000}, {0, 1}, {0, 1}, {0, 128}})
    ->Unit(benchmark::kMicrosecond);

// Constructing a room's pair of convolvers: the planning is cached, so this is the partition
// transforms and the allocation.
void BM_BuildStereo(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0) * kRate);
  const std::vector<float> hl = room_like(n, 1);
  const std::vector<float> hr = room_like(n, 2);
  for (auto _ : state) {
    Convolver l = Convolver::with_late(hl, kBlock, 0);
    Convolver r = Convolver::with_late(hr, kBlock, 2);
    benchmark::DoNotOptimize(&l);
    benchmark::DoNotOptimize(&r);
  }
}

BENCHMARK(BM_BuildStereo)->ArgName("seconds")->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace melvark
