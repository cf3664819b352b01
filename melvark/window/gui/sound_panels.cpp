/*
 * Lays out, draws and reads the mouse for the settings area in one pass per frame, in ImGui's
 * immediate style. sound_area picks a layout from the sliders level and hands rectangles down
 * through the panels to single rows or to the EQ graph. Layout is in points: it becomes pixels at
 * the ImGui calls, and mouse positions are divided back. Changes to parameters leave as edits and
 * actions appended to f.out, while the selection, the undo push of an EQ drag and its drag flag
 * are written on the spot, so later rows in the same frame already see them.
 */
#include "melvark/window/gui/sound_panels.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include "melvark-core/render/selections.h"
#include "melvark/live/sliders.h"
#include "melvark/presets.h"
#include "melvark/window/app.h"
#include "melvark/window/curves.h"
#include "melvark/window/gui/header_picture.h"
#include "melvark/window/gui/paint.h"
#include "melvark/window/sound_names.h"

namespace melvark::gui {

namespace sc = screen_colours;
namespace pal = palette;

namespace {

constexpr Color kSelectedRow{52, 56, 66};
constexpr Color kCurveBackground{70, 60, 20};
constexpr Color kMarkIdle{92, 100, 116};
// Serves both as the fill of the Variation button and as the mark of the current choice in the
// sliders switch.
constexpr Color kVariationFill{70, 84, 112};
constexpr Color kPianoOrange{255, 150, 20};
constexpr Color kStyleGreen{60, 210, 90};
// Indexed by list number, the same k that indexes selections::all() and the list names, so the
// order here must follow the order of the lists.
constexpr std::array<Color, 3> kListColours{kPianoOrange, kStyleGreen, sc::space_blue};

// Tells whether the slider may have a curve at all; whether one is set now is asked separately
// through Params::curve.
bool has_curve_slot(ParamId id) {
  return std::find(kCurveParams.begin(), kCurveParams.end(), id) != kCurveParams.end();
}

// Strips spaces only, at both ends: "  3.5 " gives "3.5", and a text of nothing but spaces gives
// an empty string.
std::string trimmed(std::string t) {
  const auto first = t.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return t.substr(first, t.find_last_not_of(' ') - first + 1);
}

// Returns the first group with exactly this title, or null when there is none; callers turn null
// into an empty slider list, so an unknown title draws an empty box.
const live::SliderGroup* group_titled(bool strings, std::string_view title) {
  for (const live::SliderGroup& g : live::groups(strings))
    if (g.name == title) return &g;
  return nullptr;
}

// A text's line height in points.
float text_height(std::string_view t, Font font) {
  // Without a font the nominal size stands in, so the layout still gets a usable height.
  // CalcTextSizeA answers in pixels, hence the division back to points.
  const FontUse use = kit().fonts.use(font);
  if (!use.font) return font.size_pt;
  return use.font->CalcTextSizeA(use.size_px, FLT_MAX, 0, t.data(), t.data() + t.size()).y /
         pixels_per_point();
}

// Pads to nine digits, drops the fraction and lifts negatives to 0: 1234.7 becomes 000001234. The
// clamp comes before the cast because converting a negative double to an unsigned type is
// undefined.
std::string whole(double v) { return fmt::format("{:09}", static_cast<uint64_t>(std::max(0.0, v))); }

}  // namespace

// ---- Geometry --------------------------------------------------------------------------------

KnobLayout knob_layout(Rect row, float name_width, bool has_curve) {
  KnobLayout l;
  l.name_right = row.left + name_width;
  l.bar_left = row.left + name_width + 8;
  // A curve row shows a "low to high" pair instead of one number, so its bar gives up 42 points.
  // In a row from 0 to 300 with a 118 name column the bar runs from 126 to 214, or to 172 with a
  // curve, and the text ends at 272 either way.
  l.bar_right = row.right - (has_curve ? 128 : 86);
  l.value_right = row.right - 28;
  // Reaches 6 points past both ends of the bar so that the minimum and maximum can be grabbed
  // easily; the pointer position is clamped later in knob.
  l.bar_sense = {l.bar_left - 6, row.top, l.bar_right + 6, row.bottom};
  l.mark = {row.right - 23, row.top, row.right - 3, row.bottom};
  return l;
}

// Rows are 18 points high and start 24 below the panel's top, leaving room for the title. Rows
// touch, so there is no dead strip between them.
Rect panel_row(Rect panel, int i) {
  return {panel.left + 6, panel.top + 24 + 18.0f * i, panel.right - 6, panel.top + 42 + 18.0f * i};
}

// Counts whole rows only. A panel 186 high holds 9, since row 8 ends at 42 + 144 = 186, and one 92
// high holds 3.
int panel_rows_fitting(Rect panel, int n) {
  int fit = 0;
  while (fit < n && panel_row(panel, fit).bottom <= panel.bottom) ++fit;
  return fit;
}

// Each choice takes its label plus 18 points and a third of the spare width. Labels of 40, 80 and
// 20 need 194; with 254 available the share is 20, so the first button is 76 wide and the next
// starts 2 points after it. When space is short the share is 0 and the buttons run past the right
// edge rather than shrink below their labels.
std::array<Rect, 3> switch_choices(Rect r, float caption_right, std::array<float, 3> label_widths) {
  const float start = caption_right + 8;
  float natural = 0;
  for (float w : label_widths) natural += w + 18;
  const float left_over = r.right - start - natural;
  const float share = left_over > 0 ? left_over / 3 : 0;
  std::array<Rect, 3> out;
  float g = start;
  for (int k = 0; k < 3; ++k) {
    const float right = g + label_widths[k] + 18 + share - 2;
    out[k] = {g, r.top, right, r.bottom};
    g = right + 2;
  }
  return out;
}

// The top edge lies 8 points under the list choosers that sound_area draws. In the mix view the
// bottom edge stays 22 points above the bottom row, which starts at K - 186, because that row
// writes its notices just above its boxes.
std::optional<Rect> picture_area(const Bands& b, uint8_t level) {
  const float K = b.canvas.bottom - 142;
  const float top = b.canvas.top + 274 - b.shift;
  if (level == live::kSlidersHidden) return Rect{b.canvas.left + 8, top, b.canvas.right - 8, K};
  if (level == live::kSlidersMix) return Rect{b.canvas.left + 8, top, b.canvas.right - 8, K - 208};
  return std::nullopt;
}

// ---- Sliders switch ------------------------------------------------------------------------

void sliders_switch(PanelFrame& f, Rect r) {
  const float cy = r.centre_y();
  const char* caption = live::plays_strings(f.app.params) ? "String settings" : "Piano settings";
  text_at(painter(), {r.left, cy}, Anchor::left, caption, proportional(12.5f), pal::dim_text);
  const float caption_right = r.left + width(caption, proportional(12.5f));
  static const char* const kLabels[] = {"Hidden", "Mix & touch", "All"};
  static const char* const kTips[] = {
      "Hidden: the top bar, the slots, the lists and the keyboard, no settings panels (F2 steps "
      "through)",
      "Mix & touch: the bottom row too: mics, reverb and output, your keyboard's velocity curve, "
      "EQ, touch and pedals (F2 steps through)",
      "All: every setting, with the Piano and Style rows (F2 steps through)"};
  // Measured in the regular face even though the current choice is drawn in the strong one, so the
  // buttons keep their places when the level changes.
  const std::array<float, 3> widths{width(kLabels[0], proportional(13)),
                                    width(kLabels[1], proportional(13)),
                                    width(kLabels[2], proportional(13))};
  const std::array<Rect, 3> choices = switch_choices(r, caption_right, widths);
  std::optional<uint8_t> picked;
  for (int k = 0; k < 3; ++k) {
    // Levels count from 1 while the labels count from 0: k = 0 is Hidden, level 1.
    const uint8_t level = static_cast<uint8_t>(k + 1);
    const bool current = f.app.sliders == level;
    const Sense in = sense(Id("sliders switch", k), choices[k]);
    fill(choices[k], current ? kVariationFill : in.hovered ? pal::control_hovered : pal::control, 4);
    text_at(painter(), {choices[k].centre_x(), cy - 1}, Anchor::centre, kLabels[k],
            current ? strong(13) : proportional(13), current ? pal::text : pal::dim_text);
    if (in.hovered) show_tip(kTips[k]);
    // Clicking the level already in force sends no action.
    if (in.clicked && !current) picked = level;
  }
  if (picked) f.out.actions.push_back(Action::sliders(*picked));
}

// ---- Slider rows -----------------------------------------------------------------------------

void knob(PanelFrame& f, Rect row, ParamId id, float name_width) {
  App& app = f.app;
  const ParamSpec& spec = kParamTable[id.row];
  const std::string name(spec.name);
  const bool curve_slot = has_curve_slot(id);
  const bool has_curve = curve_slot && app.params.curve(id).has_value();
  const KnobLayout l = knob_layout(row, name_width, has_curve);
  const float cy = row.centre_y();

  const Sense row_in = sense(Id(name + " row"), row);
  const Sense bar = sense(Id(name), l.bar_sense);
  // app.selected is an index into this list of visible sliders, not a parameter id, so it has to
  // be looked up in the same list it is later read from.
  const std::vector<ParamId> shown = live::visible(app.sliders, live::plays_strings(app.params));
  auto select = [&] {
    const auto it = std::find(shown.begin(), shown.end(), id);
    // A slider missing from the visible list leaves the selection as it was.
    if (it != shown.end()) app.selected = static_cast<std::size_t>(it - shown.begin());
  };
  const int n = f.options.wheel_steps;
  const bool over = row_in.hovered || bar.hovered;
  // The wheel count comes from the options and not from an ImGui item, so a disabled section has
  // to be ruled out by hand. A row with a curve ignores the wheel, having no single value to step.
  const bool wheel = n != 0 && over && !has_curve && (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  if (row_in.clicked || bar.held || wheel) select();
  if (has_curve) {
    if (bar.clicked) f.out.edits.push_back({SliderEdit::Kind::OpenCurve, id, 0});
  } else if (bar.held) {
    const ImGuiIO& io = ImGui::GetIO();
    // Edits only on the press or on movement: a button held still would otherwise queue the same
    // value every frame.
    if (bar.pressed_now || io.MouseDelta.x != 0 || io.MouseDelta.y != 0) {
      const float x = io.MousePos.x / pixels_per_point();
      // Pointer and bar are both in points here. On a bar from 126 to 214 a pointer at 170 gives
      // 44 / 88 = 0.5, the middle of the parameter's range; beyond the ends it sticks at the
      // minimum or maximum.
      const double q = std::clamp((x - l.bar_left) / (l.bar_right - l.bar_left), 0.0f, 1.0f);
      f.out.edits.push_back({SliderEdit::Kind::Set, id, spec.min + (spec.max - spec.min) * q});
    }
  }
  if (wheel) {
    const double sign = n > 0 ? 1 : -1;
    // One edit per notch, so three notches down queue three edits of -0.02, or three nudges of -1
    // in fine mode or with the modifier held.
    for (int i = 0; i < std::abs(n); ++i) {
      if (app.fine || f.options.modifier)
        f.out.edits.push_back({SliderEdit::Kind::Nudge, id, sign});
      else
        f.out.edits.push_back({SliderEdit::Kind::Adjust, id, 0.02 * sign});
    }
  }

  // Read again after select() above, so that the row just clicked is highlighted in this same
  // frame.
  const std::optional<ParamId> selected = live::selected(shown, app.selected);
  const bool is_selected = selected && *selected == id;
  if (is_selected) fill(row, kSelectedRow, 3);
  {
    // The name is cut at the end of its column.
    painter()->PushClipRect(at(row.left + 4, row.top), at(l.name_right, row.bottom), true);
    text_at(painter(), {row.left + 4, cy}, Anchor::left, live::label(id),
            is_selected ? strong(12.5f) : proportional(12.5f), is_selected ? pal::accent : pal::text);
    painter()->PopClipRect();
  }
  const double value = app.params.value(id), preset = app.preset_params.value(id);
  auto x_of = [&](double v) {
    // Clamped so that a value outside the range still draws within the bar.
    const double t = std::clamp((v - spec.min) / (spec.max - spec.min), 0.0, 1.0);
    return l.bar_left + static_cast<float>(t) * (l.bar_right - l.bar_left);
  };
  const float s = pixels_per_point();
  if (!has_curve) {
    painter()->AddLine(at(l.bar_left, cy), at(l.bar_right, cy), paint(pal::border), 2 * s);
    // The tolerance keeps rounding noise from marking an untouched slider as changed. A changed
    // one also gets a thin tick where the preset's value stands.
    const bool differs = std::abs(value - preset) > 1e-9;
    const Color fill_colour = differs ? pal::changed : pal::blue;
    const float x = x_of(value);
    fill({l.bar_left, cy - 2, x, cy + 2}, fill_colour, 2);
    if (differs) fill({x_of(preset) - 0.5f, cy - 5, x_of(preset) + 0.5f, cy + 5}, pal::dim_text);
    painter()->AddCircleFilled(at(x, cy), 4.5f * s,
                               paint(bar.hovered || bar.held ? pal::white : lighten(fill_colour, 40)));
    const bool named = live::is_choosing_slider(id);
    text_at(painter(), {l.value_right, cy}, Anchor::right, live::knob_text(value, spec),
            is_selected ? strong(12.5f) : named ? proportional(12) : mono(12), pal::text);
  } else {
    painter()->AddLine(at(l.bar_left, row.bottom - 3), at(l.bar_right, row.bottom - 3),
                       paint(pal::border), 1 * s);
    const CurveBars bars = live::curve_values(app.params, id);
    // Positions of the nine plotted points on a scale of 0 to 29. The spacing is uneven: the first
    // step is 1, the others 4.
    const int keys[] = {0, 1, 5, 9, 13, 17, 21, 25, 29};
    ImVec2 points[9];
    for (int k = 0; k < 9; ++k) {
      // Nine points come from eight values: the points at 0 and 1 both use bars[0], so the line
      // starts flat and then moves on to bars[1] at 5.
      const double v = bars[static_cast<std::size_t>(std::max(0, k - 1))];
      const double t = std::clamp((v - spec.min) / (spec.max - spec.min), 0.0, 1.0);
      points[k] = at(l.bar_left + (l.bar_right - l.bar_left) * keys[k] / 29.0f,
                     row.bottom - 3 - static_cast<float>(t) * (row.height() - 6));
    }
    painter()->AddPolyline(points, 9, paint(bar.hovered ? pal::white : pal::accent), 0, 2 * s);
    // The text gives the lowest and highest value of the curve, wherever they occur, not its first
    // and last.
    const auto [lo, hi] = std::minmax_element(bars.begin(), bars.end());
    text_at(painter(), {l.value_right, cy}, Anchor::right,
            trimmed(live::fmt_knob(*lo, spec)) + " to " + trimmed(live::fmt_knob(*hi, spec)),
            mono(10.5f), pal::text);
  }

  // The mark shows on each slider that may have a curve, set or not. Without a curve it is this
  // row's only way to open one, as the bar then drags the value.
  if (curve_slot) {
    const Sense mark = sense(Id(name + " curve"), l.mark);
    const Rect back{row.right - 22, row.top + 2, row.right - 4, row.bottom - 2};
    if (has_curve) fill(back, kCurveBackground, 3);
    else if (mark.hovered) fill(back, pal::control, 3);
    ImVec2 wave[17];
    // One full sine period over 14 points. Screen y grows downwards, so the minus sign makes the
    // wave rise first: k = 4 is its crest, 2.2 points above the middle.
    for (int k = 0; k < 17; ++k)
      wave[k] = at(row.right - 20 + 14.0f * k / 16,
                   cy - 2.2f * std::sin(2 * std::numbers::pi_v<float> * k / 16));
    const Color c = has_curve ? pal::accent : mark.hovered ? pal::text : kMarkIdle;
    painter()->AddPolyline(wave, 17, paint(c), 0, 1.6f * s);
    if (mark.clicked) f.out.edits.push_back({SliderEdit::Kind::OpenCurve, id, 0});
  }
}

namespace {

constexpr Color kEqBar{90, 170, 230};

// Takes the band from the distance to kEq63 in the parameter table, so the eight EQ rows must
// stand together there in rising order. Four rows after kEq63 is 1000, written "1 kHz"; three rows
// after is "500 Hz". An id outside those rows would index past the array.
std::string band_frequency(ParamId id) {
  static constexpr std::array<int, 8> kHz{63, 125, 250, 500, 1000, 2000, 4000, 8000};
  const int hz = kHz[id.row - kEq63.row];
  return hz >= 1000 ? fmt::format("{} kHz", hz / 1000) : fmt::format("{} Hz", hz);
}

// Draws the bands as bars around 0 dB and takes drags and wheel steps on them. Needs exactly eight
// bands, because band_at answers 0 to 7 and indexes them directly; panel checks this before
// calling.
void eq_graph(PanelFrame& f, Rect r, std::span<const ParamId> bands) {
  App& app = f.app;
  const EqLayout g = eq_layout(r);
  const Sense in = sense("eq graph", g.area);
  const std::vector<ParamId> shown = live::visible(app.sliders, live::plays_strings(app.params));
  auto select = [&](ParamId id) {
    const auto it = std::find(shown.begin(), shown.end(), id);
    if (it != shown.end()) app.selected = static_cast<std::size_t>(it - shown.begin());
  };
  const ImGuiIO& io = ImGui::GetIO();
  const Point p{io.MousePos.x / pixels_per_point(), io.MousePos.y / pixels_per_point()};
  // ImGui reports a missing mouse as -FLT_MAX; without this test such a position would count as a
  // pointer far to the left and set the first band.
  const bool pointer_known = io.MousePos.x > -FLT_MAX / 2;
  // Released, the next press counts as a new drag and gets its own undo step.
  if (!in.held) f.state.eq_dragging = false;
  if (in.held && pointer_known && (in.pressed_now || io.MouseDelta.x != 0 || io.MouseDelta.y != 0)) {
    if (!f.state.eq_dragging) {
      // One undo step covers the whole drag. It is pushed before the first edit is queued, so it
      // keeps the values from before the drag.
      app.push_undo();
      f.state.eq_dragging = true;
    }
    // The band is looked up anew on each movement, so a sideways drag draws across several bars in
    // one stroke.
    const ParamId band = bands[g.band_at(p.x)];
    select(band);
    f.out.edits.push_back({SliderEdit::Kind::Set, band, g.db_at(p.y)});
  }
  const bool enabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  const int n = f.options.wheel_steps;
  const Rect& a = g.area;
  // The wheel is tested against the graph's rectangle directly and not through the sensed item, so
  // the disabled flag must be checked as well.
  if (enabled && n != 0 && pointer_known && p.x >= a.left && p.x <= a.right && p.y >= a.top &&
      p.y <= a.bottom) {
    const ParamId band = bands[g.band_at(p.x)];
    select(band);
    // Three notches up add 1.5 dB, or 0.3 dB when fine.
    const bool fine = app.fine || f.options.modifier;
    // Rows of the EQ are set whole: one call for all the steps, fine or not.
    f.out.edits.push_back({fine ? SliderEdit::Kind::SetFine : SliderEdit::Kind::Set, band,
                           app.params.value(band) + n * (fine ? 0.1 : 0.5)});
  }

  const std::optional<ParamId> sel = live::selected(shown, app.selected);
  // Stays empty when the selected slider is not an EQ band; the caption below then shows the hint
  // instead of a value.
  std::optional<std::size_t> selected_band;
  for (std::size_t k = 0; k < bands.size(); ++k)
    if (sel && *sel == bands[k]) selected_band = k;

  const float s = pixels_per_point();
  const std::pair<double, Color> lines[] = {{12, pal::border},     {-12, pal::border},
                                            {6, pal::faint_grid},  {-6, pal::faint_grid},
                                            {0, pal::dim_text}};
  for (const auto& [db, c] : lines) {
    const float y = g.y_of(db);
    painter()->AddLine(at(a.left, y), at(a.right, y), paint(c), 1 * s);
    // The plus flag signs zero too, so the middle line is labelled "+0".
    text_at(painter(), {a.left - 6, y}, Anchor::right, fmt::format("{:+}", static_cast<int>(db)),
            mono(10), pal::dim_text);
  }
  for (std::size_t k = 0; k < bands.size(); ++k) {
    const double v = app.params.value(bands[k]);
    const float y = g.y_of(v);
    // The bar spans from the centre line to the value, widened by a point each way, so a band at 0
    // dB is still visible as a strip 2 points high.
    const Rect bar{a.left + g.column * k + 4, std::min(y, g.centre) - 1,
                   a.left + g.column * (k + 1) - 4, std::max(y, g.centre) + 1};
    const bool differs = std::abs(v - app.preset_params.value(bands[k])) > 1e-9;
    // Selection wins over the changed colour. An empty selected_band equals no k, so then no bar
    // is highlighted.
    fill(bar, selected_band == k ? pal::accent : differs ? pal::changed : kEqBar, 2);
    // The label leaves out the first three characters of the parameter's name; a name shorter than
    // that would make substr throw.
    const std::string_view name = kParamTable[bands[k].row].name;
    text_at(painter(), {a.left + g.column * (k + 0.5f), a.bottom + 12}, Anchor::centre,
            name.substr(3), selected_band == k ? strong(12) : proportional(12),
            selected_band == k ? pal::accent : pal::text);
  }
  const Rect caption{r.left + 12, r.bottom - 26, r.right - 68, r.bottom - 6};
  // The caption stops 6 points short of the Flat button, so a long text is cut instead of running
  // under it.
  painter()->PushClipRect(at(caption.left, caption.top), at(caption.right, caption.bottom), true);
  if (selected_band) {
    text_at(painter(), {r.left + 12, r.bottom - 16}, Anchor::left,
            fmt::format("{}  {:+.1f} dB", band_frequency(bands[*selected_band]),
                        app.params.value(bands[*selected_band])),
            proportional(12.5f), pal::text);
  } else {
    text_at(painter(), {r.left + 12, r.bottom - 16}, Anchor::left,
            "Drag the bars \u00b7 wheel: \u00bd dB", proportional(12.5f), pal::dim_text);
  }
  painter()->PopClipRect();
  // With a band selected the caption is not sensed at all, so the tip belongs to the hint text
  // alone.
  if (!selected_band && sense("eq caption", caption).hovered)
    show_tip("Drag the bars to set them. The wheel moves the bar under the mouse half a dB; with "
             "Shift, 0.1 dB.");
  // Only dims the label: Flat can be clicked even when all bands stand at 0 dB.
  bool any = false;
  for (ParamId id : bands) any = any || std::abs(app.params.value(id)) > 1e-9;
  if (button("flat", {r.right - 62, r.bottom - 26, r.right - 10, r.bottom - 6}, "Flat", pal::control,
             any ? pal::text : pal::dim_text))
    f.out.actions.push_back(ActionKind::EqFlat);
}

}  // namespace

EqLayout eq_layout(Rect r) {
  EqLayout g;
  // The margins hold the dB labels on the left and, below, the band names and the caption line. A
  // panel of 208 by 186 leaves an area of 160 by 108: columns of 20 points and 4.5 points per dB.
  g.area = {r.left + 34, r.top + 28, r.right - 14, r.bottom - 50};
  g.column = g.area.width() / 8;
  g.centre = g.area.centre_y();
  g.half = g.area.height() / 2;
  return g;
}

int EqLayout::band_at(float x) const {
  // floor, unlike a plain cast, sends positions left of the area to -1 and not to 0; the clamp
  // then brings both sides back to a valid band. With columns of 20, x 45 points into the area is
  // band 2.
  return std::clamp(static_cast<int>(std::floor((x - area.left) / column)), 0, 7);
}

// The inverse of y_of within the area: with a half height of 54, a pointer 27 points above the
// centre gives 6 dB.
double EqLayout::db_at(float y) const { return std::clamp((centre - y) / half, -1.0f, 1.0f) * 12.0; }

void panel(PanelFrame& f, Rect r, std::string_view title, std::optional<Color> colour,
           std::span<const ParamId> sliders) {
  frame(r, title, colour);
  // An EQ group of any other size falls through to ordinary slider rows.
  if (title == "EQ" && sliders.size() == 8) {
    eq_graph(f, r, sliders);
    return;
  }
  const int rows = panel_rows_fitting(r, static_cast<int>(sliders.size()));
  for (int i = 0; i < rows; ++i) knob(f, panel_row(r, i), sliders[i], 118);
  if (title == "Reverb & output") {
    // Placed under the last slider by the full count, not by the rows drawn: 24 + 18n is where row
    // n - 1 ends.
    const float R = r.top + 24 + 18.0f * static_cast<float>(sliders.size());
    text_at(painter(), {r.left + 10, R + 12}, Anchor::left, "Type", proportional(12.5f), pal::dim_text);
    // At most 150 points wide, and left out altogether when the panel is 142 or narrower. A reverb
    // that matches no named type reads "custom".
    const float w = std::min(r.width() - 142, 150.0f);
    const std::optional<std::string_view> type = live::reverb_type(f.app.params);
    if (w > 0 && chooser("reverb type", {r.left + 130, R + 3, r.left + 130 + w, R + 23},
                         type ? *type : std::string_view("custom"), pal::text))
      f.out.actions.push_back(ActionKind::ReverbType);
  }
}

void bottom_row(PanelFrame& f, Rect row, bool notes) {
  App& app = f.app;
  // Five boxes with four gaps of 8: a row 1032 wide gives boxes of 200, starting 208 apart.
  const float W = (row.width() - 32) / 5;
  auto box = [&](int k) {
    const float left = row.left + k * (W + 8);
    return Rect{left, row.top, left + W, row.bottom};
  };
  int on = 0;
  for (bool b : app.slot_on) on += b;
  // The notice needs two or more slots switched on and a room taken from a slot other than the one
  // being edited. The mask keeps the letter index within 0 to 3.
  if (on >= 2 && app.room != app.current) {
    static const char* const kLetters[] = {"A", "B", "C", "D"};
    text_at(painter(), {box(1).left + 2, row.top - 14}, Anchor::left,
            fmt::format("Not heard: the layers play in slot {}'s room", kLetters[app.room & 3]),
            proportional(12), pal::mix_blue);
  }
  if (notes)
    for (int k = 2; k < 5; ++k)
      text_at(painter(), {box(k).left + 2, row.top - 14}, Anchor::left, "not set by the lists",
              proportional(12), pal::dim_text);
  const bool strings = live::plays_strings(app.params);
  struct Box {
    int k;
    const char* title;
    std::optional<Color> colour;
  };
  // Box 2 is missing from this list because velocity_box fills it at the end.
  for (const Box& b : {Box{0, "Mics", pal::mix_blue}, Box{1, "Reverb & output", pal::mix_blue},
                       Box{3, "EQ", std::nullopt}, Box{4, "Touch & pedals", std::nullopt}}) {
    const live::SliderGroup* g = group_titled(strings, b.title);
    panel(f, box(b.k), b.title, b.colour,
          g ? std::span<const ParamId>(g->sliders) : std::span<const ParamId>());
  }
  velocity_box(f, box(2));
}

// ---- Lists, panels, title card ----------------------------------------------------------------

namespace {

void label_box(Rect r, Color c, std::string_view t) {
  fill(r, c, 4);
  text_at(painter(), {r.centre_x(), r.centre_y()}, Anchor::centre, t, strong(13), sc::black);
}

void character_panel(PanelFrame& f, Rect r) {
  App& app = f.app;
  frame(r, "Character", kPianoOrange);
  const float x = r.left, R = r.right, r1 = r.top + 24, r2 = r1 + 33;
  if (button("Generate", {x + 8, r1, x + 132, r1 + 29}, "Generate", kPianoOrange, sc::black))
    f.out.actions.push_back(ActionKind::Generate);
  knob(f, {x + 144, r1 - 2, R - 8, r1 + 16}, kCharacter, 80);
  text_at(painter(), {x + 148, r1 + 23}, Anchor::left,
          "character seed  " + whole(app.params.value(kSeed)), mono(12), pal::accent);
  if (button("Variation", {x + 8, r2, x + 132, r2 + 29}, "Variation", kVariationFill, pal::white))
    f.out.actions.push_back(ActionKind::Variation);
  knob(f, {x + 144, r2 - 2, R - 8, r2 + 16}, kVariation, 80);
  const Params& p = app.params;
  // Names the seed being varied only when both seeds and the template are set and no variation
  // seed is; in every other case the variation seed is shown, even if it is 0.
  const bool varies = p.value(kSeed) != 0 && p.value(kSeedKnobs) != 0 &&
                      p.value(kVariationSeed) == 0 && p.value(kTemplate) != 0;
  text_at(painter(), {x + 148, r2 + 23}, Anchor::left,
          varies ? "varies seed  " + whole(p.value(kTemplate))
                 : "variation seed  " + whole(p.value(kVariationSeed)),
          mono(12), pal::accent);
}

// Stacks the texts around the middle: the title ends 18 points above the centre, the origin line
// sits above the title, and the description starts 6 points above the centre and grows downwards.
void title_card(PanelFrame& f, Rect area) {
  App& app = f.app;
  const float cx = area.centre_x(), cy = area.centre_y();
  const std::string title = app.preset_name + (app.changed() ? " *" : "");
  const float title_h = text_height(title, strong(34));
  text_at(painter(), {cx, cy - 18 - title_h / 2}, Anchor::centre, title, strong(34), pal::text);
  const float title_top = cy - 18 - title_h;
  std::string above;
  const BuiltIn* built_in = nullptr;
  // The listed entry counts only while its name is still that of the current preset; otherwise the
  // card would show another preset's family and description.
  if (app.listed && app.listed->second == app.preset_name) {
    const std::string& id = app.listed->first;
    if (id.starts_with("set:")) {
      std::size_t n = 0;
      const char* b = id.data() + 4;
      const char* e = id.data() + id.size();
      const auto [end, ec] = std::from_chars(b, e, n);
      // The whole rest of the id must be a number within the list: "set:12" gives entry 12, while
      // "set:12x" or an index past the end leaves built_in null and the card shows the title
      // alone.
      if (ec == std::errc() && end == e && n < built_ins().size()) built_in = &built_ins()[n];
      if (built_in) above = built_in->family;
    } else if (id.starts_with("file:")) {
      above = "Your presets";
    }
  }
  if (!above.empty())
    text_at(painter(), {cx, title_top - 8 - text_height(above, proportional(16)) / 2}, Anchor::centre, above, proportional(16),
            pal::dim_text);
  if (built_in && !built_in->description.empty()) {
    const FontUse use = kit().fonts.use(proportional(16));
    if (!use.font) return;
    // Wraps at 60 percent of the inner width but never under 200 points: 1000 gives 600. The
    // measured block is centred as a whole, and its lines stay left-aligned inside it.
    const float wrap = std::max(200.0f, 0.6f * f.bands.inner_width);
    const std::string& d = built_in->description;
    const ImVec2 size = use.font->CalcTextSizeA(use.size_px, FLT_MAX, wrap * pixels_per_point(),
                                                d.data(), d.data() + d.size());
    const float w_pt = size.x / pixels_per_point();
    painter()->AddText(use.font, use.size_px, at(cx - w_pt / 2, cy - 6), paint(pal::dim_text),
                       d.data(), d.data() + d.size(), wrap * pixels_per_point());
  }
}

}  // namespace

// Below the full level it draws one line of choosers, the mix row if wanted, and the picture, then
// returns. At the full level it stacks three rows of label, chooser and panels.
void sound_area(PanelFrame& f) {
  App& app = f.app;
  const Bands& b = f.bands;
  const float x0 = b.canvas.left, y0 = b.canvas.top, D = b.shift;
  const bool strings = live::plays_strings(app.params);
  const live::ListNames& names = f.state.list_names.names(app.params);
  const auto& lists = selections::all();

  if (app.sliders != live::kSlidersAll) {
    float x = x0 + 8;
    const float top = y0 + 246 - D, bottom = y0 + 266 - D;
    // With strings only the last list is offered. x moves on only after a drawn list, so that
    // chooser takes the left edge.
    for (int k = strings ? 2 : 0; k < 3; ++k) {
      label_box({x, top, x + 62, bottom}, kListColours[k], lists[k]->name);
      if (chooser(Id("list", k), {x + 68, top, x + 258, bottom}, names[k], kListColours[k]))
        f.out.actions.push_back(Action::list(static_cast<uint64_t>(k)));
      x += 258 + 28;
    }
    if (app.sliders == live::kSlidersMix) {
      const float K = b.canvas.bottom - 142;
      bottom_row(f, {x0 + 8, K - 186, b.canvas.right - 8, K}, false);
    }
    const std::optional<Rect> area = picture_area(b, app.sliders);
    const HeaderView view =
        app.sliders == live::kSlidersHidden ? HeaderView::Hidden : HeaderView::Mix;
    // The picture is tried only above 40 points of height, and the title card stands in only above
    // 60; between the two a failed picture leaves the area blank.
    const bool shown = area && area->height() > 40 && draw_header_picture(view, *area);
    if (!shown && area && area->height() > 60) title_card(f, *area);
    return;
  }

  const float W = b.inner_width;
  const float P = (W - 32) / 5;
  float r = y0 + 246 - D;
  // Panel heights of the three rows: 92 fits 3 slider rows, 246 fits 12 and 186 fits 9.
  const float heights[] = {92, 246, 186};
  // The null ends the first row after three panels; the drawing loop stops there.
  static const char* const kStringRows[2][4] = {{"Section", "Ensemble", "Playing", nullptr},
                                                {"Bow", "Tone", "Vibrato", "Start & end"}};
  for (int k = 0; k < 3; ++k) {
    const Color colour = kListColours[k];
    // Strings replace the first two lists by fixed rows with plain labels and no chooser; the
    // third list is shared by both instruments.
    if (strings && k < 2) {
      label_box({x0 + 8, r, x0 + 70, r + 20}, colour, k == 0 ? "Strings" : "Sound");
      text_at(painter(), {x0 + 80, r + 10}, Anchor::left,
              k == 0 ? "who plays, and how"
                     : "the bow, the strings' tone, the vibrato, how the notes start and end",
              proportional(12), pal::dim_text);
      for (int d = 0; d < 4 && kStringRows[k][d]; ++d) {
        const live::SliderGroup* g = group_titled(true, kStringRows[k][d]);
        const float left = x0 + 8 + d * (P + 8);
        panel(f, {left, r + 24, left + P, r + 24 + heights[k]}, kStringRows[k][d], colour,
              g ? std::span<const ParamId>(g->sliders) : std::span<const ParamId>());
      }
    } else {
      label_box({x0 + 8, r, x0 + 70, r + 20}, colour, lists[k]->name);
      if (chooser(Id("list", k), {x0 + 76, r, x0 + 246, r + 20}, names[k], colour))
        f.out.actions.push_back(Action::list(static_cast<uint64_t>(k)));
      std::string titles;
      for (std::string_view t : lists[k]->groups) titles += (titles.empty() ? "" : ", ") + std::string(t);
      text_at(painter(), {x0 + 260, r + 10}, Anchor::left,
              fmt::format("sets {}  \u00b7  key {}", titles, lists[k]->key), proportional(12),
              pal::dim_text);
      if (k < 2) {
        int d = 0;
        for (std::string_view t : lists[k]->groups) {
          // d advances before the Character branch, so that panel takes up a column like the
          // others and the next one lands beside it.
          const float left = x0 + 8 + d++ * (P + 8);
          const Rect pr{left, r + 24, left + P, r + 24 + heights[k]};
          if (t == "Character") {
            character_panel(f, pr);
            continue;
          }
          const live::SliderGroup* g = group_titled(false, t);
          panel(f, pr, t, colour, g ? std::span<const ParamId>(g->sliders) : std::span<const ParamId>());
        }
      }
      if (k == 2) bottom_row(f, {x0 + 8, r + 24, b.canvas.right - 8, r + 210}, true);
    }
    // 24 for the label line, then the panels, then a gap of 6: the second row starts 122 points
    // under the first, the third 276 under the second.
    r += 24 + heights[k] + 6;
  }
}

}  // namespace melvark::gui
