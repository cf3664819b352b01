#pragma once
// The slot-as-layer box: whether the slot sounds, its level, octave, delay and MIDI channels,
// each control handing back one layer edit (row, change) for the application to apply at once.
#include "melvark-core/stream/layers.h"
#include "melvark/window/gui/dialog_frame.h"

#include <cstdint>
#include <string>

namespace melvark::gui {

inline constexpr float kLayerWidth = 600;
inline constexpr uint8_t kNoLayerEdit = 255;

// The value cells' texts: "+0 dB", "-6 dB"; "+0", "-2"; "0 ms", "15 ms".
std::string level_text(float db);
std::string octave_text(int octave);
std::string delay_text(float ms);

// Draws the box's body; the edit of this frame, row kNoLayerEdit for none.
LayerEdit draw_layer(bool on, const LayerSpec& spec);

}  // namespace melvark::gui
