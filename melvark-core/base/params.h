// melvark-core/base/: what every other part of the engine library builds on: the parameters
// (params), the numbers' texts (numtext), the mathematics that gives the same bits on every
// system (portable_math) and the one path for programming errors (fatal). It may use only the
// library's root records (result, cast, rng, note) and the standard library.
//
// The instrument's named sound parameters: the fixed table of 141 rows, the parameter set
// `Params` with its per-key curves, and the built-in piano presets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"

namespace melvark {

// One row of the parameter table. The names are the external vocabulary of presets, command
// lines, sliders and OSC, so they never change.
struct ParamSpec {
  std::string_view name;
  std::string_view help;
  double min;
  double max;
  double default_value;
};

inline constexpr std::size_t kParamCount = 141;

// Constant for the life of the process; read from any thread without locking.
extern const std::array<ParamSpec, kParamCount> kParamTable;

// A row of the table as code names it: `p.value(kHardness)`. Names stay for what people type,
// presets and reports; code never looks a row up by its name.
struct ParamId {
  std::size_t row;
  bool operator==(const ParamId&) const = default;
};

// One constant per row, k + the name in UpperCamel. The table names each row's constant and
// fails to compile if one names another row. The rows never move: OSC addresses, sliders and the
// plug-in's parameter IDs bind to them.
inline constexpr ParamId kSize{0};
inline constexpr ParamId kHammerWeight{1};
inline constexpr ParamId kBuildModel{2};
inline constexpr ParamId kHardness{3};
inline constexpr ParamId kVelocityBrightness{4};
inline constexpr ParamId kDynamicRange{5};
inline constexpr ParamId kUnison{6};
inline constexpr ParamId kSustain{7};
inline constexpr ParamId kPromptRatio{8};
inline constexpr ParamId kPromptModel{9};
inline constexpr ParamId kAftersound{10};
inline constexpr ParamId kDamper{11};
inline constexpr ParamId kDamperScale{12};
inline constexpr ParamId kReleaseCutoff{13};
inline constexpr ParamId kStretch{14};
inline constexpr ParamId kPhantom{15};
inline constexpr ParamId kResonanceMix{16};
inline constexpr ParamId kBody{17};
inline constexpr ParamId kKnock{18};
inline constexpr ParamId kBodyLow{19};
inline constexpr ParamId kBodyRing{20};
inline constexpr ParamId kResonance{21};
inline constexpr ParamId kStereoSpread{22};
inline constexpr ParamId kResonanceWash{23};
inline constexpr ParamId kResonanceModel{24};
inline constexpr ParamId kResonanceTone{25};
inline constexpr ParamId kWidth{26};
inline constexpr ParamId kStrikePosition{27};
inline constexpr ParamId kHammerNoise{28};
inline constexpr ParamId kAttack{29};
inline constexpr ParamId kOnset{30};
inline constexpr ParamId kTransient{31};
inline constexpr ParamId kIrregularity{32};
inline constexpr ParamId kSoundboard{33};
inline constexpr ParamId kStringRing{34};
inline constexpr ParamId kTrebleTaper{35};
inline constexpr ParamId kHfCeiling{36};
inline constexpr ParamId kHfSustain{37};
inline constexpr ParamId kHfRegister{38};
inline constexpr ParamId kUnisonRegister{39};
inline constexpr ParamId kDecayRegister{40};
inline constexpr ParamId kSeed{41};
inline constexpr ParamId kCharacter{42};
inline constexpr ParamId kVariation{43};
inline constexpr ParamId kVariationSeed{44};
inline constexpr ParamId kSeedKnobs{45};
inline constexpr ParamId kSeedSpread{46};
inline constexpr ParamId kSeedRange{47};
inline constexpr ParamId kTemplate{48};
inline constexpr ParamId kAttractor{49};
inline constexpr ParamId kSeedDepth{50};
inline constexpr ParamId kSeedTexture{51};
inline constexpr ParamId kKeyVariation{52};
inline constexpr ParamId kPolarization{53};
inline constexpr ParamId kRattle{54};
inline constexpr ParamId kTone{55};
inline constexpr ParamId kPhaseScatter{56};
inline constexpr ParamId kKeyPhases{57};
inline constexpr ParamId kBassTaper{58};
inline constexpr ParamId kResidual{59};
inline constexpr ParamId kHammerModel{60};
inline constexpr ParamId kToneMatch{61};
inline constexpr ParamId kPurity{62};
inline constexpr ParamId kBetweenKeys{63};
inline constexpr ParamId kPurityModel{64};
inline constexpr ParamId kBeating{65};
inline constexpr ParamId kStereoLow{66};
inline constexpr ParamId kTopDampers{67};
inline constexpr ParamId kBeatModel{68};
inline constexpr ParamId kRingModel{69};
inline constexpr ParamId kRingTone{70};
inline constexpr ParamId kHardnessModel{71};
inline constexpr ParamId kDamperDrop{72};
inline constexpr ParamId kTrebleFall{73};
inline constexpr ParamId kTopBalance{74};
inline constexpr ParamId kMovementModel{75};
inline constexpr ParamId kSoftModel{76};
inline constexpr ParamId kRingEven{77};
inline constexpr ParamId kTopDecay{78};
inline constexpr ParamId kTuningModel{79};
inline constexpr ParamId kTrebleMotion{80};
inline constexpr ParamId kImpact{81};
inline constexpr ParamId kMeasuredStrike{82};
inline constexpr ParamId kStrike{83};
inline constexpr ParamId kEvenTone{84};
inline constexpr ParamId kEvenKeys{85};
inline constexpr ParamId kStrikeLevel{86};
inline constexpr ParamId kUnisonStrike{87};
inline constexpr ParamId kBell{88};
inline constexpr ParamId kPing{89};
inline constexpr ParamId kRegulation{90};
inline constexpr ParamId kRegulationModel{91};
inline constexpr ParamId kRestrike{92};
inline constexpr ParamId kAttackLen{93};
inline constexpr ParamId kModelMix{94};
inline constexpr ParamId kAge{95};
inline constexpr ParamId kTuning{96};
inline constexpr ParamId kVelocityCurve{97};
inline constexpr ParamId kUnaCorda{98};
inline constexpr ParamId kMicInside{99};
inline constexpr ParamId kMicPlayer{100};
inline constexpr ParamId kMicSide{101};
inline constexpr ParamId kMicAmbient{102};
inline constexpr ParamId kMicWidth{103};
inline constexpr ParamId kEq63{104};
inline constexpr ParamId kEq125{105};
inline constexpr ParamId kEq250{106};
inline constexpr ParamId kEq500{107};
inline constexpr ParamId kEq1k{108};
inline constexpr ParamId kEq2k{109};
inline constexpr ParamId kEq4k{110};
inline constexpr ParamId kEq8k{111};
inline constexpr ParamId kPresence{112};
inline constexpr ParamId kReverbAmount{113};
inline constexpr ParamId kReverbDecay{114};
inline constexpr ParamId kReverbSize{115};
inline constexpr ParamId kReverbPredelay{116};
inline constexpr ParamId kReverbCharacter{117};
inline constexpr ParamId kReverbBrightness{118};
inline constexpr ParamId kGain{119};
inline constexpr ParamId kPianoLevel{120};
inline constexpr ParamId kStyleLevel{121};
inline constexpr ParamId kSpaceLevel{122};
inline constexpr ParamId kDynamics{123};
inline constexpr ParamId kEngine{124};
inline constexpr ParamId kStrPlayers{125};
inline constexpr ParamId kStrDetune{126};
inline constexpr ParamId kStrTiming{127};
inline constexpr ParamId kStrVibrato{128};
inline constexpr ParamId kStrVibratoRate{129};
inline constexpr ParamId kStrForce{130};
inline constexpr ParamId kStrPosition{131};
inline constexpr ParamId kStrAttack{132};
inline constexpr ParamId kStrRelease{133};
inline constexpr ParamId kStrBright{134};
inline constexpr ParamId kStrNoise{135};
inline constexpr ParamId kStrStyle{136};
inline constexpr ParamId kStrSection{137};
inline constexpr ParamId kStrSolo{138};
inline constexpr ParamId kStrMute{139};
inline constexpr ParamId kStrTremoloRate{140};

// A per-key curve has one bar at each C from C1 to C8.
inline constexpr std::size_t kCurveBars = 8;
inline constexpr std::array<std::uint8_t, kCurveBars> kCurveKeys = {24, 36, 48, 60, 72, 84, 96, 108};
using CurveBars = std::array<double, kCurveBars>;

// The only parameters that take a curve, in the order the error message lists them.
inline constexpr std::array<ParamId, 7> kCurveParams = {
    kHardness, kStrike, kAftersound, kSustain, kDamper, kVelocityBrightness, kKnock};

struct CurveEntry {
  std::size_t index;  // row of the parameter table
  CurveBars bars;     // offsets in the parameter's own unit, never all zero
  bool operator==(const CurveEntry&) const = default;
};

// One item of `Params::iter`.
struct ParamValue {
  std::size_t index;
  const ParamSpec& spec;
  double value;
};

// The complete sound settings of one instrument. Every value is finite and inside its row's
// range; curves are kept in ascending order of index, at most one per parameter.
class Params {
 public:
  // Every table default, no curves.
  Params();

