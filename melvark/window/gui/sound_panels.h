#pragma once
// The sound area of the main screen, between the slot strip and the information line: the
// sliders switch (Hidden, Mix & touch, All), slider rows and the titled panels that hold them,
// the Piano, Style and Space lists, the Character panel, and the header picture (header_picture.h)
// with the title card that stands in its place when the picture cannot be shown.
//
// Rows do not change the sound themselves: a drag, a wheel step or a click on a curve comes back
// as a `SliderEdit` for the caller to carry out with the App; the selected slider is written at
// once.

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "melvark-core/base/params.h"
#include "melvark/window/gui/screen_layout.h"
#include "melvark/window/gui/screen_records.h"

namespace melvark::gui {

struct PanelFrame {
  App& app;
  ScreenState& state;
  ScreenOut& out;
  const Bands& bands;
  const ScreenOptions& options;
};

void sliders_switch(PanelFrame& f, Rect r);
// One slider row; `name_width` 118 in panels, 80 for single rows.
void knob(PanelFrame& f, Rect row, ParamId id, float name_width);
// A titled box with one row per slider; rows that do not fit are left out.
void panel(PanelFrame& f, Rect r, std::string_view title, std::optional<Color> colour,
           std::span<const ParamId> sliders);
// The five boxes of mix settings; `notes` marks the boxes the lists do not set.
void bottom_row(PanelFrame& f, Rect row, bool notes);
// The velocity curve box of the MIDI keyboard (the bottom row's third box).
void velocity_box(PanelFrame& f, Rect r);
// The outgoing velocity for an input position x (0..1) under a curve.
int touch_out(const Touch& t, double x);
// Lists, panels and the title card for the current sliders view.
void sound_area(PanelFrame& f);

// ---- Geometry (no ImGui context needed) ----------------------------------------------------------

// The slider row's columns.
struct KnobLayout {
  float name_right = 0;   // the name column ends here
  float bar_left = 0, bar_right = 0;
  float value_right = 0;  // the value text's right edge
  Rect bar_sense;         // the bar's interaction area
  Rect mark;              // the curve mark (curve sliders only)
};
KnobLayout knob_layout(Rect row, float name_width, bool has_curve);
// The rows of a panel: row i's rectangle, and how many of n fit.
Rect panel_row(Rect panel, int i);
int panel_rows_fitting(Rect panel, int n);
// The three choices of the sliders switch after a caption ending at `caption_right`, given the
// labels' widths at 13 points.
std::array<Rect, 3> switch_choices(Rect r, float caption_right, std::array<float, 3> label_widths);
// The EQ graph in its panel: a value v in dB stands at y_of(v), +-12 dB at the area's edges.
struct EqLayout {
  Rect area;
  float column = 0, centre = 0, half = 0;
  float y_of(double db) const { return centre - half * static_cast<float>(db) / 12; }
  int band_at(float x) const;     // 0..7, the nearest band outside the area
  double db_at(float y) const;    // clamped to +-12
};
EqLayout eq_layout(Rect panel);
// The picture area of the Hidden (1) and Mix & touch (2) views; none in the All view.
std::optional<Rect> picture_area(const Bands& b, uint8_t sliders_level);

}  // namespace melvark::gui
