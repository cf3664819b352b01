/*
 * Checks a parameter set built on a fixed table of named rows: its values, its optional curves of
 * eight bars across the keyboard, its command-line texts, macros, debug text and presets. The
 * table tests pin each row's index, name and constant, and later tests lean on them when they use
 * row numbers. Tests of refused input compare the set with a copy or a fresh default, so a failed
 * call must change nothing. Presets come last, since they are judged by values, curves and per-key
 * results together.
 */
#include "melvark-core/base/params.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark {
namespace {

using testing::kNaN;
using testing::kInf;

// Names of the rows where two sets differ.
std::vector<std::string_view> differing(const Params& a, const Params& b) {
  // Values are compared exactly and curves are left out: two sets that differ only in a curve give
  // an empty list, which is what the preset tests expect of "default".
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (a.value(i) != b.value(i)) names.push_back(kParamTable[i].name);
  }
  return names;
}

// Offsets for C1 to C8, added to the damper value. On the default of 1 they give 0.9 at the bottom
// and 0.3 at the top. The "default" preset must carry exactly these bars.
const CurveBars kDefaultDamperBars = {-0.1, -0.2, -0.25, -0.3, -0.35, -0.4, -0.45, -0.7};

// ---------------------------------------------------------------------------------------------
// The table

