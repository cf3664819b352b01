// melvark-core/model/: the note model: the piano built once from its parameters (model) and
// what it makes of one strike (model_note, which runs the steps of the note_* files in order),
// the felt hammer (hammer), the strands (strands), the seed's character (voice), the sympathetic
// strings (sympathetic) and the measured tables it reads: voicing, regulation, ring, ping, tone
// match and the attack residual. It may use signal/, formats/, base/, platform/, data/ and the
// root records; it knows nothing of the whole-piece render or the streams.
//
// The piano model: everything about a key that does not depend on the strike, built once from a
// parameter set, a sample rate and a seed (tuning, unison detunes, the seed's character, the
// soundboard, per-key loudness), and the note model that turns one strike into a `NoteSpec`.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "melvark-core/model/hammer.h"
#include "melvark-core/note.h"
#include "melvark-core/base/params.h"
#include "melvark-core/model/strands.h"
#include "melvark-core/model/voice.h"
#include "melvark-core/model/voicing.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

// The per-key lists of the model hold one entry per key index = MIDI key - 21 (A0 to C8).
inline constexpr std::size_t kPianoKeys = 88;

// Strings of a key index: 1 for MIDI 21-28, 2 for 29-48, 3 from 49 up.
constexpr unsigned strings_of_key(std::size_t key_index) {
  return key_index < 8 ? 1 : key_index < 28 ? 2 : 3;
}

// The soundboard's modes and its response on a log-frequency grid.
struct Soundboard {
  static constexpr std::size_t kPoints = 1200;
  static constexpr double kLog2Low = 4.643856189774724;   // log2 25 Hz
  static constexpr double kLog2Span = 9.643856189774723;  // to log2 20 kHz

  struct Mode {
    double freq_hz = 0;
    double t60_s = 0;
    double amp = 0;
  };
  std::vector<Mode> modes;
  // (log2 of frequency, gain relative to the local geometric mean), evenly spaced in log2.
  std::vector<std::pair<double, double>> response;

  Soundboard(double size, std::uint64_t model_seed);
  // The response at a log2 frequency: linear between grid points, held at the ends.
  double at(double log2_freq) const;
};

// The rule hammer: a low-pass description of the strike that gives the rule amplitudes.
struct RuleHammer {
  double cutoff_hz = 0;
  double exponent = 0;  // roll-off exponent
  std::size_t key = 0;  // key index
};

struct Excitation {
  double amplitude = 0;
  double low = 0;  // the hammer's low-pass factor alone
};

struct SustainRates {
  double undamped = 0;  // 1/s
  double damped = 0;    // 1/s, 0 without a damper
};

class Model {
 public:
  // Resolves `params` itself. The hammer kernel is the process's choice unless a test names one.
  Model(const Params& params, double sample_rate, std::uint64_t seed,
        hammer::ModeKernel kernel = hammer::default_kernel());
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // One strike of a MIDI key (21..108) at a MIDI velocity (1..127). Safe to call from any number
  // of threads at once; the same arguments always give the same spec.
  NoteSpec note(std::uint8_t key, std::uint8_t velocity, bool soft, const NoteQuality& quality,
                std::uint64_t seed) const;
  // The same spec, its residual written into the buffers of `reuse` (a strike's residual that is
  // no longer read): a thread preparing note after note neither allocates nor clears them again.
  NoteSpec note(std::uint8_t key, std::uint8_t velocity, bool soft, const NoteQuality& quality,
                std::uint64_t seed, AttackResidual reuse) const;
  // The same spec without its attack residual, for callers that read only the partials and the
  // strike's figures (level measurements): the residual's noise is most of a note's cost.
  NoteSpec note_without_residual(std::uint8_t key, std::uint8_t velocity, bool soft,
                                 const NoteQuality& quality, std::uint64_t seed) const;

  double fundamental(std::size_t key_index) const;
  double inharmonicity_of(std::size_t key_index) const;
  SustainRates sustain_rates(std::size_t key_index, double freq_hz) const;
  RuleHammer hammer(std::size_t key_index, double velocity, bool soft) const;
  RuleHammer hammer_of(std::size_t key_index, double velocity, bool soft, double hardness) const;
  Excitation excitation(unsigned n, double freq_hz, const RuleHammer& hammer) const;
  double rule_energy(std::size_t key_index, const RuleHammer& hammer) const;

  const Params& params() const { return params_; }
  // The key's own parameters (curves applied), or the resolved set when it has no curves.
  const Params& key_params(std::size_t key_index) const;
  const Strands& strands() const { return character_.strands; }
  const voice::Voice& voice() const { return character_.voice; }
  const Soundboard& soundboard() const { return soundboard_; }
  const std::vector<double>& detunes(std::size_t key_index) const { return detunes_[key_index]; }
  // Cents per key, or empty when the smooth stretch curve is in use.
  const std::vector<double>& stretch() const { return stretch_; }
  double gain(std::size_t key_index) const { return gains_[key_index]; }
  double sample_rate() const { return sample_rate_; }
  std::uint64_t seed() const { return seed_; }
  hammer::ModeKernel kernel() const { return kernel_; }
  std::size_t hammer_cache_size() const;

