/*
 * Turns preset JSON into parameter sets and back. preset_layers parses a text, takes it as one
 * sound or as a list of layers, and hands each sound to preset_from_json. That starts from a named
 * base, rewrites old damper values, lays curves and then parameters over it, and last fills in
 * what older documents lack; the order matters, since those conversions look at values already
 * set. In the other direction sound_json gathers a sound into a document and preset_file_text
 * writes it out. The last functions resolve preset names.
 */
#include "melvark/presets.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "melvark-core/base/numtext.h"
#include "melvark-core/render/selections.h"
#include "melvark-core/stream/layers.h"
#include "melvark-core/formats/utf8.h"

namespace melvark {
namespace {

// A preset that names this many parameters or more was saved whole, so a parameter it lacks
// was added after it was saved.
constexpr std::size_t kCompleteEntries = 41;

// Null for a value that is not an object as well as for an absent key, so callers need no type
// check first.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// With damper_scale 1 the damper's strength is the square of the knob; documents without it
// were saved when the strength was the knob itself. Rewrite them in the new reading.
void convert_damper(Json& doc, const Params& base) {
  // Changes `doc` in place, which is why preset_from_json hands over a copy. An old strength of
  // 0.64 becomes the knob 0.8, since 0.8 squared is 0.64.
  Json* params = doc.contains("params") ? &doc["params"] : nullptr;
  if (params && params->is_object() && params->contains("damper_scale")) return;
  const Json* file_damper = params && params->is_object() ? member(*params, "damper") : nullptr;
  const bool damper_number = file_damper && file_damper->is_number();
  // Copied out before the entry is overwritten below, because the curve bars need the old value
  // too. Without a number in the file the base's damper stands in for it.
  const double d = damper_number ? file_damper->get<double>() : base.value(kDamper);
  if (damper_number) {
    (*params)["damper"] = std::sqrt(std::clamp(d, 0.0, 1.0));
    (*params)["damper_scale"] = 1;
  }
  Json* curves = doc.contains("curves") ? &doc["curves"] : nullptr;
  if (curves && curves->is_object() && curves->contains("damper") && (*curves)["damper"].is_array()) {
    Json& bars = (*curves)["damper"];
    Json converted = Json::array();
    // Bars are shifts from the knob, so each is converted as a whole strength and the new knob
    // taken off again. With d 0.64 a bar of 0.17 gives sqrt(0.81) - sqrt(0.64) = 0.1. The clamp
    // keeps negative sums out of the root.
    const double base_strength = std::sqrt(std::clamp(d, 0.0, 1.0));
    for (const Json& b : bars)
      if (b.is_number())
        converted.push_back(std::sqrt(std::clamp(b.get<double>() + d, 0.0, 1.0)) - base_strength);
    bars = std::move(converted);
  }
}

// Parameters added after earlier presets were saved, with the values that make those presets
// sound as they did. `complete` presets lack a parameter only because it did not exist yet.
Status convert_older(const Json& entries, bool complete, Params& out) {
  // Runs after the file's own values are in `out`, so the derived values below start from them.
  // Absence is judged by the document, since `out` also holds the base's values.
  auto absent = [&](std::string_view key) { return !entries.contains(key); };
  auto missing = [&](ParamId id) { return absent(kParamTable[id.row].name); };
  if (missing(kPurity) && complete)
    if (Status s = out.set(kPurity, 0); !s) return s;
  if (missing(kSeedKnobs) && missing(kCharacter)) {
    bool seeded = complete;
    for (std::string_view key : {"seed_range", "seed_voice", "seed_spread", "seed_depth",
                                 "seed_texture", "key_variation", "attractor", "template"})
      seeded = seeded || entries.contains(key);
    if (seeded)
      if (Status s = out.set(kSeedKnobs, 1); !s) return s;
  }
  for (ParamId id : {kTrebleMotion, kTrebleFall, kTopBalance})
    if (missing(id) && complete)
      if (Status s = out.set(id, 0); !s) return s;
  bool size_model = false;
  // Replaces whatever the file or the base gave kBuildModel. preset_from_json has already refused
  // entries that are not numbers, so get<double> is sure of its type.
  if (const Json* v = member(entries, "size_model")) {
    size_model = true;
    if (Status s = out.set(kBuildModel, v->get<double>()); !s) return s;
  }
  if (missing(kBuildModel) && complete && !size_model)
    if (Status s = out.set(kBuildModel, 0); !s) return s;
  for (ParamId id : {kPurityModel, kKeyPhases, kEvenKeys, kMovementModel, kSoftModel, kRingEven,
                     kTopDecay, kTuningModel, kPromptModel, kTopDampers, kBetweenKeys, kEvenTone})
    if (missing(id) && complete)
      if (Status s = out.set(id, 0); !s) return s;
  if (missing(kBodyLow) && complete)
    if (Status s = out.set(kBodyLow, 1); !s) return s;
  if (missing(kRegulationModel) && complete)
    if (Status s = out.set(kRegulationModel, 0); !s) return s;
  if (missing(kReverbCharacter)) {
    // Short presets are converted as well if they touch the reverb: a file with only room_size
    // gets 0, one with only hardness keeps the base's value.
    bool reverb = complete || entries.contains("room") || entries.contains("room_size");
    for (const auto& [key, value] : entries.items()) reverb = reverb || key.starts_with("reverb_");
    if (reverb)
      if (Status s = out.set(kReverbCharacter, 0); !s) return s;
  }
  if (missing(kImpact) && complete)
    if (Status s = out.set(kImpact, 0); !s) return s;
  // Follows the kImpact step because it copies that value, capped at 1: a complete preset without
  // an impact gets 0, a short one with 0.6 gets 0.6, a short one without is left alone.
  if (missing(kMeasuredStrike) && (complete || !missing(kImpact)))
    if (Status s = out.set(kMeasuredStrike, std::min(out.value(kImpact), 1.0)); !s) return s;
  if (missing(kStrike) && complete)
    if (Status s = out.set(kStrike, 0); !s) return s;
  if (missing(kReleaseCutoff) && complete)
    if (Status s = out.set(kReleaseCutoff, -50); !s) return s;
  for (ParamId id : {kPing, kBell, kRegulation})
    if (missing(id) && complete)
      if (Status s = out.set(id, 0); !s) return s;
  // preset_from_json stored seed_voice under seed_range, so a file that has it must not be reset
  // to 0 here.
  if (missing(kSeedRange) && complete && absent("seed_voice"))
    if (Status s = out.set(kSeedRange, 0); !s) return s;
  if (missing(kResonanceModel) && complete)
    if (Status s = out.set(kResonanceModel, 0); !s) return s;
  if (missing(kStereoLow) && complete)
    if (Status s = out.set(kStereoLow, 0.35); !s) return s;
  // Derived from the tone match, so that must be final by now: 0.5 gives a drop of 5.5. A complete
  // preset without tone_match had it set to 0 beforehand and so gets 0.
  if (missing(kDamperDrop) && complete)
    if (Status s = out.set(kDamperDrop, out.value(kToneMatch) * 11); !s) return s;
  for (ParamId id : {kBeatModel, kRingModel})
    if (missing(id) && complete)
      if (Status s = out.set(id, 0); !s) return s;
  return {};
}

// "A" to "D" give 0 to 3, so "C" is 2. Lower case, longer texts and other types return false and
// leave `slot` alone, so the caller's default stays.
bool one_letter_slot(const Json& v, uint8_t& slot) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 1 || s[0] < 'A' || s[0] > 'D') return false;
  slot = static_cast<uint8_t>(s[0] - 'A');
  return true;
}

