/*
 * Measures, fits and draws single lines of text with FreeType, choosing a face for each character.
 * Making a `Fonts` opens the faces from bytes in memory and puts them behind one shared pointer.
 * Measuring and drawing both go through the same choice of face and the same whole-pixel advances,
 * so a width found while fitting is the width drawn. Drawing also sets the size on the shared
 * faces, which is state that each copy of a `Fonts` sees.
 */
#include "melvark/video/video_text.h"
#include "melvark-core/formats/utf8.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/paths.h"
#include "melvark/desktop.h"

namespace melvark {

// Written at build time from the font files (cmake/embed_file.cmake).
namespace builtin_fonts {
extern const std::span<const unsigned char> manrope_semibold;
extern const std::span<const unsigned char> manrope_extrabold;
extern const std::span<const unsigned char> dejavu_sans_bold;
}  // namespace builtin_fonts

namespace {

constexpr char32_t kEllipsis = 0x2026;
// A face that declares no units per em is read as the common PostScript value.
constexpr float kDefaultUnitsPerEm = 1000.0f;

// Rounds halves away from zero, as text positions, advances and text blending do.
float round_away(float v) { return std::round(v); }

}  // namespace

FontFiles FontFiles::builtin() {
  return {builtin_fonts::manrope_semibold, builtin_fonts::manrope_extrabold,
          builtin_fonts::dejavu_sans_bold, {}, {}};
}

// The parsed faces, shared by every copy of a `Fonts`. Slots 2 and 3 are the one fallback face,
// 4 and 5 the system's faces (null when absent), whose bytes are kept here.
struct Fonts::Faces {
  FT_Library library = nullptr;
  FT_Face manrope[2] = {nullptr, nullptr};
  FT_Face fallback = nullptr;
  FT_Face system[2] = {nullptr, nullptr};
  // FreeType reads a memory face from the caller's buffer without copying it. As a member, this is
  // freed after the destructor's body has closed the faces.
  SystemBytes system_bytes;

  Faces() = default;
  Faces(const Faces&) = delete;
  Faces& operator=(const Faces&) = delete;
  ~Faces() {
    // The faces go before the library, because closing the library also destroys the faces still
    // open in it.
    for (FT_Face f : manrope)
      if (f) FT_Done_Face(f);
    for (FT_Face f : system)
      if (f) FT_Done_Face(f);
    if (fallback) FT_Done_Face(fallback);
    if (library) FT_Done_FreeType(library);
  }

