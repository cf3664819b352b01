/*
 * Rolls sounds from seeded generators and checks how far each slider moves, then checks the seeds
 * themselves and the messages shown after a new one. A roll changes a Params in place around a
 * separate array of base values, drawing from an Rng, so most tests copy a sound, roll the copy
 * and compare it with the untouched original. Fixed seeds make the rolls repeat exactly; the
 * clock's seed can only be bracketed between two readings of the time.
 */
#include "melvark/window/vary.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "melvark/live/sliders.h"

namespace melvark::live {
namespace {

// The list of sound knobs depends on the engine, so a row can be a knob for strings and not for
// the piano.
bool is_sound_knob(const Params& sound, std::size_t row) {
  const std::vector<ParamId>& knobs = sound_knobs(plays_strings(sound));
  return std::find(knobs.begin(), knobs.end(), ParamId{row}) != knobs.end();
}

// A sound away from the defaults in every slider, with a curve, so that "left alone" means
// something for each of them.
Params moved_sound(bool strings) {
  Params p;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const ParamSpec& row = kParamTable[i];
    // The engine isn't given a value part of the way along its range: it is set to exactly 0 or 1
    // below, because it decides which sliders a roll may move.
    if (ParamId{i} == kEngine) continue;
    (void)p.set(ParamId{i}, row.min + (row.max - row.min) * 0.37);
  }
  EXPECT_TRUE(p.set(kEngine, strings ? 1.0 : 0.0).ok());
  EXPECT_TRUE(p.set_curve(kHardness, CurveBars{0.1, 0, 0, 0, 0, 0, 0, -0.1}).ok());
  return p;
}

// Checks one roll: every sound slider within the spread of its base (by distance or by ratio)
// and within the range widened to the base; everything else exactly as before the roll.
void expect_within(const Params& before, const Params& after,
                   const std::array<double, kParamCount>& base, Spread spread, uint64_t seed) {
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const std::string what = std::string(kParamTable[i].name) + " seed " + std::to_string(seed);
    const double v = after.value(i);
    // Asks the sound from before the roll, since the engine is itself one of the values that must
    // not have changed.
    if (!is_sound_knob(before, i)) {
      // Exact equality: a slider that isn't rolled must not even be written back with a rounding
      // error.
      EXPECT_EQ(v, before.value(i)) << what;
      continue;
    }
    const VariedRange r = varied_range(ParamId{i});
    const double b = base[i];
    // The base may lie outside the varied range. The bounds then stretch to it and no further, and
    // the tiny margin allows for rounding.
    EXPECT_GE(v, std::min(r.lo, b) - 1e-12) << what;
    EXPECT_LE(v, std::max(r.hi, b) + 1e-12) << what;
    if (r.by_ratio()) {
      // The limit works as an exponent on the ratio between the range's ends: a range from 1 to 16
      // with a limit of 0.25 gives 2, so the value stays between half the base and twice the base.
      const double most = std::pow(r.hi / r.lo, spread.limit);
      EXPECT_LE(v / b, most * (1 + 1e-12)) << what;
      EXPECT_GE(v / b, 1 / most * (1 - 1e-12)) << what;
    } else {
      // Here the limit is a share of the range's width: 0.25 of a range 1.5 wide allows 0.375
      // either way.
      EXPECT_LE(std::fabs(v - b), spread.limit * (r.hi - r.lo) + 1e-12) << what;
    }
  }
  EXPECT_EQ(after.curves(), before.curves());
}

