#pragma once
// Where things lie on the main screen, and the rules that turn a pointer or a level into what is
// painted: the bands of the canvas, the slots, the keyboard and its hit test, the meters and the
// timeline's bars. No Dear ImGui context is needed, so all of it is tested without a display.
//
// The canvas is 1600 points wide and 992 high (938 inside a plug-in host, which has no file row:
// every band below it moves up by 54 points). Positions are in points of the canvas.

#include "melvark-core/signal/loudness.h"
#include "melvark/window/gui/widgets.h"

#include <array>
#include <optional>
#include <span>
#include <string>

namespace melvark::gui {

// The rows of the main screen, top to bottom.
struct Bands {
  Rect canvas;
  bool host = false;
  float shift = 0;  // 54 inside a plug-in host, else 0
  float inner_width = 0;  // between the 8-point margins
  Rect header;            // header bar
  float stats_y = 0;      // centre line of the statistics line
  float pieces_y = 0;     // centre line of the status pieces line
  Rect file_row;          // buttons' row (window program only)
  Rect timeline;          // the timeline box (window program only)
  Rect sliders_switch;
  Rect button_row;
  Rect slot_strip;        // slots and, in the window program, the MIDI-out box
  Rect midi_out;          // empty inside a plug-in host
  Rect lists;             // lists and panels, down to the information line
  Rect information;
  Rect status;            // the status line, 18 high
  Rect keyboard;          // the keys only
  float pedals_left = 0;  // the pedal column, 112 wide
};
Bands main_bands(Rect canvas, bool host);

// Slot i (0..3) in the strip.
Rect slot_rect(const Bands& b, int slot);
// Pedal row i (0 sustain, 1 sostenuto, 2 soft).
Rect pedal_rect(const Bands& b, int pedal);

// ---- Keyboard --------------------------------------------------------------------------------

inline constexpr int kLowestKey = 21;   // A0
inline constexpr int kHighestKey = 108;  // C8
inline constexpr int kWhiteKeys = 52;

bool is_white_key(int key);

// The 88 keys laid out in a rectangle: 52 white keys of width t (at most 28), centred.
struct KeyboardLayout {
  float left = 0, right = 0, top = 0, bottom = 0;
  float white = 0;  // t
  float height() const { return bottom - top; }
  float black_bottom() const { return top + 0.62f * height(); }
  Rect key(int key) const;  // white keys leave a one-point gap at their right
  // The key under a point inside the keyboard (bounds included), black keys first; none outside.
  std::optional<int> key_at(Point p) const;
  // The velocity of a press at height y on a key: 4 at its top edge, 120 at its front end.
  int velocity(int key, float y) const;
};
KeyboardLayout keyboard_layout(Rect r);

// ---- Meters ----------------------------------------------------------------------------------

// The scale runs from -60 dB at the left end to 0 dB at the right; 0 for a level of 1e-6 or less.
float meter_fraction(float level);
// The painted segments from the meter's left edge mx: green, accent, red; an empty one has its
// right edge at or before its left.
struct MeterSegments {
  float green_right = 0, accent_left = 0, accent_right = 0, red_left = 0, red_right = 0;
};
MeterSegments meter_segments(float mx, float level);
// "{:.1} dB" of the hold, -99.9 when silent.
std::string meter_readout(float hold);

// ---- Timeline --------------------------------------------------------------------------------

// One activity bar: its x offset from the timeline's start and its height in points.
struct Bar {
  int index = 0;
  float height = 0;
};
// The bars for a usable width w: one every 3 points, each the tallest profile value it covers.
std::vector<Bar> activity_bars(std::span<const float> profile, float usable_width);

// ---- Texts -----------------------------------------------------------------------------------

// The information line's numbers: "{:.0}" from 100 up or for a whole number from 10 up, else
// "{:.1}" from 10 up, else "{:.2}".
std::string info_number(double v);
// The file row's Render and Make video captions from their progress in thousandths (none: not
// running): "Rendering {:.0}% (stop)" rounds, "Making video {}%\u2026" drops the fraction.
std::string render_caption(std::optional<uint32_t> thousandths);
std::string video_caption(std::optional<uint32_t> thousandths);
// The status piece of a running render: "rendering to audio {:.0}%".
std::string render_piece(uint32_t thousandths);
// The Files button's caption: "Files: {}, {}\u2026" of the level's and the ending's names.
std::string files_caption(const FileLevel& level, const FileEnding& ending);
// A slot's one-line summary of its layer settings; empty for a slot that is off and unchanged.
std::string layer_summary(bool on, float level_db, uint16_t channels, int octave, float delay_ms);
// The brightness of a slot's light t seconds after a note began on its layer.
float light_brightness(double t_s, bool heard);

}  // namespace melvark::gui
