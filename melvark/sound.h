// The sound options every front end shares, and what they turn into: parameters and engines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/base/params.h"
#include "melvark-core/render/render.h"
#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark/presets.h"
#include "melvark/recipe.h"

namespace CLI {
class App;
}

namespace melvark {

// The render quality of the command lines, handed to the engines unchanged.
enum class Quality : uint8_t { Draft = 0, Regular = 1, Final = 2 };
std::string_view quality_name(Quality quality);  // "draft", "regular", "final"
std::optional<Quality> quality_named(std::string_view name);  // exact names only
inline QualityLevel quality_level(Quality quality) { return static_cast<QualityLevel>(quality); }

// The sample format of a rendered file.
enum class Format : uint8_t { F32 = 0, S24 = 1, S16 = 2 };
std::string_view format_name(Format format);  // "f32", "s24", "s16"
std::optional<Format> format_named(std::string_view name);

struct SoundArgs {
  std::string preset = "default";  // a preset id: the display name of the default piano is "default"
  std::optional<std::string> preset_file;
  std::optional<std::string> piano;  // names in the three choice lists, looked up when applied
  std::optional<std::string> style;
  std::optional<std::string> space;
  std::vector<std::string> sets;    // "KEY=VALUE" as typed, in command-line order
  std::vector<std::string> curves;  // "KNOB=B1,...,B8" as typed, in command-line order
  Quality quality = Quality::Final;
  uint64_t seed = 1;
  bool verbose = false;

  // Declares the sound options on a command (the command keeps its own description).
  static void augment_args(CLI::App& command);
  // Reads the options back from a command that has parsed its line.
  static Result<SoundArgs> from_arg_matches_mut(const CLI::App& command);

  // The preset's layers when a built-in preset or a preset file is chosen; none when the preset
  // names a core piano preset (or nothing known) and no file is given.
  Result<std::optional<PresetLayers>> chosen() const;
  // The list choices, then the overrides, then the curves. Changes made before a failure stay.
  Status adjust(Params& params) const;
  // The sound for batch and live rendering (the first layer of a layered preset).
  Result<Params> params() const;
  // The same, with the default piano in the Studio space.
  Result<Params> player_params() const;
  EngineSpec engine_spec() const;
};

// How the layers of a layered preset share one room.
struct RoomSharing {
  uint8_t room_mask = 0;  // bit n: slot n takes part
  uint8_t room_slot = 0;  // the slot whose room is used
};
RoomSharing room_sharing(std::span<const LayerPreset> layers);

// A sound selection with its preset read once, so that the parameters and the engine made from
// it always come from the same text even when the preset file changes meanwhile.
class SoundSelection {
 public:
  static Result<SoundSelection> read(SoundArgs args);

  const SoundArgs& args() const { return args_; }
  const std::optional<PresetLayers>& chosen() const { return chosen_; }

  Result<Params> params() const;
  Result<Params> player_params() const;
  // A single sound is built from `params` (normally `params()` or `player_params()`); a layered
  // preset ignores them and builds every layer from its own adjusted parameters.
  Result<std::unique_ptr<Engine>> engine(const Params& params, double sample_rate) const;

 private:
  SoundSelection(SoundArgs args, std::optional<PresetLayers> chosen)
      : args_(std::move(args)), chosen_(std::move(chosen)) {}
  Result<Params> sound(bool for_player) const;

  SoundArgs args_;
  std::optional<PresetLayers> chosen_;
};

// The window program's top-level command: its description and version.
struct WindowCli {
  static void augment_args(CLI::App& command);
};

}  // namespace melvark
