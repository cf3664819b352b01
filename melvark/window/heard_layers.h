// What the renders to audio and the part renders both read: the slots that are heard, and the
// engine builder they play through; apart from either render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "melvark-core/base/params.h"
#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"
#include "melvark/presets.h"

namespace melvark {

// The slots that are heard, as layers, with the room they play in.
struct HeardLayers {
  std::vector<LayerPreset> layers;  // in slot order
  std::size_t room_slot = 0;
  uint8_t room_mask = 0;   // the slots on, when two or more are; else 0
  bool room_only = false;  // the last layer is there only for its room, and plays silent
};

// Makes one layer's engine (the window's engine builder; tests give cheap engines).
using LayerBuild = std::function<Result<std::unique_ptr<Engine>>(const Params&, const EngineSpec&, double)>;

}  // namespace melvark
