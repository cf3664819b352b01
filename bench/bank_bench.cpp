// The piano's sympathetic string bank rendered in 128-frame pieces, as a live player renders it:
// time per piece for a bank the size 256 held notes keep ringing, in stereo and mono, with and
// without a few entries landing. Compare builds by the median of repetitions, e.g.
//   bank_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark-core/rng.h"
#include "melvark-core/stream/rates.h"
#include "melvark-core/stream/synth.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;

std::shared_ptr<const StringTable> strings() {
  StringSource source;
  source.fundamental = [](std::size_t k) { return 27.5 * std::pow(2.0, double(k) / 12.0); };
  source.inharmonicity = [](std::size_t) { return 1e-4; };
  source.sustain_rates = [](std::size_t, double) { return std::pair<double, double>(0.5, 10.0); };
  return std::make_shared<const StringTable>(StringTable::build(source));
}

// A bank of `entries` strings that decay slowly enough to ring through the whole run; with
// `rates`, its low strings ring at the rates they need, as an offline render has them.
Bank filled(std::size_t entries, bool stereo, bool landing, bool rates = false) {
  std::array<float, synth::kKeys> strengths{};
  strengths.fill(1.0f);
  Bank bank(strings(), strengths, entries, Bank::Room::kFixed);
  if (rates) bank.split_rates(kRate);
  Rng rng(7);
  for (std::size_t i = 0; i < entries; ++i) {
    const double f = 30.0 + 4000.0 * rng.uniform();
    const MicWeight w = stereo ? MicWeight{static_cast<float>(0.5 + rng.uniform()),
                                           static_cast<float>(rng.uniform()),
                                           static_cast<float>(rng.uniform() - 0.5)}
                               : MicWeight{1, 1, 0};
    bank.add({f, 0.01 + 0.01 * rng.uniform(), 0.01, 8.0, 6.0 * rng.uniform()}, i % 3,
             static_cast<uint64_t>(rng.uniform() * 88), w, 0, kRate);
    if (landing && i % 64 == 0 && bank.size() > 0) {
      bank.set_landing(bank.size() - 1, 1.0f, 0.999f);
    }
  }
  return bank;
}

void BM_BankPieces(benchmark::State& state) {
  const std::size_t entries = static_cast<std::size_t>(state.range(0));
  const bool stereo = state.range(1) != 0;
  const bool landing = state.range(2) != 0;
  const auto frames = static_cast<std::size_t>(state.range(3));
  Bank bank = filled(entries, stereo, landing);
  // A live engine in pieces shorter than a block keeps the bank's groups from piece to piece.
  bank.keep_groups(state.range(4) != 0);
  Dampers dampers;
  dampers.apply(pack(EventKind::Sustain(127)));
  std::vector<float> left(frames), right(frames);
  Bank::Render r;
  r.dampers = &dampers;
  r.damper_base = 0.3f;
  r.landing = static_cast<float>(1.0 - std::exp(-1.0 / (0.07 * kRate)));
  r.stereo = stereo;
  r.left = left;
  r.right = right;
  for (auto _ : state) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    bank.render(r, frames);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.counters["entries"] = static_cast<double>(bank.size());
  state.counters["ns_per_entry"] = benchmark::Counter(
      static_cast<double>(bank.size()), benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_BankPieces)
    ->ArgNames({"entries", "stereo", "landing", "frames", "keep"})
    ->Args({16384, 1, 0, kPieceFrames, 0})
    ->Args({16384, 0, 0, kPieceFrames, 0})
    ->Args({16384, 1, 1, kPieceFrames, 0})
    ->Args({1024, 1, 0, kPieceFrames, 0})
    ->Args({16384, 1, 0, 64, 1})
    ->Args({16384, 1, 0, 128, 1})
    ->Args({16384, 0, 0, 64, 1})
    ->Args({1024, 1, 0, 64, 1})
    ->Unit(benchmark::kMicrosecond);

// The same bank with its low strings at their rates, in whole blocks as an offline render takes
// them, or in blocks cut in two at a point that moves from block to block, as events cut them
// (the segments' lengths, and where the steps' instants fall in them, change at every cut).
void BM_BankAtRates(benchmark::State& state) {
  const std::size_t entries = static_cast<std::size_t>(state.range(0));
  const bool cut = state.range(1) != 0;
  Bank bank = filled(entries, true, false, true);
  Dampers dampers;
  dampers.apply(pack(EventKind::Sustain(127)));
  std::vector<float> left(kBlockFrames), right(kBlockFrames);
  RateLadder ladder(2, kBlockFrames, 0);
  Bank::Render r;
  r.dampers = &dampers;
  r.damper_base = 0.3f;
  r.landing = static_cast<float>(1.0 - std::exp(-1.0 / (0.07 * kRate)));
  r.stereo = true;
  r.ladder = &ladder;
  r.ladder_left = 0;
  r.ladder_right = 1;
  uint64_t clock = 0;
  std::size_t at = 101;
  for (auto _ : state) {
    ladder.begin(clock, kBlockFrames);
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    at = (at * 37 + 11) % (kBlockFrames - 2) + 1;
    const std::size_t first = cut ? at : kBlockFrames;
    for (const auto& [from, n] :
         {std::pair<std::size_t, std::size_t>{0, first},
          std::pair<std::size_t, std::size_t>{first, kBlockFrames - first}}) {
      if (n == 0) continue;
      r.left = std::span<float>(left).subspan(from, n);
      r.right = std::span<float>(right).subspan(from, n);
      r.clock = clock + from;
      bank.render(r, n);
    }
    clock += kBlockFrames;
    benchmark::DoNotOptimize(left.data());
  }
  state.counters["entries"] = static_cast<double>(bank.size());
}
BENCHMARK(BM_BankAtRates)
    ->ArgNames({"entries", "cut"})
    ->Args({16384, 0})
    ->Args({16384, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace melvark
