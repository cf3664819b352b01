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

#include <cstdint>

#include "melvark/window/gui/screen_layout.h"
#include "melvark/window/gui/screen_records.h"
#include "melvark/window/gui/widgets.h"

namespace melvark {
class App;
}

namespace melvark::gui {

ScreenOut draw_main_screen(App& app, ScreenState& state, Rect canvas, ScreenOptions options = {});

// Carries out what the screen asked for, in the order given above.
void carry_out(App& app, const ScreenOut& out);

// Sends a pedal value as the screen does: kept by a keyboard take being recorded, offered to the
// MIDI thru route, else sent to the player on the lowest channel of the layer that plays (the
// edited slot when it is on, else the first slot that is on, else the edited slot).
void send_pedal(App& app, PedalChange change);
// The channel a screen pedal goes to (0 for a mask of every channel or none).
uint8_t pedal_channel(const App& app);

}  // namespace melvark::gui