  FT_Face slot(int index) const {
    return index < 2 ? manrope[index] : index < 4 ? fallback : system[index - 4];
  }
  static float units_per_em(FT_Face face) {
    // The result is a divisor in the advances, so it must not be zero.
    return face->units_per_EM == 0 ? kDefaultUnitsPerEm : static_cast<float>(face->units_per_EM);
  }
};

Result<Fonts> Fonts::make() {
  // Read for this painter alone, and kept with its faces.
  SystemBytes system;
  if (const std::optional<std::filesystem::path> folder = desktop::system_fonts_folder()) {
    const char* const names[2] = {"seguisb.ttf", "segoeuib.ttf"};
    for (std::size_t i = 0; i < 2; ++i) {
      Result<std::vector<std::uint8_t>> bytes =
          read_file_bytes(platform::text_of(*folder / names[i]));
      // A file that cannot be read leaves its entry empty, which later counts as an absent face.
      if (bytes) system[i] = std::move(*bytes);
    }
  }
  return make(FontFiles::builtin(), std::move(system));
}

Result<Fonts> Fonts::make(const FontFiles& files) { return make(files, SystemBytes{}); }

Result<Fonts> Fonts::make(FontFiles files, SystemBytes system) {
  auto faces = std::make_shared<Faces>();
  // The bytes move to their final owner before any span is taken, so the spans set below stay good
  // as long as the faces do.
  for (std::size_t i = 0; i < 2; ++i) faces->system_bytes[i] = std::move(system[i]);
  if (!faces->system_bytes[0].empty()) files.system_semibold = faces->system_bytes[0];
  if (!faces->system_bytes[1].empty()) files.system_bold = faces->system_bytes[1];
  if (FT_Init_FreeType(&faces->library) != 0) {
    // The destructor closes a library that is not null, so a failed start must leave null here.
    faces->library = nullptr;
    return fail("Manrope is built in");
  }
  const auto open = [&](std::span<const std::uint8_t> bytes, FT_Face& face) {
    if (bytes.empty() || FT_New_Memory_Face(faces->library, bytes.data(),
                                            static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
      // Null marks the slot as absent, both for the destructor and for the choice of a face.
      face = nullptr;
      return false;
    }
    return true;
  };
  if (!open(files.semibold, faces->manrope[0]) || !open(files.extrabold, faces->manrope[1])) {
    return fail("Manrope is built in");
  }
  if (!open(files.fallback, faces->fallback)) return fail("DejaVu Sans Bold is built in");
  // The results are not looked at: a system face is optional, and its slot just stays null.
  open(files.system_semibold, faces->system[0]);
  open(files.system_bold, faces->system[1]);
  return Fonts(std::move(faces));
}

Fonts::Choice Fonts::face(Weight weight, char32_t c) const {
  // The weight's number is its slot, and the others follow by offset. ExtraBold tries slot 1, then
  // 5, then 3, and returns to 1 with glyph 0.
  const int primary = static_cast<int>(weight);
  if (FT_UInt glyph = FT_Get_Char_Index(faces_->slot(primary), c); glyph != 0)
    return {primary, glyph};
  // White space the primary face lacks stops here, so no other face's glyph is borrowed for it.
  if (white_space(c)) return {primary, 0};
  if (FT_Face system = faces_->slot(primary + 4)) {
    if (FT_UInt glyph = FT_Get_Char_Index(system, c); glyph != 0) return {primary + 4, glyph};
  }
  if (FT_UInt glyph = FT_Get_Char_Index(faces_->slot(primary + 2), c); glyph != 0)
    return {primary + 2, glyph};
  return {primary, 0};
}

std::vector<Fonts::Advance> Fonts::advances(std::u32string_view text, Weight weight,
                                            float size) const {
  std::vector<Advance> out;
  out.reserve(text.size());
  for (char32_t c : text) {
    const Choice choice = face(weight, c);
    FT_Face f = faces_->slot(choice.slot);
    FT_Fixed units = 0;
    // Unscaled advances come in font units. 600 units at size 48 in a face of 1000 units per em
    // give 28.8, rounded to 29 pixels; a failed lookup counts as no width.
    if (FT_Get_Advance(f, choice.glyph, FT_LOAD_NO_SCALE, &units) != 0) units = 0;
    out.push_back({c, round_away(static_cast<float>(units) * size / Faces::units_per_em(f))});
  }
  return out;
}

std::vector<Fonts::Advance> Fonts::advances(std::string_view text, Weight weight,
                                            float size) const {
  return advances(code_points(text), weight, size);
}

float Fonts::width(std::u32string_view text, Weight weight, float size) const {
  float sum = 0;
  for (const Advance& a : advances(text, weight, size)) sum += a.px;
  return sum;
}

float Fonts::width(std::string_view text, Weight weight, float size) const {
  return width(code_points(text), weight, size);
}

Fonts::Fitted Fonts::fit(std::string_view text, Weight weight, float size, float min_size,
                         float max_width) const {
  const std::u32string chars = code_points(text);
  // From 60 with a `min_size` of 56, the loop measures 60 and 58, and the test after it measures
  // 56.
  while (size > min_size) {
    if (width(chars, weight, size) <= max_width) break;
    size -= 2;
  }
  if (width(chars, weight, size) <= max_width) return {std::string(text), size};
  // Tries the whole text with the ellipsis first, then one character less each time. If nothing
  // fits, n ends at 0 and the prefix is empty.
  std::size_t n = chars.size();
  for (; n >= 1; --n) {
    std::u32string candidate = chars.substr(0, n);
    candidate.push_back(kEllipsis);
    if (width(candidate, weight, size) <= max_width) break;
  }
  // A prefix of "Blue " becomes "Blue…", with no gap before the ellipsis.
  std::u32string cut = chars.substr(0, n);
  while (!cut.empty() && white_space(cut.back())) cut.pop_back();
  cut.push_back(kEllipsis);
  return {utf8_of(cut), size};
}

void Fonts::draw(Picture& canvas, std::string_view text, Weight weight, float size, float x,
                 float y, bool centred, Rgb colour) const {
  const std::u32string chars = code_points(text);
  const std::vector<Advance> list = advances(chars, weight, size);
  float total = 0;
  for (const Advance& a : list) total += a.px;
  if (centred) x -= total / 2;
  // The start is rounded once and the advances are whole, so no rounding error builds up along the
  // line.
  long pen = std::lround(x);
  const long baseline = std::lround(y);
  const auto width = static_cast<long>(canvas.width), height = static_cast<long>(canvas.height);
  const float ink[3] = {static_cast<float>(colour.r), static_cast<float>(colour.g),
                        static_cast<float>(colour.b)};
  for (const Advance& a : list) {
    // Neighbouring characters may come from different faces, each with its own current size, so
    // the size is set again for each character.
    const Choice choice = face(weight, a.character);
    FT_Face f = faces_->slot(choice.slot);
    // Whole 26.6 sizes at 72 dots per inch: one em is `size` pixels.
    const bool drawn =
        FT_Set_Char_Size(f, 0, static_cast<FT_F26Dot6>(std::lround(size * 64.0f)), 72, 72) == 0 &&
        FT_Load_Glyph(f, choice.glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        f->glyph->format == FT_GLYPH_FORMAT_OUTLINE && f->glyph->outline.n_contours > 0 &&
        FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) == 0;
    if (drawn) {
      const FT_Bitmap& bitmap = f->glyph->bitmap;
      // `bitmap_top` counts upwards from the baseline while canvas rows count downwards, hence the
      // subtraction.
      const long left = pen + f->glyph->bitmap_left, top = baseline - f->glyph->bitmap_top;
      for (long row = 0; row < static_cast<long>(bitmap.rows); ++row) {
        const long cy = top + row;
        if (cy < 0 || cy >= height) continue;
        // Rows are `pitch` bytes apart, which can be more than the bitmap's width.
        const unsigned char* src = bitmap.buffer + row * bitmap.pitch;
        for (long col = 0; col < static_cast<long>(bitmap.width); ++col) {
          const long cx = left + col;
          if (cx < 0 || cx >= width || src[col] == 0) continue;
          // Coverage 51 is 0.2: a channel at 100 moving towards 200 becomes 120.
          const float coverage = src[col] / 255.0f;
          std::uint8_t* px = &canvas.pixels[(static_cast<std::size_t>(cy) * canvas.width +
                                             static_cast<std::size_t>(cx)) *
                                            3];
          for (int ch = 0; ch < 3; ++ch) {
            const float v = px[ch];
            px[ch] = static_cast<std::uint8_t>(
                std::clamp(round_away(v + (ink[ch] - v) * coverage), 0.0f, 255.0f));
          }
        }
      }
    }
    // The pen also moves past a character that drew nothing, such as a space.
    pen += static_cast<long>(a.px);
  }
}

}  // namespace melvark