TEST(ParamTable, RowsSitWhereTheVocabularyExpectsThem) {
  // A literal count, not kParamCount, so that adding or removing a row fails here and has to be
  // acknowledged.
  ASSERT_EQ(kParamTable.size(), 141u);
  struct Case {
    std::size_t index;
    std::string_view name;
    double min, max, default_value;
  };
  // Rows sampled along the whole table, the first and last included. Limits and defaults are
  // compared exactly; the limits also appear in the range errors that later tests spell out.
  const Case cases[] = {
      {0, "size", 0, 1.5, 1},
      {10, "aftersound", -36, -6, -21.99},
      {7, "sustain", 0, 2.5, 0.45},
      {16, "resonance_mix", 0, 2, 1},
      {36, "hf_ceiling", 0, 12000, 4500},
      {13, "release_cutoff", -90, -20, -34},
      {41, "seed", 0, 1e12, 0},
      {44, "variation_seed", 0, 1e12, 0},
      {48, "template", 0, 1e12, 0},
      {55, "tone", 0, 1, 0.5},
      {66, "stereo_low", 0.35, 1, 0.35},
      {96, "tuning", 415, 466, 440},
      {97, "velocity_curve", -1, 1, -0.6},
      {113, "reverb_amount", 0, 1, 0},
      {115, "reverb_size", 0, 1, 0.5},
      {119, "gain", -40, 12, 0.7},
      {124, "engine", 0, 1, 0},
      {125, "str_players", 1, 8, 4},
      {140, "str_tremolo_rate", 4, 20, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParamSpec& spec = kParamTable[c.index];
    EXPECT_EQ(spec.name, c.name);
    EXPECT_EQ(spec.min, c.min);
    EXPECT_EQ(spec.max, c.max);
    EXPECT_EQ(spec.default_value, c.default_value);
  }
}

// Sliders, OSC addresses and the plug-in's parameter IDs bind to these rows, and code names them
// by their constants: a row never moves or changes its name, and keeps the constant beside it.
TEST(ParamTable, EveryRowKeepsItsIndexNameAndConstant) {
  struct Case {
    std::size_t index;
    std::string_view name;
    ParamId id;
  };
  // Written out in full instead of derived from the table, so that a moved or renamed row
  // disagrees with this list.
  const Case cases[] = {
      {0, "size", kSize},
      {1, "hammer_weight", kHammerWeight},
      {2, "build_model", kBuildModel},
      {3, "hardness", kHardness},
      {4, "velocity_brightness", kVelocityBrightness},
      {5, "dynamic_range", kDynamicRange},
      {6, "unison", kUnison},
      {7, "sustain", kSustain},
      {8, "prompt_ratio", kPromptRatio},
      {9, "prompt_model", kPromptModel},
      {10, "aftersound", kAftersound},
      {11, "damper", kDamper},
      {12, "damper_scale", kDamperScale},
      {13, "release_cutoff", kReleaseCutoff},
      {14, "stretch", kStretch},
      {15, "phantom", kPhantom},
      {16, "resonance_mix", kResonanceMix},
      {17, "body", kBody},
      {18, "knock", kKnock},
      {19, "body_low", kBodyLow},
      {20, "body_ring", kBodyRing},
      {21, "resonance", kResonance},
      {22, "stereo_spread", kStereoSpread},
      {23, "resonance_wash", kResonanceWash},
      {24, "resonance_model", kResonanceModel},
      {25, "resonance_tone", kResonanceTone},
      {26, "width", kWidth},
      {27, "strike_position", kStrikePosition},
      {28, "hammer_noise", kHammerNoise},
      {29, "attack", kAttack},
      {30, "onset", kOnset},
      {31, "transient", kTransient},
      {32, "irregularity", kIrregularity},
      {33, "soundboard", kSoundboard},
      {34, "string_ring", kStringRing},
      {35, "treble_taper", kTrebleTaper},
      {36, "hf_ceiling", kHfCeiling},
      {37, "hf_sustain", kHfSustain},
      {38, "hf_register", kHfRegister},
      {39, "unison_register", kUnisonRegister},
      {40, "decay_register", kDecayRegister},
      {41, "seed", kSeed},
      {42, "character", kCharacter},
      {43, "variation", kVariation},
      {44, "variation_seed", kVariationSeed},
      {45, "seed_knobs", kSeedKnobs},
      {46, "seed_spread", kSeedSpread},
      {47, "seed_range", kSeedRange},
      {48, "template", kTemplate},
      {49, "attractor", kAttractor},
      {50, "seed_depth", kSeedDepth},
      {51, "seed_texture", kSeedTexture},
      {52, "key_variation", kKeyVariation},
      {53, "polarization", kPolarization},
      {54, "rattle", kRattle},
      {55, "tone", kTone},
      {56, "phase_scatter", kPhaseScatter},
      {57, "key_phases", kKeyPhases},
      {58, "bass_taper", kBassTaper},
      {59, "residual", kResidual},
      {60, "hammer_model", kHammerModel},
      {61, "tone_match", kToneMatch},
      {62, "purity", kPurity},
      {63, "between_keys", kBetweenKeys},
      {64, "purity_model", kPurityModel},
      {65, "beating", kBeating},
      {66, "stereo_low", kStereoLow},
      {67, "top_dampers", kTopDampers},
      {68, "beat_model", kBeatModel},
      {69, "ring_model", kRingModel},
      {70, "ring_tone", kRingTone},
      {71, "hardness_model", kHardnessModel},
      {72, "damper_drop", kDamperDrop},
      {73, "treble_fall", kTrebleFall},
      {74, "top_balance", kTopBalance},
      {75, "movement_model", kMovementModel},
      {76, "soft_model", kSoftModel},
      {77, "ring_even", kRingEven},
      {78, "top_decay", kTopDecay},
      {79, "tuning_model", kTuningModel},
      {80, "treble_motion", kTrebleMotion},
      {81, "impact", kImpact},
      {82, "measured_strike", kMeasuredStrike},
      {83, "strike", kStrike},
      {84, "even_tone", kEvenTone},
      {85, "even_keys", kEvenKeys},
      {86, "strike_level", kStrikeLevel},
      {87, "unison_strike", kUnisonStrike},
      {88, "bell", kBell},
      {89, "ping", kPing},
      {90, "regulation", kRegulation},
      {91, "regulation_model", kRegulationModel},
      {92, "restrike", kRestrike},
      {93, "attack_len", kAttackLen},
      {94, "model_mix", kModelMix},
      {95, "age", kAge},
      {96, "tuning", kTuning},
      {97, "velocity_curve", kVelocityCurve},
      {98, "una_corda", kUnaCorda},
      {99, "mic_inside", kMicInside},
      {100, "mic_player", kMicPlayer},
      {101, "mic_side", kMicSide},
      {102, "mic_ambient", kMicAmbient},
      {103, "mic_width", kMicWidth},
      {104, "eq_63", kEq63},
      {105, "eq_125", kEq125},
      {106, "eq_250", kEq250},
      {107, "eq_500", kEq500},
      {108, "eq_1k", kEq1k},
      {109, "eq_2k", kEq2k},
      {110, "eq_4k", kEq4k},
      {111, "eq_8k", kEq8k},
      {112, "presence", kPresence},
      {113, "reverb_amount", kReverbAmount},
      {114, "reverb_decay", kReverbDecay},
      {115, "reverb_size", kReverbSize},
      {116, "reverb_predelay", kReverbPredelay},
      {117, "reverb_character", kReverbCharacter},
      {118, "reverb_brightness", kReverbBrightness},
      {119, "gain", kGain},
      {120, "piano_level", kPianoLevel},
      {121, "style_level", kStyleLevel},
      {122, "space_level", kSpaceLevel},
      {123, "dynamics", kDynamics},
      {124, "engine", kEngine},
      {125, "str_players", kStrPlayers},
      {126, "str_detune", kStrDetune},
      {127, "str_timing", kStrTiming},
      {128, "str_vibrato", kStrVibrato},
      {129, "str_vibrato_rate", kStrVibratoRate},
      {130, "str_force", kStrForce},
      {131, "str_position", kStrPosition},
      {132, "str_attack", kStrAttack},
      {133, "str_release", kStrRelease},
      {134, "str_bright", kStrBright},
      {135, "str_noise", kStrNoise},
      {136, "str_style", kStrStyle},
      {137, "str_section", kStrSection},
      {138, "str_solo", kStrSolo},
      {139, "str_mute", kStrMute},
      {140, "str_tremolo_rate", kStrTremoloRate},
  };
  // Stops the test when a row has no case here. Together with the check that each case's index
  // equals its position, it shows that every row is covered once.
  ASSERT_EQ(std::size(cases), kParamCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.index, i);
    EXPECT_EQ(kParamTable[c.index].name, c.name);
    // The constant must lead to the same row as the literal index, or code using the constant
    // would read another parameter.
    EXPECT_EQ(c.id.row, c.index);
    // Looking the name up must lead back to its own row, so no alias or earlier row can shadow it.
    EXPECT_EQ(Params::index(c.name), c.index);
  }
}