// An integer written without fraction or exponent, clamped to [lo, hi].
std::optional<int64_t> whole_clamped(const Json& v, int64_t lo, int64_t hi) {
  // is_number_integer is true for unsigned values too, so this test comes first. Comparing before
  // the cast keeps a number above the int64 range from turning negative; `hi` itself must not be
  // negative.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(hi) ? hi : std::max(static_cast<int64_t>(u), lo);
  }
  if (v.is_number_integer()) return std::clamp(v.get<int64_t>(), lo, hi);
  return std::nullopt;
}

// Nothing here fails: a setting of the wrong type keeps its default, and a level, octave or delay
// out of range is clamped, so a level of 20 becomes 12.
LayerPreset read_layer_settings(const Json& element, std::size_t position) {
  LayerPreset layer;
  layer.slot = static_cast<uint8_t>(std::min<std::size_t>(position, 3));
  if (!element.is_object()) return layer;
  if (const Json* v = member(element, "slot")) one_letter_slot(*v, layer.slot);
  if (const Json* v = member(element, "channels"); v && v->is_array()) {
    uint16_t mask = 0;
    // The whole int64 range is passed so that nothing is clamped into 1 to 16: channel 17 is
    // dropped, not taken as 16. The list [1, 10] sets bits 0 and 9, giving 0x0201.
    for (const Json& c : *v)
      if (std::optional<int64_t> n = whole_clamped(c, std::numeric_limits<int64_t>::min(),
                                                  std::numeric_limits<int64_t>::max());
          n && *n >= 1 && *n <= 16)
        mask = static_cast<uint16_t>(mask | (1u << (*n - 1)));
    if (mask != 0) layer.channels = mask;
  }
  if (const Json* v = member(element, "level"); v && v->is_number())
    layer.level_db = static_cast<float>(std::clamp(v->get<double>(), -40.0, 12.0));
  if (const Json* v = member(element, "octave"))
    if (std::optional<int64_t> n = whole_clamped(*v, -3, 3)) layer.octave = static_cast<int8_t>(*n);
  if (const Json* v = member(element, "delay"); v && v->is_number())
    layer.delay_ms = static_cast<float>(std::clamp(v->get<double>(), 0.0, 250.0));
  return layer;
}

}  // namespace

