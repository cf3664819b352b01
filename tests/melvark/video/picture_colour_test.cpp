#include "melvark/video/picture_colour.h"

#include <gtest/gtest.h>

#include <cmath>

#include "melvark/video/backdrop.h"
#include "melvark/video/picture_files.h"
#include "test_util.h"

namespace melvark::palette {
namespace {

constexpr Rgb kFallback{137, 146, 153};

// CIELAB of an 8-bit sRGB colour, from the textbook formulas, to judge answers by lightness,
// chroma and hue rather than by exact bytes.
Lab lab_of(Rgb c) {
  const auto lin = [](std::uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  const double r = lin(c.r), g = lin(c.g), b = lin(c.b);
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  const auto f = [](double t) {
    return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
  };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}
double chroma(const Lab& c) { return std::hypot(c.a, c.b); }
double hue_deg(const Lab& c) {
  const double h = std::atan2(c.b, c.a) * 180 / 3.14159265358979323846;
  return h < 0 ? h + 360 : h;
}
double hue_gap(double h1, double h2) {
  const double d = std::fmod(std::fabs(h1 - h2), 360.0);
  return std::min(d, 360 - d);
}

// n pixels of one colour followed by m of another.
std::vector<std::uint8_t> pixels(std::initializer_list<std::pair<Rgb, std::size_t>> runs) {
  std::vector<std::uint8_t> out;
  for (const auto& [c, n] : runs)
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), {c.r, c.g, c.b});
  return out;
}

TEST(PaletteRgb, LabToSrgbAndTheGamutEdge) {
  struct Case {
    Lab lab;
    std::optional<Rgb> rgb;
  };
  const Case cases[] = {
      {{100, 0, 0}, Rgb{255, 255, 255}},
      {{0, 0, 0}, Rgb{0, 0, 0}},
      {{53.2408, 80.0925, 67.2032}, Rgb{255, 0, 0}},
      {{50, 200, 0}, std::nullopt},
      {{50, 0, -200}, std::nullopt},
      {{60, 5 * std::cos(250 * 3.14159265358979323846 / 180),
        5 * std::sin(250 * 3.14159265358979323846 / 180)},
       kFallback},
      {{101, 0, 0}, std::nullopt},  // brighter than white
  };
  for (const Case& c : cases)
    EXPECT_EQ(rgb(c.lab), c.rgb) << c.lab.L << " " << c.lab.a << " " << c.lab.b;
}

TEST(PaletteVivid, PicturesWithoutAColourfulRegionGiveTheFallback) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> px;
  };
  const Case cases[] = {
      {"no pixels", {}},
      {"a broken pixel only", {200, 10}},
      {"one grey", pixels({{{120, 120, 120}, 500}})},
      {"greys and near-greys",
       pixels({{{20, 20, 20}, 300}, {{200, 198, 202}, 300}, {{128, 130, 126}, 300}})},
      {"red under 2 %", pixels({{{128, 128, 128}, 985}, {{255, 0, 0}, 15}})},
  };
  for (const Case& c : cases) EXPECT_EQ(vivid(c.px), kFallback) << c.name;
}

TEST(PaletteVivid, StrikingColours) {
  // Pure red keeps its lightness (53) and chroma (104.5): red itself.
  EXPECT_EQ(vivid(pixels({{{255, 0, 0}, 1000}})), (Rgb{255, 0, 0}));
  // Just over 2 % of red in grey is enough to be the picture's colour.
  EXPECT_EQ(vivid(pixels({{{128, 128, 128}, 975}, {{255, 0, 0}, 25}})), (Rgb{255, 0, 0}));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> px;
    double hue_of;  // the hue the answer keeps, from this colour
    Rgb hue_from;
    double lightness;   // the answer's L
    double min_chroma;  // at least this chroma
  };
  const Case cases[] = {
      {"dark saturated blue is lifted to L 45", pixels({{{0, 0, 70}, 800}}), 0, {0, 0, 70}, 45, 40},
      {"pale pink is lowered to L 65",
       pixels({{{255, 215, 220}, 800}}),
       0,
       {255, 215, 220},
       65,
       55},
      {"muted orange is strengthened to chroma 60",
       pixels({{{150, 115, 90}, 800}}),
       0,
       {150, 115, 90},
       0,
       58},
      {"large blue beats smaller red",
       pixels({{{0, 0, 255}, 700}, {{255, 0, 0}, 300}}),
       0,
       {0, 0, 255},
       45,
       40},
  };
  for (const Case& c : cases) {
    const Lab got = lab_of(vivid(c.px));
    const Lab from = lab_of(c.hue_from);
    EXPECT_LT(hue_gap(hue_deg(got), hue_deg(from)), 4) << c.name;
    if (c.lightness > 0) {
      EXPECT_NEAR(got.L, c.lightness, 1.0) << c.name;
    }
    EXPECT_GE(chroma(got), c.min_chroma) << c.name;
    EXPECT_LE(chroma(got), std::max(chroma(from), 60.0) + 2) << c.name;
  }
}

