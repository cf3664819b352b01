// Where the string presets sound against the note they play: each built-in string preset (its
// room taken out), at 48 kHz, holds each of six keys at velocity 90 for 3 s; the pitch of the
// last 2 s is estimated from the spectrum (the power-weighted mean offset, in cents, of every
// partial's peak within 50 cents of a harmonic of the key's pitch class, so a section folded an
// octave up or down is read alike). Each note is also rendered with `str_detune` 0, its players
// in unison, so the difference is what the spread of the players' tunings does to the pitch.
// Prints for seed 1 (the default) each preset's pitch over the keys, spread and in unison, and
// over all seeds the mean difference, its size per note (rms) and the worst seed's mean.
// Plucked and bounced styles read the decay of a short note and say little.
//
//   section_pitch_bench [seeds]   (default 8)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "melvark-core/signal/fft.h"
#include "melvark-core/base/params.h"
#include "melvark-core/stream/offline.h"
#include "melvark-core/stream/strings.h"
#include "melvark/presets.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;
constexpr double kHoldS = 3.0;
constexpr double kFromS = 1.0;
constexpr uint8_t kVelocity = 90;
constexpr std::size_t kFftSize = std::size_t{1} << 20;
constexpr std::array<uint8_t, 6> kKeys = {43, 50, 57, 64, 69, 76};
constexpr unsigned kThreads = 4;

// Pitch error in cents of a held note of `key` (any octave of its pitch class).
double pitch_error_cents(const Stereo64& sound, uint8_t key) {
  const auto from = static_cast<std::size_t>(kFromS * kRate);
  const auto to = std::min(sound.left.size(), static_cast<std::size_t>(kHoldS * kRate));
  const std::size_t n = to > from ? to - from : 0;
  AlignedVec<double> in(kFftSize, 0.0);
  AlignedVec<std::complex<double>> out(kFftSize / 2 + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double(i) + 0.5) / double(n));
    in[i] = w * 0.5 * (sound.left[from + i] + sound.right[from + i]);
  }
  shared_real_fft<double>(kFftSize).forward(in.data(), out.data());
  const double bin_hz = kRate / double(kFftSize);
  const double pitch_class_hz = 440.0 * std::exp2((double(key) - 69.0) / 12.0);
  double power = 0, weighted = 0;
  for (int odd = 1; odd <= 9; odd += 2) {
    for (int octave = -4; octave <= 6; ++octave) {
      const double centre = pitch_class_hz * odd * std::exp2(octave);
      if (centre < 30.0 || centre > 5000.0) continue;
      const auto lo = static_cast<std::size_t>(centre * std::exp2(-50.0 / 1200.0) / bin_hz);
      const auto hi = static_cast<std::size_t>(centre * std::exp2(50.0 / 1200.0) / bin_hz);
      for (std::size_t b = lo; b <= hi && b < out.size(); ++b) {
        const double p = std::norm(out[b]);
        power += p;
        weighted += p * 1200.0 * std::log2(double(b) * bin_hz / centre);
      }
    }
  }
  return power > 0 ? weighted / power : 0.0;
}

double render_error(const Params& params, uint64_t seed, uint8_t key) {
  StringsEngine engine(params, kRate, QualityLevel::Final, seed);
  (void)engine.take_room();
  const std::vector<OfflineEvent> events{
      {pack(EventKind::NoteOn(key, kVelocity)), 0.0, 0},
      {pack(EventKind::NoteOff(key)), kHoldS, 0},
  };
  const Stereo64 sound =
      render_offline_watched(engine, events, kRate, 0.0, nullptr, [](double) { return true; });
  return pitch_error_cents(sound, key);
}

int run(int argc, char** argv) {
  const int seeds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  std::vector<Params> sounds;
  std::vector<std::string> names;
  for (const BuiltIn& b : built_ins()) {
    auto layers = preset_layers(b.text, b.name, "default");
    if (!layers) {
      std::fprintf(stderr, "error: %s\n", layers.error().c_str());
      return 1;
    }
    sounds.push_back(layers->layers.front().params);
    names.push_back(b.name);
  }
  // One job per (preset, seed, key, spread or unison); the unison case has `str_detune` 0.
  const std::size_t per_seed = kKeys.size() * 2;
  const std::size_t per_preset = std::size_t(seeds) * per_seed;
  std::vector<double> errors(sounds.size() * per_preset);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (std::size_t job = next++; job < errors.size(); job = next++) {
        const std::size_t preset = job / per_preset;
        const uint64_t seed = (job % per_preset) / per_seed + 1;
        const uint8_t key = kKeys[(job % per_seed) / 2];
        Params params = sounds[preset];
        if (job % 2 == 1) (void)params.set("str_detune", 0.0);
        errors[job] = render_error(params, seed, key);
      }
    });
  for (auto& t : threads) t.join();

  std::printf("cents; 'spread' = the preset as it is, 'unison' = the same with str_detune 0\n");
  std::printf("%-20s | %-27s | %-30s\n", "", "seed 1, mean over the keys",
              "all seeds, spread - unison");
  std::printf("%-20s | %8s %8s %9s | %8s %10s %10s\n", "preset", "spread", "unison", "diff", "mean",
              "rms note", "worst seed");
  for (std::size_t p = 0; p < sounds.size(); ++p) {
    const double* e = errors.data() + p * per_preset;
    double spread1 = 0, unison1 = 0, mean = 0, square = 0, worst_seed = 0;
    for (int s = 0; s < seeds; ++s) {
      double seed_mean = 0;
      for (std::size_t k = 0; k < kKeys.size(); ++k) {
        const double spread = e[std::size_t(s) * per_seed + 2 * k];
        const double unison = e[std::size_t(s) * per_seed + 2 * k + 1];
        if (s == 0) {
          spread1 += spread / double(kKeys.size());
          unison1 += unison / double(kKeys.size());
        }
        seed_mean += (spread - unison) / double(kKeys.size());
        square += (spread - unison) * (spread - unison);
      }
      mean += seed_mean / seeds;
      if (std::fabs(seed_mean) > std::fabs(worst_seed)) worst_seed = seed_mean;
    }
    const double rms = std::sqrt(square / double(std::size_t(seeds) * kKeys.size()));
    std::printf("%-20s | %+8.2f %+8.2f %+9.2f | %+8.2f %10.2f %+10.2f\n", names[p].c_str(), spread1,
                unison1, spread1 - unison1, mean, rms, worst_seed);
  }
  std::printf("keys");
  for (uint8_t k : kKeys) std::printf(" %d", k);
  std::printf(", seeds 1..%d\n", seeds);
  return 0;
}

}  // namespace
}  // namespace melvark

int main(int argc, char** argv) { return melvark::run(argc, argv); }
