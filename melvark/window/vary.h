// Changing a sound by chance: Vary and Randomize move the sound sliders around a base sound
// (slightly around the sound itself, further around its preset), New character and New
// variation draw new seeds. The window seeds every draw from the wall clock, so two presses never
// repeat; tests hand in a seeded generator instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "melvark-core/base/params.h"
#include "melvark-core/rng.h"

namespace melvark::live {

// How far a roll moves each slider: a spread deviate times `scale`, held within +-`limit`, as a
// share of the slider's varied range (or as a power of its ratio, see `varied_range`).
struct Spread {
  double scale;
  double limit;
};
inline constexpr Spread kVary{0.03, 0.08};
inline constexpr Spread kRandomize{0.1, 0.25};

// The clock seed's mixing constants: one for rolls and new characters, another for variations
// so that a character and its variation drawn in the same instant differ.
inline constexpr uint64_t kRollMix = 0x9E3779B97F4A7C15ULL;
inline constexpr uint64_t kVariationMix = 0x9E3779B97F4A0634ULL;

// The wall clock as nanoseconds since 1970 (low 64 bits; 1 before 1970), XOR `mix`.
uint64_t clock_seed(uint64_t mix);
// A generator whose state starts at `clock_seed(mix)`.
Rng clock_rng(uint64_t mix);

// The range a slider varies over: its table range, but `sustain` from 0.3 (a piano that never
// rings is no variation) and `strike` up to 1.5 (beyond it the ring collapses).
struct VariedRange {
  double lo;
  double hi;
  // A range that starts above 0 and spans a factor of 8 or more varies by ratio: the same
  // roll moves 0.3 to 0.36 and 2 to 2.4 alike.
  bool by_ratio() const { return lo > 0 && hi / lo >= 8.0; }
};
VariedRange varied_range(ParamId id);

// Writes the sound sliders of `sound`'s engine, varied around the values in `base`, into
// `sound`; every other value and every curve of `sound` stays. A base outside the varied range
// stays reachable: the result is held within the range widened to include the base.
void roll(Params& sound, const std::array<double, kParamCount>& base, Spread spread, Rng& rng);

// A nine-digit seed, 100000000 to 999999999.
uint64_t draw_seed(Rng& rng);

// New character: `seed` to the new seed; `variation_seed`, `template` and `seed_knobs` to 0.
void new_character(Params& sound, uint64_t seed);
// "New character {} at strength {:.0}. Save a preset to keep it."
std::string new_character_message(uint64_t seed, const Params& sound);

// The character seed as a whole number, negative as 0.
uint64_t character_seed(const Params& sound);
// New variation: `variation_seed` to the new seed.
void new_variation(Params& sound, uint64_t variation_seed);
// What a new variation tells, for the sound after it: that the Variation slider is at 0, that
// Strength is at 0 with a seed set, or how much of it is heard.
std::string variation_message(uint64_t variation_seed, uint64_t seed, const Params& sound);

}  // namespace melvark::live
