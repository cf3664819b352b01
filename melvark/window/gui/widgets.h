#pragma once
// The widget kit: painter-level widgets and the fixed dark palette shared by every hand-painted
// surface of the window (main screen, slider panels, bottom row, button row, dialogs).
//
// Geometry is in points of the fixed canvas; the kit turns points into pixels with the context's
// pixels per point (`Kit::fonts.pixels_per_point()`), the canvas's origin being the top-left of
// the display. Widgets work on the current Dear ImGui window (the "region"): they paint with its
// draw list, clipped to it, and keep no state of their own; ImGui keeps hover, press and drag
// per identifier, so identifiers must stay the same from frame to frame. Only `act`, `hint` and
// `tick` take part in the window's layout; the others are placed by the caller's rectangle.
//
// How the kit bends Dear ImGui 1.86 to this model:
// - Colours are straight (not premultiplied) RGBA; every colour a widget paints goes through
//   ImGui::GetColorU32, so a region inside BeginDisabled() is faded as ImGui's own widgets are.
// - Where explicitly placed widgets overlap, the one drawn last (topmost) takes the pointer: each
//   allows later items to overlap it, and gives up its hover when another took the pointer in the
//   previous frame. (ImGui alone lets the first one win.)
// - In a disabled region nothing senses the pointer and nothing reports a click.
// - Clicks are the primary button pressed and released over the widget.
//
// Lifecycle: `prepare(kit)` once per ImGui context before its first frame (fonts, dark theme);
// between frames, when `kit.fonts.stale()`, `rebuild_fonts()` and upload the atlas texture again
// (with the OpenGL back end: ImGui_ImplOpenGL3_DestroyFontsTexture, then CreateFontsTexture).

#include "melvark/window/gui/fonts.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ImDrawList;

namespace melvark::gui {

// An opaque or translucent colour, straight alpha.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend constexpr bool operator==(Color, Color) = default;
};

namespace palette {
inline constexpr Color text{214, 218, 226};
inline constexpr Color dim_text{126, 134, 148};
inline constexpr Color control{50, 60, 80};
inline constexpr Color control_hovered{72, 82, 102};
inline constexpr Color control_pressed{94, 104, 124};
inline constexpr Color panel{23, 26, 32};
inline constexpr Color border{52, 58, 70};
inline constexpr Color faint_grid{30, 34, 44};
inline constexpr Color accent{235, 200, 50};
inline constexpr Color blue{58, 150, 221};
inline constexpr Color light_blue{98, 190, 255};
inline constexpr Color changed{200, 90, 210};
inline constexpr Color green{60, 210, 90};
inline constexpr Color ticked{30, 92, 50};
inline constexpr Color ticked_hovered{52, 114, 72};
inline constexpr Color mix_blue{70, 150, 255};
inline constexpr Color white{255, 255, 255};
}  // namespace palette

// Lightening under the pointer: the same amount added to red, green and blue, saturating.
inline constexpr int kHoverLift = 22;
inline constexpr int kPressLift = 44;

Color lighten(Color c, int amount);
// A box border in a caller's colour: the colour at 70 % opacity. Premultiplied, each channel
// becomes trunc(c x 0.7 + 0.5); drawn with straight alpha that is the colour itself at that alpha.
Color at_70_percent(Color c);

struct Point {
  float x = 0, y = 0;
};

struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;
  float width() const { return right - left; }
  float height() const { return bottom - top; }
  float centre_x() const { return (left + right) / 2; }
  float centre_y() const { return (top + bottom) / 2; }
  bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
};

// Where a text's anchor point lies on it; always at its vertical centre.
enum class Anchor { left, centre, right };

// The identifier of an explicitly placed widget: a text, or a text and an index for rows of
// like widgets. Combined with the current window's identifier.
struct Id {
  Id(std::string_view text) : text(text) {}
  Id(const char* text) : text(text) {}
  Id(std::string_view text, int index) : text(text), index(index) {}
  std::string_view text;
  std::optional<int> index;
};

// ---- Pure geometry and colour rules (no ImGui context needed)
// ------------------------------------

// Fills of the stateful widgets.
Color button_fill(Color fill, bool hovered, bool held);
Color chooser_fill(bool hovered, bool held);
Color tick_fill(bool set, bool hovered);

// The small slider laid out in its row rectangle.
struct SliderLayout {
  float track_start = 0, track_end = 0, centre_y = 0;
  Rect sense;  // the interaction area
  float knob_x(float value, float minimum, float maximum) const;
  float value_at(float pointer_x, float minimum, float maximum) const;
};
SliderLayout small_slider_layout(Rect row);

// The chooser shows its whole text in a tooltip when the text is wider than this.
float chooser_text_room(Rect r);
bool chooser_needs_tip(float text_width_pt, Rect r);
// The chooser's downward arrow: three corners.
struct Triangle {
  Point a, b, c;
};
Triangle chooser_arrow(Rect r);

// ---- Context ---------------------------------------------------------------------------------

