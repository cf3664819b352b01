// The velocity curve box: the MIDI keyboard's curve as a graph with nine handles, its shape,
// amount, softest and loudest velocity, the last note played, Reset and the "All notes" switch.
// It edits a copy of the App's curve and hands the copy back once per frame when it changed.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include "melvark/window/app.h"
#include "melvark/window/gui/paint.h"
#include "melvark/window/gui/sound_panels.h"

namespace melvark::gui {

namespace pal = palette;

namespace {

constexpr Color kGraphFill{24, 27, 34};
constexpr Color kPointHandle{255, 220, 70};

// Keeps at least 1, because MIDI treats a note-on with velocity 0 as a note-off.
int clamp_velocity(int v) { return std::clamp(v, 1, 127); }
// Reads a stored limit tolerantly: 0 counts as 1 and anything above 127 as 127.
double ends(uint8_t v) { return v == 0 ? 1 : v > 127 ? 127 : v; }

// The measure for whether Reset is offered, and the value Reset restores.
const Touch kDefault{};

// Leaves out the all flag on purpose of its callers: that switch alone neither brings up the Reset
// button nor is undone by it.
bool same_curve(const Touch& a, const Touch& b) {
  return a.shape == b.shape && a.amount == b.amount && a.softest == b.softest &&
         a.loudest == b.loudest && a.points == b.points;
}

}  // namespace

int touch_out(const Touch& t, double x) {
  // The curve's 0 to 1 result is spread between the two limits: with softest 20, loudest 120 and a
  // curve value of 0.5 the outgoing velocity is 70.
  const double s = ends(t.softest), l = ends(t.loudest);
  return clamp_velocity(static_cast<int>(std::lround(s + (l - s) * t.curve(x))));
}

void velocity_box(PanelFrame& f, Rect r) {
  App& app = f.app;
  Touch t = app.touch;
  bool changed = false;
  frame(r, "Velocity Curve");
  const float BL = r.left, BR = r.right, T = r.top, W = r.width(), H = r.height();
  const float s = pixels_per_point();

  // Keyboard line.
  {
    std::string line = "Keyboard: ";
    if (app.output == OutputMode::Host) line += "the host's notes";
    else line += app.midi_input ? app.midi_input->name : std::string("none chosen");
    const Rect area{BL + 124, T + 4, BR - 8, T + 20};
    // The clip reaches past the anchor to the frame's border: at a small scale the hinted
    // glyphs run wider than their measure and the last letter lost its right side.
    painter()->PushClipRect(at(area.left, area.top), at(BR - 3, area.bottom), true);
    text_at(painter(), {BR - 8, T + 12}, Anchor::right, line, proportional(12), pal::dim_text);
    painter()->PopClipRect();
    // The tip appears only when the line is too long for its area and has been cut.
    if (width(line, proportional(12)) > area.width() && sense("touch keyboard", area).hovered)
      show_tip(line);
  }

  // Graph.
  const float g = std::min(H - 34, 0.45f * W);
  // The graph is a square of side g, so input and output share one scale: a box of 300 by 186
  // gives min(152, 135) = 135.
  const float gx0 = BL + 10, gy0 = T + 26, gx1 = gx0 + g, gy1 = gy0 + g;
  // Velocity 1 lies on the bottom edge and 127 on the top; 64 is 63 / 126, exactly halfway up.
  auto point_at = [&](double x, int out) {
    return Point{gx0 + static_cast<float>(x) * g, gy1 - (out - 1) / 126.0f * g};
  };
  // Handles first, so that their drags change the curve drawn this frame.
  const bool fixed = t.shape == Shape::Fixed;
  const ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < 9; ++i) {
    // A Fixed curve has no separate softest handle, so handle 0 is laid over handle 1 and acts as
    // it.
    const int acts_as = fixed && i == 0 ? 1 : i;
    // Handles stand at eighths of the input range, but their height is taken at the nearest whole
    // velocity: handle 1 is 16.75, rounded to 17.
    const int vi = static_cast<int>(std::lround(1 + 126.0 * acts_as / 8));
    const Point p = point_at(acts_as / 8.0, touch_out(t, (vi - 1) / 126.0));
    const Sense in = sense(Id("touch handle", i), {p.x - 8, p.y - 8, p.x + 8, p.y + 8});
    if (in.hovered || in.held) {
      if (acts_as == 0)
        show_tip(fmt::format("Softest: {}. Drag up or down: the softest note your keyboard sends.", t.softest));
      else if (acts_as == 8)
        show_tip(fmt::format("Loudest: {}. Drag up or down: the loudest note your keyboard sends.", t.loudest));
      else
        show_tip("Drag up or down to draw your own curve (Custom).");
    }
    if (in.held && io.MousePos.x > -FLT_MAX / 2) {
      const float py = io.MousePos.y / s;
      // The inverse of point_at, rounded and held to 1 to 127 even when the pointer leaves the
      // graph.
      const int n = clamp_velocity(static_cast<int>(std::lround(1 + 126 * (gy1 - py) / g)));
      if (acts_as == 0) {
        // The two ends may meet but not cross, here and in the sliders further down.
        t.softest = static_cast<uint8_t>(std::min(n, int(t.loudest)));
      } else if (acts_as == 8) {
        t.loudest = static_cast<uint8_t>(std::max(n, int(t.softest)));
        // Entry 7 belongs to the last handle; at 1 the drawn curve ends exactly on the loudest
        // velocity.
        t.points[7] = 1;
      } else {
        if (t.shape != Shape::Custom) {
          // The first drag of an inner handle turns the present shape into points, so the rest of
          // the curve stays put. as_drawn has to be read before the shape becomes Custom.
          t.points = t.as_drawn();
          t.shape = Shape::Custom;
        }
        const double lo = std::min(t.softest, t.loudest), hi = std::max(t.softest, t.loudest);
        // Stores the height as a fraction between the limits: 70 between 20 and 120 is 0.5. Equal
        // limits would divide by zero, so 1 is stored instead.
        t.points[acts_as - 1] = hi == lo ? 1 : std::clamp((n - lo) / (hi - lo), 0.0, 1.0);
      }
      // Set on each frame the handle is held, even if it has not moved.
      changed = true;
    }
  }
  painter()->AddRectFilled(at(gx0, gy0), at(gx1, gy1), paint(kGraphFill), 2 * s);
  painter()->AddRect(at(gx0, gy0), at(gx1, gy1), paint(pal::border), 2 * s, 0, 1 * s);
  painter()->AddLine(at(gx0, gy1), at(gx1, gy0), paint(pal::border), 1 * s);
  ImVec2 curve[64];
  for (int i = 0; i < 64; ++i) {
    // Dividing by 63 puts the first of the 64 samples at 0 and the last at 1, so the line touches
    // both edges.
    const Point p = point_at(i / 63.0, touch_out(t, i / 63.0));
    curve[i] = at(p.x, p.y);
  }
  painter()->AddPolyline(curve, 64, paint(pal::accent), 0, 2 * s);
  for (int i = 0; i < 9; ++i) {
    // Asks the shape again instead of using fixed, since a drag above may just have made the curve
    // Custom; positions are recomputed for the same reason.
    const int acts_as = t.shape == Shape::Fixed && i == 0 ? 1 : i;
    const int vi = static_cast<int>(std::lround(1 + 126.0 * acts_as / 8));
    const Point p = point_at(acts_as / 8.0, touch_out(t, (vi - 1) / 126.0));
    const bool hot = ImGui::IsMouseHoveringRect(at(p.x - 8, p.y - 8), at(p.x + 8, p.y + 8)) &&
                     ImGui::IsWindowHovered();
    if (acts_as == 0 || acts_as == 8) {
      const float h = hot ? 5.625f : 4.5f;
      painter()->AddRectFilled(at(p.x - h, p.y - h), at(p.x + h, p.y + h),
                               paint(hot ? pal::white : pal::blue), 1.5f * s);
    } else {
      painter()->AddCircleFilled(at(p.x, p.y), (hot ? 4.5f : 3) * s,
                                 paint(hot ? pal::white : kPointHandle));
    }
  }
  // Both velocities share one word, so a single load never pairs the input of one note with the
  // output of another; relaxed order is enough, as nothing else is read on the strength of it.
  const uint32_t last = app.player ? app.player->velocities->last.load(std::memory_order_relaxed) : 0;
  // Bits above 15 tell that a note was recorded, bits 8 to 15 hold its input and bits 0 to 7 its
  // output: 0x00015A46 is 90 in, 70 out.
  const bool has_last = (last >> 16) != 0;
  const int last_out = static_cast<int>(last & 0xFF), last_in = static_cast<int>((last >> 8) & 0xFF);
  if (has_last) {
    const Point p = point_at((last_in - 1) / 126.0, last_out);
    painter()->AddCircleFilled(at(p.x, p.y), 5 * s, paint(pal::blue));
  }

