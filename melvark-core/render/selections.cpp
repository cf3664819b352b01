/*
 * Holds the fixed Piano, Style and Space lists and turns a choice of one into parameter values and
 * back. Each list is built and checked on first use, then kept for the life of the program.
 * `values` works out one value for every parameter a list owns; `apply` writes these into a
 * parameter set, and `current` compares them with one to tell which choice it holds. Parameters
 * are matched by their row in the parameter table, and choice names by their plain form. Mistakes
 * in the fixed data end in `fatal` rather than in an error for the caller.
 */
#include "melvark-core/render/selections.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/base/fatal.h"
#include "melvark-core/formats/utf8.h"

namespace melvark {
namespace {

// In the order of a reverb type's settings.
constexpr std::array<ParamId, 6> kReverbParams = {
    kReverbAmount, kReverbDecay, kReverbSize, kReverbPredelay, kReverbBrightness, kReverbCharacter};

// For names that come from the lists themselves, where an unknown one is a mistake in the data.
// The dereference relies on `fatal` not returning.
std::size_t row_of(std::string_view name) {
  auto i = Params::index(name);
  if (!i) fatal(fmt::format("unknown param {}", name));
  return *i;
}

// The name must match exactly, capitals and spaces included, unlike a choice's name in
// `Selector::find`.
const ReverbType* find_reverb_type(std::string_view name) {
  for (const ReverbType& t : dsp::reverb_types())
    if (t.name == name) return &t;
  return nullptr;
}

// The place of a parameter among the list's owned ones, or none.
std::optional<std::size_t> owned_place(const Selector& list, std::size_t row) {
  // The place found here is also the index into what `Selector::values` returns, as that keeps the
  // owned order. A name may stand only once in `owned`: of two entries only the first would be
  // changed, and `apply` would then write the second, still at its default, over it. An unknown
  // name gives an empty optional, which equals no row.
  for (std::size_t i = 0; i < list.owned.size(); ++i)
    if (Params::index(list.owned[i]) == row) return i;
  return std::nullopt;
}

std::size_t owned_place_or_die(const Selector& list, const Selection& choice, ParamId id) {
  auto place = owned_place(list, id.row);
  if (!place) {
    fatal(fmt::format("{}: {} is not a knob of {}", choice.name, kParamTable[id.row].name,
                    list.name));
  }
  return *place;
}

// Tells an unknown name apart before the row is used, then leaves the question of ownership to the
// overload above.
std::size_t owned_place_or_die(const Selector& list, const Selection& choice,
                               std::string_view name) {
  const auto row = Params::index(name);
  if (!row) fatal(fmt::format("{}: {} is not a knob of {}", choice.name, name, list.name));
  return owned_place_or_die(list, choice, ParamId{*row});
}

// The fixed data is checked once, when first used; a breach is a mistake in this file.
const Selector& checked(const Selector& list) {
  // Names come first and values last, because `Selector::values` below looks up every owned name
  // and reverb type again and can rely on them by then.
  for (std::string_view name : list.owned) (void)row_of(name);
  for (const Selection& choice : list.choices) {
    for (const auto& [name, value] : choice.values) (void)owned_place_or_die(list, choice, name);
    if (choice.reverb_type) {
      if (!find_reverb_type(*choice.reverb_type))
        fatal(fmt::format("{}: no reverb type {}", choice.name, *choice.reverb_type));
      // A reverb type writes all six settings, so a list with such a choice must own all six, even
      // where the choice overrides some of them.
      for (ParamId id : kReverbParams) (void)owned_place_or_die(list, choice, id);
    }
    // A fresh parameter set takes every value of the choice once, so a value that `set` refuses
    // stops here, at first use of the list, and not later in `apply`. The level and the settings
    // from the reverb type are tried the same way.
    Params probe;
    for (const auto& [name, value] : list.values(choice))
      if (Status s = probe.set(name, value); !s)
        fatal(fmt::format("{}: {}", choice.name, s.error()));
  }
  // This is the caller's own argument. The lists below pass a temporary, so they must copy the
  // result into an object; a reference to it would dangle after the statement.
  return list;
}

}  // namespace

// "honky tonk" and "HONKY-TONK" both become "honkytonk" and find Honky-tonk. The pointer goes into
// `choices`, so it is good only as long as this list lives and its choices are not changed.
const Selection* Selector::find(std::string_view wanted) const {
  const std::string key = selections::plain(wanted);
  for (const Selection& choice : choices)
    if (selections::plain(choice.name) == key) return &choice;
  return nullptr;
}

// Builds the values in layers, where a later one overwrites an earlier one: defaults, reverb type,
// own values, level. Space's Cavern, for example, takes all six settings of the reverb type
// "Cavern", and its own reverb_amount of 0.5 then replaces the type's amount while the other five
// stay.
std::vector<ParamSetting> Selector::values(const Selection& choice) const {
  std::vector<ParamSetting> out;
  out.reserve(owned.size());
  for (std::string_view name : owned) out.emplace_back(name, kParamTable[row_of(name)].default_value);
  if (choice.reverb_type) {
    const ReverbType* type = find_reverb_type(*choice.reverb_type);
    if (!type) fatal(fmt::format("{}: no reverb type {}", choice.name, *choice.reverb_type));
    // Paired by index with `kReverbParams`, so the two orders must change together. A swap in only
    // one of them would put, say, the decay into the size, and the checks would notice only if
    // `set` refused the value.
    const std::array<double, 6> settings = {type->amount,      type->decay_s,    type->size,
                                            type->predelay_ms, type->brightness, type->character};
    for (std::size_t i = 0; i < kReverbParams.size(); ++i)
      out[owned_place_or_die(*this, choice, kReverbParams[i])].second = settings[i];
  }
  for (const auto& [name, value] : choice.values)
    out[owned_place_or_die(*this, choice, name)].second = value;
  // Written last, so `level_db` wins even if the choice's own values name the level parameter.
  out[owned_place_or_die(*this, choice, level_param)].second = choice.level_db;
  return out;
}

// Because every owned parameter is written, nothing of an earlier choice from the same list stays
// behind: Warm after Honky-tonk brings unison back from 5 to its default. Parameters the list does
// not own are not written.
void Selector::apply(const Selection& choice, Params& params) const {
  for (const auto& [name, value] : values(choice))
    if (Status s = params.set(name, value); !s)
      fatal(fmt::format("{}: {}", choice.name, s.error()));
}

const Selection* Selector::current(const Params& params) const {
  // Empty for a list that does not own the reverb amount, such as Piano or Style, so the reverb
  // shortcut below never applies there.
  const auto amount_place = owned_place(*this, kReverbAmount.row);
  const std::size_t level_row = row_of(level_param);
  std::array<std::size_t, kReverbParams.size()> reverb_rows{};
  for (std::size_t i = 0; i < kReverbParams.size(); ++i) reverb_rows[i] = kReverbParams[i].row;
  // The first match wins. Two choices that differ in their level alone could not be told apart,
  // and the later one would never be returned.
  for (const Selection& choice : choices) {
    const std::vector<ParamSetting> wanted = values(choice);
    // With the reverb off on both sides its other five settings make no difference.
    const bool reverb_off =
        amount_place && params.value(kReverbAmount) == 0.0 && wanted[*amount_place].second == 0.0;
    bool same = true;
    for (const auto& [name, value] : wanted) {
      const std::size_t row = row_of(name);
      // Moving only the level therefore keeps the choice current.
      if (row == level_row) continue;
      // The amount's own row is among these too, which loses nothing: both sides have just been
      // found to be 0.
      if (reverb_off && std::find(reverb_rows.begin(), reverb_rows.end(), row) != reverb_rows.end())
        continue;
      // Written as a negated comparison so that NaN counts as different. A difference of 1e-10
      // still matches, while 0.55 against 0.551 does not.
      if (!(std::fabs(params.value(row) - value) <= 1e-9)) {
        same = false;
        break;
      }
    }
    if (same) return &choice;
  }
  return nullptr;
}

namespace selections {

std::string plain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : code_points(text, Repair::kEachByte)) {
    // Spaces, hyphens and signs go here; text made of nothing else becomes empty and matches none
    // of the choices in the lists below.
    if (!letter_or_digit(cp)) continue;
    if (cp == 0x130) {
      // Capital I with dot above is the one letter whose lower case is two characters.
      out += "i\xcc\x87";
      continue;
    }
    append_utf8(out, lower_case(cp));
  }
  return out;
}

