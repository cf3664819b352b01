// The one-line hints that explain each slider in the listener's words, shown on the screen's
// hint line. The texts are carried as a JSON object (slider name to text) and read on first use.
#pragma once

#include <optional>
#include <string_view>

#include "melvark-core/base/params.h"

namespace melvark::live {

// The hint of a slider by its code name, or none when the table has no such key. The first call
// reads the table once for the process, safely against concurrent first calls.
std::optional<std::string_view> hint_of(std::string_view name);

// The same by the slider's id: the table is read once into one entry per parameter row, so a
// frame's lookup is an index.
std::optional<std::string_view> hint_of(ParamId id);

// The table as carried, for checks of its keys.
std::string_view hint_table_text();

}  // namespace melvark::live
