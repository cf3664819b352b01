// Every text of a song video (title, second line, "Made with" line, web address, end card) is
// measured and drawn here. Two Manrope faces (SemiBold and ExtraBold) and DejaVu Sans Bold as the
// per-character fallback are carried in the program; FreeType parses them and turns outlines
// into coverage. Around it the rules are ours: advances in whole pixels (halves away from zero),
// no kerning, one line, fitting by shrinking in steps of 2 and then cutting with "…", and
// blending straight into an RGB24 `Picture`.
//
// Lifecycle: `Fonts::make` once per painter; `fit` and `draw` while the painter prepares its still
// layers; nothing per frame. A `Fonts` and its copies share their faces and belong to one thread
// at a time (FreeType faces keep their current size).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/video/picture.h"

namespace melvark {

// The font files as bytes; they must outlive every `Fonts` made from them.
struct FontFiles {
  std::span<const std::uint8_t> semibold;   // Manrope SemiBold
  std::span<const std::uint8_t> extrabold;  // Manrope ExtraBold
  std::span<const std::uint8_t> fallback;   // DejaVu Sans Bold, for characters Manrope lacks
  // The system's own faces of the two weights, tried before the carried fallback (Segoe UI
  // Semibold and Bold from Windows' fonts folder); empty when the system has none (Linux).
  std::span<const std::uint8_t> system_semibold;
  std::span<const std::uint8_t> system_bold;

  // The files built into the program.
  static FontFiles builtin();
};

class Fonts {
 public:
  // The regular text weight draws with SemiBold, the heavy one with ExtraBold; both fall back
  // to the same face.
  enum class Weight : std::uint8_t { SemiBold = 0, ExtraBold = 1 };

  // Face slots: 0 SemiBold, 1 ExtraBold, 2 the SemiBold fallback, 3 the ExtraBold fallback
  // (both the carried face), 4 and 5 the system's faces of the two weights.
  struct Choice {
    int slot = 0;
    unsigned glyph = 0;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Advance {
    char32_t character = 0;
    float px = 0;  // always a whole number
  };
  struct Fitted {
    std::string text;
    float size = 0;
    friend bool operator==(const Fitted&, const Fitted&) = default;
  };

  // The built-in faces, and the system's Segoe UI Semibold and Bold where its fonts folder has
  // them (read whole now: a face added later is not seen). A built-in face that does not parse
  // is our own fault, but the plug-in hosts this code, so it is a message ("Manrope is built
  // in", "DejaVu Sans Bold is built in"), never an abort; a system face that does not is left
  // out.
  static Result<Fonts> make();
  static Result<Fonts> make(const FontFiles& files);

  // The face and glyph that draw `c`: the weight's Manrope face when it has the character, else
  // the system's face of the weight, else the carried fallback, when it has it (never for white
  // space), else Manrope's missing-glyph shape.
  Choice face(Weight weight, char32_t c) const;

  // One entry per character of the UTF-8 text: the glyph's advance at `size` (pixels per em),
  // rounded to whole pixels, halves away from zero.
  std::vector<Advance> advances(std::string_view text, Weight weight, float size) const;
  float width(std::string_view text, Weight weight, float size) const;

  // Shrinks from `size` in steps of 2 while above `min_size` until the text is at most
  // `max_width` wide; if it still does not fit, cuts it to the longest prefix that fits with
  // "…" appended (trailing white space of the prefix removed, "…" alone when nothing fits).
  Fitted fit(std::string_view text, Weight weight, float size, float min_size,
             float max_width) const;

  // Draws the text with its pen starting at x (or centred on x) on the baseline y, both rounded
  // to whole pixels halves away from zero. Each covered pixel moves toward the colour by its
  // coverage; pixels outside the canvas are dropped, never wrapped.
  void draw(Picture& canvas, std::string_view text, Weight weight, float size, float x, float y,
            bool centred, Rgb colour) const;

 private:
  struct Faces;
  using SystemBytes = std::array<std::vector<std::uint8_t>, 2>;
  // `system`: the system faces' bytes, kept with the faces (in place of the files' spans).
  static Result<Fonts> make(FontFiles files, SystemBytes system);
  explicit Fonts(std::shared_ptr<const Faces> faces) : faces_(std::move(faces)) {}
  std::vector<Advance> advances(std::u32string_view text, Weight weight, float size) const;
  float width(std::u32string_view text, Weight weight, float size) const;

  std::shared_ptr<const Faces> faces_;
};

}  // namespace melvark