// Each choice gives its name, description, own values, reverb type if it has one, and level. What
// a choice does not mention goes to its default, so Grand, with no values, is the default for
// everything owned, and Upright sets size 0.55, hammer_weight 1.15 and piano_level 0.9. The seed
// and variation parameters are owned as well, so choosing a piano resets them too.
const Selector& piano() {
  static const Selector list = checked(Selector{
      "Piano",
      {"Build", "Character"},
      "piano_level",
      {"piano_level", "size", "strike_position", "hammer_weight", "build_model", "seed",
       "character", "variation", "variation_seed", "seed_knobs", "template", "seed_spread",
       "seed_range", "attractor", "seed_depth", "seed_texture", "key_variation"},
      {
          {"Grand", "the piano as measured: a 2 m grand, no character added", {}, {}, 0},
          {"Concert Grand",
           "the longest strings and heavier hammers: a cleaner, fuller bass, a longer ring, a "
           "rounder strike",
           {{"size", 1.5}, {"hammer_weight", 1.3}},
           {},
           -0.7},
          {"Baby Grand",
           "a short grand: a little quicker, a lighter bottom",
           {{"size", 0.7}, {"hammer_weight", 0.9}},
           {},
           0.7},
          {"Upright", "a full-size upright", {{"size", 0.55}, {"hammer_weight", 1.15}}, {}, 0.9},
          {"Small Upright",
           "a short upright: thin bass, short ring, light hammers",
           {{"size", 0.45}, {"strike_position", 0.135}, {"hammer_weight", 0.85}},
           {},
           1.4},
      },
      'i'});
  return list;
}

