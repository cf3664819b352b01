// Cost of the oscillator kernels per oscillator-sample, on whole 1024-frame blocks of 64 partials,
// in shorter calls, and over many voices in and out of the caches, with the processor's
// single-precision multiply/add peak for context.
//
// Floating-point operations per oscillator-sample: mono 7 (lane advance 4 multiplies and 2 adds,
// 1 add into the buffer), stereo 12, landed stereo 14.
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "melvark-core/stream/phasors.h"

namespace {

using melvark::Complex;
using melvark::OscKernel;
using melvark::Osc;

constexpr double kSr = 48000;
constexpr std::size_t kFrames = 1024;
constexpr std::size_t kPartials = 64;

std::vector<Osc> partials() {
  std::vector<Osc> oscs;
  for (std::size_t i = 0; i < kPartials; ++i) {
    const double f = 110.0 * double(i + 1) * std::sqrt(1 + 1e-4 * double(i * i));
    const double w = 2 * std::numbers::pi * f / kSr;
    const double m = std::exp(-(0.5 + 1e-4 * f) / kSr);
    Osc o;
    o.phasor = std::polar(0.1 / double(i + 1), 0.3 * double(i));
    o.step = {m * std::cos(w), m * std::sin(w)};
    o.damped_step = o.step;
    o.left = 0.8f;
    o.right = {0.6f, 0.1f * float(i % 3)};
    oscs.push_back(o);
  }
  return oscs;
}

bool usable(benchmark::State& state, OscKernel kernel) {
  if (kernel == OscKernel::kAvx2 && !melvark::osc_has_avx2()) {
    state.SkipWithError("no AVX2");
    return false;
  }
  return true;
}

void per_osc_sample(benchmark::State& state) {
  state.counters["per_osc_sample"] = benchmark::Counter(
      double(kPartials * kFrames),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

enum class Form { kMono, kStereo, kPair, kPairStereo, kLanded };

void kernel_pass(benchmark::State& state, Form form, OscKernel kernel) {
  if (!usable(state, kernel)) return;
  std::vector<Osc> oscs = partials();
  std::vector<melvark::StepTable> tables;
  for (Osc& o : oscs) tables.push_back(melvark::refresh_powers(o, o.step, kFrames));
  std::vector<float> left(kFrames), right(kFrames), ramp(kFrames, 0.999f);
  for (auto _ : state) {
    const std::size_t stride = form == Form::kPair || form == Form::kPairStereo ? 2 : 1;
    for (std::size_t i = 0; i < oscs.size(); i += stride) {
      const Osc& a = oscs[i];
      switch (form) {
        case Form::kMono:
          benchmark::DoNotOptimize(melvark::add_osc(a.phasor, a.step, tables[i], left, kernel));
          break;
        case Form::kStereo:
          benchmark::DoNotOptimize(melvark::add_osc_stereo(
              a.phasor, a.step, tables[i], melvark::osc_weights(a), left, right, kernel));
          break;
        case Form::kPair:
        case Form::kPairStereo: {
          const Osc& b = oscs[i + 1];
          const bool stereo = form == Form::kPairStereo;
          benchmark::DoNotOptimize(melvark::add_osc_pair(
              {a.phasor, a.step, tables[i], melvark::osc_weights(a), {}},
              {b.phasor, b.step, tables[i + 1], melvark::osc_weights(b), {}}, stereo, left, right,
              kernel));
          break;
        }
        case Form::kLanded:
          benchmark::DoNotOptimize(melvark::add_osc_landed(
              {a.phasor, a.step, tables[i], melvark::osc_weights(a), ramp}, true, left, right,
              kernel));
          break;
      }
    }
    benchmark::ClobberMemory();
  }
  per_osc_sample(state);
}

// The whole per-voice oscillator stage: damped steps at a pedal half down, caches, pairing.
void voice_stage(benchmark::State& state, bool stereo, OscKernel kernel) {
  if (!usable(state, kernel)) return;
  const std::vector<Osc> start = partials();
  std::vector<Osc> oscs = start;
  for (Osc& o : oscs) o.log_ratio = -40.0 / kSr;
  std::vector<float> l(kFrames), r(kFrames), lo(kFrames), ro(kFrames), feed(kFrames);
  const melvark::OscTargets out{l, r, lo, ro, feed};
  for (auto _ : state) {
    // Restart the phasors so that decay never reaches denormal numbers.
    for (std::size_t i = 0; i < oscs.size(); ++i) oscs[i].phasor = start[i].phasor;
    melvark::render_oscs(oscs, melvark::OscSet::kAll, 0.5, kFrames, stereo, out, {}, kernel);
    benchmark::ClobberMemory();
  }
  per_osc_sample(state);
}

// The same stage in calls of `state.range(0)` frames over each 1024, the pedal down (d = 0) and
// the widest kernel, as the piano renders pieces: what each call's set-up costs shows against
// whole blocks per oscillator-sample.
void voice_calls(benchmark::State& state, bool stereo) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const std::vector<Osc> start = partials();
  std::vector<Osc> oscs = start;
  std::vector<float> l(kFrames), r(kFrames), lo(kFrames), ro(kFrames), feed(kFrames);
  for (auto _ : state) {
    for (std::size_t i = 0; i < oscs.size(); ++i) oscs[i].phasor = start[i].phasor;
    for (std::size_t at = 0; at < kFrames; at += frames) {
      const auto part = [&](std::vector<float>& b) { return std::span<float>(b).subspan(at, frames); };
      const melvark::OscTargets out{part(l), part(r), part(lo), part(ro), part(feed)};
      melvark::render_oscs(oscs, melvark::OscSet::kAll, 0.0, frames, stereo, out);
    }
    benchmark::ClobberMemory();
  }
  per_osc_sample(state);
}

// The same calls over `voices` voices of 64 partials each, one after another per call, as the
// engine walks its voices: with 300 voices (some 3 MB of oscillators) the walk no longer fits the
// core's caches, and what each call then costs on top of the in-cache figure is the memory's.
void many_voice_calls(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const auto voices = static_cast<std::size_t>(state.range(1));
  // Never reset (stopping the clock for it would cost more than 4 voices' calls): over a run the
  // partials decay by far less than would take them near the smallest normal float.
  std::vector<std::vector<Osc>> oscs(voices, partials());
  std::vector<float> l(kFrames), r(kFrames), lo(kFrames), ro(kFrames), feed(kFrames);
  for (auto _ : state) {
    for (std::size_t at = 0; at < kFrames; at += frames) {
      const auto part = [&](std::vector<float>& b) { return std::span<float>(b).subspan(at, frames); };
      const melvark::OscTargets out{part(l), part(r), part(lo), part(ro), part(feed)};
      for (std::vector<Osc>& v : oscs) {
        melvark::render_oscs(v, melvark::OscSet::kAll, 0.0, frames, true, out);
      }
    }
    benchmark::ClobberMemory();
  }
  state.counters["per_osc_sample"] = benchmark::Counter(
      double(kPartials * kFrames * voices),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same oscillators (stereo) as groups of eight kept across calls, rendered group after group:
// against many_voice_calls, what a call of render_oscs spends choosing, gathering and storing.
void group_calls(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const auto voices = static_cast<std::size_t>(state.range(1));
  const std::vector<Osc> start = partials();
  std::vector<melvark::OscGroup> groups(voices * kPartials / 8);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t o = 0; o < 8; ++o) {
      const Osc& x = start[(8 * g + o) % kPartials];
      melvark::set_group_slot(groups[g], o, x.phasor, x.step, melvark::osc_weights(x));
    }
  }
  std::vector<float> l(kFrames), r(kFrames);
  for (auto _ : state) {
    for (std::size_t at = 0; at < kFrames; at += frames) {
      for (melvark::OscGroup& g : groups) {
        melvark::add_osc_group(g, true, std::span<float>(l).subspan(at, frames),
                               std::span<float>(r).subspan(at, frames));
      }
    }
    benchmark::ClobberMemory();
  }
  state.counters["per_osc_sample"] = benchmark::Counter(
      double(kPartials * kFrames * voices),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Single-precision peak: 12 independent 8-wide multiply and add chains (no fused operations, as
// the kernels use none). Counted as flops per second.
__attribute__((target("avx2"))) void arith_peak(benchmark::State& state) {
  if (!melvark::osc_has_avx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  typedef float V8 __attribute__((vector_size(32)));
  constexpr int kChains = 12;
  constexpr int kSteps = 4096;
  V8 acc[kChains];
  for (int c = 0; c < kChains; ++c) acc[c] = V8{} + 1.0f + 0.01f * float(c);
  const V8 m = V8{} + 0.9999999f;
  const V8 a = V8{} + 1e-7f;
  for (auto _ : state) {
    V8 x[kChains];  // a copy whose address never escapes, so it stays in registers
    for (int c = 0; c < kChains; ++c) x[c] = acc[c];
    for (int s = 0; s < kSteps; ++s) {
#pragma GCC unroll 12
      for (int c = 0; c < kChains; ++c) x[c] = x[c] * m + a;
    }
    for (int c = 0; c < kChains; ++c) acc[c] = x[c];
    benchmark::DoNotOptimize(acc);
  }
  state.counters["GFLOP/s"] = benchmark::Counter(double(kChains) * kSteps * 2 * 8 * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(kernel_pass, mono_avx2, Form::kMono, OscKernel::kAvx2);
BENCHMARK_CAPTURE(kernel_pass, mono_portable, Form::kMono, OscKernel::kPortable);
BENCHMARK_CAPTURE(kernel_pass, stereo_avx2, Form::kStereo, OscKernel::kAvx2);
BENCHMARK_CAPTURE(kernel_pass, stereo_portable, Form::kStereo, OscKernel::kPortable);
BENCHMARK_CAPTURE(kernel_pass, pair_mono_avx2, Form::kPair, OscKernel::kAvx2);
BENCHMARK_CAPTURE(kernel_pass, pair_mono_portable, Form::kPair, OscKernel::kPortable);
BENCHMARK_CAPTURE(kernel_pass, pair_stereo_avx2, Form::kPairStereo, OscKernel::kAvx2);
BENCHMARK_CAPTURE(kernel_pass, pair_stereo_portable, Form::kPairStereo, OscKernel::kPortable);
BENCHMARK_CAPTURE(kernel_pass, landed_stereo_avx2, Form::kLanded, OscKernel::kAvx2);
BENCHMARK_CAPTURE(kernel_pass, landed_stereo_portable, Form::kLanded, OscKernel::kPortable);
BENCHMARK_CAPTURE(voice_stage, mono_avx2, false, OscKernel::kAvx2);
BENCHMARK_CAPTURE(voice_stage, mono_portable, false, OscKernel::kPortable);
BENCHMARK_CAPTURE(voice_stage, stereo_avx2, true, OscKernel::kAvx2);
BENCHMARK_CAPTURE(voice_stage, stereo_portable, true, OscKernel::kPortable);
BENCHMARK_CAPTURE(voice_calls, mono, false)->Arg(1024)->Arg(128)->Arg(64);
BENCHMARK_CAPTURE(voice_calls, stereo, true)->Arg(1024)->Arg(128)->Arg(64);
BENCHMARK(many_voice_calls)->ArgsProduct({{1024, 128, 64}, {4, 300}})->UseRealTime();
BENCHMARK(group_calls)->ArgsProduct({{1024, 128, 64}, {4, 300}})->UseRealTime();
BENCHMARK(arith_peak);

}  // namespace