// The kit's state per ImGui context: its fonts and scale, and the program icon's texture. It is
// reached through the context's io.UserData, which the kit owns.
// A header picture's texture (header_picture.h): tried once; a name of 0 after trying is a picture
// that could not be shown.
struct HeaderTexture {
  bool tried = false;
  unsigned name = 0;
  int width = 0, height = 0;
};

struct Kit {
  Fonts fonts;
  unsigned icon_texture = 0;  // an OpenGL texture name; 0 until first asked for
  int icon_decodes = 0;
  std::array<HeaderTexture, 2> headers{};  // the Hidden and the Mix & touch views' pictures
  // Textures uploaded so far (fonts, pictures): OpenGL may give a new texture a name that an
  // old one had, which a painted frame's fingerprint alone would not tell apart.
  uint64_t texture_uploads = 0;
};

// Attaches the kit to the current context, bakes its fonts and sets the dark theme. The atlas's
// texture must be uploaded by the renderer afterwards.
void prepare(Kit& kit);
Kit& kit();
// Counts a texture upload in the current context's kit, when it has one.
void note_texture_upload();
// Bakes the fonts again (after a change of scale or a newly asked size) and points ImGui's
// default font at the new proportional 13-point face. Only between frames.
void rebuild_fonts();
float pixels_per_point();
// Sets the scale: ImGui's own style sizes follow it, and the fonts are rebaked before the next
// frame.
void set_pixels_per_point(float pixels_per_point);

// ---- Text ------------------------------------------------------------------------------------

// The width in points of the text laid out on one line in the font at the current scale.
float width(std::string_view text, Font font);
float text_width(std::string_view text, const Font& font);

// Paints a text with its anchor at a point (the anchor at the text's vertical centre).
void text_at(ImDrawList* painter, Point at, Anchor anchor, std::string_view text, Font font,
             Color colour);

// Paints a text at the rectangle's left edge, vertically centred, cut at the rectangle's edges.
void words_in(Rect r, std::string_view text, Font font, Color colour);

// `text` in lines that break only between words (at spaces): the last line at most `last_width`
// points wide, every line above it at most `upper_width`, no more than `max_lines` (at least 1),
// as few as it takes. A text that still does not fit ends its last line with "…" after the last
// whole word that fits; a word wider than its line stands alone on it.
std::vector<std::string> lines_between_words(std::string_view text, Font font, float last_width,
                                             float upper_width, std::size_t max_lines);

// ---- Widgets ---------------------------------------------------------------------------------

// A titled box: a rounded panel with a 1-point border, its title at the top left in "strong".
void frame(Rect r, std::string_view title, std::optional<Color> colour = std::nullopt);

// A standard ImGui button laid out by the window, label in text colour at 13 points; true when
// clicked.
bool act(std::string_view label, Color fill);

// A dim label at 12.5 points laid out by the window, wrapped at its width.
void hint(std::string_view text);

// A tick box with its label laid out by the window; true when clicked (the caller flips its state).
// The label is also its identifier; "##" and what follows are not shown ("On##2").
bool tick(bool state, std::string_view label);
// Paints a tick box into a rectangle.
void tick_mark(ImDrawList* painter, Rect r, bool set, bool hovered);

// A flat button in a rectangle; true when clicked.
bool button(Id id, Rect r, std::string_view label, Color fill, Color label_colour);
// The same with a tooltip while hovered.
bool tip_button(std::string_view id, Rect r, std::string_view label, Color fill, Color label_colour,
                std::string_view tip);

// A drop-down-looking field that opens a list elsewhere; true when clicked.
bool chooser(Id id, Rect r, std::string_view current, Color colour);

// A compact slider with its label and value text in one row; the new value on a click or a drag.
// It neither rounds nor stores the value.
std::optional<float> small_slider(Id id, Rect row, std::string_view label, float value,
                                  float minimum, float maximum, std::string_view value_text,
                                  bool enabled);

// An explicitly placed interaction area for surfaces the kit has no widget for (a slot's box, the
// timeline, the keys); topmost wins as for the kit's widgets. `pressed_now`: held since this frame.
struct Sense {
  bool hovered = false, held = false, clicked = false, pressed_now = false;
};
Sense sense(Id id, Rect r);
// A hover text beside the pointer, in the kit's tooltip look.
void show_tip(std::string_view text);

// ---- Pictures --------------------------------------------------------------------------------

// An 8-bit RGBA picture, not premultiplied, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// Decodes PNG bytes to RGBA; a picture that cannot be decoded becomes 1 x 1 fully transparent.
Image decode_png(std::span<const unsigned char> png);

// Uploads an RGBA image to a new OpenGL texture with linear filtering, clamped edges and mipmaps,
// leaving the texture bound before still bound. Returns its name, or 0 when none could be made.
// Needs an OpenGL context current.
unsigned upload_texture(const Image& image);

// The program icon, 256 x 256 RGBA, as PNG bytes carried in the program (also the window's icon).
std::span<const unsigned char> icon_png();

// The program icon as a texture for ImGui::Image or a draw list: decoded and uploaded at most
// once per context, with linear filtering, clamped edges and mipmaps. Needs the context's OpenGL
// context current. `drop_textures` deletes it while that OpenGL context still exists.
void* icon();
void drop_textures();

}  // namespace melvark::gui