// A parameter added to `owned` is from then on reset by every style and compared by `current`, so
// a sound that has it away from its default no longer counts as Natural. A parameter named in a
// choice must also stand in `owned`, or the check at first use fails.
const Selector& style() {
  static const Selector list = checked(Selector{
      "Style",
      {"Hammer", "Strike", "Strings", "Sustain", "Body & ring"},
      "style_level",
      {"style_level", "tone", "hardness", "hammer_model", "tone_match", "between_keys",
       "attack", "onset", "transient", "strike", "strike_level", "unison_strike", "even_keys",
       "even_tone", "impact", "knock", "hammer_noise", "residual", "ping", "measured_strike",
       "age", "stretch", "unison", "beating", "treble_motion", "purity", "unison_register",
       "polarization", "rattle", "phantom", "purity_model", "key_phases", "sustain",
       "hf_ceiling", "hf_sustain", "hf_register", "prompt_ratio", "prompt_model", "aftersound",
       "bell", "treble_fall", "resonance_mix", "body", "body_low", "body_ring", "soundboard",
       "phase_scatter", "resonance", "resonance_tone", "resonance_model", "irregularity",
       "resonance_wash", "bass_taper", "treble_taper", "decay_register", "string_ring"},
      {
          {"Natural", "as voiced by ear: the default", {}, {}, 0},
          {"Classical",
           "the piano as measured, plainly: a quieter strike, a longer ring, more of the "
           "strings ringing along",
           {{"tone", 0.45}, {"impact", 0.3}, {"knock", 0.2975}, {"sustain", 0.4725},
            {"resonance", 0.75}},
           {},
           -0.2},
          {"Warm",
           "softer felt, a gentler strike: less of the upper middle, the top kept",
           {{"hardness", 0.38}, {"tone", 0.47}, {"impact", 0.3}, {"knock", 0.2975},
            {"ping", 0.7}},
           {},
           0.1},
          {"Bright",
           "a brighter voicing: more ping and sparkle at the top, the middle kept",
           {{"tone", 0.57}, {"ping", 0.9}, {"impact", 0.6}},
           {},
           -0.5},
          {"Pop",
           "clear, even and clean, a little dry",
           {{"tone", 0.55}, {"ping", 0.8}, {"purity", 0.85}, {"impact", 0.7}, {"unison", 1.15},
            {"beating", 0.36}, {"resonance_mix", 0.8}, {"phantom", 0.1}},
           {},
           -0.1},
          {"Rock",
           "a strike that cuts through: firmer felt, more knock and impact, the bass kept full",
           {{"hardness", 0.58}, {"attack", 0.95}, {"strike", 1.56}, {"impact", 1},
            {"knock", 0.49}, {"hammer_noise", 0.6}, {"ping", 0.8}, {"bell", 0.4},
            {"phantom", 0.3}},
           {},
           -0.2},
          {"Jazz",
           "round and close, between Warm and Natural: softer felt, a present knock, more ring "
           "between the strings",
           {{"hardness", 0.45}, {"tone", 0.48}, {"impact", 0.4}, {"knock", 0.4375},
            {"hammer_noise", 0.6}, {"ping", 0.6}, {"bell", 0.7}, {"resonance", 0.75}},
           {},
           0.2},
          {"Cinematic",
           "dark, soft and lingering, the body ringing on",
           {{"hardness", 0.38}, {"tone", 0.43}, {"attack", 0.6}, {"impact", 0.2}, {"ping", 0.7},
            {"sustain", 0.5265}, {"aftersound", -18.99}, {"resonance_mix", 1.4},
            {"resonance", 0.85}, {"body_ring", 1.6}},
           {},
           -1.9},
          {"New Age",
           "clear and bell-like, long and pure",
           {{"tone", 0.57}, {"bell", 1.2}, {"sustain", 0.5445}, {"purity", 0.9}, {"impact", 0.3},
            {"hf_sustain", 1.4}, {"beating", 0.7}},
           {},
           -1.9},
          {"Felt",
           "a felt strip under the hammers: muffled, close, the action heard",
           {{"tone", 0.25}, {"hardness", 0.1}, {"attack", 0.4}, {"transient", 0.3},
            {"strike", 0.48}, {"impact", 0}, {"ping", 0}, {"knock", 0.6125},
            {"hammer_noise", 0.9}, {"sustain", 0.4095}},
           {},
           0.9},
          {"Worn",
           "an old instrument: packed felt, keys out of tune, rattling, a hard knock",
           {{"tone", 0.57}, {"hardness", 0.14}, {"hammer_model", 0.71}, {"attack", 0},
            {"onset", 0.29}, {"transient", 1}, {"impact", 2.57}, {"knock", 1}, {"age", 1},
            {"rattle", 0.86}, {"bell", 0.57}},
           {},
           -1.2},
          {"Honky-tonk",
           "unisons far apart, firm hammers, an old instrument",
           {{"tone", 0.55}, {"hardness", 0.58}, {"unison", 5}, {"beating", 1}, {"age", 0.6},
            {"purity", 0.3}, {"rattle", 0.2}, {"bell", 0.3}},
           {},
           -0.3},
      },
      'y'});
  return list;
}

