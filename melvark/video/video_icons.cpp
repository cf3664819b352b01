/*
 * Paints two built-in icons by testing sample points against shapes in a unit square, so one set
 * of proportions serves both sizes. `product_icon` picks a painter by key and averages its samples
 * for each pixel. A painter starts from a shaded tile, leaves points outside it transparent and
 * lays the motif over the rest, later shapes covering earlier ones.
 */
#include "melvark/video/video_icons.h"

#include <algorithm>
#include <cmath>

namespace melvark {
namespace {

// The end card's two icon sizes (tall and wide videos).
constexpr std::size_t kIconSizes[] = {150, 130};
constexpr int kSamples = 4;  // per side of a pixel

struct Colour {
  double r = 0, g = 0, b = 0, a = 0;
};

Colour mix(Colour x, Colour y, double t) {
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
          x.a + (y.a - x.a) * t};
}

// Lays `top` (straight alpha) over `under`, premultiplying on the way.
void over(Colour& under, Colour top) {
  under.r = top.r * top.a + under.r * (1 - top.a);
  under.g = top.g * top.a + under.g * (1 - top.a);
  under.b = top.b * top.a + under.b * (1 - top.a);
  under.a = top.a + under.a * (1 - top.a);
}

// Shapes in the unit square, u to the right and v down.
bool in_rounded(double u, double v, double x0, double y0, double x1, double y1, double r) {
  if (u < x0 || u > x1 || v < y0 || v > y1) return false;
  // The nearest point of the rectangle inset by r: distance to it exceeds r only in the corners,
  // which rounds them. r may be at most half the shorter side, or the clamp bounds cross.
  const double cx = std::clamp(u, x0 + r, x1 - r), cy = std::clamp(v, y0 + r, y1 - r);
  return (u - cx) * (u - cx) + (v - cy) * (v - cy) <= r * r;
}

bool in_ellipse(double u, double v, double cx, double cy, double rx, double ry, double turn) {
  const double c = std::cos(turn), s = std::sin(turn);
  // Turns the offset back into the ellipse's own axes. As v points down, a positive turn is
  // clockwise on screen.
  const double x = (u - cx) * c + (v - cy) * s, y = -(u - cx) * s + (v - cy) * c;
  return (x / rx) * (x / rx) + (y / ry) * (y / ry) <= 1;
}

Colour rgb(double r, double g, double b, double a = 1) { return {r / 255, g / 255, b / 255, a}; }

// A rounded tile shaded from top to bottom; the motif is drawn over it.
Colour tile(double u, double v, Colour top, Colour bottom) {
  if (!in_rounded(u, v, 0.02, 0.02, 0.98, 0.98, 0.22)) return {};
  return mix(top, bottom, v);
}

Colour corvane_at(double u, double v) {
  Colour c = tile(u, v, rgb(52, 96, 200), rgb(20, 28, 62));
  // Past this check the ground is opaque, so `over` keeps alpha at 1 and the colour is the same
  // straight or premultiplied.
  if (c.a == 0) return c;
  // Falling notes above a four-key keyboard.
  if (in_rounded(u, v, 0.215, 0.16, 0.305, 0.44, 0.035)) over(c, rgb(130, 190, 255));
  if (in_rounded(u, v, 0.535, 0.28, 0.625, 0.54, 0.035)) over(c, rgb(255, 172, 64));
  if (in_rounded(u, v, 0.695, 0.12, 0.785, 0.30, 0.035)) over(c, rgb(130, 190, 255));
  const double left = 0.14, right = 0.86, top = 0.60, bottom = 0.86, gap = 0.014;
  const double key = (right - left) / 4;
  for (int k = 0; k < 4; ++k) {
    if (in_rounded(u, v, left + k * key + gap / 2, top, left + (k + 1) * key - gap / 2, bottom,
                   0.02)) {
      over(c, rgb(240, 242, 246));
    }
  }
  for (int k = 1; k < 4; ++k) {
    // The dark keys straddle the joints between white keys, at 0.32, 0.50 and 0.68, and must be
    // drawn after them to stay visible.
    const double x = left + k * key;
    if (in_rounded(u, v, x - 0.045, top, x + 0.045, top + 0.15, 0.012)) over(c, rgb(24, 28, 38));
  }
  return c;
}

Colour tarquel_at(double u, double v) {
  Colour c = tile(u, v, rgb(255, 160, 72), rgb(196, 58, 96));
  if (c.a == 0) return c;
  // A note on a three-line staff.
  for (double line : {0.34, 0.50, 0.66}) {
    if (in_rounded(u, v, 0.14, line - 0.014, 0.86, line + 0.014, 0.014))
      over(c, rgb(255, 255, 255, 0.55));
  }
  if (in_ellipse(u, v, 0.43, 0.66, 0.115, 0.08, -0.35)) over(c, rgb(255, 255, 255));
  if (in_rounded(u, v, 0.515, 0.20, 0.55, 0.64, 0.012)) over(c, rgb(255, 255, 255));
  if (in_ellipse(u, v, 0.60, 0.30, 0.09, 0.045, 0.9) && u > 0.53) over(c, rgb(255, 255, 255));
  return c;
}

}  // namespace

Result<Icon> product_icon(std::string_view key, std::size_t size) {
  Colour (*paint)(double, double) = nullptr;
  if (key == "corvane") paint = corvane_at;
  if (key == "tarquel") paint = tarquel_at;
  if (!paint ||
      std::find(std::begin(kIconSizes), std::end(kIconSizes), size) == std::end(kIconSizes)) {
    return fail("the icon is built in");
  }
  Icon icon;
  icon.size = size;
  icon.rgba.resize(size * size * 4);
  const double n = static_cast<double>(size);
  for (std::size_t y = 0; y < size; ++y) {
    for (std::size_t x = 0; x < size; ++x) {
      Colour sum;  // premultiplied
      for (int j = 0; j < kSamples; ++j) {
        for (int i = 0; i < kSamples; ++i) {
          // Samples sit at the centres of the sub-cells, 0.125, 0.375, 0.625 and 0.875 of the way
          // across the pixel.
          const Colour c = paint((x + (i + 0.5) / kSamples) / n, (y + (j + 0.5) / kSamples) / n);
          sum.r += c.r * c.a;
          sum.g += c.g * c.a;
          sum.b += c.b * c.a;
          sum.a += c.a;
        }
      }
      std::uint8_t* px = &icon.rgba[(y * size + x) * 4];
      const double a = sum.a / (kSamples * kSamples);
      px[3] = static_cast<std::uint8_t>(std::lround(a * 255));
      // Dividing by the summed alpha, not by 16, keeps transparent samples from darkening the
      // tile's edge. With 8 of 16 samples inside and red 0.8, 6.4 / 8 gives 204, while alpha 0.5
      // gives 128. A pixel wholly outside keeps the zeros from `resize`, with no division by zero.
      if (sum.a > 0) {
        px[0] = static_cast<std::uint8_t>(std::lround(std::clamp(sum.r / sum.a, 0.0, 1.0) * 255));
        px[1] = static_cast<std::uint8_t>(std::lround(std::clamp(sum.g / sum.a, 0.0, 1.0) * 255));
        px[2] = static_cast<std::uint8_t>(std::lround(std::clamp(sum.b / sum.a, 0.0, 1.0) * 255));
      }
    }
  }
  return icon;
}

}  // namespace melvark