Result<Params> preset_from_json(const Json& document, std::string_view fallback_base) {
  std::string base_name(fallback_base);
  if (const Json* b = member(document, "base"); b && b->is_string()) base_name = b->get<std::string>();
  Result<Params> base = params::preset(base_name);
  if (!base || !document.is_object()) return base;
  Params out = std::move(base).value();

  Json doc = document;
  convert_damper(doc, out);

  const Json* entries = member(doc, "params");
  if (entries && !entries->is_object()) entries = nullptr;
  const bool complete = entries && entries->size() >= kCompleteEntries;

  if (complete) {
    // A complete preset describes the whole sound, so the base's curves are zeroed before the
    // document's own are laid on. The list is copied first because set_curve changes `out` while
    // the loop runs.
    const std::vector<CurveEntry> inherited = out.curves();
    for (const CurveEntry& c : inherited)
      if (Status s = out.set_curve(ParamId{c.index}, CurveBars{}); !s)
        return std::move(s).take_error();
  }

  if (const Json* curves = member(doc, "curves"); curves && curves->is_object()) {
    for (const auto& [name, value] : curves->items()) {
      std::vector<double> numbers;
      if (value.is_array())
        for (const Json& b : value)
          if (b.is_number()) numbers.push_back(b.get<double>());
      if (!value.is_array() || numbers.size() != kCurveBars)
        return fail("preset file: the curve of '{}' must be {} numbers", name, kCurveBars);
      CurveBars bars{};
      std::copy(numbers.begin(), numbers.end(), bars.begin());
      if (Status s = out.set_curve(name, bars); !s) return std::move(s).take_error();
    }
  }

  if (!entries) return out;
  // Has to come before convert_older, which multiplies this value for the damper drop.
  if (complete && !entries->contains("tone_match"))
    if (Status s = out.set(kToneMatch, 0); !s) return std::move(s).take_error();
  for (const auto& [name, value] : entries->items()) {
    // Tested ahead of the size_model skip, so convert_older can read that entry as a number
    // unchecked.
    if (!value.is_number()) return fail("preset file: '{}' must be a number", name);
    if (name == "size_model") continue;
    double v = value.get<double>();
    if (name == "character") v = std::min(v, 100.0);
    const std::string_view target = name == "seed_voice" ? std::string_view("seed_range") : name;
    if (Status s = out.set(target, v); !s) return std::move(s).take_error();
  }
  if (Status s = convert_older(*entries, complete, out); !s) return std::move(s).take_error();
  return out;
}

void with_curves(Json& preset, const std::vector<CurveEntry>& curves) {
  if (curves.empty()) return;
  Json out = Json::object();
  for (const CurveEntry& c : curves) {
    Json bars = Json::array();
    for (double b : c.bars) bars.push_back(std::isfinite(b) ? Json(b) : Json(nullptr));
    out[std::string(kParamTable[c.index].name)] = std::move(bars);
  }
  preset["curves"] = std::move(out);
}

Json sound_json(const Params& params) {
  Json doc = Json::object();
  doc["base"] = "default";
  with_curves(doc, params.curves());
  Json values = Json::object();
  // With all the table's names written, preset_from_json takes the document as complete and
  // convert_older finds nothing missing, whatever the base holds.
  for (std::size_t i = 0; i < kParamCount; ++i)
    values[std::string(kParamTable[i].name)] = params.value(i);
  doc["params"] = std::move(values);
  return doc;
}

namespace {

// `indent` is the indentation of the line the value starts on: the closing bracket returns to it
// and the children sit two further in. Recursion goes as deep as the document is nested.
void append_text(std::string& out, const Json& value, std::size_t indent) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      const double x = value.get<double>();
      out += std::isfinite(x) ? debug_number(x) : std::string("null");
      return;
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      const bool object = value.is_object();
      if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? "{\n" : "[\n";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        if (object) {
          // Dumping the key adds quotes and escapes. it.key() throws on an array's iterator, hence
          // the test for an object.
          out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
          out += ": ";
        }
        append_text(out, *it, indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += object ? '}' : ']';
      return;
    }
    default:
      // Texts, integers, booleans and null as nlohmann writes them; a text that is not UTF-8
      // has its faulty bytes replaced rather than stopping the write.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string preset_file_text(const Json& document) {
  std::string out;
  append_text(out, document, 0);
  return out;
}

