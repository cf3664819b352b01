#include "melvark/video/video_text.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace melvark {
namespace {

using W = Fonts::Weight;
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kInk{250, 200, 100};

const Fonts& fonts() {
  static const Fonts f = [] {
    Result<Fonts> made = Fonts::make();
    if (!made) ADD_FAILURE() << made.error();
    return std::move(made).value();
  }();
  return f;
}

bool same(const Picture& a, const Picture& b) { return a.pixels == b.pixels; }

TEST(VideoText, FaceChoiceFallsBackPerCharacter) {
  const struct {
    const char* name;
    char32_t c;
    int slot_semibold, slot_extrabold;
    bool glyph;
  } cases[] = {
      {"Latin letters are Manrope's", U'A', 0, 1, true},
      {"a character only the fallback has", U'\u263a', 2, 3, true},
      {"white space never falls back, even when only the fallback has it", U'\u2005', 0, 1, false},
      {"nobody has it: Manrope's missing-glyph shape", U'\ue000', 0, 1, false},
  };
  for (const auto& c : cases) {
    const Fonts::Choice semibold = fonts().face(W::SemiBold, c.c),
                        extrabold = fonts().face(W::ExtraBold, c.c);
    EXPECT_EQ(semibold.slot, c.slot_semibold) << c.name;
    EXPECT_EQ(extrabold.slot, c.slot_extrabold) << c.name;
    EXPECT_EQ(semibold.glyph != 0, c.glyph) << c.name;
  }
}

// The system's face of a weight (Segoe UI Semibold and Bold from Windows' fonts folder) comes
// before the carried fallback for what Manrope lacks, never for Manrope's own letters or white
// space; one that does not parse is left out silently. DejaVu stands in for a system face here.
TEST(VideoText, SystemFacesComeBeforeTheCarriedFallback) {
  FontFiles files = FontFiles::builtin();
  const std::vector<std::uint8_t> junk(64, 0x5A);
  files.system_semibold = files.fallback;
  files.system_bold = junk;
  const Result<Fonts> made = Fonts::make(files);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->face(W::SemiBold, U'\u263a').slot, 4);
  EXPECT_NE(made->face(W::SemiBold, U'\u263a').glyph, 0u);
  EXPECT_EQ(made->face(W::ExtraBold, U'\u263a').slot, 3);
  EXPECT_EQ(made->face(W::SemiBold, U'A').slot, 0);
  EXPECT_EQ(made->face(W::SemiBold, U'\u2005').slot, 0);
  const std::vector<Fonts::Advance> advances = made->advances("a\u263a", W::SemiBold, 40);
  EXPECT_GT(advances[1].px, 0);  // measured in the system face
}

TEST(VideoText, AdvancesAreWholePixelsOfTheFontUnits) {
  // Manrope has 2000 units per em, so at 2000 pixels an advance is the font's own number; at
  // 1000 it is half of it, rounded away from zero.
  const std::vector<Fonts::Advance> full = fonts().advances("Wa \u263a", W::ExtraBold, 2000);
  const std::vector<Fonts::Advance> half = fonts().advances("Wa \u263a", W::ExtraBold, 1000);
  ASSERT_EQ(full.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(half[i].px, std::round(full[i].px / 2)) << i;
    EXPECT_EQ(half[i].px, std::floor(half[i].px)) << i;
  }
  EXPECT_EQ(full[3].character, U'\u263a');
  EXPECT_GT(full[3].px, 0);  // measured in the fallback face
  EXPECT_EQ(fonts().width("Wa \u263a", W::ExtraBold, 33), [&] {
    float sum = 0;
    for (const auto& a : fonts().advances("Wa \u263a", W::ExtraBold, 33)) sum += a.px;
    return sum;
  }());
  EXPECT_EQ(fonts().width("", W::SemiBold, 40), 0);
}

TEST(VideoText, FittingShrinksThenCuts) {
  const Fonts& f = fonts();
  const std::string long_text = "abcdefghijklmnop";
  const std::string spaced = "abcdefgh ijklmnop";
  const float at56 = f.width("Title", W::ExtraBold, 56);
  const float cut_nine = f.width("abcdefghi\u2026", W::ExtraBold, 56);
  const float cut_space = f.width("abcdefgh \u2026", W::ExtraBold, 56);
  const float ellipsis = f.width("\u2026", W::ExtraBold, 56);
  const struct {
    const char* name;
    std::string text;
    float size, min, max_width;
    Fonts::Fitted answer;
  } cases[] = {
      {"empty text: unchanged at the first size", "", 84, 56, 10, {"", 84}},
      {"fits at the maximum", "Title", 84, 56, 2000, {"Title", 84}},
      {"fits only smaller: the largest of 84, 82, ... that fits",
       "Title",
       84,
       56,
       at56,
       {"Title", 56}},
      {"too wide at the minimum: nine characters and the ellipsis",
       long_text,
       84,
       56,
       cut_nine,
       {"abcdefghi\u2026", 56}},
      {"a cut ending in a space loses the space",
       spaced,
       84,
       56,
       cut_space,
       {"abcdefgh\u2026", 56}},
      {"not even one character fits", long_text, 84, 56, ellipsis, {"\u2026", 56}},
      {"an odd distance steps past the minimum",
       long_text,
       41,
       40,
       f.width("abc\u2026", W::ExtraBold, 39),
       {"abc\u2026", 39}},
      {"the same size as minimum only cuts",
       spaced,
       34,
       34,
       f.width("abcdefgh \u2026", W::ExtraBold, 34),
       {"abcdefgh\u2026", 34}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.fit(c.text, W::ExtraBold, c.size, c.min, c.max_width), c.answer) << c.name;
  }
  // A width just below "Title" at 58 must not stop at 58.
  EXPECT_EQ(f.fit("Title", W::ExtraBold, 84, 56, f.width("Title", W::ExtraBold, 58) - 1).size, 56);
}

