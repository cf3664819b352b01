/*
 * Picks one of two embedded PNGs for a view, turns it into a texture once and paints the part of
 * it that covers a given area. The decoded image is shrunk by a whole factor when the GPU's
 * texture limit asks for it, then uploaded. The result, or the fact that it failed, stays in the
 * kit's per-view slot that later frames read. Cropping is worked out afresh on each draw from the
 * area's shape, so a resized window needs no new texture.
 */
#include "melvark/window/gui/header_picture.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <imgui.h>
#include <stb_image.h>

namespace melvark::gui {

namespace embedded {
extern const std::span<const unsigned char> header_hidden_png;
extern const std::span<const unsigned char> header_mix_png;
}  // namespace embedded

namespace {

// The smallest texture side every OpenGL 3 implementation takes is far above this; a driver that
// reports less is not believed.
constexpr int kLeastTextureSide = 256;
constexpr float kRounding = 6;
constexpr float kFrameWidth = 1.5f;
constexpr Color kPictureFrame{92, 98, 110};

}  // namespace

std::span<const unsigned char> header_png(HeaderView view) {
  return view == HeaderView::Hidden ? embedded::header_hidden_png : embedded::header_mix_png;
}

std::optional<Image> decode_rgb_png(std::span<const unsigned char> png) {
  const auto* bytes = png.data();
  const int size = static_cast<int>(png.size());
  int w = 0, h = 0, channels = 0;
  // The header is read first because the load below converts whatever it is given to four 8-bit
  // channels; grey and 16-bit pictures have to be turned away before that.
  if (!stbi_info_from_memory(bytes, size, &w, &h, &channels)) return std::nullopt;
  if ((channels != 3 && channels != 4) || stbi_is_16_bit_from_memory(bytes, size))
    return std::nullopt;
  unsigned char* pixels = stbi_load_from_memory(bytes, size, &w, &h, &channels, STBI_rgb_alpha);
  if (!pixels) return std::nullopt;
  Image image{w, h, std::vector<unsigned char>(pixels, pixels + std::size_t(w) * h * 4)};
  stbi_image_free(pixels);
  return image;
}

// Rounds the division up. A 2079-pixel side with a limit of 1024 gives (2079 + 1023) / 1024 = 3,
// and 2079 / 3 = 693 fits.
int reduction_factor(int width, int height, int max_side) {
  const int side = std::max(max_side, kLeastTextureSide);
  const int longest = std::max(width, height);
  return std::max(1, (longest + side - 1) / side);
}

Image reduce(const Image& image, int f) {
  if (f <= 1) return image;
  Image out;
  out.width = image.width / f;
  // Rows and columns left over by the division are dropped, so the block loops below stay inside
  // the source.
  out.height = image.height / f;
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        unsigned sum = 0;
        for (int dy = 0; dy < f; ++dy)
          for (int dx = 0; dx < f; ++dx)
            sum += image.rgba[(std::size_t(y * f + dy) * image.width + (x * f + dx)) * 4 + c];
        out.rgba[(std::size_t(y) * out.width + x) * 4 + c] =
            static_cast<unsigned char>(sum / (f * f));
      }
    }
  }
  return out;
}

// The larger scale covers the area and the other direction is cropped. A 2000 x 500 picture over
// 1000 x 200 has s = 0.5 and fy = 200 / 250 = 0.8, so v runs from 0.04 to 0.84.
UvRect cover_uv(float area_width, float area_height, int width, int height) {
  const float s = std::max(area_width / width, area_height / height);
  const float fx = std::min(1.0f, area_width / (width * s));
  const float fy = std::min(1.0f, area_height / (height * s));
  const float u0 = (1 - fx) * 0.5f, v0 = (1 - fy) * 0.2f;
  return {u0, v0, u0 + fx, v0 + fy};
}

namespace {

// The view's texture, made on first use; none when it cannot be (kept, so never tried again).
const HeaderTexture* header_texture(HeaderView view) {
  HeaderTexture& t = kit().headers[static_cast<std::size_t>(view)];
  if (t.tried) return t.name ? &t : nullptr;
  // Set before the work, so each early return below leaves a kept failure.
  t.tried = true;
  // Without a current OpenGL context (the kit's headless tests) there is nothing to upload to.
  if (glGetString(GL_VERSION) == nullptr) return nullptr;
  std::optional<Image> image = decode_rgb_png(header_png(view));
  if (!image) return nullptr;
  GLint max_side = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
  const Image fitted = reduce(*image, reduction_factor(image->width, image->height, max_side));
  const unsigned name = upload_texture(fitted);
  if (name == 0) return nullptr;
  t.name = name;
  t.width = fitted.width;
  t.height = fitted.height;
  return &t;
}

}  // namespace

bool draw_header_picture(HeaderView view, Rect area) {
  const HeaderTexture* t = header_texture(view);
  if (!t) return false;
  const UvRect uv = cover_uv(area.width(), area.height(), t->width, t->height);
  const float s = pixels_per_point();
  const ImVec2 a(area.left * s, area.top * s), b(area.right * s, area.bottom * s);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Through the style's alpha, so that the picture fades with the screen under an open box.
  painter->AddImageRounded(reinterpret_cast<void*>(static_cast<std::uintptr_t>(t->name)), a, b,
                           ImVec2(uv.u0, uv.v0), ImVec2(uv.u1, uv.v1),
                           ImGui::GetColorU32(IM_COL32_WHITE), kRounding * s);
  painter->AddRect(
      a, b, ImGui::GetColorU32(IM_COL32(kPictureFrame.r, kPictureFrame.g, kPictureFrame.b, 255)),
      kRounding * s, 0, kFrameWidth * s);
  return true;
}

}  // namespace melvark::gui
