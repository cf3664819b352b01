#pragma once
// The curve editor box: one slider's eight bars along the keyboard (C1 to C8) drawn as a plot the
// user draws on with the pointer or the wheel, the line about the selected bar, and Flat, All
// down, All up, OK and Cancel. It has no sheet: the screen beneath stays live.
//
// Call flow, one frame: `curve_arm` reads the slider's bars from the App, runs the body
// (`draw_curve`) inside the pop-up frame, then applies what the body reported
// (`apply_curve_edits`): Flat, else a shift of the whole curve, then a bar edit. The body's OK or
// Cancel goes into the frame's answer, which the dispatch runs after that.
#include "melvark-core/base/params.h"
#include "melvark/window/gui/dialog_frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace melvark {
class App;
namespace live {
struct CurveBox;
}
}  // namespace melvark

namespace melvark::gui {

inline constexpr float kCurveWidth = 640;

// What the window tells the box about this frame beyond the application's state.
struct CurvePointer {
  int wheel_steps = 0;    // the frame's whole wheel steps, up positive
  bool activity = false;  // a pointer button was pressed or the pointer moved
  uint8_t mods = 0;       // Shift, Ctrl, Alt held (the key handler's bits)
};
// The running window's: its frame input and the modifiers ImGui holds.
CurvePointer curve_pointer_now();

// What the body reads each frame.
struct CurveView {
  ParamId id;
  CurveBars values;  // the bars as values, from App::curve_values
  std::size_t selected = 0;
  bool fine_mode = false;  // the window's fine mode
  CurvePointer pointer;
};

// What the body reports; at most one of each a frame.
struct BarEdit {
  std::size_t bar = 0;
  double value = 0;
  bool fine = false;
};
struct CurveEdits {
  std::optional<BarEdit> bar;
  bool flat = false;
  double shift = 0;  // 0: none
  Rect plot;         // where the plot lay this frame, in points
};

// The plot's geometry: the 630 x 250 region that senses the pointer, and the drawing area inside
// it (62 points off on the left for the value labels, 12 at the top, 8 on the right, 28 at the
// bottom for the C labels), one eighth of its width to each bar.
struct CurvePlot {
  Rect region;
  Rect area;
  explicit CurvePlot(Point top_left);
  // The height of a value, held to the range.
  float y_of(double value, double minimum, double maximum) const;
  // The bar under a pointer x, held to 0..7 also left and right of the plot.
  std::size_t bar_at(float x) const;
  // The value at a pointer y: its fraction of the drawing area's height, held to 0..1.
  double value_at(float y, double minimum, double maximum) const;
};

// The selected bar's value text: the base step's decimals (0 to 4); never "-0".
std::string bar_value_text(double value, double step);

// The body: hint, plot, the selected bar's line and the button row. OK and Cancel go into
// `answer`; the edits come back.
CurveEdits draw_curve(const CurveView& view, BoxAnswer& answer);

// Applies one frame's edits to the edited sound: Flat (and its status line), else a nonzero
// shift; then a bar edit, whose bar becomes the selected one while the editor is still open.
void apply_curve_edits(App& app, ParamId id, const CurveEdits& edits);

// The whole arm of the dispatch: title "{} along the keyboard", no sheet, body, edits applied.
// Gives the edits it applied.
CurveEdits curve_arm(App& app, const live::CurveBox& box, const CurvePointer& pointer,
               BoxAnswer& answer);

}  // namespace melvark::gui
