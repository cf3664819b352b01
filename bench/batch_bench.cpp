// Whole-piece rendering against the streaming piano engine, for the example piece at each
// quality with one and two pool threads, and a ten-minute piece for memory. The counter `rtf` is
// the real-time factor (seconds of sound per second of wall time). Peak memory is measured from
// outside, one benchmark per process:
//   /usr/bin/time -v batch_bench --benchmark_filter='BM_Legacy/1/2$'
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "melvark-core/render/batch.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/base/params.h"
#include "melvark-core/stream/offline.h"
#include "melvark-core/stream/synth.h"

namespace melvark {
namespace {

constexpr uint32_t kRate = 48000;
constexpr double kTail = 15;
constexpr uint64_t kSeed = 12345;

const Performance& example_piece() {
  static const Performance piece = [] {
    const auto path =
        std::filesystem::path(MELVARK_SOURCE_DIR) / "examples/first-light.mid";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    Result<Performance> parsed = midi::parse(bytes);
    return parsed ? std::move(*parsed) : Performance{};
  }();
  return piece;
}

// The example piece played over and over for ten minutes, each pass starting a second after the
// last one's final event.
const Performance& ten_minute_piece() {
  static const Performance piece = [] {
    const Performance& one = example_piece();
    Performance out;
    if (one.events.empty()) return out;
    const double pass_s = one.events.back().time_s + 1.0;
    for (double offset = 0; offset + pass_s <= 600.0; offset += pass_s) {
      for (TimedEvent e : one.events) {
        e.time_s += offset;
        out.events.push_back(e);
      }
    }
    return out;
  }();
  return piece;
}

QualityLevel quality_of(int64_t i) { return static_cast<QualityLevel>(i); }

// `rtf` as the render command reports it: the rendered duration over the wall time.
void label(benchmark::State& state, const Rendered& last) {
  state.SetLabel(std::string(quality_text(quality_of(state.range(0)))) + ", " +
                 std::to_string(state.range(1)) + " threads");
  state.counters["rtf"] = benchmark::Counter(
      last.duration_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void run_legacy(benchmark::State& state, const Performance& piece) {
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  const Params params;
  const RenderSpec spec{kTail, kSeed, kRate, quality_of(state.range(0))};
  Rendered r;
  for (auto _ : state) {
    arena.execute([&] { r = render::render(piece, params, spec); });
    benchmark::DoNotOptimize(r.left.data());
  }
  label(state, r);
}

void BM_Legacy(benchmark::State& state) { run_legacy(state, example_piece()); }
BENCHMARK(BM_Legacy)
    ->ArgsProduct({{0, 1, 2}, {1, 2}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_Streaming(benchmark::State& state) {
  const Performance& piece = example_piece();
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  const Params params;
  const std::vector<OfflineEvent> events = offline_events(piece);
  const double last_s = piece.events.empty() ? 0 : piece.events.back().time_s;
  Rendered r;
  for (auto _ : state) {
    arena.execute([&] {
      SynthEngine engine(params, kRate, quality_of(state.range(0)), kSeed);
      Stereo64 channels = render_offline_timed(engine, events, kRate, kTail, nullptr);
      r = package(std::move(channels), last_s, piece.note_count(), 0, kRate);
    });
    benchmark::DoNotOptimize(r.left.data());
  }
  label(state, r);
}
BENCHMARK(BM_Streaming)
    ->ArgsProduct({{0, 1, 2}, {1, 2}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// Ten minutes of music: what the memory of a long render grows with.
void BM_LegacyTenMinutes(benchmark::State& state) { run_legacy(state, ten_minute_piece()); }
BENCHMARK(BM_LegacyTenMinutes)
    ->Args({1, 2})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace melvark