  // Right column.
  const float cx0 = gx1 + 10, cx1 = BR - 8;
  text_at(painter(), {cx0, T + 36}, Anchor::left, "Shape", proportional(12.5f), pal::text);
  if (chooser("touch shape", {cx0 + 50, T + 26, cx1, T + 46}, shape_name(t.shape), pal::text))
    f.out.actions.push_back(ActionKind::VelocityCurve);
  // Only the Light and Heavy shapes turn this slider on.
  const bool amount_on = t.shape == Shape::Light || t.shape == Shape::Heavy;
  if (auto v = small_slider("touch amount", {cx0, T + 48, cx1, T + 68}, "Amount",
                            static_cast<float>(t.amount), 0, 1, fmt::format("{:.2f}", t.amount),
                            amount_on)) {
    t.amount = *v;
    changed = true;
  }
  if (auto v = small_slider("touch softest", {cx0, T + 70, cx1, T + 90}, "Softest", t.softest, 1,
                            127, std::to_string(t.softest), !fixed)) {
    t.softest = static_cast<uint8_t>(std::min<long>(std::lround(*v), t.loudest));
    changed = true;
  }
  if (auto v = small_slider("touch loudest", {cx0, T + 92, cx1, T + 112}, "Loudest", t.loudest, 1,
                            127, std::to_string(t.loudest), true)) {
    t.loudest = static_cast<uint8_t>(std::max<long>(std::lround(*v), t.softest));
    changed = true;
  }
  {
    const std::string line = has_last ? fmt::format("Last note: {} in, {} out", last_in, last_out)
                                      : std::string("Play a key to test.");
    const Rect row{cx0, T + 114, cx1, T + 134};
    painter()->PushClipRect(at(row.left, row.top), at(row.right, row.bottom), true);
    text_at(painter(), {cx0, T + 124}, Anchor::left, line, proportional(12),
            has_last ? pal::blue : pal::dim_text);
    painter()->PopClipRect();
    if (width(line, proportional(12)) > row.width() && sense("touch last", row).hovered)
      show_tip(line);
  }
  // Reset is drawn only while the curve differs from the default.
  if (!same_curve(t, kDefault) &&
      button("touch reset", {cx0, T + 136, cx0 + 64, T + 156}, "Reset", pal::control, pal::text)) {
    // Reset restores the curve but keeps the choice of which notes it applies to.
    const bool all = t.all;
    t = kDefault;
    t.all = all;
    changed = true;
  }
  {
    // The max keeps the width from going negative in a narrow box.
    const Rect area{cx0 + 72, T + 136, std::max(cx0 + 72, cx1), T + 156};
    const Sense in = sense("touch all notes", area);
    if (in.hovered)
      show_tip("All notes: the curve shapes every note, not only this keyboard's: the screen's "
               "keys, files as they play and as Render to audio and Make video write them, and "
               "Tarquel's notes. Off: this keyboard's only.");
    if (in.clicked) {
      t.all = !t.all;
      // The status text is written to the App at once, while the switch itself travels with the
      // curve in f.out.touch.
      app.status = fmt::format("Velocity curve: {}.", t.all ? "for all notes" : "for this keyboard only");
      changed = true;
    }
    const Color label = in.hovered ? pal::white : pal::text;
    if (t.all) {
      painter()->AddRectFilled(at(cx0 + 73, T + 140), at(cx0 + 85, T + 152), paint(pal::blue), 2 * s);
      const ImVec2 mark[] = {at(cx0 + 75.5f, T + 146), at(cx0 + 78, T + 149), at(cx0 + 82.5f, T + 143)};
      painter()->AddPolyline(mark, 3, paint({0, 0, 0, 255}), 0, 2 * s);
    } else {
      painter()->AddRect(at(cx0 + 73, T + 140), at(cx0 + 85, T + 152), paint(label), 2 * s, 0, 1 * s);
    }
    painter()->PushClipRect(at(area.left, area.top), at(area.right, area.bottom), true);
    text_at(painter(), {cx0 + 91, T + 146}, Anchor::left, "All notes", proportional(12.5f), label);
    painter()->PopClipRect();
  }
  // The whole curve goes out at once, with the changes of handles, sliders, Reset and switch
  // combined; on an idle frame f.out.touch is left untouched.
  if (changed) f.out.touch = t;
}

}  // namespace melvark::gui