TEST(ParamTable, RowsAreConsistent) {
  // Holds the names of the rows before the current one, so a duplicate is reported at its second
  // appearance.
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const ParamSpec& p = kParamTable[i];
    SCOPED_TRACE(p.name);
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(p.name)));
    seen.push_back(p.name);
    EXPECT_LT(p.min, p.max);
    // A default may sit on a limit, as stereo_low does with both at 0.35.
    EXPECT_GE(p.default_value, p.min);
    EXPECT_LE(p.default_value, p.max);
    // Names thus hold no spaces or equals signs, which the key=value texts trim and split on, and
    // no capitals, which lookup does not fold.
    for (char c : p.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    EXPECT_FALSE(p.help.empty());
    EXPECT_EQ(p.help.find('`'), std::string_view::npos);
    // A help text says what each setting does, never what an older build did.
    EXPECT_EQ(p.help.find("earlier behaviour"), std::string_view::npos);
    // Exactly the curve parameters say so in their help.
    bool curve =
        std::find(kCurveParams.begin(), kCurveParams.end(), ParamId{i}) != kCurveParams.end();
    // Compared as two truths, so it fails both when a curve parameter lacks the phrase and when
    // another parameter claims it.
    EXPECT_EQ(p.help.find("Takes a per-key curve") != std::string_view::npos, curve);
    // Works both ways too: rows 125 to 140 have the prefix, and no row before them may.
    EXPECT_EQ(p.name.starts_with("str_"), i >= 125);
    if (i >= 125) {
      EXPECT_TRUE(p.help.starts_with("Strings:"));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Lookup, get and set

TEST(Params, IndexAppliesAliasesAndMatchesExactly) {
  struct Case {
    std::string_view name;
    std::optional<std::size_t> index;
  };
  // Aliases give the row of the real name: room and reverb_mix lead to 113, room_size to 115.
  // Matching folds no case, trims no spaces and takes no shortened names. "pattern" has no row,
  // although set accepts it.
  const Case cases[] = {
      {"room", 113},       {"reverb_mix", 113}, {"reverb_amount", 113}, {"room_size", 115},
      {"reverb_size", 115}, {"size", 0},        {"str_tremolo_rate", 140},
      {"Room", std::nullopt}, {"ROOM_SIZE", std::nullopt}, {"pattern", std::nullopt},
      {"", std::nullopt},   {" size", std::nullopt}, {"size ", std::nullopt}, {"siz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Params::index(c.name), c.index) << "'" << c.name << "'";
}

TEST(Params, DefaultHoldsEveryTableDefaultAndNoCurves) {
  Params p;
  // Walks the set's own items, so every value is held against the default of the row it is
  // reported with.
  for (const auto& item : p.iter()) {
    EXPECT_EQ(item.value, item.spec.default_value) << item.spec.name;
    // Compares addresses: each item refers to the table's own row, not to a copy.
    EXPECT_EQ(&item.spec, &kParamTable[item.index]);
  }
  // A fresh set differs here from the preset named "default", which adds a damper curve.
  EXPECT_TRUE(p.curves().empty());
  EXPECT_EQ(p.get("room"), 0.0);
  EXPECT_EQ(p.get("aftersound"), -21.99);
}

TEST(Params, IterYieldsEveryRowInOrder) {
  Params p;
  // Moves one value off its default, so that an iterator handing out table defaults instead of the
  // set's values would be caught.
  ASSERT_TRUE(p.set("tuning", 442).ok());
  std::size_t expected = 0;
  for (const auto& item : p.iter()) {
    EXPECT_EQ(item.index, expected);
    EXPECT_EQ(item.spec.name, kParamTable[expected].name);
    EXPECT_EQ(item.value, p.value(expected));
    ++expected;
  }
  // Without this count, an iterator that stopped early would pass.
  EXPECT_EQ(expected, kParamCount);
  EXPECT_EQ(p.value(96), 442.0);
}

// get has no error to return: an unknown name ends the process with a message. Names that come
// from a user therefore have to go through set or index first. The match is case-sensitive, as in
// lookup.
TEST(ParamsDeathTest, GetOfUnknownNameStopsTheProgram) {
  Params p;
  EXPECT_DEATH((void)p.get("nope"), "unknown param nope");
  EXPECT_DEATH((void)p.get("Room"), "unknown param Room");
}

TEST(Params, SetChecksNamesAndRanges) {
  struct Case {
    std::string_view name;
    double value;
    std::string_view error;   // empty when accepted
    std::string_view target;  // the row that changes
  };
  // Both limits are accepted. Errors quote the name as it was typed ('room', not 'reverb_amount')
  // and write the number with enough digits to show why it failed: 1000000000001 against a limit
  // of 1000000000000. NaN and the infinities are refused like any value outside the range.
  const Case cases[] = {
      {"room", 0.3, "", "reverb_amount"},
      {"reverb_mix", 1, "", "reverb_amount"},
      {"room_size", 0.2, "", "reverb_size"},
      {"stereo_low", 0.35, "", "stereo_low"},
      {"tuning", 415, "", "tuning"},
      {"tuning", 466, "", "tuning"},
      {"seed", 1e12, "", "seed"},
      {"aftersound", -36, "", "aftersound"},
      {"release_cutoff", -90, "", "release_cutoff"},
      {"hf_ceiling", 0, "", "hf_ceiling"},
      {"Room", 0.3, "unknown parameter 'Room' (see `corvane-cli params`)", ""},
      {"", 0, "unknown parameter '' (see `corvane-cli params`)", ""},
      {"seed", 1e12 + 1, "parameter 'seed' = 1000000000001 out of range [0, 1000000000000]", ""},
      {"tuning", 466.5, "parameter 'tuning' = 466.5 out of range [415, 466]", ""},
      {"aftersound", -36.0000001, "parameter 'aftersound' = -36.0000001 out of range [-36, -6]", ""},
      {"room", 1.5, "parameter 'room' = 1.5 out of range [0, 1]", ""},
      {"sustain", kNaN, "parameter 'sustain' = NaN out of range [0, 2.5]", ""},
      {"gain", kInf, "parameter 'gain' = inf out of range [-40, 12]", ""},
      {"gain", -kInf, "parameter 'gain' = -inf out of range [-40, 12]", ""},
      {"stereo_low", 0.34999999999999998 - 1e-12,
       "parameter 'stereo_low' = 0.349999999999 out of range [0.35, 1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Params p;
    // A curve is put in first, so that a set call that dropped or altered curves would show.
    ASSERT_TRUE(p.set_curve("damper", kDefaultDamperBars).ok());
    const Params before = p;
    Status s = p.set(c.name, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error();
      // Read through the target's name, which proves that a value set by an alias landed on the
      // real row.
      EXPECT_EQ(p.get(c.target), c.value);
      // Exactly one row may change, and none when the value was already there: stereo_low = 0.35
      // is its default, so its expected list is empty.
      EXPECT_THAT(differing(before, p),
                  c.value == before.get(c.target) ? std::vector<std::string_view>{}
                                                  : std::vector<std::string_view>{c.target});
      EXPECT_EQ(p.curves(), before.curves());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
      // Full equality, values and curves, so a refused call must leave no trace.
      EXPECT_EQ(p, before);
    }
  }
}

TEST(Params, PatternIsAcceptedAndIgnored) {
  // No range applies to "pattern", so even NaN passes. It has no row to store a value in, and the
  // set stays equal to a fresh one.
  for (double v : {0.0, 7.0, -1e300, kNaN}) {
    Params p;
    EXPECT_TRUE(p.set("pattern", v).ok());
    EXPECT_EQ(p, Params());
  }
}

// Curve bars are offsets from the value, so moving the value shifts the whole shape and leaves the
// bars as they were.
TEST(Params, SettingAValueKeepsItsCurve) {
  Params p;
  ASSERT_TRUE(p.set_curve("damper", kDefaultDamperBars).ok());
  ASSERT_TRUE(p.set("damper", 0.5).ok());
  EXPECT_EQ(p.curve("damper"), kDefaultDamperBars);
}

TEST(Params, CopiesAreIndependent) {
  Params a;
  ASSERT_TRUE(a.set_curve("knock", {0.1, 0, 0, 0, 0, 0, 0, 0}).ok());
  Params b = a;
  EXPECT_EQ(a, b);
  // Both the value and the curve are changed in the copy, since the two could be shared
  // separately. The original must still read knock's default of 0.35 and its first bar of 0.1.
  ASSERT_TRUE(b.set("knock", 0.9).ok());
  ASSERT_TRUE(b.set_curve("knock", {0.2, 0, 0, 0, 0, 0, 0, 0}).ok());
  EXPECT_EQ(a.get("knock"), 0.35);
  EXPECT_EQ((*a.curve("knock"))[0], 0.1);
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------------------------
// Curves

constexpr std::string_view kNoCurveList =
    "(those that do: hardness, strike, aftersound, sustain, damper, velocity_brightness, knock)";

TEST(Params, SetCurveChecksNameAndBars) {
  // Sets the C1 bar to first and leaves the other seven at zero.
  auto flat = [](double first) { return CurveBars{first, 0, 0, 0, 0, 0, 0, 0}; };
  struct Case {
    std::string_view name;
    CurveBars bars;
    std::string error;  // empty when accepted
  };
  // A bar may reach as far as the slider's whole span in either direction: aftersound runs from
  // -36 to -6, so 30, and sustain from 0 to 2.5, so 2.5. A little rounding is let through: on
  // damper 1 + 0.5e-9 passes and 1 + 2e-9 does not. Any of the eight bars can cause the refusal,
  // and NaN always does.
  const Case cases[] = {
      {"damper", flat(1), ""},
      {"damper", flat(-1), ""},
      {"damper", flat(1 + 0.5e-9), ""},
      {"aftersound", flat(30), ""},
      {"aftersound", {0, 0, 0, 0, 0, 0, 0, -30}, ""},
      {"strike", flat(4), ""},
      {"room", flat(0.1), std::string("'room' takes no curve ") + std::string(kNoCurveList)},
      {"reverb_amount", flat(0.1), std::string("'reverb_amount' takes no curve ") + std::string(kNoCurveList)},
      {"Damper", flat(0.1), std::string("'Damper' takes no curve ") + std::string(kNoCurveList)},
      {"damper", flat(1 + 2e-9), "curve of 'damper': a bar beyond the slider's range of 1"},
      {"damper", {0, 0, 0, 0, 0, 0, 0, -1.5}, "curve of 'damper': a bar beyond the slider's range of 1"},
      {"aftersound", flat(30.001), "curve of 'aftersound': a bar beyond the slider's range of 30"},
      {"hardness", {0, 0, 0, kNaN, 0, 0, 0, 0}, "curve of 'hardness': a bar beyond the slider's range of 1"},
      {"sustain", flat(kInf), "curve of 'sustain': a bar beyond the slider's range of 2.5"},
      {"sustain", flat(-kInf), "curve of 'sustain': a bar beyond the slider's range of 2.5"},
      {"velocity_brightness", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
       "curve of 'velocity_brightness': a bar beyond the slider's range of 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Params p;
    // A curve on another row, there to show that a refused call does not drop what was already
    // set.
    ASSERT_TRUE(p.set_curve("knock", flat(0.2)).ok());
    const Params before = p;
    Status s = p.set_curve(c.name, c.bars);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error();
      // The bars come back exactly as given, even the one slightly above the limit; nothing is
      // clamped on storing.
      EXPECT_EQ(p.curve(c.name), c.bars);
      // Curves live beside the values, so setting one must not move any value.
      EXPECT_EQ(p.values(), before.values());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
      EXPECT_EQ(p, before);
    }
  }
}

TEST(Params, CurvesStaySortedAndZeroBarsRemoveThem) {
  Params p;
  const CurveBars a = {0.1, 0, 0, 0, 0, 0, 0, 0};
  const CurveBars b = {0, 0.2, 0, 0, 0, 0, 0, 0};
  // Set out of row order on purpose, so that the sorted result cannot come from the order of the
  // calls.
  ASSERT_TRUE(p.set_curve("strike", a).ok());    // row 83
  ASSERT_TRUE(p.set_curve("knock", a).ok());     // row 18
  ASSERT_TRUE(p.set_curve("hardness", a).ok());  // row 3
  ASSERT_TRUE(p.set_curve("damper", a).ok());    // row 11
  auto indices = [&] {
    std::vector<std::size_t> out;
    for (const CurveEntry& e : p.curves()) out.push_back(e.index);
    return out;
  };
  // Entries are kept by row index, not by time of setting, so sets given the same curves in a
  // different order list them alike.
  EXPECT_THAT(indices(), ::testing::ElementsAre(3, 11, 18, 83));

  ASSERT_TRUE(p.set_curve("knock", b).ok());  // replaced in place
  EXPECT_THAT(indices(), ::testing::ElementsAre(3, 11, 18, 83));
  EXPECT_EQ(p.curve("knock"), b);

  // Eight zero bars mean no curve: the entry goes away and curve() gives nullopt, not a row of
  // zeros.
  ASSERT_TRUE(p.set_curve("damper", CurveBars{}).ok());
  EXPECT_THAT(indices(), ::testing::ElementsAre(3, 18, 83));
  EXPECT_EQ(p.curve("damper"), std::nullopt);

  // Negative zero counts as zero as well, so this call on a row without a curve must not add an
  // entry.
  ASSERT_TRUE(p.set_curve("sustain", CurveBars{-0.0, 0, 0, 0, 0, 0, 0, 0}).ok());  // all zero
  EXPECT_THAT(indices(), ::testing::ElementsAre(3, 18, 83));

  // A row without a curve and a name that does not exist both give nullopt; unlike get, curve does
  // not stop the program on an unknown name.
  EXPECT_EQ(p.curve("gain"), std::nullopt);
  EXPECT_EQ(p.curve("nope"), std::nullopt);
}

TEST(Params, OnKeyInterpolatesBetweenBarsAndHoldsBeyondThem) {
  Params p;
  // hardness 0.5 plus these offsets at C1..C8
  ASSERT_TRUE(p.set_curve("hardness", {0.1, 0.2, 0.3, 0.4, -0.1, -0.2, -0.3, -0.4}).ok());
  // damper 1 with a positive bar stays clamped at its maximum; knock 0.35 - 0.9 clamps at 0.
  ASSERT_TRUE(p.set_curve("damper", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}).ok());
  ASSERT_TRUE(p.set_curve("knock", {-0.9, -0.9, -0.9, -0.9, -0.9, -0.9, -0.9, -0.9}).ok());
  struct Case {
    std::uint8_t key;
    double hardness;
  };
  // The bars sit on keys 24, 36 and so on up to 108, with straight lines between. Key 33 is 9/12
  // of the way from 0.1 to 0.2, an offset of 0.175, so 0.675. Key 66 is midway between 0.4 and
  // -0.1, so 0.65. Keys below 24 hold the first bar and keys above 108 the last, up to the largest
  // key number a byte can hold.
  const Case cases[] = {
      {0, 0.6},    {21, 0.6},  {24, 0.6},  {30, 0.65}, {36, 0.7},  {33, 0.675},
      {66, 0.65},  {72, 0.4},  {102, 0.15}, {107, 0.5 - 0.4 * 11.0 / 12 - 0.3 / 12},
      {108, 0.1},  {120, 0.1}, {255, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.key));
    Params k = p.on_key(c.key);
    // The curves are folded into the values for this key, so none may remain; a second on_key
    // would otherwise add the offsets again.
    EXPECT_TRUE(k.curves().empty());
    EXPECT_NEAR(k.get("hardness"), c.hardness, 1e-12);
    EXPECT_EQ(k.get("damper"), 1.0);
    EXPECT_EQ(k.get("knock"), 0.0);
    // damper has a curve but must not be listed: 1 + 0.5 is clamped back to 1, the value it
    // already had.
    EXPECT_THAT(differing(p, k), ::testing::IsSubsetOf({"hardness", "knock"}));
  }
}

TEST(Params, OnKeyWithoutCurvesIsACopy) {
  Params p;
  // A value off its default, so that returning a fresh set instead of a copy would fail.
  ASSERT_TRUE(p.set("tone", 0.9).ok());
  EXPECT_EQ(p.on_key(60), p);
}

// ---------------------------------------------------------------------------------------------
// Command-line texts

TEST(Params, ApplyOverrideReadsKeyEqualsValue) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty when accepted
    std::string_view target;
    double value;
  };
  // Spaces, tabs and line ends around key and number are dropped, and the split is at the first
  // equals sign, so gain=1=2 fails on the number "1=2". A number takes one sign, digits on either
  // side of the point and an exponent that has digits. Too small a number becomes 0 and is
  // accepted; too large a one becomes infinite and fails the range check, not the number check. A
  // zero stays zero whatever its exponent. After pattern=5, gain is read to show that it kept its
  // default.
  const Case cases[] = {
      {" room = 0.3 ", "", "reverb_amount", 0.3},
      {"\tgain\t=\t-3\n", "", "gain", -3},
      {"gain=+3", "", "gain", 3},
      {"gain=1e1", "", "gain", 10},
      {"gain=1E+1", "", "gain", 10},
      {"gain=.5", "", "gain", 0.5},
      {"gain=5.", "", "gain", 5},
      {"gain=-0.25e-1", "", "gain", -0.025},
      {"gain=1e-400", "", "gain", 0},
      {"gain=-00.0001e-99999", "", "gain", 0},
      {"gain=4.9e-324", "", "gain", 4.9e-324},
      {"gain=0e999999999999999999", "", "gain", 0},
      {"seed=1000000000000", "", "seed", 1e12},
      {"pattern=5", "", "gain", 0.7},
      {"gain", "expected key=value, got 'gain'", "", 0},
      {"", "expected key=value, got ''", "", 0},
      {"gain=", "invalid number in 'gain='", "", 0},
      {"gain=  ", "invalid number in 'gain=  '", "", 0},
      {"gain=1.5x", "invalid number in 'gain=1.5x'", "", 0},
      {"gain=0x10", "invalid number in 'gain=0x10'", "", 0},
      {"gain=1e", "invalid number in 'gain=1e'", "", 0},
      {"gain=e5", "invalid number in 'gain=e5'", "", 0},
      {"gain=.", "invalid number in 'gain=.'", "", 0},
      {"gain=+-1", "invalid number in 'gain=+-1'", "", 0},
      {"gain=--1", "invalid number in 'gain=--1'", "", 0},
      {"gain=1 2", "invalid number in 'gain=1 2'", "", 0},
      {"gain=1,5", "invalid number in 'gain=1,5'", "", 0},
      {"gain=nan(1)", "invalid number in 'gain=nan(1)'", "", 0},
      {"gain=infin", "invalid number in 'gain=infin'", "", 0},
      {"gain=1=2", "invalid number in 'gain=1=2'", "", 0},
      {"gain=inf", "parameter 'gain' = inf out of range [-40, 12]", "", 0},
      {"gain=-Infinity", "parameter 'gain' = -inf out of range [-40, 12]", "", 0},
      {"gain=+INF", "parameter 'gain' = inf out of range [-40, 12]", "", 0},
      {"gain=NaN", "parameter 'gain' = NaN out of range [-40, 12]", "", 0},
      {"gain=-nan", "parameter 'gain' = NaN out of range [-40, 12]", "", 0},
      {"gain=1e400", "parameter 'gain' = inf out of range [-40, 12]", "", 0},
      {"gain=-0.001e312", "parameter 'gain' = -inf out of range [-40, 12]", "", 0},
      {" Room =0.3", "unknown parameter 'Room' (see `corvane-cli params`)", "", 0},
      {"=1", "unknown parameter '' (see `corvane-cli params`)", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Params p;
    Status s = p.apply_override(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error();
      // Exact equality, so the reader must give the nearest double, even for the smallest one,
      // 4.9e-324.
      EXPECT_EQ(p.get(c.target), c.value);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
      // A text refused at any stage, be it the split, the number, the name or the range, must
      // leave a fresh set as it was.
      EXPECT_EQ(p, Params());
    }
  }
}

TEST(Params, ApplyCurveReadsKnobEqualsEightBars) {
  struct Case {
    std::string_view text;
    std::string error;  // empty when accepted
  };
  // The items are read as numbers before they are counted: "damper=" and a trailing comma leave an
  // empty item and so give a number error, not a wrong count. The count comes before the range, as
  // 1,2,3 shows with bars that are also too large. nan and inf are valid numbers here and fail
  // only at the range. The name is checked even when all bars are zero, which would otherwise just
  // clear a curve.
  const Case cases[] = {
      {" damper = -0.1, -0.2,-0.25,-0.3,-0.35,-0.4,-0.45,-0.7 ", ""},
      {"damper=-1e-1,-.2,-0.25,-0.3,-0.35,-0.4,-0.45,-0.7", ""},
      {"damper", "expected knob=b1,...,b8, got 'damper'"},
      {"damper=1,2,3", "a curve has 8 bars (C1 to C8): 'damper=1,2,3'"},
      {"damper=0,0,0,0,0,0,0,0,0", "a curve has 8 bars (C1 to C8): 'damper=0,0,0,0,0,0,0,0,0'"},
      {"damper=0,0,x,0,0,0,0,0", "invalid number in 'damper=0,0,x,0,0,0,0,0'"},
      {"damper=", "invalid number in 'damper='"},
      {"damper=0,0,0,0,0,0,0,0,", "invalid number in 'damper=0,0,0,0,0,0,0,0,'"},
      {"damper=0,0,0,0,0,0,0,0x1", "invalid number in 'damper=0,0,0,0,0,0,0,0x1'"},
      {"damper=nan,0,0,0,0,0,0,0", "curve of 'damper': a bar beyond the slider's range of 1"},
      {"damper=0,0,0,0,0,0,0,inf", "curve of 'damper': a bar beyond the slider's range of 1"},
      {"room=0,0,0,0,0,0,0,0", "'room' takes no curve " + std::string(kNoCurveList)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Params p;
    Status s = p.apply_curve(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error();
      // Every accepted text spells the same bars in another way, so one expectation serves them
      // all; -1e-1 and -.2 must give the same doubles as -0.1 and -0.2.
      EXPECT_EQ(p.curve("damper"), kDefaultDamperBars);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
      EXPECT_EQ(p, Params());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Macros and output gain

TEST(Params, ResolvedAtNeutralMacrosIsAnEqualCopy) {
  // The defaults, tone 0.5 and resonance_mix 1, are the neutral settings. Equality must be exact,
  // so the macros may not add rounding here, and the curve must survive.
  Params p;
  ASSERT_TRUE(p.set_curve("damper", kDefaultDamperBars).ok());
  EXPECT_EQ(p.resolved(), p);
}

TEST(Params, ResolvedExpandsToneAndResonanceMix) {
  struct Case {
    const char* label;
    double tone, mix;
    std::vector<std::pair<std::string_view, double>> expected;  // every other row unchanged
  };
  // tone moves its rows by steps about the middle: hardness 0.5 goes to 0.75 or 0.25 and
  // aftersound -21.99 goes up or down by 4, while hf_sustain is multiplied by 2 to the power of
  // 1.3 or -1.3. resonance_mix scales its rows: body 0.45 doubles to 0.9, and resonance 0.65 would
  // reach 1.3 but is held at its limit of 1. With both, string_ring is (0.4 + 0.3) * 0.5 = 0.35.
  const Case cases[] = {
      {"bright", 1, 1,
       {{"tone", 1}, {"hardness", 0.75}, {"transient", 1}, {"string_ring", 0.7},
        {"aftersound", -17.99}, {"treble_taper", 0.65}, {"hammer_noise", 0.65},
        {"hf_sustain", std::pow(2.0, 1.3)}}},
      {"warm", 0, 1,
       {{"tone", 0}, {"hardness", 0.25}, {"transient", 0.5}, {"string_ring", 0.1},
        {"aftersound", -25.99}, {"treble_taper", 1}, {"hammer_noise", 0.35},
        {"hf_sustain", std::pow(2.0, -1.3)}}},
      {"dry", 0.5, 0,
       {{"resonance_mix", 0}, {"body", 0}, {"soundboard", 0}, {"resonance", 0}, {"string_ring", 0}}},
      {"wet", 0.5, 2,
       {{"resonance_mix", 2}, {"body", 0.9}, {"soundboard", 1}, {"resonance", 1}, {"string_ring", 0.8}}},
      // string_ring takes its tone step before it is scaled
      {"bright and half", 1, 0.5,
       {{"tone", 1}, {"resonance_mix", 0.5}, {"hardness", 0.75}, {"transient", 1},
        {"string_ring", 0.35}, {"aftersound", -17.99}, {"treble_taper", 0.65},
        {"hammer_noise", 0.65}, {"hf_sustain", std::pow(2.0, 1.3)}, {"body", 0.225},
        {"soundboard", 0.25}, {"resonance", 0.325}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Params p;
    ASSERT_TRUE(p.set("tone", c.tone).ok());
    ASSERT_TRUE(p.set("resonance_mix", c.mix).ok());
    // Resolving handles the macros alone: a curve must come out unchanged and not be folded in,
    // which is on_key's work.
    ASSERT_TRUE(p.set_curve("knock", {0.1, 0, 0, 0, 0, 0, 0, 0}).ok());
    Params r = p.resolved();
    Params expected;
    for (const auto& [name, v] : c.expected) {
      EXPECT_NEAR(r.get(name), v, 1e-12) << name;
      // The listed rows were just checked within a tolerance, so the result's own figures are
      // copied over. The exact comparison after the loop then tests only that no other row moved.
      ASSERT_TRUE(expected.set(name, r.get(name)).ok());
    }
    EXPECT_EQ(r.values(), expected.values());
    EXPECT_EQ(r.curves(), p.curves());
  }
}

// The macro rows keep their settings after resolving, so the step is not idempotent and a set
// should be resolved only once on its way to use. Twice bright takes hardness from 0.5 through
// 0.75 to 1, and twice half takes body to a quarter of 0.45.
TEST(Params, ResolvingTwiceAppliesTheMacrosTwice) {
  Params p;
  ASSERT_TRUE(p.set("tone", 1).ok());
  ASSERT_TRUE(p.set("resonance_mix", 0.5).ok());
  Params twice = p.resolved().resolved();
  EXPECT_DOUBLE_EQ(twice.get("hardness"), 1.0);
  EXPECT_DOUBLE_EQ(twice.get("aftersound"), -13.99);
  EXPECT_EQ(twice.get("hf_sustain"), 4.0);  // 2^2.6 clamped
  EXPECT_DOUBLE_EQ(twice.get("body"), 0.45 * 0.25);
  // The macros are still in place after both passes, which is why the second one acted at all.
  EXPECT_EQ(twice.get("tone"), 1.0);
  EXPECT_EQ(twice.get("resonance_mix"), 0.5);
}

TEST(Params, OutputGainAddsTheFourLevels) {
  Params p;
  // Only gain is non-zero by default, so the sum is its 0.7.
  EXPECT_DOUBLE_EQ(p.output_gain_db(), 0.7);
  ASSERT_TRUE(p.set("gain", -3).ok());
  ASSERT_TRUE(p.set("piano_level", 1.5).ok());
  ASSERT_TRUE(p.set("style_level", -2).ok());
  ASSERT_TRUE(p.set("space_level", 4.25).ok());
  // -3 + 1.5 - 2 + 4.25 = 0.75. Binary floating point holds all of these exactly, so plain
  // equality is fair here.
  EXPECT_EQ(p.output_gain_db(), 0.75);
}

// ---------------------------------------------------------------------------------------------
// Debug text

TEST(Params, DebugTextOfTheDefaultSet) {
  const std::string text = Params().debug_text();
  const std::string prefix = "Params { values: [";
  const std::string suffix = "], curves: [] }";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  ASSERT_TRUE(text.ends_with(suffix)) << text;
  // Whole numbers keep a ".0", and the values appear in row order without names.
  EXPECT_TRUE(text.starts_with("Params { values: [1.0, 1.0, 1.0, 0.5, 0.8, 25.0, 1.5, 0.45, 5.0, 2.0, -21.99, "));
  EXPECT_NE(text.find(", 4500.0, "), std::string::npos);
  EXPECT_NE(text.find(", 440.0, -0.6, "), std::string::npos);

  // Each of the 141 items reads back to the value it stands for (an independent parse).
  std::string body = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  std::vector<std::string> items;
  // Cuts the list at each ", ". For the last item comma is npos, so substr runs to the end of the
  // text; the item is stored before the loop stops.
  for (std::size_t start = 0;;) {
    std::size_t comma = body.find(", ", start);
    items.push_back(body.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  ASSERT_EQ(items.size(), kParamCount);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    EXPECT_NE(items[i].find('.'), std::string::npos) << items[i];
    // Read back with strtod and compared exactly: the text must hold enough digits to restore each
    // double.
    EXPECT_EQ(std::strtod(items[i].c_str(), nullptr), kParamTable[i].default_value) << items[i];
  }
}

TEST(Params, DebugTextWritesCurvesAndSmallAndLargeValues) {
  Params p;
  // knock, row 18, is set before damper, row 11, yet the text must list damper first, as curves
  // are kept by row.
  ASSERT_TRUE(p.set_curve("knock", {0, 0, 0, 0, 0, 0, 0, 2.5e-5}).ok());
  ASSERT_TRUE(p.set_curve("damper", kDefaultDamperBars).ok());
  // Large values are written out in full, 1000000000000.0, while 2.5e-5 takes an exponent, in the
  // values and in the curve bars alike.
  ASSERT_TRUE(p.set("seed", 1e12).ok());
  ASSERT_TRUE(p.set("reverb_amount", 2.5e-5).ok());
  const std::string text = p.debug_text();
  EXPECT_TRUE(text.ends_with(
      "], curves: [(11, [-0.1, -0.2, -0.25, -0.3, -0.35, -0.4, -0.45, -0.7]), "
      "(18, [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 2.5e-5])] }"))
      << text;
  EXPECT_NE(text.find(", 1000000000000.0, "), std::string::npos);
  EXPECT_NE(text.find(", 2.5e-5, "), std::string::npos);
  EXPECT_NE(text, Params().debug_text());
}

// ---------------------------------------------------------------------------------------------
// Built-in presets

TEST(Presets, EightInListingOrderAndEachBuilds) {
  std::vector<std::string_view> names;
  for (const auto& info : params::presets()) {
    names.push_back(info.name);
    EXPECT_FALSE(info.description.empty());
    auto p = params::preset(info.name);
    ASSERT_TRUE(p.ok()) << info.name;
    // "default" has a curve and no other preset does; the comparison fails either way round.
    EXPECT_EQ(p->curves().empty(), info.name != "default") << info.name;
  }
  // ElementsAre also fixes the order, and with it which preset stands first in the list.
  EXPECT_THAT(names, ::testing::ElementsAre("default", "forward_grand", "warm_grand", "bright_grand",
                                            "satin", "warm_concert", "bell_concert", "upright"));
  EXPECT_EQ(params::presets()[0].description, "Concert grand, balanced voicing");
}

TEST(Presets, UnknownNamesFail) {
  // Preset names are matched whole, with no folding of case, trimming or partial names, and the
  // error quotes them unchanged.
  for (std::string_view name : {"Default", "", "default ", "grand", "SATIN"}) {
    auto p = params::preset(name);
    ASSERT_FALSE(p.ok()) << name;
    EXPECT_EQ(p.error(), "unknown preset '" + std::string(name) + "' (see `corvane-cli presets`)");
  }
}

TEST(Presets, DefaultIsTheDefaultSetWithADamperCurve) {
  auto p = params::preset("default");
  ASSERT_TRUE(p.ok());
  Params expected;
  ASSERT_TRUE(expected.set_curve("damper", kDefaultDamperBars).ok());
  // Equality covers values and curves, so the preset is a fresh set with this one curve and
  // nothing else.
  EXPECT_EQ(*p, expected);
  EXPECT_DOUBLE_EQ(p->output_gain_db(), 0.7);
  // A released key's damper weakens from 0.9 at C1 to 0.3 at C8.
  EXPECT_DOUBLE_EQ(p->on_key(24).get("damper"), 0.9);
  EXPECT_DOUBLE_EQ(p->on_key(108).get("damper"), 0.3);
}

TEST(Presets, EachChangesOnlyItsOwnValues) {
  struct Case {
    std::string_view preset;
    std::vector<std::string_view> changed;  // rows that differ from the defaults
  };
  // "default" has an empty list because its only change is a curve, which differing does not look
  // at. forward_grand and satin are not listed; the tests below sample their values.
  const Case cases[] = {
      {"default", {}},
      {"warm_grand", {"hardness", "velocity_brightness", "knock"}},
      {"bright_grand", {"hardness", "velocity_brightness", "knock"}},
      {"warm_concert", {"tone"}},
      {"bell_concert", {"tone"}},
      {"upright", {"size", "unison", "sustain", "body", "width"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset));
    auto p = params::preset(c.preset);
    ASSERT_TRUE(p.ok());
    // Tests both directions: a listed row that kept its default fails just like an unlisted row
    // that moved.
    EXPECT_THAT(differing(Params(), *p), ::testing::UnorderedElementsAreArray(c.changed));
  }
}

TEST(Presets, SpotValues) {
  struct Case {
    std::string_view preset, name;
    double value;
  };
  // Some entries equal the table's default, such as tone 0.5 and stereo_low 0.35 for
  // forward_grand, and show that the preset leaves those rows alone.
  const Case cases[] = {
      {"warm_concert", "tone", 0.25},   {"bell_concert", "tone", 0.8},
      {"warm_grand", "knock", 0.15},    {"bright_grand", "hardness", 0.75},
      {"upright", "size", 0.2},         {"upright", "unison", 2.3},
      {"forward_grand", "presence", 5}, {"forward_grand", "tone_match", 0},
      {"forward_grand", "stereo_low", 0.35}, {"forward_grand", "tone", 0.5},
      {"forward_grand", "knock", 0.3},  {"satin", "polarization", 0.69},
      {"satin", "dynamic_range", 34},   {"satin", "aftersound", -18},
      {"satin", "body_ring", 0.3},      {"satin", "gain", 0},
  };
  for (const Case& c : cases) {
    auto p = params::preset(c.preset);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->get(c.name), c.value) << c.preset << " " << c.name;
  }
}

TEST(Presets, SatinSwitchesOffTheMeasuredRefinements) {
  auto p = params::preset("satin");
  ASSERT_TRUE(p.ok());
  // The sum of all four levels, so none of them may shift satin's output, where a fresh set gives
  // 0.7.
  EXPECT_EQ(p->output_gain_db(), 0.0);
  for (const auto& item : p->iter()) {
    // Chosen by the ending of the name, so a row added later with "_model" is tested too and has
    // to be 0 in this preset. prompt_model is the one exception and keeps its default of 2.
    if (item.spec.name.ends_with("_model") && item.spec.name != "prompt_model") {
      EXPECT_EQ(item.value, 0.0) << item.spec.name;
    }
  }
  EXPECT_EQ(p->get("prompt_model"), 2.0);
  // tone_match, residual, regulation and even_keys lack the "_model" ending, so the loop above
  // passes them by.
  for (std::string_view name : {"tone_match", "hammer_model", "residual", "regulation", "even_keys"}) {
    EXPECT_EQ(p->get(name), 0.0) << name;
  }
}

}  // namespace
}  // namespace melvark
