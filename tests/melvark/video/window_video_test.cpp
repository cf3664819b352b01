/*
 * Checks how an order for a video becomes the look that is drawn, and that the functions handed to
 * the window give the expected answers for a few paths. No video is made.
 */
#include "melvark/video/window_video.h"

#include <gtest/gtest.h>

namespace melvark::make {
namespace {

TEST(WindowVideo, TheLookFollowsTheChoices) {
  struct Case {
    const char* name;
    bool landscape;
    std::optional<hand::NoteColour> note;
    double position;  // of the picture in the look
    // Empty when the look should carry no note colour, which covers both no choice and a theme
    // choice that still holds a colour.
    std::optional<Rgb> colour;
  };
  const Case cases[] = {
      {"tall: the tall position", false, hand::NoteColour{hand::Way::Picker, {1, 2, 3}}, 0.2, Rgb{1, 2, 3}},
      {"wide: the wide position", true, hand::NoteColour{hand::Way::Eyedropper, {4, 5, 6}}, 0.9, Rgb{4, 5, 6}},
      {"the theme's colours draw no colour of their own", false, hand::NoteColour{hand::Way::Theme, {7, 8, 9}},
       0.2, std::nullopt},
      {"no colour", true, std::nullopt, 0.9, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoOrder order;
    order.title = "T";
    order.made_with = "Made with Tarquel + Corvane";
    order.choices.picture = "/p/a.jpg";
    // Positions are ordered in thousandths and come out as fractions, 200 as 0.2. The two differ
    // so that taking the wrong one shows.
    order.choices.position_tall = 200;
    order.choices.position_wide = 900;
    order.choices.landscape = c.landscape;
    order.choices.note = c.note;
    order.choices.theme = ThemeName::Warm;
    order.choices.bar = false;
    const Look look = look_for(order);
    // Stops here if there is no picture, since the next line dereferences it.
    ASSERT_TRUE(look.picture);
    EXPECT_DOUBLE_EQ(look.picture->position, c.position);
    EXPECT_EQ(look.note_colour, c.colour);
    EXPECT_EQ(look.landscape, c.landscape);
    EXPECT_EQ(look.theme, ThemeName::Warm);
    EXPECT_FALSE(look.bar);
    EXPECT_TRUE(look.card);
    EXPECT_EQ(look.made_with, "Made with Tarquel + Corvane");
  }
}

TEST(WindowVideo, TheSeamsCheckWithTheMakersOwnRules) {
  const VideoSeams seams = window_seams();
  // The folder and extension go, and a run of underscores becomes one space.
  EXPECT_EQ(seams.title_of("/songs/my__first_song.mid"), "my first song");
  EXPECT_TRUE(seams.midi_refused("relative.mid"));
  EXPECT_FALSE(seams.song_length("/no/such/file.mid"));
  // Only asks that a maker is set; calling it would start real work.
  EXPECT_TRUE(seams.make);
}

}  // namespace
}  // namespace melvark::make
