// The video maker's canvas: a plain RGB24 image owned by value, and its one shape primitive.
// Every frame of a song video is painted into a `Picture` and handed to the encoder as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace melvark {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Picture {
  // Rows top to bottom, pixels left to right, three bytes each (red, green, blue), no row padding:
  // exactly width * height * 3 bytes.
  std::vector<std::uint8_t> pixels;
  std::size_t width = 0;
  std::size_t height = 0;

  // A picture of that size with every pixel set to the colour.
  static Picture make(std::size_t width, std::size_t height, Rgb colour);

  Rgb at(std::size_t x, std::size_t y) const;
  void set(std::size_t x, std::size_t y, Rgb colour);

  // Fills a rounded rectangle without antialiasing. The corners are inclusive after rounding to
  // whole pixels (ties to even); the radius shrinks to half the shorter side, so a large radius
  // gives a capsule. An inverted rectangle draws nothing; pixels outside the picture are clipped.
  void rounded(double x0, double y0, double x1, double y1, double radius, Rgb colour);
};

}  // namespace melvark
