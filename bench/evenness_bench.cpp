// How even the piano is along the keyboard at each render quality: every key (MIDI 21..108)
// struck at velocity 80 and held for 6 s, the piano's default sound, dry (the room taken out),
// at 48 kHz with seed 1, rendered at the Regular and the Final quality. Prints for each key its
// loudness (BS.1770 integrated, LUFS), the step from the key below, its difference from the
// Final rendering, and its worst dip-and-swell: the largest rise of the 20 ms energy envelope
// after its own lowest point since the attack peak (a strike that fades out and comes back),
// counting only dips within 40 dB of the peak (deeper ones are the ring's quiet end).
// A summary line per quality counts the steps over 3 dB.
//
//   evenness_bench [--set name=value]...   (parameters over the piano's defaults)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "melvark-core/signal/loudness.h"
#include "melvark-core/base/params.h"
#include "melvark-core/stream/offline.h"
#include "melvark-core/stream/synth.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;
constexpr double kHoldS = 6.0;
constexpr uint8_t kVelocity = 80;
constexpr double kFrameS = 0.02;
constexpr double kSwellFloorDb = 40.0;
constexpr int kKeys = 88;
constexpr unsigned kThreads = 4;

// The envelope's worst rise after a dip, below the attack peak.
struct Swell {
  double rise_db = 0;
  double dip_db = 0;  // the dip's level under the peak
  double dip_s = 0;
  double back_s = 0;
};

struct KeyFigures {
  double lufs = 0;
  Swell swell;
};

Swell worst_swell(const Stereo64& sound) {
  const auto hop = static_cast<std::size_t>(kFrameS * kRate);
  std::vector<double> env_db;
  for (std::size_t at = 0; at + hop <= sound.left.size(); at += hop) {
    double e = 0;
    for (std::size_t i = at; i < at + hop; ++i)
      e += sound.left[i] * sound.left[i] + sound.right[i] * sound.right[i];
    env_db.push_back(10.0 * std::log10(std::max(e / double(hop), 1e-30)));
  }
  Swell worst;
  if (env_db.empty()) return worst;
  const auto peak =
      static_cast<std::size_t>(std::max_element(env_db.begin(), env_db.end()) - env_db.begin());
  const double floor_db = env_db[peak] - kSwellFloorDb;
  std::size_t low = peak;
  for (std::size_t i = peak; i < env_db.size(); ++i) {
    if (env_db[i] < env_db[low] && env_db[i] >= floor_db) low = i;
    const double rise = env_db[i] - env_db[low];
    if (rise > worst.rise_db) {
      worst.rise_db = rise;
      worst.dip_db = env_db[low] - env_db[peak];
      worst.dip_s = double(low) * kFrameS;
      worst.back_s = double(i) * kFrameS;
    }
  }
  return worst;
}

KeyFigures render_key(const Params& params, QualityLevel quality, uint8_t key) {
  SynthEngine engine(params, kRate, quality, 1);
  (void)engine.take_room();
  const std::vector<OfflineEvent> events{
      {pack(EventKind::NoteOn(key, kVelocity)), 0.0, 0},
      {pack(EventKind::NoteOff(key)), kHoldS, 0},
  };
  Stereo64 sound =
      render_offline_watched(engine, events, kRate, 0.0, nullptr, [](double) { return true; });
  const auto frames = std::min(sound.left.size(), static_cast<std::size_t>(kHoldS * kRate));
  sound.left.resize(frames);
  sound.right.resize(frames);
  const std::vector<float> left(sound.left.begin(), sound.left.end());
  const std::vector<float> right(sound.right.begin(), sound.right.end());
  return {loudness::integrated(left, right, kRate), worst_swell(sound)};
}

std::vector<KeyFigures> render_keyboard(const Params& params, QualityLevel quality) {
  std::vector<KeyFigures> keys(kKeys);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int k = next++; k < kKeys; k = next++)
        keys[static_cast<std::size_t>(k)] =
            render_key(params, quality, static_cast<uint8_t>(21 + k));
    });
  for (auto& t : threads) t.join();
  return keys;
}

