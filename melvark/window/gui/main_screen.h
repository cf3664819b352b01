#pragma once
// The main screen: everything the window shows outside the dialog boxes, painted by hand every
// frame from the `App` on the fixed canvas (1600 x 992 points; 938 inside a plug-in host).
//
// Regions, top to bottom, in painting order (screen_layout.h gives their rectangles):
//   header bar      program name, Preset with its step arrows, Character, MIDI in, OSC, File,
//                   Delay, Output, Fine
//   statistics      load, voices, dropouts, late notes, volume; volume, mute, dynamic range;
//                   status pieces; the two level meters
//   file row        Play, Render to audio, Make video, the timeline (window program only)
//   button row      the fifteen commands used most
//   slot strip      slots A to D and the MIDI-out box
//   foot            pedals, information line, status line with the keyboard take buttons and
//                   band levels, then the on-screen keyboard
//
// The screen keeps nothing of its own but `ScreenState` (the window object's part of it). What a
// click asks for comes back in `ScreenOut`: at most one action per group, in painting order, for
// the caller to run with the App at once, and the screen keys and pedal to send. The few direct
// changes (the dropouts baseline, the file's start point) are made on the App here.
//
// Call once per frame inside the region that covers the canvas, after the App's tick; in a
// disabled region nothing senses the pointer. The caller then carries out `ScreenOut`, in order:
//   actions   App::run_action for each
//   edits     App::set_knob_to (Set: fine off, SetFine: fine on), App::nudge, App::adjust,
//             App::open_curve
//   touch     App::set_touch
//   keys      App::hold_key_at (hold, key, velocity)
//   pedal     nothing: already sent (`send_pedal`)

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "melvark/window/actions.h"
#include "melvark/live/midi_in.h"
#include "melvark/window/sound_names.h"
#include "melvark/window/gui/screen_layout.h"
#include "melvark/window/gui/widgets.h"

namespace melvark {
class App;
}

namespace melvark::gui {

// What the window object keeps for the screen from frame to frame.
struct ScreenState {
  bool keyboard_pressed = false;       // the pointer holds a key down on the keyboard (the
                                       // key itself is the App's `screen_key`)
  std::optional<Rect> keyboard;        // where the keys were drawn this frame
  std::array<uint8_t, 3> pedals_sent{};  // sustain, sostenuto, soft: the last values sent
  float files_width = 0;               // the Files button's width, measured once
  bool eq_dragging = false;            // a drag on the EQ graph has pushed its one undo entry
  live::ListNamer list_names;          // the lists' current choices, worked out on a change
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
// (set_knob_to with fine off or on, nudge of the selected slider by +-1 step, adjust by +-0.02 of its
// range, open_curve).
struct SliderEdit {
  enum class Kind : uint8_t { Set, SetFine, Nudge, Adjust, OpenCurve };
  Kind kind = Kind::Set;
  std::string name;
  double value = 0;
  friend bool operator==(const SliderEdit&, const SliderEdit&) = default;
};

struct ScreenOut {
  std::vector<Action> actions;  // in painting order; run each with the App at once
  std::vector<SliderEdit> edits;  // in order
  std::vector<ScreenKey> keys;  // in order: a press first lets go of the key held before
  std::optional<PedalChange> pedal;  // already sent (send_pedal)
  std::optional<Touch> touch;  // the velocity curve edited this frame, for App::set_touch
};

struct ScreenOptions {
  // False while the frame loop draws the keys itself (outside a dialog's disabled region).
  bool keyboard = true;
  // The wheel's steps this frame and whether Shift, Alt or Ctrl is held (from the frame loop).
  int wheel_steps = 0;
  bool modifier = false;
};

ScreenOut draw_main_screen(App& app, ScreenState& state, Rect canvas, ScreenOptions options = {});

// Carries out what the screen asked for, in the order given above.
void carry_out(App& app, const ScreenOut& out);

// The on-screen keyboard alone, in a rectangle: lights the keys that sound and plays the keys the
// pointer presses (appended to `out.keys`).
void draw_keyboard(App& app, ScreenState& state, Rect r, ScreenOut& out);

// Sends a pedal value as the screen does: kept by a keyboard take being recorded, offered to the
// MIDI thru route, else sent to the player on the lowest channel of the layer that plays (the
// edited slot when it is on, else the first slot that is on, else the edited slot).
void send_pedal(App& app, PedalChange change);
// The channel a screen pedal goes to (0 for a mask of every channel or none).
uint8_t pedal_channel(const App& app);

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
