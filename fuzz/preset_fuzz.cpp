// libFuzzer target for the preset reader: any text must give layers or a message, within the
// reader's limits on layers and nesting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "melvark-core/formats/json.h"
#include "melvark/presets.h"

namespace {

// Aborts instead of returning, since libFuzzer counts a crash as a finding and keeps the input
// that led to it.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "preset_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace melvark;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<PresetLayers> read = preset_layers(text, "preset", "default");
  if (!read) {
    if (read.error().empty()) fault("failure without a message");
  } else if (read->layers.empty()) {
    fault("no layers");
  } else {
    std::size_t rooms = 0;
    for (const LayerPreset& layer : read->layers) {
      rooms += layer.room ? 1 : 0;
      if (layer.slot > 3 || layer.octave < -3 || layer.octave > 3) fault("layer out of range");
      // Written as a negated in-range test so that a NaN level faults too; two plain comparisons
      // against -40 and 12 would let it through.
      if (!(layer.level_db >= -40 && layer.level_db <= 12)) fault("level out of range");
      if (!(layer.delay_ms >= 0 && layer.delay_ms <= 250)) fault("delay out of range");
    }
    if (rooms != 1) fault("not exactly one room");
  }
  // The strict reader gets the same bytes whatever the preset reader made of them. It may refuse
  // them, as long as it says why.
  Result<Json> strict = parse_json_strict(text);
  if (!strict && strict.error().empty()) fault("strict failure without a message");
  return 0;
}