TEST(PaletteVivid, AColourOfChroma20IsRaisedAsFarAsTheGamutAllows) {
  // Chroma 20 at L 55: converted at 60, or the highest chroma below it that sRGB holds.
  const Lab dull{55, 20 * std::cos(1.0), 20 * std::sin(1.0)};
  const std::optional<Rgb> dull_rgb = rgb(dull);
  ASSERT_TRUE(dull_rgb);
  const Rgb got = vivid(pixels({{*dull_rgb, 500}}));
  int highest = 0;
  for (int c = 60; c > 0; --c) {
    if (rgb({55, c * std::cos(1.0), c * std::sin(1.0)})) {
      highest = c;
      break;
    }
  }
  const Lab l = lab_of(*dull_rgb);
  const double h = std::atan2(l.b, l.a);
  bool matches_a_step = false;
  for (int c = highest + 1; c >= highest - 1 && c > 0; --c)
    matches_a_step |= rgb({l.L, c * std::cos(h), c * std::sin(h)}) == got;
  EXPECT_TRUE(matches_a_step) << int(got.r) << "," << int(got.g) << "," << int(got.b);
}

TEST(PaletteVivid, SamplingLooksAtEveryKthPixelOfLargePictures) {
  // 1,000,000 pixels: k = 3,000,000 div 360,000 = 8, so only pixels 0, 8, 16, ... count. Red on
  // every eighth pixel is all that is seen; on the pixels in between, it is never seen.
  std::vector<std::uint8_t> seen(3'000'000, 128), unseen(3'000'000, 128);
  for (std::size_t i = 0; i < 1'000'000; i += 8) {
    seen[i * 3] = 255, seen[i * 3 + 1] = 0, seen[i * 3 + 2] = 0;
    unseen[(i + 1) * 3] = 255, unseen[(i + 1) * 3 + 1] = 0, unseen[(i + 1) * 3 + 2] = 0;
  }
  EXPECT_EQ(vivid(seen), (Rgb{255, 0, 0}));
  EXPECT_EQ(vivid(unseen), kFallback);
}

TEST(PictureColour, FromAFileOrItsRefusal) {
  testing::TempDir dir;
  const std::string red = dir.file("red.png"), clear = dir.file("clear.png"),
                    gif = dir.file("a.gif");
  testing::write_file(red, testing::png_bytes(testing::Image(50, 30, {255, 0, 0, 255})));
  testing::write_file(clear, testing::png_bytes(testing::Image(50, 30, {255, 0, 0, 0})));
  testing::write_file(gif, {1, 2, 3});
  struct Case {
    std::string path;
    Result<Rgb> answer;
  };
  const Case cases[] = {
      {red, Rgb{255, 0, 0}},
      {clear, kFallback},  // all transparent: the dark (15, 17, 21) shows, which has no colour
      {gif, fail(backdrop::unreadable(gif))},
      {"//server/red.png", fail(backdrop::on_network("//server/red.png"))},
      {dir.file("gone.png"), fail(backdrop::gone(dir.file("gone.png")))},
  };
  for (const Case& c : cases) {
    const Result<Rgb> got = picture_colour(c.path);
    ASSERT_EQ(got.ok(), c.answer.ok()) << c.path;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.answer) << c.path;
    } else {
      EXPECT_EQ(got.error(), c.answer.error()) << c.path;
    }
  }
}

}  // namespace
}  // namespace melvark::palette