// The one list whose choices name reverb types. Dry names none, so its six reverb settings are the
// parameters' defaults. In the others the reverb type's name is separate from the choice's name:
// Close uses "Ambience" and Pop Plate uses "Plate", so renaming a choice leaves its reverb alone.
const Selector& space() {
  static const Selector list = checked(Selector{
      "Space",
      {"Mics", "Reverb & output"},
      "space_level",
      {"space_level", "mic_inside", "mic_player", "mic_side", "mic_ambient", "mic_width",
       "stereo_low", "presence", "stereo_spread", "width", "reverb_amount", "reverb_decay",
       "reverb_size", "reverb_predelay", "reverb_brightness", "reverb_character"},
      {
          {"Dry", "the side microphones alone, no room: the piano as it is measured", {}, {}, 0},
          {"Close",
           "microphones over the strings too: bright, wide, right in front",
           {{"mic_inside", 0.6}, {"mic_side", 0.7}},
           "Ambience",
           0.1},
          {"Player Perspective",
           "heard from where the player sits, in a small room: forward and wide",
           {{"mic_player", 1}, {"mic_side", 0}, {"mic_width", 1.7}, {"stereo_low", 0.72},
            {"presence", 6.9}},
           "Small Room",
           -3.3},
          {"Living Room",
           "a home piano, heard from a few steps away",
           {{"mic_side", 0.8}, {"mic_ambient", 0.3}},
           "Living Room",
           -0.1},
          {"Studio",
           "a treated recording room, microphones over the strings and at the side, and a few "
           "steps back: where the player starts",
           {{"mic_inside", 1}, {"mic_side", 0.5}, {"mic_ambient", 0.3}, {"presence", 9}},
           "Studio",
           -0.2},
          {"Pop Plate",
           "close microphones and a bright plate",
           {{"mic_inside", 0.4}, {"mic_side", 0.8}},
           "Plate",
           0},
          {"Jazz Club",
           "low ceiling, close and dark",
           {{"mic_inside", 0.25}, {"mic_side", 0.85}},
           "Jazz Club",
           -0.7},
          {"Chamber Hall", "a mid-size hall for solo piano", {{"mic_ambient", 0.2}}, "Chamber Hall",
           0},
          {"Concert Hall",
           "the classic concert sound, from the stalls",
           {{"mic_side", 0.85}, {"mic_ambient", 0.35}},
           "Concert Hall",
           -0.9},
          {"Scoring Stage",
           "wide and detailed: the film-score room",
           {{"mic_side", 0.85}, {"mic_ambient", 0.4}, {"mic_width", 1.3}},
           "Scoring Stage",
           -1.7},
          {"Cathedral",
           "huge and very long, heard from far back",
           {{"mic_side", 0.7}, {"mic_ambient", 0.6}},
           "Cathedral",
           -1.1},
          {"Cavern",
           "vaster than a cathedral: the piano far off in a long dark tail",
           {{"mic_side", 0.5}, {"mic_ambient", 0.9}, {"mic_width", 1.5}, {"reverb_amount", 0.5}},
           "Cavern",
           -4.5},
      },
      'a'});
  return list;
}

// No parameter is owned by two of these lists, so a choice from each can be applied in turn
// without one overwriting another's values; a new owned parameter should keep to this.
const std::array<const Selector*, 3>& all() {
  // The first call builds and checks all three lists. The pointers stay good because each list is
  // a static object.
  static const std::array<const Selector*, 3> lists = {&piano(), &style(), &space()};
  return lists;
}

}  // namespace selections
}  // namespace melvark