std::string key_name(int midi) {
  static const char* const kNames[] = {"C",  "C#", "D",  "D#", "E",  "F",
                                       "F#", "G",  "G#", "A",  "A#", "B"};
  return std::string(kNames[midi % 12]) + std::to_string(midi / 12 - 1);
}

struct Summary {
  int steps_over_3db = 0;
  double worst_step_db = 0;
  double worst_swell_db = 0;
  int worst_swell_key = 0;
};

Summary summarise(const std::vector<KeyFigures>& keys) {
  Summary s;
  for (int k = 0; k < kKeys; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (k > 0) {
      const double step = std::fabs(keys[i].lufs - keys[i - 1].lufs);
      if (step > 3.0) ++s.steps_over_3db;
      s.worst_step_db = std::max(s.worst_step_db, step);
    }
    if (keys[i].swell.rise_db > s.worst_swell_db) {
      s.worst_swell_db = keys[i].swell.rise_db;
      s.worst_swell_key = 21 + k;
    }
  }
  return s;
}

int run(int argc, char** argv) {
  Params params;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq =
        i + 1 < argc && arg == "--set" ? std::string(argv[i + 1]).find('=') : std::string::npos;
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: evenness_bench [--set name=value]...\n");
      return 2;
    }
    const std::string pair = argv[++i];
    const auto set = params.set(pair.substr(0, eq), std::atof(pair.c_str() + eq + 1));
    if (!set) {
      std::fprintf(stderr, "error: %s\n", set.error().c_str());
      return 2;
    }
  }
  const auto regular = render_keyboard(params, QualityLevel::Regular);
  const auto final = render_keyboard(params, QualityLevel::Final);

  std::printf(
      "key   | Regular LUFS  step  -Final | swell dB (dip dB at s -> s) || Final LUFS  step "
      "| swell dB (dip dB at s -> s)\n");
  double worst_diff = 0;
  int worst_diff_key = 0;
  for (int k = 0; k < kKeys; ++k) {
    const auto i = static_cast<std::size_t>(k);
    const auto& r = regular[i];
    const auto& f = final[i];
    const double step_r = k > 0 ? r.lufs - regular[i - 1].lufs : 0.0;
    const double step_f = k > 0 ? f.lufs - final[i - 1].lufs : 0.0;
    const double diff = r.lufs - f.lufs;
    if (std::fabs(diff) > std::fabs(worst_diff)) {
      worst_diff = diff;
      worst_diff_key = 21 + k;
    }
    std::printf(
        "%-5s | %7.2f %6.2f %7.2f | %5.1f (%6.1f at %4.2f -> %4.2f) || %7.2f %6.2f | %5.1f (%6.1f "
        "at %4.2f -> %4.2f)\n",
        key_name(21 + k).c_str(), r.lufs, step_r, diff, r.swell.rise_db, r.swell.dip_db,
        r.swell.dip_s, r.swell.back_s, f.lufs, step_f, f.swell.rise_db, f.swell.dip_db,
        f.swell.dip_s, f.swell.back_s);
  }
  const Summary sr = summarise(regular);
  const Summary sf = summarise(final);
  std::printf(
      "Regular: %d steps over 3 dB, worst step %.2f dB, worst swell %.1f dB (%s), "
      "worst difference from Final %.2f dB (%s)\n",
      sr.steps_over_3db, sr.worst_step_db, sr.worst_swell_db, key_name(sr.worst_swell_key).c_str(),
      worst_diff, key_name(worst_diff_key).c_str());
  std::printf("Final:   %d steps over 3 dB, worst step %.2f dB, worst swell %.1f dB (%s)\n",
              sf.steps_over_3db, sf.worst_step_db, sf.worst_swell_db,
              key_name(sf.worst_swell_key).c_str());
  return 0;
}

}  // namespace
}  // namespace melvark

int main(int argc, char** argv) { return melvark::run(argc, argv); }