  // (amplitude, phase) per mode of one strike, shared by every note that finds it cached.
  using HammerList = std::vector<std::pair<double, double>>;
  // The measured tables' values per partial of one key and velocity, before any correction.
  using MeasuredList = std::vector<std::optional<Measured>>;
  std::size_t measured_cache_size() const;
  // Policy: the measured lists kept at most (each up to a few kilobytes; a piece's keys and
  // velocities rarely need more), one dropped at random beyond it.
  static constexpr std::size_t kMaxMeasuredLists = 2048;

 private:
  struct SeedCharacter {
    Strands strands;
    voice::Voice voice;
  };
  static SeedCharacter seed_character(const Params& resolved);
  NoteSpec build_note(std::uint8_t key, std::uint8_t velocity, bool soft,
                      const NoteQuality& quality, std::uint64_t seed, bool residual,
                      AttackResidual reuse) const;

  struct CacheKey {
    std::uint32_t key_index;
    std::uint8_t velocity;
    bool soft;
    std::uint32_t max_partials;
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const;
  };

  // The energy ratio by which a measured note's level makes up for a hardness away from the
  // measured felt's, by key index, curved velocity and soft pedal: four rule energies, kept once
  // worked out. Lock-free (any thread may fill a slot; all fill it with the same value).
  double hardness_compensation(std::size_t key_index, unsigned velocity, bool soft,
                               double hardness) const;

  std::shared_ptr<const HammerList> cached_hammer(const CacheKey& key) const;
  void store_hammer(const CacheKey& key, std::shared_ptr<const HammerList> list) const;
  std::shared_ptr<const MeasuredList> cached_measured(const CacheKey& key) const;
  void store_measured(const CacheKey& key, std::shared_ptr<const MeasuredList> list) const;

  // A key's unison: its strings' start angles and each partial's movement record, which follow
  // from the key's own parameters alone (the start angles take a Newton solve per partial). The
  // last one worked out is kept per key.
  struct KeyUnison;
  std::shared_ptr<const KeyUnison> kept_unison(std::size_t key_index) const;
  void keep_unison(std::size_t key_index, std::shared_ptr<const KeyUnison> unison) const;

  friend struct NoteBuilder;

  // Resolved values that the per-partial rules read, kept out of the name lookups.
  struct RuleParams {
    double tuning = 440;
    double stretch = 1;
    double size = 1;
    double strike_position = 0.12;
    double una_corda = 0;
    double treble_taper = 0;
    double bass_taper = 0;
  };

  Params params_;
  RuleParams rules_;
  std::vector<Params> key_params_;  // 88 or empty
  SeedCharacter character_;
  Soundboard soundboard_;
  std::array<std::vector<double>, kPianoKeys> detunes_;
  std::vector<double> stretch_;
  std::array<double, kPianoKeys> gains_{};
  double sample_rate_;
  std::uint64_t seed_;
  hammer::ModeKernel kernel_;

  // kPianoKeys x 128 velocities x 2 (soft), each a double's bits or kUnworked.
  std::unique_ptr<std::atomic<std::uint64_t>[]> compensations_;

  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<CacheKey, std::shared_ptr<const HammerList>, CacheKeyHash> cache_;
  mutable std::mutex measured_mutex_;
  mutable std::unordered_map<CacheKey, std::shared_ptr<const MeasuredList>, CacheKeyHash> measured_;
  mutable std::mutex unison_mutex_;
  mutable std::array<std::shared_ptr<const KeyUnison>, kPianoKeys> unisons_;  // under unison_mutex_
};

namespace model {

// The per-key rules the model's construction and its note builder (model_note.cpp and the
// note_* step files) share.

// A key index outside 0..87 is a programming error: it stops the program rather than read past
// a per-key list.
void check_key_index(std::size_t key_index);

// The rule ring time of a key index in seconds.
double rule_ring_time(double key_index);

namespace curves {

// Breakpoint curve (x, y), linear between points, held beyond the ends.
template <std::size_t N>
double linear(const std::array<std::pair<double, double>, N>& points, double x) {
  if (!(x > points.front().first)) return points.front().second;
  for (std::size_t i = 1; i < N; ++i) {
    if (x == points[i].first) return points[i].second;
    if (x < points[i].first) {
      const auto [x0, y0] = points[i - 1];
      const auto [x1, y1] = points[i];
      return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
    }
  }
  return points.back().second;
}

// The same, interpolated in the logarithm of y (ring times, rates).
template <std::size_t N>
double geometric(const std::array<std::pair<double, double>, N>& points, double x) {
  if (!(x > points.front().first)) return points.front().second;
  for (std::size_t i = 1; i < N; ++i) {
    if (x == points[i].first) return points[i].second;
    if (x < points[i].first) {
      const auto [x0, y0] = points[i - 1];
      const auto [x1, y1] = points[i];
      const double t = (x - x0) / (x1 - x0);
      return pmath::exp(pmath::log(y0) + t * (pmath::log(y1) - pmath::log(y0)));
    }
  }
  return points.back().second;
}

}  // namespace curves

// The damper's strength on a key index, from a parameter set's values: 0 = no damper.
double damper_strength(const Params& params, std::size_t key_index);

// How strongly a unison's other strings move in partial n of a key index.
double movement_share(std::size_t key_index, unsigned n);

// The movement table's seven rows of five values, built in or from MELVARK_MOVEMENT (read once).
const std::array<std::array<double, 5>, 7>& movement_rows();

// The rows MELVARK_MOVEMENT's text gives: exactly 35 readable numbers, else the built-in rows.
std::array<std::array<double, 5>, 7> movement_rows_from(const char* text);

}  // namespace model
}  // namespace melvark
