// The console tool's small commands: what the instrument knows (presets, parameters, choice
// lists) and what finished audio files measure (loudness, true peak).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/live/sliders.h"  // live::label, which the listing shows

namespace melvark {

struct PresetsArgs {
  bool json = false;
};

struct ParamsArgs {
  bool json = false;
};

struct SelectionsArgs {
  bool json = false;
};

struct LoudnessArgs {
  std::vector<std::string> files;
  std::optional<double> to;  // LUFS
  bool json = false;
};

// The screen panel that shows a parameter, or none.
std::optional<std::string_view> panel_of(std::string_view name);

// Lists and JSON go to `out`. Failures come back for the caller to print.
void list_presets(const PresetsArgs& args, std::ostream& out);
Status list_params(const ParamsArgs& args, std::ostream& out);
void list_selections(const SelectionsArgs& args, std::ostream& out);
// Stops at the first file it cannot read; its message names the file.
Status measure_loudness(const LoudnessArgs& args, std::ostream& out);

}  // namespace melvark
