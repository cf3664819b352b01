#include "melvark/window/gui/fonts.h"

#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "melvark/window/gui/system_fonts.h"

namespace melvark::gui {

namespace embedded {
extern const std::span<const unsigned char> inter_regular;
extern const std::span<const unsigned char> inter_semibold;
extern const std::span<const unsigned char> jetbrains_mono;
}  // namespace embedded

namespace {

// What the screens write: Latin with its extensions, general punctuation (dashes, ellipsis,
// bullets), arrows, the minus sign and other mathematical signs, and the geometric shapes of
// play, stop and record marks.
const ImWchar kRanges[] = {
    0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190,
    0x21FF, 0x2200, 0x22FF, 0x25A0, 0x25FF, 0,
};

// The sizes the widget kit itself draws with, and its boxes' title and text: a box then opens on
// the fonts at hand, not after a new atlas (which under a busy machine's allocator took seconds).
// The screens add theirs as they ask.
const Font kKitFonts[] = {proportional(13), proportional(12.5f), strong(13), mono(12),
                          strong(14),       proportional(14)};

int tenths(float size_pt) { return static_cast<int>(std::lround(size_pt * 10)); }

ImFont* add_face(ImFontAtlas& atlas, std::span<const unsigned char> data, float size_px,
                 bool merge) {
  ImFontConfig config;
  // The bytes live in the program; the atlas must not free them.
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = merge;
  // Horizontal oversampling sharpens small text; large text does not need it and would make
  // the atlas grow with the square of the scale.
  config.OversampleH = size_px < 24 ? 2 : 1;
  config.OversampleV = 1;
  config.PixelSnapH = false;
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                    static_cast<int>(data.size()), size_px, &config, kRanges);
}

}  // namespace

Fonts::Fonts() { want_kit(); }

void Fonts::want_only(std::initializer_list<Font> fonts) {
  wanted_.clear();
  wanted_[{Family::proportional, tenths(13)}] = true;
  for (const Font& f : fonts) wanted_[{f.family, tenths(f.size_pt)}] = true;
  stale_ = true;
}

void Fonts::want_kit() {
  for (const Font& f : kKitFonts) {
    if (wanted_.emplace(Key{f.family, tenths(f.size_pt)}, true).second) stale_ = true;
  }
}

void Fonts::set_pixels_per_point(float pixels_per_point) {
  pixels_per_point_ = pixels_per_point;
  if (pixels_per_point != baked_pixels_per_point_) stale_ = true;
}

void Fonts::rebuild(ImFontAtlas& atlas) {
  atlas.Clear();
  baked_.clear();
  for (const auto& [key, unused] : wanted_) {
    const float size_px = key.second / 10.0f * pixels_per_point_;
    // The family's faces in order: the system's first (system_fonts.h), then the carried ones;
    // the first is the font, the others fill in the glyphs it lacks.
    const SystemFaces& system = system_faces();
    std::vector<std::span<const unsigned char>> faces;
    auto system_face = [&](const std::vector<unsigned char>& bytes) {
      if (!bytes.empty()) faces.emplace_back(bytes);
    };
    switch (key.first) {
      case Family::proportional:
        system_face(system.words);
        faces.emplace_back(embedded::inter_regular);
        faces.emplace_back(embedded::jetbrains_mono);
        break;
      case Family::strong:
        system_face(system.strong);
        system_face(system.words);
        faces.emplace_back(embedded::inter_semibold);
        faces.emplace_back(embedded::inter_regular);
        faces.emplace_back(embedded::jetbrains_mono);
        break;
      case Family::mono:
        faces.emplace_back(embedded::jetbrains_mono);
        faces.emplace_back(embedded::inter_regular);
        break;
    }
    ImFont* font = nullptr;
    for (std::span<const unsigned char> face : faces) {
      ImFont* added = add_face(atlas, face, size_px, font != nullptr);
      if (!font) font = added;
    }
    baked_[key] = font;
  }
  atlas.Build();
  baked_pixels_per_point_ = pixels_per_point_;
  stale_ = false;
}

FontUse Fonts::use(Font font) {
  const Key key{font.family, tenths(font.size_pt)};
  const float size_px = font.size_pt * pixels_per_point_;
  if (auto it = baked_.find(key); it != baked_.end()) return {it->second, size_px};
  if (wanted_.emplace(key, true).second) stale_ = true;
  // Until the next rebuild: the nearest baked size of the same family, drawn scaled.
  ImFont* nearest = nullptr;
  int best = 0;
  for (const auto& [k, f] : baked_) {
    if (k.first != font.family) continue;
    const int distance = std::abs(k.second - key.second);
    if (!nearest || distance < best) {
      nearest = f;
      best = distance;
    }
  }
  return {nearest, size_px};
}

}  // namespace melvark::gui
