// Presets: the JSON form of one sound, layered presets, and the built-in string presets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/formats/json.h"
#include "melvark-core/base/params.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/result.h"

namespace melvark {

// One sound read from a preset document: the named core piano preset ("base", else
// `fallback_base`) changed by its "params" and "curves". Documents saved by earlier versions are
// converted so that they keep their sound. `document` itself is left as it is.
Result<Params> preset_from_json(const Json& document, std::string_view fallback_base);

// Writes `curves` into `preset` under "curves" (name -> 8 bars, non-finite bars as null); with
// no curves nothing is written.
void with_curves(Json& preset, const std::vector<CurveEntry>& curves);

// The document of one sound as the program saves it: "base" "default", "curves" (only when the
// sound has any, as `with_curves` writes them) and "params" holding every one of the 141 values,
// so that a later change of a default or of the base never changes a saved sound.
Json sound_json(const Params& params);

// The text of a preset document as saved files hold it: keys in byte order at every level, two
// spaces of indentation per level, one key or element per line, ": " after a key, no newline at
// the end. A floating-point number is the shortest decimal that reads back to the same value,
// whole values keeping ".0" ("2.0"), the exponent form from 1e16 and below 1e-4 ("2.5e-5");
// a non-finite one is null. Integers are written as integers.
std::string preset_file_text(const Json& document);

// One layer of a preset as the mixer plays it.
struct LayerPreset {
  Params params;
  uint8_t slot = 0;            // A..D as 0..3
  float level_db = 0;          // -40..12
  float delay_ms = 0;          // 0..250
  uint16_t channels = 0xFFFF;  // bit n: hears MIDI channel n + 1
  int8_t octave = 0;           // -3..3
  bool room = false;           // exactly one layer of a list carries the room the mix uses
};

struct PresetLayers {
  std::vector<LayerPreset> layers;  // never empty
  bool layered = false;             // the text was a layered document
};

// Reads a preset text, single sound or layered. `label` names the text in messages, those of
// its content too: "preset file p.json: the curve of 'hardness' must be 8 numbers", "Mine,
// layer 2: 'gain' must be a number".
Result<PresetLayers> preset_layers(std::string_view text, std::string_view label,
                                   std::string_view fallback_base);
// Reads a preset file: "cannot read preset file {}: {}" when it cannot be read as UTF-8 text.
Result<PresetLayers> load_preset_layers(const std::string& path, std::string_view fallback_base);

// One of the built-in string presets.
struct BuiltIn {
  std::string name;
  std::string description;
  std::string family;
  std::string text;  // the whole preset document
};

// The built-in presets in their listing order; made once, shared by every thread.
std::span<const BuiltIn> built_ins();
// The first built-in whose `plain` name equals `plain(name)`, or null.
const BuiltIn* built_in_named(std::string_view name);

// Letters and digits only, lower-cased: "Solo-Violin!" -> "soloviolin".
std::string plain(std::string_view text);

// "default" for the display name of the default piano preset ("Session Player"), else `name`.
std::string preset_id(std::string_view name);

// The live player's version of a core piano preset: "default" comes with the Studio space.
Result<Params> player_preset(std::string_view name);

}  // namespace melvark
