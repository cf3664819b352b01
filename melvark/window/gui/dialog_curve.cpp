/*
 * Draws the curve editor's body and turns pointer, wheel and button input into edits. draw_curve
 * reads a CurveView, a snapshot of the bars, and returns CurveEdits without touching the App;
 * curve_arm builds the snapshot, runs the body and hands the result to apply_curve_edits, which
 * writes the sound. CurvePlot holds the geometry for both directions, so drawing a value and
 * reading one back from the pointer use the same area. Geometry is in points and is multiplied by
 * pixels_per_point only where ImGui needs pixels.
 */
#include "melvark/window/gui/dialog_curve.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "melvark/live/sliders.h"
#include "melvark/window/app.h"
#include "melvark/window/curves.h"
#include "melvark/window/gui/paint.h"
#include "melvark/window/gui/window.h"
#include "melvark/window/window_keys.h"

namespace melvark::gui {
namespace {

// The plot's region and the margins of its drawing area, in points.
constexpr float kPlotWidth = 630, kPlotHeight = 250;
// With the region at 0,0 the drawing area runs from 62 to 622 across and 12 to 222 down: 560 by
// 210 points, so each of the eight bars gets 70.
constexpr float kLeftMargin = 62, kTopMargin = 12, kRightMargin = 8, kBottomMargin = 28;
// A bar is inset this much from each side of its cell.
constexpr float kBarInset = 6;
// Without Shift (or fine mode for the wheel) a step is five base steps.
constexpr double kCoarseSteps = 5;

constexpr Color kBar{200, 90, 210};
constexpr Color kOuterLine{52, 58, 70};
constexpr Color kInnerLine{30, 34, 44};

constexpr std::string_view kHint =
    "Each bar is this slider's value on the keys around that C, from the lowest keys on the left "
    "to the highest on the right. The keys between two Cs go evenly from one to the other.";
constexpr std::string_view kLegend =
    "Drag: draw the bars \u00b7 Wheel: a step \u00b7 Shift + wheel: a fine step";

// Strips spaces at both ends; a text of spaces alone gives an empty string, which also keeps npos
// out of the length sum below.
std::string trimmed(std::string text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// A button of the row with its hover text; true when clicked.
bool row_button(int id, std::string_view label, Color fill, std::string_view tip) {
  // The id keeps each button's ImGui identity apart from its label. The hover test asks about the
  // last item, so nothing may be drawn between the button and its tip.
  ImGui::PushID(id);
  const bool clicked = act(label, fill);
  if (!tip.empty() && ImGui::IsItemHovered()) show_tip(tip);
  ImGui::PopID();
  return clicked;
}

// Draws from the snapshot only: grid and value labels first, then the bars, then the line joining
// their tops, so that the line lies over the bars.
void draw_plot(const CurvePlot& plot, const ParamSpec& row, const CurveView& view,
               std::size_t selected) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float s = pixels_per_point();
  const Rect& a = plot.area;
  const double lo = row.min, hi = row.max;

  // Five lines at quarters of the range, for example 0, 25, 50, 75 and 100 on a slider from 0 to
  // 100; the two ends get the brighter colour.
  for (int k = 0; k <= 4; ++k) {
    const double v = lo + (hi - lo) * k / 4.0;
    const float y = plot.y_of(v, lo, hi);
    const bool outer = k == 0 || k == 4;
    painter->AddLine(ImVec2(a.left * s, y * s), ImVec2(a.right * s, y * s),
                     paint(outer ? kOuterLine : kInnerLine), 1 * s);
    text_at(painter, {a.left - 8, y}, Anchor::right, trimmed(live::fmt_knob(v, row)),
            proportional(10.5f), palette::dim_text);
  }

  const float cell = a.width() / kCurveBars;
  std::array<ImVec2, kCurveBars> line;
  for (std::size_t q = 0; q < kCurveBars; ++q) {
    const float left = a.left + cell * q;
    const float y = plot.y_of(view.values[q], lo, hi);
    const bool chosen = q == selected;
    // The 1.5 points added above and below leave a bar at the minimum 3 points high, so it can
    // still be seen.
    painter->AddRectFilled(ImVec2((left + kBarInset) * s, (y - 1.5f) * s),
                           ImVec2((left + cell - kBarInset) * s, (a.bottom + 1.5f) * s),
                           paint(chosen ? palette::accent : kBar), 2 * s);
    text_at(painter, {left + cell / 2, a.bottom + 14}, Anchor::centre, fmt::format("C{}", q + 1),
            chosen ? strong(12.5f) : proportional(12.5f), chosen ? palette::accent : palette::text);
    line[q] = ImVec2((left + cell / 2) * s, y * s);
  }
  // Flag 0 leaves the line open; closed, it would run back from the last bar to the first.
  painter->AddPolyline(line.data(), static_cast<int>(line.size()), paint(palette::white), 0,
                       1.5f * s);
}

}  // namespace

CurvePointer curve_pointer_now() {
  const FrameInput& input = frame_input();
  const ImGuiIO& io = ImGui::GetIO();
  uint8_t mods = 0;
  if (io.KeyShift) mods |= kShift;
  if (io.KeyCtrl) mods |= kCtrl;
  if (io.KeyAlt) mods |= kAlt;
  return {input.wheel_steps, input.pointer_activity, mods};
}

CurvePlot::CurvePlot(Point top_left)
    : region{top_left.x, top_left.y, top_left.x + kPlotWidth, top_left.y + kPlotHeight},
      area{region.left + kLeftMargin, region.top + kTopMargin, region.right - kRightMargin,
           region.bottom - kBottomMargin} {}

// Screen y grows downwards, so the fraction is taken off the bottom edge. A range without width
// puts everything at the bottom instead of dividing by zero.
float CurvePlot::y_of(double value, double minimum, double maximum) const {
  const double span = maximum - minimum;
  const double fraction = span > 0 ? (std::clamp(value, minimum, maximum) - minimum) / span : 0;
  return area.bottom - static_cast<float>(fraction) * area.height();
}

// With the area's left edge at 62 and 70 points a bar, x = 210 gives 148 / 70 = 2.11, so bar 2,
// drawn as C3. The clamp must come before the cast, because a negative float has no defined value
// as size_t.
std::size_t CurvePlot::bar_at(float x) const {
  const float column = std::floor((x - area.left) / (area.width() / kCurveBars));
  return static_cast<std::size_t>(std::clamp(column, 0.0f, float(kCurveBars - 1)));
}

// The inverse of y_of inside the area: with the bottom at 222 and a height of 210, y = 117 gives
// 0.5, the middle of the range. Above or below the area it gives the maximum or the minimum.
double CurvePlot::value_at(float y, double minimum, double maximum) const {
  const double fraction = std::clamp((area.bottom - y) / area.height(), 0.0f, 1.0f);
  return minimum + (maximum - minimum) * fraction;
}

std::string bar_value_text(double value, double step) {
  const int decimals = std::clamp(live::step_decimals(std::max(step, 0.01)), 0, 4);
  std::string text = fmt::format("{:.{}f}", value, decimals);
  // A small negative value can round to a text such as "-0.00". When only minus, zeros and point
  // are left, zero itself is formatted with the same decimals, which drops the sign.
  if (text.find_first_not_of("-0.") == std::string::npos) text = fmt::format("{:.{}f}", 0.0, decimals);
  return text;
}

CurveEdits draw_curve(const CurveView& view, BoxAnswer& answer) {
  const float s = pixels_per_point();
  const ParamSpec& row = kParamTable[view.id.row];
  const live::CurveRange range{row.min, row.max};
  const double step = live::base_step(range);
  // Held to the last bar because it indexes view.values below.
  const std::size_t selected = std::min<std::size_t>(view.selected, kCurveBars - 1);
  const bool fine = view.fine_mode || (view.pointer.mods & (kShift | kCtrl | kAlt)) != 0;
  CurveEdits edits;

  wrapped(kHint, proportional(12.5f), palette::dim_text);

  // The plot senses first, so that an edit shows from the next frame on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const CurvePlot plot({at.x / s, at.y / s});
  edits.plot = plot.region;
  ImGui::InvisibleButton("##curve plot", ImVec2(kPlotWidth * s, kPlotHeight * s));
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const Point pointer{mouse.x / s, mouse.y / s};
  // ImGui keeps the item active while the button stays down, even when the pointer leaves the
  // plot, so a drag relies on the clamps in bar_at and value_at. Without activity a pointer held
  // still reports no edit.
  if (ImGui::IsItemActive() && view.pointer.activity) {
    edits.bar = BarEdit{plot.bar_at(pointer.x), plot.value_at(pointer.y, row.min, row.max), false};
  }
  // The wheel counts only over the drawing area, not over the label margins. It comes after the
  // drag, so its edit replaces the drag's in the same frame.
  if (view.pointer.wheel_steps != 0 && plot.area.contains(pointer)) {
    const std::size_t bar = plot.bar_at(pointer.x);
    // With a base step of 0.5, two wheel steps up add 2 * 0.5 * 5 = 5, or 1 when fine.
    const double by = view.pointer.wheel_steps * step * (fine ? 1 : kCoarseSteps);
    // The sum may lie outside the slider's range; the range is passed along with it when the edit
    // is applied.
    edits.bar = BarEdit{bar, view.values[bar] + by, fine};
  }
  draw_plot(plot, row, view, selected);

  wrapped(fmt::format("On the keys around C{}: {} {}", selected + 1, live::label(view.id),
                      bar_value_text(view.values[selected], step)),
          proportional(13), palette::text);
  space(6);

  // Only Shift makes the buttons' step fine; the fine mode is the wheel's and the keys'.
  const double shift_step = step * ((view.pointer.mods & kShift) ? 1 : kCoarseSteps);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  if (row_button(0, "Flat", dialog_colours::cancel,
                 "No curve: the same on every key, at the middle of these bars."))
    edits.flat = true;
  ImGui::SameLine();
  if (row_button(1, "All down", dialog_colours::cancel,
                 "The whole curve lower, its shape kept. With Shift, a fine step."))
    edits.shift = -shift_step;
  ImGui::SameLine();
  if (row_button(2, "All up", dialog_colours::cancel,
                 "The whole curve higher, its shape kept. With Shift, a fine step."))
    edits.shift = shift_step;
  // A spacing given to SameLine replaces the style's own, so the usual gap is added back before
  // the extra 14 points that set OK and Cancel apart.
  ImGui::SameLine(0, gap + 14 * s);
  if (row_button(3, "OK", dialog_colours::confirm, "")) answer.answer(ActionKind::Ok);
  ImGui::SameLine();
  if (row_button(4, "Cancel", dialog_colours::cancel, "As it was when this was opened."))
    answer.answer(ActionKind::Cancel);
  // The legend beside the buttons, laid out as every box's row lays its legend.
  ImGui::SameLine();
  // An empty button list, so that only the legend is laid out here.
  button_row({}, kLegend);
  return edits;
}

// Each step reads the curve from the App again, so a bar edit builds on what Flat or the shift has
// just written. Flat wins over a shift.
void apply_curve_edits(App& app, ParamId id, const CurveEdits& edits) {
  const live::CurveRange range = live::curve_range(id);
  if (edits.flat) {
    app.put_curve_values(id, live::flat_bars(range, app.curve_values(id)));
    app.status = fmt::format("{}: no curve. It is the same on every key.", live::label(id));
  } else if (edits.shift != 0) {
    app.put_curve_values(id, live::shifted_bars(range, app.curve_values(id), edits.shift));
  }
  if (edits.bar) {
    app.put_curve_values(
        id, live::with_bar(range, app.curve_values(id), edits.bar->bar, edits.bar->value));
    // curve_box() is null once the editor is closed; then the value is still written and only the
    // selection is left alone.
    if (live::CurveBox* open = app.curve_box()) open->bar = edits.bar->bar;
  }
}

CurveEdits curve_arm(App& app, const live::CurveBox& box, const CurvePointer& pointer,
                     BoxAnswer& answer) {
  // A copy: applying the edits may write the box.
  const ParamId id = box.slider;
  // The values are taken before the body runs, so the plot shows the curve as it was before this
  // frame's edits.
  const CurveView view{id, app.curve_values(id), box.bar, app.fine, pointer};
  CurveEdits edits;
  pop_up(fmt::format("{} along the keyboard", live::label(id)), kCurveWidth, false,
         [&] { edits = draw_curve(view, answer); });
  apply_curve_edits(app, id, edits);
  return edits;
}

}  // namespace melvark::gui
