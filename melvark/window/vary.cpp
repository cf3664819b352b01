/*
 * Draws random numbers seeded from the clock and writes them into a sound, either as small moves
 * of its sliders or as new seeds. A caller makes a generator with `clock_rng`, then passes it to
 * `roll`, or to `draw_seed` for the number that `new_character` or `new_variation` stores. The
 * message functions read the sound as it is after the change, so they come last.
 */
#include "melvark/window/vary.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "melvark/live/sliders.h"

namespace melvark::live {

// Two calls that read the same clock value with the same `mix` get the same seed.
uint64_t clock_seed(uint64_t mix) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const uint64_t n = ns > 0 ? static_cast<uint64_t>(ns) : 1;
  return n ^ mix;
}

Rng clock_rng(uint64_t mix) { return Rng::from_state(clock_seed(mix)); }

VariedRange varied_range(ParamId id) {
  const ParamSpec& row = kParamTable[id.row];
  VariedRange r{row.min, row.max};
  if (id == kSustain) r.lo = 0.3;
  if (id == kStrike) r.hi = 1.5;
  return r;
}

// Steps start from `base`, not from what `sound` holds, so repeated rolls around one base do not
// drift.
void roll(Params& sound, const std::array<double, kParamCount>& base, Spread spread, Rng& rng) {
  for (ParamId id : sound_knobs(plays_strings(sound))) {
    const double g = rng.normal();
    // With `kVary`, a deviate of 1 gives 0.03, and one of 3 gives 0.09, held to 0.08.
    const double p = std::clamp(g * spread.scale, -spread.limit, spread.limit);
    const VariedRange r = varied_range(id);
    const double b = base[id.row];
    // By ratio, a range of 1 to 16 with p = 0.25 doubles the base; otherwise a range of 0 to 1
    // with p = 0.08 adds 0.08.
    double v = r.by_ratio() ? b * std::pow(r.hi / r.lo, p) : b + p * (r.hi - r.lo);
    // A `strike` base of 1.8 lies above its 1.5, so the upper bound becomes 1.8: the roll may
    // lower it but not raise it.
    v = std::clamp(v, std::min(r.lo, b), std::max(r.hi, b));
    (void)sound.set(id, v);  // a value the table refuses leaves that slider as it was
  }
}

uint64_t draw_seed(Rng& rng) { return 100000000ULL + rng.next() % 900000000ULL; }

void new_character(Params& sound, uint64_t seed) {
  set_knob_to(sound, kSeed, static_cast<double>(seed), false);
  set_knob_to(sound, kVariationSeed, 0.0, false);
  set_knob_to(sound, kTemplate, 0.0, false);
  set_knob_to(sound, kSeedKnobs, 0.0, false);
}

std::string new_character_message(uint64_t seed, const Params& sound) {
  return fmt::format("New character {} at strength {:.0f}. Save a preset to keep it.", seed,
                     sound.value(kCharacter));
}

// The test comes before the cast because converting a negative double to an unsigned integer is
// undefined; a fraction is cut off.
uint64_t character_seed(const Params& sound) {
  const double s = sound.value(kSeed);
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

void new_variation(Params& sound, uint64_t variation_seed) {
  set_knob_to(sound, kVariationSeed, static_cast<double>(variation_seed), false);
}

std::string variation_message(uint64_t variation_seed, uint64_t seed, const Params& sound) {
  const double variation = sound.value(kVariation);
  if (variation == 0.0) {
    return fmt::format(
        "Variation {} of seed {}. The Variation slider is at 0: turn it up to hear it.",
        variation_seed, seed);
  }
  // Reached only with the Variation slider off 0, so when both sliders are at 0 the user hears
  // about Variation first.
  if (seed != 0 && sound.value(kCharacter) == 0.0 && sound.value(kSeedKnobs) == 0.0) {
    return fmt::format(
        "Variation {} of seed {}. Strength is at 0, so neither the character nor its variation "
        "sounds: turn it up.",
        variation_seed, seed);
  }
  return fmt::format(
      "Variation {} of seed {} at {:.0f}. The Variation slider sets how much of it is heard.",
      variation_seed, seed, variation);
}

}  // namespace melvark::live
