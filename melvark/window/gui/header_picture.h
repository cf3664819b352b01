#pragma once
// The header picture above the sound area in the Hidden and Mix & touch views: our own painting
// of string instruments in a room at sunset (tools/draw_header.py draws it at build time), carried
// in the program as two PNG pictures of the same scene, the taller one for the Hidden view.
//
// Call flow, once a frame: draw_header_picture -> header_texture (decoded, reduced to the GPU's
// largest texture and uploaded on first use per context; a failure is kept, never retried) ->
// cover_uv -> painted with a frame. When it gives false the caller shows the title card instead.
//
// The parts that need no GPU (`decode_rgb_png`, `reduction_factor`, `reduce`, `cover_uv`) are
// here for the tests.

#include <cstdint>
#include <optional>
#include <span>

#include "melvark/window/gui/widgets.h"

namespace melvark::gui {

// The two views that show a header picture.
enum class HeaderView : uint8_t { Hidden = 0, Mix = 1 };

// The carried PNG bytes: 2079 x 756 for Hidden, 2079 x 483 for Mix & touch, both 8-bit RGB.
std::span<const unsigned char> header_png(HeaderView view);

// 8-bit RGB (made opaque) or 8-bit RGBA PNG as RGBA; none for anything else (grey, 16-bit, not
// a PNG).
std::optional<Image> decode_rgb_png(std::span<const unsigned char> png);

// How many times a picture is shrunk to fit a texture side of `max_side` pixels (256 when the GPU
// reports less): the smallest whole factor that fits.
int reduction_factor(int width, int height, int max_side);

// Each f x f block of pixels averaged (fractions dropped) into one; floor(w / f) x floor(h / f).
Image reduce(const Image& image, int f);

// The texture coordinates of the part of a w x h picture that covers an area: scaled to cover
// it, centred across, and of the height that does not fit 20 % cut at the top, 80 % at the bottom.
struct UvRect {
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
};
UvRect cover_uv(float area_width, float area_height, int width, int height);

// Paints the view's picture over the area (corner radius 6, a 1.5-point frame). False when the
// picture cannot be shown (no GPU context, a picture that does not decode).
bool draw_header_picture(HeaderView view, Rect area);

}  // namespace melvark::gui