  // Row of a name after the aliases (`room`, `reverb_mix`, `room_size`); exact and case-sensitive.
  static std::optional<std::size_t> index(std::string_view name);

  double value(ParamId id) const { return values_[id.row]; }
  double value(std::size_t index) const { return values_[index]; }
  // By a name held as text (tests' tables of names); an unknown name stops the program. Code
  // names its rows by their constants instead.
  double get(std::string_view name) const;
  const std::array<double, kParamCount>& values() const { return values_; }
  const std::vector<CurveEntry>& curves() const { return curves_; }

  // By a name a user typed, or by a row the program names. Failures (an unknown name, a value
  // outside the row's range) come back as messages and leave the set unchanged.
  Status set(std::string_view name, double value);
  Status set(ParamId id, double value);

  // (row, value) for every row in order. A plain list: clang 14 cannot compile the standard
  // library's iota view of g++ 12.
  std::vector<ParamValue> iter() const {
    std::vector<ParamValue> rows;
    rows.reserve(kParamCount);
    for (std::size_t i = 0; i < kParamCount; ++i) rows.push_back({i, kParamTable[i], values_[i]});
    return rows;
  }

  std::optional<CurveBars> curve(std::string_view name) const;
  std::optional<CurveBars> curve(ParamId id) const;
  Status set_curve(std::string_view name, const CurveBars& bars);
  Status set_curve(ParamId id, const CurveBars& bars);

  // The values at one MIDI key with every curve applied; the result has no curves.
  Params on_key(std::uint8_t key) const;

  // Command-line texts "key=value" and "knob=b1,...,b8".
  Status apply_override(std::string_view text);
  Status apply_curve(std::string_view text);

  // A copy with the macros `tone` and `resonance_mix` expanded into the knobs they drive. The
  // macros keep their values, so resolving twice applies them twice.
  Params resolved() const;

  double output_gain_db() const;

  // Stable text of the whole set; other code puts it into cache keys.
  std::string debug_text() const;

  bool operator==(const Params&) const = default;

 private:
  Status set_row(std::size_t row, std::string_view name, double value);

  std::array<double, kParamCount> values_;
  std::vector<CurveEntry> curves_;
};

namespace params {

struct PresetInfo {
  std::string_view name;
  std::string_view description;
};

// The built-in piano presets in their listing order.
std::span<const PresetInfo> presets();

// A built-in preset by exact name; not resolved.
Result<Params> preset(std::string_view name);

}  // namespace params
}  // namespace melvark
