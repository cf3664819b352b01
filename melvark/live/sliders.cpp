/*
 * Two static tables of slider groups, one for the piano and one for the string section, decide
 * which sliders exist for an engine and in what order. The lists for the screen and for resets are
 * filtered from them. A value reaches a sound by one of two routes: adjust goes through
 * set_knob_to and quantised, which clamp, round and snap it, while nudge, reset_sound_knobs and
 * flatten_eq write to the sound directly. The value texts read the same parameter rows as the
 * steps do, so the decimals follow the nudge step. Nothing is kept between calls but the tables,
 * built at first use and then only read.
 */
#include "melvark/live/sliders.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "melvark-core/base/fatal.h"

namespace melvark::live {
namespace {

// The group names are keys as well as titles: is_shared_group and make_sound_knobs find groups by
// this text. A group renamed here alone drops out of those lists without any error.
const std::vector<SliderGroup>& piano_groups() {
  static const std::vector<SliderGroup> table = {
      {"Build", {kSize, kStrikePosition, kHammerWeight}},
      {"Character", {kCharacter, kVariation}},
      {"Hammer", {kTone, kHardness, kHammerModel, kToneMatch}},
      {"Strike",
       {kAttack, kOnset, kTransient, kStrike, kStrikeLevel, kUnisonStrike, kEvenKeys, kImpact,
        kKnock, kHammerNoise, kResidual, kPing}},
      {"Strings",
       {kAge, kTuning, kStretch, kUnison, kBeating, kTrebleMotion, kPurity, kUnisonRegister,
        kPolarization, kRattle, kPhantom}},
      {"Sustain",
       {kSustain, kHfCeiling, kHfSustain, kHfRegister, kPromptRatio, kAftersound, kBell,
        kTrebleFall}},
      {"Body & ring",
       {kResonanceMix, kBody, kBodyLow, kBodyRing, kSoundboard, kPhaseScatter, kResonance,
        kResonanceTone, kResonanceModel}},
      {"Mics", {kMicInside, kMicPlayer, kMicSide, kMicAmbient, kMicWidth, kStereoLow, kPresence}},
      {"Reverb & output",
       {kReverbAmount, kReverbDecay, kReverbSize, kReverbPredelay, kReverbBrightness, kGain}},
      {"EQ", {kEq63, kEq125, kEq250, kEq500, kEq1k, kEq2k, kEq4k, kEq8k}},
      {"Touch & pedals",
       {kVelocityCurve, kVelocityBrightness, kDynamicRange, kDamper, kDamperDrop, kReleaseCutoff,
        kRestrike, kRegulation, kUnaCorda}},
  };
  return table;
}

// The groups both engines share, at the end of either list.
bool is_shared_group(std::string_view name) {
  return name == "Mics" || name == "Reverb & output" || name == "EQ" || name == "Touch & pedals";
}

const std::vector<SliderGroup>& strings_groups() {
  static const std::vector<SliderGroup> table = [] {
    std::vector<SliderGroup> out = {
        {"Section", {kStrSection, kStrSolo, kStrPlayers}},
        {"Ensemble", {kStrDetune, kStrTiming}},
        {"Playing", {kStrStyle, kStrTremoloRate}},
        {"Bow", {kStrForce, kStrPosition, kStrNoise}},
        {"Tone", {kStrBright, kStrMute}},
        {"Vibrato", {kStrVibrato, kStrVibratoRate}},
        {"Start & end", {kStrAttack, kStrRelease}},
    };
    // The shared groups are copied from the piano's table, so a slider added to one of them
    // appears for both engines, in the same place.
    for (const SliderGroup& g : piano_groups()) {
      if (is_shared_group(g.name)) out.push_back(g);
    }
    return out;
  }();
  return table;
}

bool contains(std::span<const ParamId> ids, ParamId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Sliders that sound the same for every engine or shape the sound as a whole: Reset sound and
// Vary leave them to the user.
const std::vector<ParamId>& make_sound_knobs(bool strings) {
  // The Character group and the four shared groups are not in `from`. The six named groups hold 47
  // sliders, and the six left out bring the list to 41.
  static const std::vector<ParamId> piano = [] {
    const std::array<std::string_view, 6> from = {"Build",   "Hammer",  "Strike",
                                                  "Strings", "Sustain", "Body & ring"};
    // Model switches and macros: moving them by chance swaps a whole way of sounding.
    const std::array<ParamId, 6> left_out = {kAge,         kTuning,       kResidual,
                                             kHammerModel, kResonanceMix, kResonanceModel};
    std::vector<ParamId> out;
    for (const SliderGroup& g : piano_groups()) {
      if (std::find(from.begin(), from.end(), g.name) == from.end()) continue;
      for (ParamId id : g.sliders) {
        if (!contains(left_out, id)) out.push_back(id);
      }
    }
    return out;
  }();
  // The section's own seven groups hold 16 sliders; without the three choosing ones, 13 remain.
  static const std::vector<ParamId> section = [] {
    std::vector<ParamId> out;
    for (const SliderGroup& g : strings_groups()) {
      if (is_shared_group(g.name)) continue;
      for (ParamId id : g.sliders) {
        if (!is_choosing_slider(id)) out.push_back(id);
      }
    }
    return out;
  }();
  return strings ? section : piano;
}

// label() searches these by parameter name and they win over the derived label. The array's size
// is written out, so an added entry needs a larger count to compile.
constexpr std::array<std::pair<ParamId, std::string_view>, 19> kOwnLabels = {{
    {kEq63, "EQ 63 Hz"},
    {kEq125, "EQ 125 Hz"},
    {kEq250, "EQ 250 Hz"},
    {kEq500, "EQ 500 Hz"},
    {kEq1k, "EQ 1 kHz"},
    {kEq2k, "EQ 2 kHz"},
    {kEq4k, "EQ 4 kHz"},
    {kEq8k, "EQ 8 kHz"},
    {kCharacter, "Strength"},
    {kVelocityCurve, "Velocity response"},
    {kReverbPredelay, "Reverb pre-delay"},
    {kHfCeiling, "HF ceiling"},
    {kHfSustain, "HF sustain"},
    {kHfRegister, "HF register"},
    {kStrSolo, "Soloist"},
    {kStrNoise, "Bow noise"},
    {kStrForce, "Bow pressure"},
    {kStrPosition, "Bow position"},
    {kStrBright, "Brightness"},
}};

// The alternatives a choosing slider names, by its value rounded.
std::span<const std::string_view> value_names(ParamId id) {
  // The position in each array is the slider's value: for the style, 0 is Bowed and 3 is Spiccato.
  // Reordering the names would mislabel stored sounds. The arrays are static because the caller
  // gets only a span of them.
  static constexpr std::array<std::string_view, 4> kStyle = {"Bowed", "Pizzicato", "Tremolo",
                                                             "Spiccato"};
  static constexpr std::array<std::string_view, 7> kSection = {
      "Orchestra", "Violins", "Violas", "Cellos", "Basses", "Low strings", "High strings"};
  static constexpr std::array<std::string_view, 2> kSolo = {"Section", "Soloist"};
  if (id == kStrStyle) return kStyle;
  if (id == kStrSection) return kSection;
  if (id == kStrSolo) return kSolo;
  return {};
}

const ParamSpec& row_of(ParamId id) {
  const ParamSpec& row = kParamTable[id.row];
  // std::clamp is undefined when its lower bound is above the upper one, and quantised, nudge and
  // others clamp to this row, so a bad row stops the program here.
  if (row.min > row.max) fatal(fmt::format("slider {}: min above max", row.name));
  return row;
}

// The power of ten just under a hundredth of the range, as an exponent: -2 for a range of 1.
int hundredth_exponent(const ParamSpec& row) {
  const double range = row.max - row.min;
  // Written as a negation so that a range that is no number also ends here, before the logarithm.
  // Exponent 0 gives such a slider a nudge step of 1. For a range of 24, the logarithm of 0.24 is
  // about -0.62, which floors to -1: a step of 0.1.
  if (!(range > 0)) return 0;
  return static_cast<int>(std::floor(std::log10(range / 100.0)));
}

}  // namespace

bool plays_strings(const Params& sound) { return sound.value(kEngine) >= 0.5; }

const std::vector<SliderGroup>& groups(bool strings) {
  return strings ? strings_groups() : piano_groups();
}

const std::vector<ParamId>& sound_knobs(bool strings) { return make_sound_knobs(strings); }

uint8_t sliders_level(int wanted) {
  // Clamped as an int before narrowing: 256 gives 3, where narrowing first would turn it into 0
  // and so into 1.
  return static_cast<uint8_t>(std::clamp(wanted, int{kSlidersHidden}, int{kSlidersAll}));
}

uint8_t next_sliders_level(uint8_t level) {
  return level >= kSlidersAll ? kSlidersHidden : sliders_level(level + 1);
}

std::string sliders_level_message(uint8_t level) {
  const uint8_t l = sliders_level(level);
  const std::string_view words = l == kSlidersHidden ? "hidden"
                                 : l == kSlidersMix  ? "mix & touch (the bottom row)"
                                                     : "all";
  return fmt::format("Piano settings: {}.", words);
}

std::vector<ParamId> visible(uint8_t level, bool strings) {
  std::vector<ParamId> out;
  const uint8_t l = sliders_level(level);
  if (l == kSlidersHidden) return out;
  for (const SliderGroup& g : groups(strings)) {
    // What passes at this level is the same 30 sliders for both engines, so a selected index means
    // the same slider after a change of engine.
    if (l == kSlidersMix && !is_shared_group(g.name)) continue;
    out.insert(out.end(), g.sliders.begin(), g.sliders.end());
  }
  return out;
}

std::optional<ParamId> selected(std::span<const ParamId> visible, std::size_t index) {
  if (visible.empty()) return std::nullopt;
  // The empty list has to be handled first, since size() - 1 would wrap around to a huge index.
  return visible[std::min(index, visible.size() - 1)];
}

std::size_t reselect(std::optional<ParamId> was, std::span<const ParamId> visible) {
  if (!was) return 0;
  auto at = std::find(visible.begin(), visible.end(), *was);
  return at == visible.end() ? 0 : static_cast<std::size_t>(at - visible.begin());
}

ParamId slider_id(std::string_view name) {
  std::optional<std::size_t> row = Params::index(name);
  if (!row) fatal("known parameter");
  return ParamId{*row};
}

bool is_integer_slider(ParamId id) { return is_seed_slider(id) || is_choosing_slider(id); }

bool is_seed_slider(ParamId id) { return id == kSeed || id == kTemplate || id == kVariationSeed; }

bool is_choosing_slider(ParamId id) {
  return id == kStrSolo || id == kStrStyle || id == kStrSection;
}

double quantised(ParamId id, double wanted, bool fine) {
  const ParamSpec& row = row_of(id);
  // An infinite value becomes the nearer bound here, but one that is no number passes through
  // every step below, and set_knob_to refuses it.
  const double v = std::clamp(wanted, row.min, row.max);
  const double step = (row.max - row.min) / 1000.0;
  double q;
  if (is_integer_slider(id)) {
    q = std::round(v);
  } else if (row.name.starts_with("eq_")) {
    // At 1.3 dB the coarse grid gives 1.5 and the fine one 1.3.
    q = fine ? std::round(v * 10.0) / 10.0 : std::round(v * 2.0) * 0.5;
  } else if (step > 0) {
    q = std::round(v / step) * step;  // from zero, so 0 and whole values stay reachable
  } else {
    q = v;
  }
  // The snap matters for a default that lies off the grid: with a range of 1 and a default of
  // 0.0622, 0.062 becomes 0.0622. Seeds are exempt because over a range of a million half a step
  // is 500, and nearby seeds would all turn into the default.
  if (!is_seed_slider(id) && std::fabs(q - row.default_value) < step * 0.5) q = row.default_value;
  // Rounding from zero can leave the range when a bound is no multiple of the step. For 20 to 8000
  // the step is 7.98, and 8000 rounds to 8003.94 before this brings it back.
  return std::clamp(q, row.min, row.max);
}

bool set_knob_to(Params& sound, ParamId id, double wanted, bool fine) {
  const double q = quantised(id, wanted, fine);
  // Refused before anything moves, so a value the sound cannot take leaves it as it was.
  if (!std::isfinite(q)) return false;
  // Only a sound with `seed_knobs` set is changed here; with it at 0 already, `template` stays as
  // it is.
  if (id == kCharacter && sound.value(kSeedKnobs) != 0.0) {
    (void)sound.set(kSeedKnobs, 0.0);
    (void)sound.set(kTemplate, 0.0);
  }
  return sound.set(id, q).ok();
}

double nudge_step(ParamId id) {
  if (is_choosing_slider(id)) return 1.0;
  return std::pow(10.0, hundredth_exponent(row_of(id)));
}

bool nudge(Params& sound, ParamId id, double steps) {
  const ParamSpec& row = row_of(id);
  const double e = nudge_step(id);
  // The current value is first rounded to the nudge grid, then moved. With a step of 0.01, 0.537
  // counts as 54 steps, so one step up gives 0.55 and one down 0.53.
  const double v = (steps + std::round(sound.value(id) / e)) * e;
  return sound.set(id, std::clamp(v, row.min, row.max)).ok();
}

bool adjust(Params& sound, ParamId id, double fraction) {
  const ParamSpec& row = row_of(id);
  double change = fraction * (row.max - row.min);
  // Only the sign of the fraction counts here. A hundredth of a range of 6 is 0.06, which
  // quantised would round straight back to the old alternative.
  if (is_choosing_slider(id)) change = fraction > 0 ? 1.0 : fraction < 0 ? -1.0 : 0.0;
  return set_knob_to(sound, id, sound.value(id) + change, false);
}

void reset_sound_knobs(Params& sound, const Params& preset) {
  // The engine is read from the edited sound, not from the preset, and sliders outside the list
  // keep their values.
  for (ParamId id : sound_knobs(plays_strings(sound))) (void)sound.set(id, preset.value(id));
}

bool eq_is_flat(const Params& sound) {
  return std::all_of(kEqBands.begin(), kEqBands.end(),
                     [&](ParamId id) { return std::fabs(sound.value(id)) <= 1e-9; });
}

void flatten_eq(Params& sound) {
  for (ParamId id : kEqBands) (void)sound.set(id, 0.0);
}

void push_undo(std::vector<Params>& undo, const Params& sound) {
  // Room is made before the append: a list of 50 loses its first entry and a longer one is cut to
  // its newest 49. The newest entry is at the back.
  if (undo.size() >= kUndoLimit) undo.erase(undo.begin(), undo.end() - (kUndoLimit - 1));
  undo.push_back(sound);
}

std::string undo_message(std::size_t left) {
  if (left == 0) return "Undone.";
  return fmt::format("Undone. {} more can be undone.", left);
}

std::string label(std::string_view name) {
  if (name.empty()) return {};
  for (const auto& [id, text] : kOwnLabels) {
    if (kParamTable[id.row].name == name) return std::string(text);
  }
  if (name.starts_with("str_")) name.remove_prefix(4);
  std::string s(name);
  std::replace(s.begin(), s.end(), '_', ' ');
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string label(ParamId id) { return label(kParamTable[id.row].name); }

int knob_decimals(const ParamSpec& row) {
  // A row carries no id, so the choosing sliders are recognised by name. Keep these three in step
  // with is_choosing_slider.
  if (row.name == "str_solo" || row.name == "str_section" || row.name == "str_style") return 0;
  return std::max(0, -hundredth_exponent(row));
}

std::string fmt_knob(double value, const ParamSpec& row) {
  const double a = std::fabs(value);
  const int first = (a >= 100.0 || (a >= 10.0 && value == std::round(value))) ? 0
                    : a >= 10.0                                               ? 1
                                                                              : 2;
  std::string text = fmt::format("{:.{}f}", value, first);
  const std::size_t point = text.find('.');
  const int shown = point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
  const int wanted = knob_decimals(row);
  // The number is formatted again rather than padded with zeros, so the added digits are real:
  // -0.004 first reads -0.00, and with three decimals wanted becomes -0.004. The sign check below
  // therefore has to come after this.
  if (shown < wanted) text = fmt::format("{:.{}f}", value, wanted);
  // A value that rounds to zero reads 0, not -0.
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

std::string knob_text(double value, const ParamSpec& row) {
  const std::optional<std::size_t> i = Params::index(row.name);
  const std::span<const std::string_view> names =
      i ? value_names(ParamId{*i}) : std::span<const std::string_view>{};
  if (names.empty()) return fmt_knob(value, row);
  const double last = static_cast<double>(names.size() - 1);
  // A value that is no number has to be replaced before the cast to an index, which would be
  // undefined for it. For the style, 1.6 rounds to 2, Tremolo, and 9 is held at 3, Spiccato.
  const double r = std::isnan(value) ? 0.0 : std::clamp(std::round(value), 0.0, last);
  return std::string(names[static_cast<std::size_t>(r)]);
}

}  // namespace melvark::live