TEST(VideoText, DrawingPlacesThePenByRoundingAwayFromZero) {
  const Fonts& f = fonts();
  // Find a size at which the text is an odd number of pixels wide.
  float size = 30;
  while (static_cast<int>(f.width("Hello", W::SemiBold, size)) % 2 == 0) size += 1;
  const float width = f.width("Hello", W::SemiBold, size);
  const float x = 300;
  const float left = x - width / 2;  // a half pixel, rounded away from zero
  Picture centred = Picture::make(600, 100, kBlack), at_round = centred, at_floor = centred;
  f.draw(centred, "Hello", W::SemiBold, size, x, 60, true, kInk);
  f.draw(at_round, "Hello", W::SemiBold, size, std::round(left), 60, false, kInk);
  f.draw(at_floor, "Hello", W::SemiBold, size, std::floor(left), 60, false, kInk);
  EXPECT_TRUE(same(centred, at_round));
  EXPECT_FALSE(same(centred, at_floor));
  // A baseline of 60.5 rounds to 61: the same picture one row lower.
  Picture low = Picture::make(600, 100, kBlack), shifted = low;
  f.draw(low, "Hello", W::SemiBold, size, 100, 60.5f, false, kInk);
  f.draw(shifted, "Hello", W::SemiBold, size, 100, 61, false, kInk);
  EXPECT_TRUE(same(low, shifted));
}

TEST(VideoText, DrawnPixelsBlendTowardTheColour) {
  Picture p = Picture::make(200, 200, kBlack);
  fonts().draw(p, "I", W::ExtraBold, 150, 50, 160, false, kInk);
  std::size_t full = 0, partial = 0;
  for (std::size_t y = 0; y < p.height; ++y) {
    for (std::size_t x = 0; x < p.width; ++x) {
      const Rgb c = p.at(x, y);
      if (c == kInk)
        ++full;
      else if (c != kBlack) {
        ++partial;
        // Each channel moved the same share of the way: red leads, blue trails.
        EXPECT_GE(c.r, c.g);
        EXPECT_GE(c.g, c.b);
      }
    }
  }
  EXPECT_GT(full, 1000u);  // the stem of a heavy I at 150 pixels
  EXPECT_GT(partial, 0u);  // antialiased edges
}

TEST(VideoText, GlyphsOutsideTheCanvasAreDroppedNotWrapped) {
  const struct {
    const char* name;
    float x, y;
  } cases[] = {
      {"left of column 0", -25, 50},
      {"past the last column", 85, 50},
      {"above row 0", 20, 10},
      {"below the last row", 20, 115},
  };
  for (const auto& c : cases) {
    Picture p = Picture::make(100, 100, kBlack);
    fonts().draw(p, "WWW", W::ExtraBold, 40, c.x, c.y, false, kInk);
    // Text near one edge must leave the opposite edge untouched.
    const bool near_left = c.x<0, near_right = c.x> 50, near_top = c.y<40, near_bottom = c.y> 100;
    for (std::size_t i = 0; i < 100; ++i) {
      EXPECT_TRUE(!near_left || p.at(99, i) == kBlack) << c.name;
      EXPECT_TRUE(!near_right || p.at(0, i) == kBlack) << c.name;
      EXPECT_TRUE(!near_top || p.at(i, 99) == kBlack) << c.name;
      EXPECT_TRUE(!near_bottom || p.at(i, 0) == kBlack) << c.name;
    }
  }
}

TEST(VideoText, BrokenBuiltInFacesAreMessagesNotAborts) {
  const FontFiles good = FontFiles::builtin();
  const std::vector<std::uint8_t> junk(64, 0x5A);
  const struct {
    const char* name;
    FontFiles files;
    const char* message;
  } cases[] = {
      {"SemiBold missing", {{}, good.extrabold, good.fallback, {}, {}}, "Manrope is built in"},
      {"ExtraBold not a font", {good.semibold, junk, good.fallback, {}, {}}, "Manrope is built in"},
      {"fallback not a font",
       {good.semibold, good.extrabold, junk, {}, {}},
       "DejaVu Sans Bold is built in"},
  };
  for (const auto& c : cases) {
    const Result<Fonts> made = Fonts::make(c.files);
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error(), c.message) << c.name;
  }
  EXPECT_TRUE(Fonts::make(good).ok());
}

}  // namespace
}  // namespace melvark
