// The seed's character: smooth random curves over the spectrum and the keyboard that say which
// regions speak stronger, ring longer and bloom more; the six character settings drawn from a seed;
// and the placement of a key's unison strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "melvark-core/rng.h"

namespace melvark {

namespace voice {

// Five cosines, value(x) = sum a_i cos(2 pi k_i x + phi_i), normalised to a mean square of 1.
class Curve {
 public:
  struct Component {
    double freq = 0;   // cycles per unit
    double phase = 0;  // rad
    double amp = 0;
  };

  Curve() = default;
  // Takes 15 draws from `rng`, spatial frequencies drawn from [lo, hi).
  Curve(Rng& rng, double lo, double hi);

  double at(double x) const;
  const std::array<Component, 5>& components() const { return components_; }

 private:
  std::array<Component, 5> components_{};
};

// C0 to C2 read at the partial's octave above A0, C3 and C4 at the key's place on the keyboard.
struct CurveSet {
  std::array<Curve, 5> curves;
  double weight = 1;
};

class Voice {
 public:
  // A seed's voice at a depth, optionally over a template seed's (the template weighs 0.954, the
  // seed 0.3). Seed 0 gives depth 0.
  Voice(uint64_t seed, double depth, uint64_t template_seed);
  // A seed's voice blended with a variation seed's by an amount in [0, 1].
  static Voice character(uint64_t seed, uint64_t variation_seed, double amount, double depth);

  // Ring-time factor of a partial, 2^-6 to 2^6.
  double ring(double freq_hz) const;
  // Bloom of a partial, dB, -96 to 96.
  double bloom_db(double freq_hz) const;
  // Level offset of partial n (from 1) of a key index, dB, -120 to 120.
  double level_db(std::size_t key, unsigned partial, double freq_hz) const;

  const std::vector<CurveSet>& sets() const { return sets_; }
  double depth() const { return depth_; }

 private:
  Voice() = default;
  std::vector<CurveSet> sets_;  // one or two
  double depth_ = 0;             // 0 to 16
};

}  // namespace voice

namespace model {

// The six seed settings, as the parameters seed_range, seed_spread, seed_depth, seed_texture,
// key_variation and attractor.
struct Character {
  double range = 0;
  double spread = 0;
  double depth = 0;
  double texture = 0;
  double key_variation = 1;
  double attractor = 1;

  // The character a seed gives at a strength of 0 to 100; strength 0 is the neutral piano.
  static Character of(uint64_t seed, double strength);
};

struct CharacterShare {
  uint64_t seed = 0;
  double share = 0;  // 0 to 1
};

// How much of the seed's character a parameter set asks for, from its `seed` and `character`
// values.
CharacterShare character_share(double seed, double character);

// Start angles (radians) of a key's strings for a string count and a movement share; the first is
// always 0.
std::array<double, 3> unison_start(unsigned strings, double share);

// The share in [0, 1] at which the unison's mean coherence equals `target`.
double unison_share(double angle_a, double angle_b, unsigned strings, double pair_weight,
                    double target);

}  // namespace model

}  // namespace melvark
