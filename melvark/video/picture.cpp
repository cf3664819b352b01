/*
 * Stores an image as tightly packed bytes addressed by (y * width + x) * 3, and draws rounded bars
 * row by row through set, which checks no bounds, so rounded clips before calling it.
 */
#include "melvark/video/picture.h"

#include <algorithm>
#include <cmath>

namespace melvark {

Picture Picture::make(std::size_t width, std::size_t height, Rgb colour) {
  Picture p;
  p.width = width;
  p.height = height;
  p.pixels.resize(width * height * 3);
  for (std::size_t i = 0; i < p.pixels.size(); i += 3) {
    p.pixels[i] = colour.r;
    p.pixels[i + 1] = colour.g;
    p.pixels[i + 2] = colour.b;
  }
  return p;
}

Rgb Picture::at(std::size_t x, std::size_t y) const {
  const std::uint8_t* px = &pixels[(y * width + x) * 3];
  return {px[0], px[1], px[2]};
}

void Picture::set(std::size_t x, std::size_t y, Rgb colour) {
  std::uint8_t* px = &pixels[(y * width + x) * 3];
  px[0] = colour.r;
  px[1] = colour.g;
  px[2] = colour.b;
}

void Picture::rounded(double x0, double y0, double x1, double y1, double radius, Rgb colour) {
  // nearbyint rounds ties to even under the default rounding mode.
  const double left = std::nearbyint(x0), top = std::nearbyint(y0);
  const double right = std::nearbyint(x1), bottom = std::nearbyint(y1);
  if (!(bottom >= top) || !(right >= left)) return;
  // Both end pixels count, so a bar 7 wide and 21 high caps the radius at 3.5.
  const double a = std::min({radius, (right - left + 1) / 2, (bottom - top + 1) / 2});
  for (double row = top; row <= bottom; row += 1) {
    if (row < 0 || row >= static_cast<double>(height)) continue;
    const double d = std::min(row - top, bottom - row) + 0.5;
    double e = 0;
    // With a = 4 the top row has d = 0.5 and e = round(4 - 1.94) = 2; the next rows give 1 and 0.
    if (a > d) e = std::nearbyint(a - std::sqrt(std::max(0.0, a * a - (a - d) * (a - d))));
    const double from = std::max(left + e, 0.0);
    const double to = std::min(right - e, static_cast<double>(width) - 1);
    // Also skips rows wholly left or right of the picture, so the casts below never see a negative
    // column.
    if (to < from) continue;
    const auto y = static_cast<std::size_t>(row);
    for (auto x = static_cast<std::size_t>(from); x <= static_cast<std::size_t>(to); ++x) set(x, y, colour);
  }
}

}  // namespace melvark
