// Key handling of the window: a key code with modifier bits becomes either an edit of the
// application's own fields (the selected slider, the open box's cursor, text or row, the status
// line) or a call on the application (`KeyCall`): an Action to run, a box to confirm, a slider
// to nudge. Needs no display; the window's frame loop makes the key codes (`window.h`).
//
// Call flow: the frame loop calls `key` with each key in order; `key` reads the open box and the
// fields it needs from the `App`, writes what it owns, and returns the call; `carry_out` then
// makes it through `KeyRunner` (the operations that run commands and boxes).
//
// Layers: the pure mappings (`main_key`, `list_key`, `text_key`, `layer_key`, `curve_key`,
// `box_key`) take only the values they read and the fields they edit, so each is a table in the
// tests; `key` and `carry_out` join them to the `App`.
//
// Quitting: Ctrl+Esc, Ctrl+C and Ctrl+Q all run the Quit command, which asks first when
// something is unsaved; none of them closes the window past that question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "melvark-core/base/params.h"
#include "melvark/window/actions.h"

namespace melvark {
namespace live {
struct TextBox;
}

class App;

// ---- Key codes -------------------------------------------------------------------------------

// The low byte of a key code. Kinds 11, 13 and 16 are not used.
enum class KeyKind : uint8_t {
  Backspace = 0,
  Enter = 1,
  Left = 2,
  Right = 3,
  Up = 4,
  Down = 5,
  Home = 6,
  End = 7,
  PageUp = 8,
  PageDown = 9,
  Tab = 10,
  Delete = 12,
  Function = 14,  // the next byte holds the key's number
  Char = 15,      // the high 32 bits hold the code point
  Escape = 17,
};

using KeyCode = uint64_t;

constexpr KeyCode key_code(KeyKind kind) { return static_cast<KeyCode>(kind); }
constexpr KeyCode function_key(unsigned number) {
  return static_cast<KeyCode>(KeyKind::Function) + 256ull * number;
}
constexpr KeyCode char_key(char32_t c) {
  return static_cast<KeyCode>(KeyKind::Char) + (static_cast<KeyCode>(c) << 32);
}
constexpr KeyKind kind_of(KeyCode code) { return static_cast<KeyKind>(code & 0xff); }
constexpr char32_t char_of(KeyCode code) { return static_cast<char32_t>(code >> 32); }
constexpr unsigned function_number(KeyCode code) { return static_cast<unsigned>((code >> 8) & 0xff); }

// Modifier bits.
inline constexpr uint8_t kShift = 1;
inline constexpr uint8_t kCtrl = 2;
inline constexpr uint8_t kAlt = 4;

// Typed characters that never reach key handling: C0 controls, DEL and the C1 controls.
constexpr bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// ---- What a key asks of the application -----------------------------------------------------

enum class KeyDo : uint8_t {
  Nothing,
  Run,          // `action`
  Confirm,      // the open box's OK
  Close,        // the open box goes, nothing else happens
  Nudge,        // the selected slider by `amount` nudge steps
  Adjust,       // the selected slider by `amount` of its range
  OpenCurve,    // the curve editor for `slider`
  ToggleLayer,  // `slot` on or off
  LayerEdit,    // `kind` (a LayerEditKind), `change` in the open layer box
  EndCompare,
  PresetByLetter,  // `typed`
  SetCurveBar,     // `slider`, `bar`, `amount` (the bar's new offset)
  CancelCurve,
  VideoBox,  // `kind`: 0 make, 1 close while choosing, 3 close after a start
};

struct KeyCall {
  KeyDo what = KeyDo::Nothing;
  Action action;
  double amount = 0;
  std::size_t slot = 0;
  uint8_t kind = 0;
  int8_t change = 0;
  char32_t typed = 0;
  ParamId slider{0};
  std::size_t bar = 0;

