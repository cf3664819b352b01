// The records of the main screen: what the window keeps for it between frames (`ScreenState`),
// what a frame asks the caller to do (`ScreenOut`), the frame's options and the screen's colours. Apart from the screen
// (main_screen.h) that draws and carries them out, so that its panels share them without
// including the screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "melvark-core/base/params.h"
#include "melvark/live/midi_in.h"
#include "melvark/window/actions.h"
#include "melvark/window/gui/widgets.h"
#include "melvark/window/sound_names.h"

namespace melvark {
class App;
}

namespace melvark::gui {

// What the window object keeps for the screen from frame to frame.
struct ScreenState {
  bool keyboard_pressed = false;         // the pointer holds a key down on the keyboard (the
                                         // key itself is the App's `screen_key`)
  std::optional<Rect> keyboard;          // where the keys were drawn this frame
  std::array<uint8_t, 3> pedals_sent{};  // sustain, sostenuto, soft: the last values sent
  float files_width = 0;                 // the Files button's width, measured once
  bool eq_dragging = false;              // a drag on the EQ graph has pushed its one undo entry
  live::ListNamer list_names;            // the lists' current choices, worked out on a change
};

// A screen key to press (hold) or let go.
struct ScreenKey {
  bool hold = false;
  uint8_t key = 0;
  uint8_t velocity = 0;
  friend bool operator==(const ScreenKey&, const ScreenKey&) = default;
};

// A pedal value to send: 0 sustain, 1 sostenuto, 2 soft (controllers 64, 66, 67).
struct PedalChange {
  int pedal = 0;
  uint8_t value = 0;
};

// A slider change asked for by a row: the caller carries it out with the App's slider operations
// (set_knob_to with fine off or on, nudge of the selected slider by +-1 step, adjust by +-0.02 of
// its range, open_curve).
struct SliderEdit {
  enum class Kind : uint8_t { Set, SetFine, Nudge, Adjust, OpenCurve };
  Kind kind = Kind::Set;
  ParamId id{0};
  double value = 0;
  friend bool operator==(const SliderEdit&, const SliderEdit&) = default;
};

struct ScreenOut {
  std::vector<Action> actions;       // in painting order; run each with the App at once
  std::vector<SliderEdit> edits;     // in order
  std::vector<ScreenKey> keys;       // in order: a press first lets go of the key held before
  std::optional<PedalChange> pedal;  // already sent (send_pedal)
  std::optional<Touch> touch;        // the velocity curve edited this frame, for App::set_touch
};

struct ScreenOptions {
  // False while the frame loop draws the keys itself (outside a dialog's disabled region).
  bool keyboard = true;
  // The wheel's steps this frame and whether Shift, Alt or Ctrl is held (from the frame loop).
  int wheel_steps = 0;
  bool modifier = false;
};


// The screen's own colours beyond the kit's palette.
namespace screen_colours {
inline constexpr Color header{30, 34, 44};
inline constexpr Color slot_hovered{31, 34, 40};
inline constexpr Color meter_tick{16, 18, 22};
inline constexpr Color red{220, 40, 30};
inline constexpr Color alarm{255, 70, 50};
inline constexpr Color record{255, 90, 70};
inline constexpr Color mute_fill{230, 70, 50};
inline constexpr Color stop_fill{120, 30, 20};
inline constexpr Color start_fill{30, 92, 50};
inline constexpr Color no_file_fill{34, 38, 48};
inline constexpr Color disabled_arrow{80, 80, 80};
inline constexpr Color space_blue{70, 150, 255};
inline constexpr Color pedal_fill{195, 50, 0};
inline constexpr Color black{0, 0, 0};
inline constexpr Color white_key{232, 232, 232};
inline constexpr Color black_key{20, 20, 20};
inline constexpr Color lit_key{195, 50, 0};
inline constexpr Color octave_number{110, 110, 110};
}  // namespace screen_colours

}  // namespace melvark::gui