namespace {

// A fault of a sound's content without the reader's generic "preset file: ", for a message
// that names the text itself.
std::string content_fault(std::string_view error) {
  constexpr std::string_view kGeneric = "preset file: ";
  if (error.starts_with(kGeneric)) error.remove_prefix(kGeneric.size());
  return std::string(error);
}

}  // namespace

Result<PresetLayers> preset_layers(std::string_view text, std::string_view label,
                                   std::string_view fallback_base) {
  // A preset repeating a key takes the later value, as an object written twice over would.
  Result<Json> parsed = parse_json_strict(text, RepeatedKeys::kLaterCounts);
  if (!parsed) return fail("invalid {}: {}", label, parsed.error());
  const Json& doc = *parsed;

  const Json* layers = member(doc, "layers");
  // A "layers" of another type counts as absent: the document is then read as one sound in slot 0,
  // which also carries the room.
  if (!layers || !layers->is_array()) {
    Result<Params> sound = preset_from_json(doc, fallback_base);
    if (!sound) return fail("{}: {}", label, content_fault(sound.error()));
    PresetLayers out;
    out.layers.push_back(LayerPreset{.params = std::move(sound).value(), .room = true});
    out.layered = false;
    return out;
  }
  // An empty list has to stop here, since the room is marked on an element further down and
  // SoundSelection::sound takes the first layer.
  if (layers->empty()) return fail("{}: no layers in it", label);
  // Each layer becomes an engine of its own: more than the mixer plays would only eat memory.
  if (layers->size() > kLayerSlots) {
    return fail("{}: {} layers, more than the {} the mixer plays", label, layers->size(),
                kLayerSlots);
  }

  PresetLayers out;
  out.layered = true;
  out.layers.reserve(layers->size());
  for (std::size_t i = 0; i < layers->size(); ++i) {
    const Json& element = (*layers)[i];
    // The mixer settings are read leniently but the sound strictly, so one bad parameter refuses
    // the whole preset. An element that is not an object plays as the plain fallback base.
    LayerPreset layer = read_layer_settings(element, i);
    Result<Params> sound = preset_from_json(element, fallback_base);
    if (!sound) return fail("{}, layer {}: {}", label, i + 1, content_fault(sound.error()));
    layer.params = std::move(sound).value();
    out.layers.push_back(std::move(layer));
  }
  // The first layer carries the room unless "room" names a slot in use. With layers on A and C,
  // "C" gives index 1 and "D" falls back to 0.
  std::size_t room_layer = 0;
  uint8_t room_slot = 0;
  if (const Json* room = member(doc, "room"); room && one_letter_slot(*room, room_slot)) {
    auto it = std::find_if(out.layers.begin(), out.layers.end(),
                           [&](const LayerPreset& l) { return l.slot == room_slot; });
    if (it != out.layers.end()) room_layer = static_cast<std::size_t>(it - out.layers.begin());
  }
  out.layers[room_layer].room = true;
  return out;
}

Result<PresetLayers> load_preset_layers(const std::string& path, std::string_view fallback_base) {
  auto cannot = [&](const std::string& why) {
    return fail("cannot read preset file {}: {}", path, why);
  };
  // Saved presets are a few kilobytes; a device or a huge file is refused before it is read.
  constexpr std::size_t kMaxPresetBytes = std::size_t{16} << 20;
  Result<std::string> read = read_regular_file(path, kMaxPresetBytes);
  if (!read) return cannot(read.error());
  const std::string& text = *read;
  if (std::optional<std::size_t> at = utf8_fault(text))
    return cannot(fmt::format("not UTF-8 text (byte {})", *at));
  return preset_layers(text, fmt::format("preset file {}", path), fallback_base);
}

std::string plain(std::string_view text) { return selections::plain(text); }

std::string preset_id(std::string_view name) {
  // Made once, on the first call. Comparing the plain forms lets "session-player" match as well,
  // while a name that does not match comes back as typed.
  static const std::string session_player = plain("Session Player");
  return plain(name) == session_player ? std::string("default") : std::string(name);
}

const BuiltIn* built_in_named(std::string_view name) {
  const std::string wanted = plain(name);
  for (const BuiltIn& b : built_ins())
    if (plain(b.name) == wanted) return &b;
  return nullptr;
}

Result<Params> player_preset(std::string_view name) {
  Result<Params> p = params::preset(name);
  // Only the exact id "default" gets the space, so a display name has to go through preset_id
  // first.
  if (!p || name != "default") return p;
  const Selector& space = selections::space();
  if (const Selection* studio = space.find("Studio")) space.apply(*studio, *p);
  return p;
}

}  // namespace melvark
