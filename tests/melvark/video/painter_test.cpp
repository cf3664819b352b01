#include "melvark/video/painter.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "melvark/video/video_icons.h"

namespace melvark {

void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
}

namespace {

using song::Note;
using song::Song;

Song song_of(std::vector<Note> notes, double end_s = 4.0) {
  Song s;
  s.notes = std::move(notes);
  s.end_s = end_s;
  for (const Note& n : s.notes) s.hand_colours |= n.channel >= 10 && n.channel <= 12;
  return s;
}

Look look_of(bool landscape, ThemeName theme = ThemeName::Ambrell) {
  Look look;
  look.title = "Clair de lune";
  look.second_line = "Claude Debussy";
  look.landscape = landscape;
  look.theme = theme;
  return look;
}

Painter painter(Song song, Look look, const CoverPicture& cover = {}) {
  Result<Painter> p = Painter::make(std::move(song), std::move(look), cover);
  if (!p) ADD_FAILURE() << p.error();
  return std::move(p).value();
}

Picture frame(const Painter& p, double t) {
  Picture canvas;
  p.scene(t, canvas);
  return canvas;
}

// The middle column of a key, away from the octave lines at its left edge.
std::size_t middle_of(const Painter& p, int key) {
  return static_cast<std::size_t>(p.keys()[key].x + p.keys()[key].width / 2);
}

// Colours compared within a small tolerance per channel.
bool near(Rgb a, Rgb b, int tolerance = 2) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

TEST(VideoLayout, ShapesAndDerivedNumbers) {
  const struct {
    const char* name;
    bool landscape;
    std::size_t width, height;
    double pixels_per_second, white_key;
    std::size_t picture_height;
  } cases[] = {
      {"tall", false, 1080, 1920, 1200 / 2.6, 1080.0 / 52, 1188},
      {"wide", true, 1920, 1080, 275, 1920.0 / 52, 560},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Painter p = painter(song_of({}), look_of(c.landscape));
    EXPECT_EQ(p.width(), c.width);
    EXPECT_EQ(p.height(), c.height);
    EXPECT_NEAR(p.pixels_per_second(), c.pixels_per_second, 1e-9);
    EXPECT_EQ(
        static_cast<std::size_t>(std::nearbyint(p.layout().hit_line)) - p.layout().title_height,
        c.picture_height);
    // 52 white keys across the frame: A0 at 0, C8 ending at the right edge.
    EXPECT_NEAR(p.keys()[21].x, 0, 1e-9);
    EXPECT_NEAR(p.keys()[21].width, c.white_key, 1e-9);
    EXPECT_NEAR(p.keys()[108].x + p.keys()[108].width, static_cast<double>(c.width), 1e-6);
    // C#4 sits on the boundary between C4 and D4, 0.64 of a white key wide.
    const double boundary = p.keys()[60].x + c.white_key;
    EXPECT_NEAR(p.keys()[61].x + p.keys()[61].width / 2, boundary, 1e-9);
    EXPECT_NEAR(p.keys()[61].width, 0.64 * c.white_key, 1e-9);
    EXPECT_EQ(p.keys()[20].width, 0);
    EXPECT_EQ(p.keys()[109].width, 0);
  }
}

TEST(VideoLayout, ThemeNames) {
  EXPECT_EQ(theme_label(ThemeName::Ambrell), "Dark");
  EXPECT_EQ(theme_label(ThemeName::Warm), "Warm");
  EXPECT_EQ(theme_label(ThemeName::Light), "Light");
  EXPECT_EQ(theme_of(ThemeName::Light).background, (Rgb{233, 236, 240}));
}

// A full-velocity note on C4 from 1 s to 2 s, probed at the rows the layout puts it.
TEST(VideoPainter, NoteFallsOntoItsKey) {
  const struct {
    const char* name;
    bool landscape;
    double t;
    double bar_top, bar_bottom;  // NaN: no bar
    bool lit;
  } cases[] = {
      {"tall, before: a bar between the look-ahead rows", false, 0.0, 1500 - 2 * 1200 / 2.6,
       1500 - 1200 / 2.6, false},
      {"tall, at its start: touching the hit line, key lit", false, 1.0, 1500 - 1200 / 2.6, 1500,
       true},
      {"tall, at its end: gone, key dark", false, 2.0, NAN, NAN, false},
      {"wide, before", true, 0.0, 200, 475, false},
      {"wide, half-way: cut at the hit line", true, 1.5, 750 - 0.5 * 275, 750, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Painter p = painter(song_of({{1.0, 2.0, 60, 0, 127}}), look_of(c.landscape));
    const Theme& theme = theme_of(ThemeName::Ambrell);
    const Picture f = frame(p, c.t);
    const std::size_t x = middle_of(p, 60);
    const double hit = p.layout().hit_line;
    if (!std::isnan(c.bar_top)) {
      const auto top = static_cast<std::size_t>(std::nearbyint(c.bar_top));
      const auto bottom = static_cast<std::size_t>(std::nearbyint(c.bar_bottom));
      // Rows under the fade are blended toward the background; probe below it.
      if (top + 1 >= p.layout().fade_end) {
        EXPECT_EQ(f.at(x, top + 1), theme.note);
      }
      EXPECT_EQ(f.at(x, (top + bottom) / 2), theme.note);
      EXPECT_EQ(f.at(x, top - 2), theme.background);
      if (bottom < hit - 8) {
        EXPECT_EQ(f.at(x, bottom + 2), theme.background);
      }
    } else {
      for (std::size_t y = p.layout().fade_end; y < hit - 4; y += 7)
        ASSERT_EQ(f.at(x, y), theme.background) << y;
    }
    // Below the black keys, in the white key's middle.
    const auto key_row = static_cast<std::size_t>(hit + p.layout().keyboard_height * 0.8);
    EXPECT_EQ(f.at(x, key_row), c.lit ? theme.note : theme.white_key);
    EXPECT_EQ(f.at(middle_of(p, 62), key_row), theme.white_key);
  }
}

TEST(VideoPainter, KeyboardRowsAndColumns) {
  const Painter p = painter(song_of({}), look_of(false));
  const Theme& t = theme_of(ThemeName::Ambrell);
  const Picture f = frame(p, 0.5);
  // Hit bands: 4 rows above the keyboard's top (row 1500), 3 below its bottom (row 1615).
  for (std::size_t y : {1496, 1499, 1616, 1618}) EXPECT_EQ(f.at(5, y), t.hit_band) << y;
  EXPECT_EQ(f.at(5, 1495), t.background);
  EXPECT_EQ(f.at(5, 1619), t.background);
  // A0 spans 0 .. 20.77: columns 1 .. 19 are key, 20 and 21 the gap before B0.
  const std::size_t row = 1600;
  EXPECT_EQ(f.at(0, row), t.keyboard_base);
  EXPECT_EQ(f.at(1, row), t.white_key);
  EXPECT_EQ(f.at(19, row), t.white_key);
  EXPECT_EQ(f.at(20, row), t.keyboard_base);
  EXPECT_EQ(f.at(21, row), t.keyboard_base);
  EXPECT_EQ(f.at(22, row), t.white_key);
  // A#0 covers the gap, 71 rows from the keyboard's top.
  EXPECT_EQ(f.at(21, 1500), t.black_key);
  EXPECT_EQ(f.at(21, 1570), t.black_key);
  EXPECT_EQ(f.at(21, 1571), t.keyboard_base);
  // Octave lines: two columns at the left edge of each C from C1 to C8, from the note top.
  std::size_t line_columns = 0;
  for (std::size_t x = 0; x < f.width; ++x) line_columns += f.at(x, 1000) == t.octave_line;
  EXPECT_EQ(line_columns, 16u);
  const auto c4 = static_cast<std::size_t>(std::nearbyint(p.keys()[60].x));
  EXPECT_EQ(f.at(c4 - 1, 1000), t.octave_line);
  EXPECT_EQ(f.at(c4, 1000), t.octave_line);
  EXPECT_EQ(f.at(c4 + 1, 1000), t.background);
}

TEST(VideoPainter, BarColours) {
  const Rgb fixed{10, 200, 30};
  const struct {
    const char* name;
    std::vector<Note> notes;
    std::optional<Rgb> note_colour;
    bool hand_colours;
    ThemeName theme;
    Rgb bar;  // colour of the first note's bar
    Rgb key;  // colour of its lit key
  } cases[] = {
      // f = 64 × 0.45 ÷ 127 + 0.55 = 0.7768: the background moved that far toward the note colour.
      {"velocity 64 dims toward the background",
       {{0.5, 3, 60, 0, 64}},
       {},
       false,
       ThemeName::Ambrell,
       {58, 120, 203},
       {70, 150, 255}},
      {"a fixed colour is drawn as it is",
       {{0.5, 3, 60, 11, 1}},
       fixed,
       true,
       ThemeName::Ambrell,
       fixed,
       fixed},
      {"channel 10 in hand colours",
       {{0.5, 3, 60, 10, 127}},
       {},
       true,
       ThemeName::Warm,
       {255, 122, 89},
       {255, 122, 89}},
      {"channel 11 in hand colours",
       {{0.5, 3, 60, 11, 127}},
       {},
       true,
       ThemeName::Light,
       {19, 138, 58},
       {19, 138, 58}},
      {"without the hand flag channel 10 has the note colour",
       {{0.5, 3, 60, 10, 127}},
       {},
       false,
       ThemeName::Light,
       {31, 90, 214},
       {31, 90, 214}},
      {"Light's velocity floor of 0.75 at velocity 1",
       {{0.5, 3, 60, 0, 1}},
       {},
       false,
       ThemeName::Light,
       {81, 126, 220},
       {31, 90, 214}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Song s = song_of(c.notes);
    s.hand_colours = c.hand_colours;
    Look look = look_of(false, c.theme);
    look.note_colour = c.note_colour;
    const Painter p = painter(std::move(s), look);
    const Picture f = frame(p, 1.0);
    EXPECT_EQ(f.at(middle_of(p, 60), 1400), c.bar);
    EXPECT_EQ(f.at(middle_of(p, 60), 1600), c.key);
  }
}

TEST(VideoPainter, NotesOutOfSightOrRange) {
  const Painter p =
      painter(song_of({{3.0, 4.0, 64, 0, 127},    // starts after the look-ahead
                       {0.1, 0.2, 67, 0, 127},    // ended long ago
                       {0.0, 5.0, 10, 0, 127},    // key below A0
                       {0.4, 9.0, 72, 0, 127}}),  // top would be far above the note top
              look_of(false));
  const Theme& t = theme_of(ThemeName::Ambrell);
  const Picture f = frame(p, 0.3);
  for (int key : {64, 67}) {
    for (std::size_t y = 420; y < 1490; y += 10)
      ASSERT_EQ(f.at(middle_of(p, key), y), t.background) << key << " " << y;
  }
  // The long note runs up under the fade and the title strip: the fade's last row shows it
  // nearly whole, the first is background.
  EXPECT_EQ(f.at(middle_of(p, 72), 1000), t.note);
  EXPECT_TRUE(near(f.at(middle_of(p, 72), 399), t.note, 4));
  EXPECT_EQ(f.at(middle_of(p, 72), 312), t.background);
}

TEST(VideoPainter, ProgressBar) {
  const struct {
    const char* name;
    double song_end, t;
    bool bar;
    Rgb left, right;  // just inside the track's ends, on its middle row
  } cases[] = {
      {"at the start only the track", 4, 0, true, {42, 47, 58}, {42, 47, 58}},
      {"half-way", 4, 2, true, {70, 150, 255}, {42, 47, 58}},
      {"at the end the fill spans the track", 4, 4, true, {70, 150, 255}, {70, 150, 255}},
      {"past the end too", 4, 9, true, {70, 150, 255}, {70, 150, 255}},
      {"a song of length 0 is full at once", 0, 0.01, true, {70, 150, 255}, {70, 150, 255}},
      {"no bar asked: the fade's colour", 4, 2, false, {15, 17, 21}, {15, 17, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Look look = look_of(false);
    look.bar = c.bar;
    const Painter p = painter(song_of({}, c.song_end), look);
    const Picture f = frame(p, c.t);
    // Row 333 is in the fade (weight round(67 × 255 ÷ 88) of the background), so the bar is drawn
    // after it.
    EXPECT_EQ(f.at(72 + 10, 333), c.left);
    EXPECT_EQ(f.at(1080 - 72 - 10, 333), c.right);
    EXPECT_EQ(f.at(1080 - 72 + 3, 333), (Rgb{15, 17, 21}));
  }
}

TEST(VideoPainter, TitleStripAndBottomStrip) {
  const struct {
    const char* name;
    bool landscape, tag;
    std::string second_line;
  } cases[] = {
      {"tall with tag", false, true, "Claude Debussy"},
      {"tall without tag or second line", false, false, ""},
      {"wide with tag", true, true, "Claude Debussy"},
      {"wide without tag", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Look look = look_of(c.landscape);
    look.tag = c.tag;
    look.second_line = c.second_line;
    const Painter p = painter(song_of({}), look);
    const Theme& t = theme_of(ThemeName::Ambrell);
    const VideoLayout& L = p.layout();
    const Picture f = frame(p, 1);
    auto count = [&](std::size_t y0, std::size_t y1, Rgb colour) {
      std::size_t n = 0;
      for (std::size_t y = y0; y < y1; ++y)
        for (std::size_t x = 0; x < f.width; ++x) n += f.at(x, y) == colour;
      return n;
    };
    // The title in full title colour above its baseline, starting at the margin.
    const auto title_base = static_cast<std::size_t>(L.title_baseline);
    EXPECT_GT(count(title_base - 40, title_base, t.title), 500u);
    for (std::size_t y = 0; y < L.title_height; ++y)
      ASSERT_NE(f.at(static_cast<std::size_t>(L.margin) - 4, y), t.title);
    const auto second_base = static_cast<std::size_t>(L.second_baseline);
    EXPECT_EQ(count(second_base - 20, second_base, t.second_line) > 50, !c.second_line.empty());
    // The bottom strip: text only with the tag; the web address in its own colour, when there is one.
    const std::size_t web = count(L.bottom_top, L.height, t.web_address);
    const std::size_t background = count(L.bottom_top, L.height, t.background);
    if (c.tag) {
      EXPECT_EQ(web > 100u, !kWebAddress.empty());
      EXPECT_GT(count(L.bottom_top, L.height, t.second_line), 100u);
    } else {
      EXPECT_EQ(background, (L.height - L.bottom_top) * L.width);
    }
  }
}

TEST(VideoPainter, PictureFillsTheNoteAreaUnderTheFade) {
  const Rgb red{200, 30, 40};
  std::size_t asked_width = 0, asked_height = 0;
  const CoverPicture cover = [&](const std::filesystem::path&, std::size_t w, std::size_t h, double,
                                 std::uint8_t, Rgb) -> Result<std::vector<std::uint8_t>> {
    asked_width = w;
    asked_height = h;
    std::vector<std::uint8_t> px(w * h * 3);
    for (std::size_t i = 0; i < px.size(); i += 3) {
      px[i] = red.r;
      px[i + 1] = red.g;
      px[i + 2] = red.b;
    }
    return px;
  };
  Look look = look_of(false);
  look.picture = BackdropChoice{"/photos/sea.jpg", 0.5, 0};
  const Painter p = painter(song_of({}), look, cover);
  EXPECT_EQ(asked_width, 1080u);
  EXPECT_EQ(asked_height, 1188u);
  const Theme& t = theme_of(ThemeName::Ambrell);
  const Picture f = frame(p, 0);
  const std::size_t x = middle_of(p, 62);
  EXPECT_EQ(f.at(x, 312), t.background);  // the fade's first row is pure background
  EXPECT_TRUE(near(f.at(x, 399), red, 3));
  EXPECT_EQ(f.at(x, 1000), red);
  EXPECT_EQ(f.at(x, 1490), red);
  EXPECT_EQ(f.at(x, 1640), t.background);  // under the keyboard, no picture
  // Octave lines are drawn over the picture.
  EXPECT_EQ(f.at(static_cast<std::size_t>(std::nearbyint(p.keys()[60].x)), 1000), t.octave_line);
}

TEST(VideoPainter, PictureFailuresAreTheVideosMessage) {
  Look look = look_of(false);
  look.picture = BackdropChoice{"/photos/sea.jpg", 0.5, 1};
  const CoverPicture refuses = [](const std::filesystem::path&, std::size_t, std::size_t, double,
                                  std::uint8_t, Rgb) -> Result<std::vector<std::uint8_t>> {
    return fail("The background picture sea.jpg isn't there any more.");
  };
  const CoverPicture short_answer =
      [](const std::filesystem::path&, std::size_t, std::size_t, double, std::uint8_t,
         Rgb) -> Result<std::vector<std::uint8_t>> { return std::vector<std::uint8_t>(12); };
  const struct {
    const char* name;
    CoverPicture cover;
    const char* message;
  } cases[] = {
      {"the cover's own message", refuses, "The background picture sea.jpg isn't there any more."},
      {"no cover at hand",
       {},
       "The background picture sea.jpg couldn't be read. Choose a JPEG or PNG photo."},
      {"pixels of the wrong size", short_answer,
       "The background picture sea.jpg couldn't be read. Choose a JPEG or PNG photo."},
  };
  for (const auto& c : cases) {
    const Result<Painter> p = Painter::make(song_of({}), look, c.cover);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error(), c.message) << c.name;
  }
}

TEST(VideoPainter, EndCardIcons) {
  const struct {
    const char* name;
    bool landscape;
    std::string made_with;
    std::vector<std::size_t> lefts;  // first column of each icon
  } cases[] = {
      {"tall, two icons 36 apart", false, "Made with Tarquel + Corvane", {372, 558}},
      {"tall, one icon", false, "Made with Corvane", {465}},
      {"wide, two icons", true, "Made with Tarquel + Corvane", {812, 978}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Look look = look_of(c.landscape);
    look.made_with = c.made_with;
    const Painter p = painter(song_of({}), look);
    const Picture& card = p.end_card();
    const VideoLayout& L = p.layout();
    const std::size_t mid_row = L.icon_top + L.icon_size / 2;
    const Picture plain = [&] {
      Look other = look;
      other.made_with = "Made with nothing";  // no icon but Corvane's, elsewhere
      return painter(song_of({}), other).end_card();
    }();
    for (std::size_t left : c.lefts) {
      // Inside each icon the card differs from the halo alone; just outside it does not.
      EXPECT_NE(card.at(left + L.icon_size / 2, mid_row), card.at(left - 3, mid_row)) << left;
    }
    EXPECT_EQ(card.at(c.lefts.front() - 3, mid_row), plain.at(c.lefts.front() - 3, mid_row));
    EXPECT_EQ(card.at(c.lefts.back() + L.icon_size + 2, mid_row),
              plain.at(c.lefts.back() + L.icon_size + 2, mid_row));
  }
}

TEST(VideoPainter, EndCardHalo) {
  const Painter p = painter(song_of({}), look_of(false));
  const Picture& card = p.end_card();
  const Theme& t = theme_of(ThemeName::Ambrell);
  // Half-way out along the horizontal axis (350 of 700 pixels) lies ring k = 30:
  // a = round(0.5^1.5 × 0.16 × 255) = 14.
  const auto channel = [](unsigned halo, unsigned v) {
    return static_cast<std::uint8_t>((14 * halo + 241 * v + 127) / 255);
  };
  EXPECT_EQ(card.at(540 + 350, 806), (Rgb{channel(70, 15), channel(150, 17), channel(255, 21)}));
  EXPECT_EQ(card.at(540 + 350, 806), (Rgb{18, 24, 34}));
  // Outside the ellipse the card is background.
  EXPECT_EQ(card.at(0, 0), t.background);
  EXPECT_EQ(card.at(1079, 1919), t.background);
}

TEST(VideoPainter, EveryPixelIsWrittenEachFrame) {
  const Painter p = painter(song_of({{0.5, 1.5, 60, 0, 90}, {0.7, 2.5, 48, 10, 30}}),
                            look_of(true, ThemeName::Warm));
  Picture dirty = Picture::make(p.width(), p.height(), Rgb{1, 2, 3});
  for (std::size_t i = 0; i < dirty.pixels.size(); ++i)
    dirty.pixels[i] = static_cast<std::uint8_t>(i * 7);
  p.scene(1.0, dirty);
  EXPECT_EQ(dirty.pixels, frame(p, 1.0).pixels);
  // A canvas of the wrong size is remade rather than written past its end.
  Picture small = Picture::make(10, 10, Rgb{});
  p.scene(1.0, small);
  EXPECT_EQ(small.width, p.width());
  EXPECT_EQ(small.pixels, dirty.pixels);
}

TEST(VideoIcons, RowsAndTheirRefusal) {
  const struct {
    const char* key;
    std::size_t size;
    bool ok;
  } cases[] = {
      {"corvane", 150, true}, {"corvane", 130, true},  {"tarquel", 150, true},
      {"tarquel", 130, true}, {"corvane", 128, false}, {"other", 150, false},
  };
  for (const auto& c : cases) {
    const Result<Icon> icon = product_icon(c.key, c.size);
    ASSERT_EQ(icon.ok(), c.ok) << c.key << " " << c.size;
    if (!c.ok) {
      EXPECT_EQ(icon.error(), "the icon is built in");
      continue;
    }
    ASSERT_EQ(icon->rgba.size(), c.size * c.size * 4);
    EXPECT_EQ(icon->rgba[3], 0) << "the tile's rounded corner is transparent";
    EXPECT_EQ(icon->rgba[((c.size / 2) * c.size + c.size / 2) * 4 + 3], 255)
        << "its middle is opaque";
  }
}

}  // namespace
}  // namespace melvark
