#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/model/regulate.h"
#include "melvark-core/rng.h"

namespace melvark {
namespace {

constexpr double kRate = 48000;

std::vector<float> body_side(double ring_s, uint32_t side) {
  const std::vector<double> ir = dsp::body_ir_side(kRate, 320, 1.0, ring_s, 1.0, 0xb0d1, side, 0.5);
  return std::vector<float>(ir.begin(), ir.end());
}

BodySend low_send() {
  // The engine's 300 Hz high-pass at 48 kHz, body_low 0.5.
  return {true, 0.97261f, -1.94522f, 0.97261f, -1.94446f, 0.94598f, 0.5f, 1.0f};
}

// Building the response of a Final-quality body. Ring 0.3 s (the default preset) fits the smallest
// transform of 65536 points; ring 1 s (2 s of response) needs 131072.
void BM_BodyResponseBuild(benchmark::State& state) {
  const double ring_s = static_cast<double>(state.range(0)) / 1000;
  const std::vector<float> left = body_side(ring_s, 0), right = body_side(ring_s, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(BodyResponse::with_send(left, right, kRate, low_send()));
  }
  state.counters["transform"] =
      static_cast<double>(BodyResponse::transform_size(left.size(), right.size()));
}
BENCHMARK(BM_BodyResponseBuild)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

// What one note-on asks of the response: a share per partial and the early energy of them all.
std::vector<BodyPartial> note_partials(std::size_t count) {
  Rng rng(9);
  std::vector<BodyPartial> ps(count);
  for (std::size_t i = 0; i < count; ++i) {
    BodyPartial& p = ps[i];
    p.freq_hz = 110.0 * static_cast<double>(i / 3 + 1) * (1 + 0.001 * rng.uniform());
    p.re = rng.normal() / static_cast<double>(i + 1);
    p.im = rng.normal() / static_cast<double>(i + 1);
    p.decay = 1 + 3 * rng.uniform();
    p.left = static_cast<float>(0.6 + 0.8 * rng.uniform());
    p.right_in = static_cast<float>(0.6 + 0.8 * rng.uniform());
    p.right_quad = static_cast<float>(rng.uniform() - 0.5);
  }
  return ps;
}

void BM_BodyResponseNote(benchmark::State& state) {
  const std::optional<BodyResponse> body =
      BodyResponse::with_send(body_side(0.3, 0), body_side(0.3, 1), kRate, low_send());
  std::vector<BodyPartial> ps = note_partials(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (BodyPartial& p : ps) {
      p.share = body->feed_share(p.freq_hz, p.left, p.right_in, p.right_quad, 1.1885022f);
    }
    benchmark::DoNotOptimize(body->early_energy(ps, 0.5));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BodyResponseNote)->Arg(60)->Arg(480)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace melvark
