#pragma once
// The window's fonts: three families baked from faces carried in the program, at the sizes the
// screens ask for and at the window's current pixels per point.
//
// Dear ImGui 1.86 draws text from glyphs baked once into a font atlas at a fixed pixel size, and
// has no idea of points. So a font here is a family and a size in points; the atlas holds one
// baked font per (family, size) at size x pixels per point. A size asked for that is not baked
// yet is drawn from the nearest baked size of its family, scaled, and is baked at the next
// rebuild; a change of scale also asks for a rebuild. Rebuilding happens between frames
// (`Fonts::rebuild`), after which the renderer must upload the atlas texture again.
//
// Families, each a primary face with the others merged in for glyphs it lacks:
//   proportional  Inter Regular, then JetBrains Mono
//   strong        Inter SemiBold, then Inter Regular, then JetBrains Mono
//   mono          JetBrains Mono, then Inter Regular
// On Windows the system's Segoe UI comes first in "proportional" and "strong", and Segoe UI
// Semibold before it in "strong", when the fonts folder has them (system_fonts.h).

#include <initializer_list>
#include <map>
#include <utility>

struct ImFont;
struct ImFontAtlas;

namespace melvark::gui {

enum class Family { proportional, strong, mono };

struct Font {
  Family family = Family::proportional;
  float size_pt = 13;
};

constexpr Font proportional(float size_pt) { return {Family::proportional, size_pt}; }
constexpr Font strong(float size_pt) { return {Family::strong, size_pt}; }
constexpr Font mono(float size_pt) { return {Family::mono, size_pt}; }

// A baked font and the pixel size to draw it at (the asked size, even when the baked one differs).
struct FontUse {
  ImFont* font = nullptr;
  float size_px = 0;
};

class Fonts {
 public:
  Fonts();

  // Bakes every wanted size at the current pixels per point into the atlas, replacing what it
  // held. The atlas's texture must be uploaded again afterwards.
  void rebuild(ImFontAtlas& atlas);
  // True when a size was asked for that is not baked, or the scale changed since the last rebuild.
  bool stale() const { return stale_; }

  float pixels_per_point() const { return pixels_per_point_; }
  void set_pixels_per_point(float pixels_per_point);

  // The baked font for a family and size; notes the size for the next rebuild when it is not
  // baked. Before the first rebuild there is none (font == nullptr).
  FontUse use(Font font);

  // Wants only these sizes (and the toolkit's default, proportional 13) until `want_kit`: a
  // first frame that shows one line bakes two sizes instead of the kit's.
  void want_only(std::initializer_list<Font> fonts);
  // Wants the widget kit's own sizes, as a new `Fonts` does.
  void want_kit();

 private:
  // Sizes are kept in tenths of a point so that 12.5 and 13 are distinct keys and rounding noise is
  // not.
  using Key = std::pair<Family, int>;
  std::map<Key, ImFont*> baked_;
  std::map<Key, bool> wanted_;
  float pixels_per_point_ = 1;
  float baked_pixels_per_point_ = 0;
  bool stale_ = true;
};

}  // namespace melvark::gui