  static KeyCall run(Action a) {
    KeyCall c;
    c.what = KeyDo::Run;
    c.action = a;
    return c;
  }
  static KeyCall of(KeyDo what) {
    KeyCall c;
    c.what = what;
    return c;
  }
  friend bool operator==(const KeyCall&, const KeyCall&) = default;
};

std::string_view key_do_name(KeyDo what);

// ---- The pure mappings -----------------------------------------------------------------------

// What the main screen's keys read of the application.
struct MainKeys {
  bool host = false;          // inside a plug-in host
  bool fine = false;          // fine mode
  bool file_playing = false;  // a loaded MIDI file plays (its transport not finished)
  std::size_t visible = 0;    // visible sliders
  std::optional<ParamId> selected_slider;
  std::size_t edited_slot = 0;
};

// With no box open. Edits `selected` (Up, Down) and `status` (the tilde on a slider without a
// curve) itself; everything else comes back as the call.
KeyCall main_key(const MainKeys& s, KeyCode code, uint8_t mods, std::size_t& selected,
                 std::string& status);

// A list box: rows of (key, text); a key beginning "heading:" is a heading, never selected.
// `help` is the key help list (space confirms, a opens About, other characters nothing).
KeyCall list_key(const std::vector<std::pair<std::string, std::string>>& rows, bool help,
                 KeyCode code, uint8_t mods, std::size_t& selected);

// The text entry while typing (`asking` false) or while it asks to overwrite a preset. The
// cursor counts characters of the UTF-8 text; it is first limited to their number.
KeyCall text_key(std::string& text, std::size_t& cursor, bool asking, KeyCode code, uint8_t mods);

// The save box's text entry: `text_key`, with the whole-text selection. Ctrl+A selects the whole
// text; while it is selected a typed character replaces it, Backspace and Delete clear it, and
// Left, Home, Right and End leave the cursor at that end.
KeyCall text_box_key(live::TextBox& box, KeyCode code, uint8_t mods);

// Text pasted into the save box: white space trimmed at both ends, control characters dropped,
// the rest typed at the cursor (in place of a selected text). Nothing while it asks to overwrite.
void paste_into_text_box(live::TextBox& box, std::string_view text);

// The layer settings of a slot: rows 0 on/off, 1..4 level, octave, delay, all channels, 5 and
// 6 the channel grid (columns 0..7).
KeyCall layer_key(std::size_t& slot, std::size_t& row, std::size_t& column, KeyCode code,
                  uint8_t mods);

// The curve editor of slider `id` (code name `name`) on bar 0..7; `offsets` are the edited
// sound's present offsets. The step is the slider's curve step, times 5 unless Shift or fine.
KeyCall curve_key(ParamId id, const CurveBars& offsets, bool fine, KeyCode code, uint8_t mods,
                  std::size_t& bar);

// The boxes whose keys only answer them.
enum class SimpleBox : uint8_t { About, Compare, Question, Video, Render };
// `video_choosing`: the video box has not started a video yet.
KeyCall box_key(SimpleBox box, bool video_choosing, KeyCode code, uint8_t mods);

// ---- Joined to the application ---------------------------------------------------------------

// Handles one key on the application: edits the fields the handler owns and returns the call
// for the rest.
KeyCall key(App& app, KeyCode code, uint8_t mods);

// The application's operations that carry out calls; an empty one leaves its call undone.
struct KeyRunner {
  std::function<void(App&, const Action&)> run_action;
  std::function<void(App&)> confirm_dialog;
  std::function<void(App&, double steps)> nudge;
  std::function<void(App&, double fraction)> adjust;
  std::function<void(App&, ParamId slider)> open_curve;
  std::function<void(App&, ParamId slider, std::size_t bar, double offset)> set_curve_bar;
  std::function<void(App&)> cancel_curve;
  std::function<void(App&, uint8_t kind)> video_box;
};

// The Make-video box is open (its widgets keep no keyboard focus from key handling).
bool video_box_open(const App& app);

// A paste into the text entry while it is typing (not asking to overwrite): trimmed at both
// ends, control characters left out, each character inserted at the cursor. Elsewhere nothing.
void paste(App& app, std::string_view text);

// The least runner: the Quit command (asking first when something is unsaved) and the Quit
// question's OK. The application's own command runner takes its place once it has one.
KeyRunner quit_runner();

// The application's own operations for each call it has them for (its command runner, box
// confirmation, slider nudges, curve editing, the video box); the least runner's for the rest.
KeyRunner app_runner();

// Makes the call: closing a box, layers, comparing and letters directly on the application,
// the rest through the runner.
void carry_out(App& app, const KeyCall& call, const KeyRunner& runner);

}  // namespace melvark
