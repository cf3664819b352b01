#include "melvark/video/picture.h"

#include <gtest/gtest.h>

namespace melvark {
namespace {

constexpr Rgb kBack{0, 0, 0};
constexpr Rgb kInk{200, 100, 50};

std::size_t inked(const Picture& p) {
  std::size_t n = 0;
  for (std::size_t y = 0; y < p.height; ++y)
    for (std::size_t x = 0; x < p.width; ++x) n += p.at(x, y) == kInk;
  return n;
}

TEST(Picture, MakeFillsEveryPixel) {
  const Picture p = Picture::make(3, 2, kInk);
  ASSERT_EQ(p.pixels.size(), 18u);
  EXPECT_EQ(inked(p), 6u);
}

TEST(Picture, RoundedRectangles) {
  struct Case {
    const char* name;
    double x0, y0, x1, y1, radius;
    std::size_t pixels;
  };
  const Case cases[] = {
      {"square corners fill the whole box, both corners inclusive", 2, 2, 5, 4, 0, 4 * 3},
      {"inverted rectangle draws nothing", 5, 2, 2, 4, 0, 0},
      {"ties round to even: 2.5 -> 2, 5.5 -> 6", 2.5, 2, 5.5, 2, 0, 5},
      {"clipped at the edges, never wrapped", -3, -3, 1, 1, 0, 4},
      // Radius 2 on a 4 x 4 box: rows 0 and 3 lose one pixel at each end (e = round(2 - sqrt(4 - 2.25)) = 1).
      {"corners cut", 0, 0, 3, 3, 2, 16 - 4},
  };
  for (const Case& c : cases) {
    Picture p = Picture::make(8, 8, kBack);
    p.rounded(c.x0, c.y0, c.x1, c.y1, c.radius, kInk);
    EXPECT_EQ(inked(p), c.pixels) << c.name;
  }
}

TEST(Picture, LargeRadiusGivesACapsule) {
  Picture p = Picture::make(20, 6, kBack);
  p.rounded(0, 0, 19, 5, 100, kInk);
  EXPECT_NE(p.at(0, 0), kInk);    // corner cut
  EXPECT_EQ(p.at(0, 2), kInk);    // middle rows reach the ends
  EXPECT_EQ(p.at(10, 0), kInk);   // straight top edge
}

}  // namespace
}  // namespace melvark