TEST(Roll, StaysWithinItsSpreadAndLeavesEverythingElse) {
  struct Case {
    const char* what;
    Spread spread;
    bool strings;
    bool around_preset;  // Randomize rolls around the preset, Vary around the sound itself
  };
  const Case cases[] = {
      {"vary piano", kVary, false, false},
      {"randomize piano", kRandomize, false, true},
      {"vary strings", kVary, true, false},
      {"randomize strings", kRandomize, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Params sound = moved_sound(c.strings);
    // The preset stays at its defaults apart from the engine, well away from the moved sound, so a
    // roll around the wrong one of the two leaves the allowed spread.
    Params preset;
    ASSERT_TRUE(preset.set(kEngine, c.strings ? 1.0 : 0.0).ok());
    const auto& base = c.around_preset ? preset.values() : sound.values();
    std::set<double> seen;  // the rolls really move the sound, and differently per seed
    for (uint64_t seed = 1; seed <= 2000; ++seed) {
      Rng rng(seed);
      // Each seed starts from a fresh copy; rolling the same sound again and again would add the
      // moves up.
      Params after = sound;
      roll(after, base, c.spread, rng);
      expect_within(sound, after, base, c.spread, seed);
      // One failing seed is enough to report; the rest would repeat it up to 2000 times.
      if (::testing::Test::HasFailure()) return;
      seen.insert(after.value(sound_knobs(c.strings).front()));
    }
    // Not all 2000 values have to differ, as rolls held at an edge of the range come out equal.
    EXPECT_GT(seen.size(), 1900u);
  }
}

TEST(Roll, ReachesTheEdgesOfItsSpread) {
  // Over many seeds the largest move comes close to the limit: a roll that never moves far
  // (a wrong scale, a deviate halved) shows here.
  const Params sound;
  double widest = 0;
  for (uint64_t seed = 1; seed <= 4000; ++seed) {
    Rng rng(seed);
    Params after = sound;
    roll(after, sound.values(), kRandomize, rng);
    widest = std::max(widest, std::fabs(after.value(kHardness) - sound.value(kHardness)));
  }
  EXPECT_GT(widest, 0.2);
  EXPECT_LE(widest, 0.25 + 1e-12);
}

TEST(Roll, ABaseOutsideTheVariedRangeStaysReachable) {
  // `strike` varies up to 1.5 only: from a preset at 3 it moves down at most 0.25 * 1.5, never up.
  Params preset;
  ASSERT_TRUE(preset.set(kStrike, 3.0).ok());
  // Both start at the opposite end, so each has to be moved by a real roll: high can only become 3
  // if some roll gives 3.
  double low = 3, high = 0;
  for (uint64_t seed = 1; seed <= 2000; ++seed) {
    Rng rng(seed);
    // The rolled sound is at its defaults, so values near 3 also show that the roll centres on the
    // preset and not on the sound.
    Params sound;
    roll(sound, preset.values(), kRandomize, rng);
    low = std::min(low, sound.value(kStrike));
    high = std::max(high, sound.value(kStrike));
  }
  EXPECT_GE(low, 2.625 - 1e-12);
  EXPECT_LT(low, 2.8);
  // Exactly 3: upward draws are held at the base, because the range is widened to it and not
  // beyond.
  EXPECT_EQ(high, 3.0);
}

TEST(Roll, SevenSlidersVaryByRatio) {
  std::set<std::string> by_ratio;
  // Neither engine's list holds all seven, and the set takes care of names that are in both.
  for (bool strings : {false, true}) {
    for (ParamId id : sound_knobs(strings)) {
      if (varied_range(id).by_ratio()) by_ratio.insert(std::string(kParamTable[id.row].name));
    }
  }
  EXPECT_EQ(by_ratio, (std::set<std::string>{"sustain", "hf_sustain", "prompt_ratio", "body_ring",
                                             "str_players", "str_attack", "str_release"}));
  EXPECT_EQ(varied_range(kSustain).lo, 0.3);
  EXPECT_EQ(varied_range(kStrike).hi, 1.5);
  // A range that starts at 0 has no ratio between its ends, so such a slider has to vary by
  // distance.
  EXPECT_EQ(varied_range(kHfCeiling).lo, 0.0);
}

TEST(Roll, TheSameSeedGivesTheSameSound) {
  const Params sound;
  // Three generators, because a roll advances the one it draws from: a second roll from the same
  // one would differ even with the same seed.
  Rng a(42), b(42), c(43);
  Params x = sound, y = sound, z = sound;
  roll(x, sound.values(), kVary, a);
  roll(y, sound.values(), kVary, b);
  roll(z, sound.values(), kVary, c);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
}

TEST(Seeds, ClockSeedIsTheTimeMixed) {
  using namespace std::chrono;
  const auto ns = [] {
    return static_cast<uint64_t>(
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
  };
  const uint64_t before = ns();
  const uint64_t seed = clock_seed(kVariationMix);
  const uint64_t after = ns();
  // The seed is the time combined with the constant by exclusive or, so applying the constant
  // again gives the time back, which must lie between the two readings.
  EXPECT_GE(seed ^ kVariationMix, before);
  EXPECT_LE(seed ^ kVariationMix, after);
  // The generator starts from that state: its first draw is SplitMix64's first after it.
  Rng from_clock = clock_rng(kRollMix);
  // Read before the first draw, since drawing moves the state on.
  const uint64_t state = from_clock.state();
  Rng reference = Rng::from_state(state);
  EXPECT_EQ(from_clock.next(), reference.next());
}

TEST(Seeds, NewSeedsHaveNineDigits) {
  Rng rng(7);
  for (int i = 0; i < 10000; ++i) {
    const uint64_t s = draw_seed(rng);
    ASSERT_GE(s, 100000000u);
    ASSERT_LE(s, 999999999u);
  }
}

TEST(NewCharacter, SetsTheSeedAndClearsTheRest) {
  Params sound;
  // These start away from 0 so that the clearing can be seen.
  ASSERT_TRUE(sound.set(kVariationSeed, 55).ok());
  ASSERT_TRUE(sound.set(kTemplate, 9).ok());
  ASSERT_TRUE(sound.set(kSeedKnobs, 1).ok());
  ASSERT_TRUE(sound.set(kCharacter, 0).ok());
  new_character(sound, 123456789);
  EXPECT_EQ(sound.value(kSeed), 123456789);
  EXPECT_EQ(sound.value(kVariationSeed), 0);
  EXPECT_EQ(sound.value(kTemplate), 0);
  EXPECT_EQ(sound.value(kSeedKnobs), 0);
  EXPECT_EQ(sound.value(kCharacter), 0);  // the strength stays
  EXPECT_EQ(new_character_message(123456789, sound),
            "New character 123456789 at strength 0. Save a preset to keep it.");
}

TEST(NewVariation, MessagesForEachState) {
  struct Case {
    double seed;
    double character;
    double seed_knobs;
    double variation;
    const char* said;
  };
  // Variation at 0 is reported first. Strength at 0 matters next, but not in the third case, where
  // seed_knobs is 1, nor in the last, where the seed is 0. The last also shows the rounding: 20.4
  // is told as 20.
  const Case cases[] = {
      {777, 25, 0, 0,
       "Variation 222333444 of seed 777. The Variation slider is at 0: turn it up to hear it."},
      {777, 0, 0, 30,
       "Variation 222333444 of seed 777. Strength is at 0, so neither the character nor its "
       "variation sounds: turn it up."},
      {777, 0, 1, 30,
       "Variation 222333444 of seed 777 at 30. The Variation slider sets how much of it is "
       "heard."},
      {0, 0, 0, 20.4,
       "Variation 222333444 of seed 0 at 20. The Variation slider sets how much of it is heard."},
  };
  for (const Case& c : cases) {
    Params sound;
    ASSERT_TRUE(sound.set(kSeed, c.seed).ok());
    ASSERT_TRUE(sound.set(kCharacter, c.character).ok());
    ASSERT_TRUE(sound.set(kSeedKnobs, c.seed_knobs).ok());
    ASSERT_TRUE(sound.set(kVariation, c.variation).ok());
    // Taken before the new variation is set, so the message names the character that the variation
    // belongs to.
    const uint64_t seed = character_seed(sound);
    new_variation(sound, 222333444);
    EXPECT_EQ(sound.value(kVariationSeed), 222333444);
    EXPECT_EQ(variation_message(222333444, seed, sound), c.said);
  }
}

}  // namespace
}  // namespace melvark::live
