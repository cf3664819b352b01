#pragma once
// The compare box: the edited sound ("yours") against another preset ("theirs"), one row per
// differing slider running from yours on the left to theirs on the right, the "All at once" bar
// over the unlocked rows, the lock boxes, the settings not on the panels taken from one side,
// and the buttons to hear either side, keep, put back, save as new or compare with another.
//
// The body only reads: what the user did in a frame comes back as `CompareEdits`, which
// `apply_compare` hands to the App in a fixed order after the box is drawn; a plain command
// goes into the frame's `BoxAnswer` like every other box's.
#include "melvark-core/base/params.h"
#include "melvark/window/gui/dialog_frame.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace melvark {
struct Compare;
}

namespace melvark::gui {

inline constexpr float kCompareWidth = 1060;
// Not modal and not centred: the box hangs from the top so the keyboard below stays playable.
inline constexpr float kCompareTop = 84;

namespace compare_colours {
inline constexpr Color bar_fill{44, 40, 58};
inline constexpr Color row_hover{40, 44, 54};
inline constexpr Color knob{250, 140, 255};
inline constexpr Color stop_file{120, 30, 20};
}  // namespace compare_colours

// What the user asked for in one frame; each part at most once.
struct CompareEdits {
  std::optional<std::pair<std::string, double>> single;  // one row: slider, fraction 0..1
  std::optional<double> mix;                              // the "All at once" bar
  std::optional<std::string> lock;                        // a lock box clicked
  std::optional<bool> off_panel_theirs;                   // the settings not on the panels
  bool put_back = false;
  bool save_new = false;
};

// What the box reads of the frame besides the App: the wheel steps over it, whether a fine step
// is wanted (fine mode or Shift, Alt or Ctrl) and whether the pointer moved or was pressed.
struct CompareInput {
  float wheel = 0;
  bool fine = false;
  bool moved = false;
};

// The frame's input for the box: the window's wheel steps and pointer activity, else (outside the
// window's frame, as in tests) the toolkit's own; fine from the App's fine mode or a modifier.
CompareInput compare_input(const App& app);
// A wheel movement as whole steps: halves away from zero, any movement at least one step.
int whole_wheel_steps(float wheel);

// "Compare {yours} with {theirs}".
std::string compare_title(const Compare& compare);

// Where a row stands between yours as opened (0) and theirs (1) for the sound `now`: measured on
// the component (value or one curve bar) that differs most between the two sides, the later of
// equal ones; 0 when the sides do not differ.
double row_position(const Params& yours, const Params& theirs, const Params& now, ParamId id);

// The line over the bar: how many sliders differ (the settings not on the panels counting as one).
std::string count_line(std::size_t differing, std::string_view their_name);

// A fraction as a percentage in its shortest form, at least three wide: "  0%", "37.5%".
std::string percent_text(double fraction);

// A side's value text on a row: "curve" when it has a per-key curve for the slider.
std::string side_text(const Params& sound, ParamId id);

// The height of the rows' scroll area on a viewport `viewport_height` points high, for content
// `content` points high.
float compare_rows_height(float content, float viewport_height);

// Draws the body; the frame's edits (the plain commands go into `answer`).
CompareEdits draw_compare(const App& app, const CompareInput& input, BoxAnswer& answer);

// Applies a frame's edits: single row, bar, lock, settings not on the panels, put all back, save
// as new, in that order.
void apply_compare(App& app, const CompareEdits& edits);

}  // namespace melvark::gui
