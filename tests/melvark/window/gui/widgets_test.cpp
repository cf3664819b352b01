// The widget kit's rules and its behaviour under a pointer, in a headless ImGui context.
#include "melvark/window/gui/widgets.h"

#include "melvark/window/gui/imgui_frame.h"

#include <gtest/gtest.h>

#include <optional>

namespace melvark::gui {
namespace {

using testing::ImGuiFrame;

TEST(Palette, LighteningAddsToEachChannelAndSaturates) {
  struct Case {
    Color in;
    int amount;
    Color out;
  };
  const Case cases[] = {
      {palette::control, kHoverLift, palette::control_hovered},
      {palette::control, kPressLift, palette::control_pressed},
      {palette::ticked, kHoverLift, palette::ticked_hovered},
      {{240, 10, 250}, kHoverLift, {255, 32, 255}},
      {{240, 240, 240}, kPressLift, {255, 255, 255}},
      // Lightening keeps the colour opaque.
      {{10, 20, 30, 100}, kHoverLift, {32, 42, 52, 255}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lighten(c.in, c.amount), c.out) << int(c.in.r) << " + " << c.amount;
}

TEST(Palette, BorderAtSeventyPercentBlendsAsThePremultipliedColour) {
  // Drawn over a background, the straight colour at its alpha must give what the premultiplied
  // colour (each channel x 0.7 + 0.5, truncated) gives: premultiplied + background x (1 - alpha).
  const Color colours[] = {
      palette::mix_blue, palette::accent, palette::white, {0, 0, 0}, palette::border};
  const Color background = palette::panel;
  for (const Color c : colours) {
    const Color b = at_70_percent(c);
    EXPECT_EQ(b.a, 179);
    const float alpha = b.a / 255.0f;
    auto over_straight = [&](int channel, int bg) { return channel * alpha + bg * (1 - alpha); };
    auto over_premultiplied = [&](int channel, int bg) {
      return int(channel * 0.7f + 0.5f) + bg * (1 - alpha);
    };
    EXPECT_NEAR(over_straight(b.r, background.r), over_premultiplied(c.r, background.r), 0.75);
    EXPECT_NEAR(over_straight(b.g, background.g), over_premultiplied(c.g, background.g), 0.75);
    EXPECT_NEAR(over_straight(b.b, background.b), over_premultiplied(c.b, background.b), 0.75);
  }
}

TEST(Palette, FillsOfTheStates) {
  struct Case {
    const char* what;
    Color got, want;
  };
  const Color fill{240, 100, 20};
  const Case cases[] = {
      {"button idle", button_fill(fill, false, false), fill},
      {"button hovered", button_fill(fill, true, false), {255, 122, 42}},
      {"button held", button_fill(fill, true, true), {255, 144, 64}},
      {"button held outside", button_fill(fill, false, true), {255, 144, 64}},
      {"chooser idle", chooser_fill(false, false), palette::control},
      {"chooser hovered", chooser_fill(true, false), palette::control_hovered},
      {"chooser held", chooser_fill(true, true), palette::control_pressed},
      {"tick clear", tick_fill(false, false), palette::control},
      {"tick clear hovered", tick_fill(false, true), palette::control_hovered},
      {"tick set", tick_fill(true, false), palette::ticked},
      {"tick set hovered", tick_fill(true, true), palette::ticked_hovered},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(SmallSlider, LayoutKnobAndPointerValues) {
  const SliderLayout l = small_slider_layout({100, 50, 400, 70});
  EXPECT_EQ(l.track_start, 158);
  EXPECT_EQ(l.track_end, 366);
  EXPECT_EQ(l.centre_y, 60);
  EXPECT_EQ(l.sense.left, 152);
  EXPECT_EQ(l.sense.right, 372);

  struct Case {
    float at, value;
  };
  // Range -10 to 30 over a 208-point track.
  const Case pointer[] = {{100, -10}, {158, -10}, {262, 10}, {366, 30}, {500, 30}, {210, 0}};
  for (const Case& c : pointer)
    EXPECT_FLOAT_EQ(l.value_at(c.at, -10, 30), c.value) << "pointer at " << c.at;
  const Case knob[] = {{158, -10}, {158, -50}, {262, 10}, {366, 30}, {366, 99}};
  for (const Case& c : knob)
    EXPECT_FLOAT_EQ(l.knob_x(c.value, -10, 30), c.at) << "value " << c.value;
}

TEST(Chooser, ArrowAndTextRoom) {
  const Rect r{100, 10, 300, 36};
  const Triangle t = chooser_arrow(r);
  EXPECT_EQ(t.a.x, 285);
  EXPECT_EQ(t.b.x, 293);
  EXPECT_EQ(t.c.x, 289);
  EXPECT_EQ(t.a.y, 21);
  EXPECT_EQ(t.c.y, 26);
  EXPECT_EQ(chooser_text_room(r), 174);
  EXPECT_FALSE(chooser_needs_tip(174, r));
  EXPECT_TRUE(chooser_needs_tip(175, r));
  EXPECT_FALSE(chooser_needs_tip(173, r));
}

class Widgets : public ::testing::Test {
 protected:
  ImGuiFrame ui;
  const Rect box{100, 100, 200, 130};
  const Color fill{90, 40, 40};

  // One frame of a flat button with the pointer at (x, y), held or not; whether it was clicked.
  bool button_frame(float x, float y, bool down, bool disabled = false) {
    ui.pointer(x, y, down);
    bool clicked = false;
    ui.run([&] { clicked = button("b", box, "Play", fill, palette::text); }, disabled);
    return clicked;
  }
};

TEST_F(Widgets, ButtonClicksOnReleaseInsideOnly) {
  // Press and release inside: a click, on the release.
  EXPECT_FALSE(button_frame(150, 115, false));
  EXPECT_FALSE(button_frame(150, 115, true));
  EXPECT_TRUE(ui.painted(box, lighten(fill, kPressLift)));
  EXPECT_TRUE(button_frame(150, 115, false));
  EXPECT_TRUE(ui.painted(box, lighten(fill, kHoverLift)));

  // Press inside, release outside: no click.
  EXPECT_FALSE(button_frame(150, 115, true));
  EXPECT_FALSE(button_frame(400, 400, true));
  EXPECT_FALSE(button_frame(400, 400, false));
  EXPECT_TRUE(ui.painted(box, fill));

  // A secondary button does nothing.
  ui.pointer(150, 115, false);
  ImGui::GetIO().MouseDown[1] = true;
  bool clicked = false;
  ui.run([&] { clicked = button("b", box, "Play", fill, palette::text); });
  ImGui::GetIO().MouseDown[1] = false;
  ui.run([&] { clicked = clicked || button("b", box, "Play", fill, palette::text); });
  EXPECT_FALSE(clicked);
}

TEST_F(Widgets, DisabledRegionSensesNothingAndFades) {
  for (bool down : {false, true, false, true, false})
    EXPECT_FALSE(button_frame(150, 115, down, true));
  // Faded by ImGui's disabled alpha, not lightened.
  const Color faded{fill.r, fill.g, fill.b,
                    static_cast<std::uint8_t>(ImGui::GetStyle().DisabledAlpha * 255)};
  EXPECT_TRUE(ui.painted(box, faded));
  EXPECT_FALSE(ui.painted(box, fill));
}

TEST_F(Widgets, OverlappingButtonsTheTopmostTakesThePointer) {
  const Rect under{100, 100, 300, 140}, over{200, 110, 260, 130};
  bool under_clicked = false, over_clicked = false;
  auto draw = [&] {
    under_clicked = button("under", under, "", fill, palette::text) || under_clicked;
    over_clicked = button("over", over, "", palette::control, palette::text) || over_clicked;
  };
  for (bool down : {false, false, true, false}) {
    ui.pointer(230, 120, down);
    ui.run(draw);
  }
  EXPECT_TRUE(over_clicked);
  EXPECT_FALSE(under_clicked);
  // Where only the lower one lies, it takes the click.
  over_clicked = false;
  for (bool down : {false, false, true, false}) {
    ui.pointer(120, 120, down);
    ui.run(draw);
  }
  EXPECT_TRUE(under_clicked);
  EXPECT_FALSE(over_clicked);
}

TEST_F(Widgets, RowsOfButtonsWithIndexedIdentifiersAreDistinct) {
  int clicked = -1;
  auto draw = [&] {
    for (int i = 0; i < 4; ++i)
      if (button(Id("slot", i), {100.0f + 50 * i, 100, 140.0f + 50 * i, 120}, "", fill,
                 palette::text))
        clicked = i;
  };
  for (bool down : {false, true, false}) {
    ui.pointer(265, 110, down);
    ui.run(draw);
  }
  EXPECT_EQ(clicked, 3);
}

TEST_F(Widgets, SmallSliderClicksAndDrags) {
  const Rect row{100, 200, 400, 220};  // track from 158 to 366
  std::optional<float> got;
  auto frame_at = [&](float x, bool down, bool enabled = true) {
    ui.pointer(x, 210, down);
    ui.run([&] { got = small_slider("gain", row, "Gain", 5, 0, 10, "5.0", enabled); });
    return got;
  };
  // A click left of the track start (inside the interaction area) gives the minimum.
  frame_at(154, false);
  EXPECT_EQ(frame_at(154, true), 0.0f);
  // Dragging past the track's end gives the maximum; holding still gives nothing new.
  EXPECT_EQ(frame_at(370, true), 10.0f);
  EXPECT_FALSE(frame_at(370, true).has_value());
  EXPECT_TRUE(ui.painted(row, palette::white));  // knob lit while dragged
  EXPECT_FALSE(frame_at(370, false).has_value());
  // Outside the interaction area (left of track start - 6) nothing happens.
  frame_at(140, false);
  EXPECT_FALSE(frame_at(140, true).has_value());
  frame_at(140, false);
  EXPECT_TRUE(ui.painted(row, palette::blue));
  EXPECT_TRUE(ui.painted(row, palette::light_blue));

  // Disabled: only label, track and value in dim text; never a value.
  for (bool down : {false, true, false, true}) EXPECT_FALSE(frame_at(262, down, false).has_value());
  EXPECT_FALSE(ui.painted(row, palette::blue));
  EXPECT_FALSE(ui.painted(row, palette::light_blue));
  EXPECT_FALSE(ui.painted(row, palette::white));
  EXPECT_TRUE(ui.painted(row, palette::dim_text));
  EXPECT_FALSE(ui.painted(row, palette::text));
}

TEST_F(Widgets, ChooserTooltipOnlyWhenTheTextDoesNotFit) {
  const char* text = "Concert grand, close";
  const float w = width(text, proportional(13));
  ASSERT_GT(w, 50);
  struct Case {
    float rect_width;
    bool tip;
  };
  const Case cases[] = {{w + 26, false}, {w + 25, true}, {w + 40, false}};
  for (const Case& c : cases) {
    const Rect r{100, 300, 100 + c.rect_width, 326};
    bool clicked = false;
    for (int i = 0; i < 3; ++i) {
      ui.pointer(110, 310, false);
      ui.run([&] { clicked = chooser("piano", r, text, palette::text) || clicked; });
    }
    EXPECT_EQ(ui.tooltip_shown(), c.tip) << "width " << c.rect_width << " for text " << w;
    EXPECT_TRUE(ui.painted(r, palette::control_hovered));
    EXPECT_TRUE(ui.painted(r, palette::dim_text));  // the arrow
    EXPECT_FALSE(clicked);
  }
}

TEST_F(Widgets, TickIsLaidOutAndClicked) {
  bool clicked = false;
  Rect area;
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(500, 500));
    clicked = tick(true, "Loop") || clicked;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    area = {min.x, min.y, max.x, max.y};
  };
  for (bool down : {false, true, false}) {
    ui.pointer(505, 510, down);
    ui.run(draw);
  }
  EXPECT_TRUE(clicked);
  EXPECT_NEAR(area.width(), width("Loop", proportional(12.5f)) + 20, 1e-3);
  EXPECT_NEAR(area.height(), 20, 1e-3);
  EXPECT_TRUE(ui.painted(area, palette::ticked_hovered));
  EXPECT_TRUE(ui.painted(area, palette::green));
}

TEST_F(Widgets, TicksWithTheSameCaptionAreToldApartByTheirHiddenSuffix) {
  int clicked = -1;
  float widths[2] = {};
  auto draw = [&] {
    for (int i = 0; i < 2; ++i) {
      ImGui::SetCursorScreenPos(ImVec2(500, 500 + 40.0f * i));
      if (tick(false, i == 0 ? "On##a" : "On##b")) clicked = i;
      widths[i] = ImGui::GetItemRectSize().x;
    }
  };
  for (bool down : {false, true, false}) {
    ui.pointer(505, 550, down);
    ui.run(draw);
  }
  EXPECT_EQ(clicked, 1);
  // Only the caption is measured and shown.
  EXPECT_NEAR(widths[0], width("On", proportional(12.5f)) + 20, 1e-3);
  EXPECT_NEAR(widths[1], widths[0], 1e-3);
}

TEST(Scale, WidgetsArePlacedAndHitInPointsAtAnyScale) {
  for (float s : {0.5f, 1.5f, 2.0f}) {
    ImGuiFrame ui(s);
    const Rect r{400, 300, 480, 330};
    bool clicked = false;
    std::optional<float> value;
    auto draw = [&] {
      clicked = button("b", r, "", palette::control, palette::text) || clicked;
      const std::optional<float> v = small_slider("s", {400, 400, 700, 420}, "", 0, 0, 1, "", true);
      if (v) value = v;
    };
    // Just inside the button's right edge in points (outside it if points were taken as pixels
    // at a scale below 1, or the pixels as points above 1).
    for (bool down : {false, true, false}) {
      ui.pointer(478, 328, down);
      ui.run(draw);
    }
    EXPECT_TRUE(clicked) << s;
    EXPECT_TRUE(ui.painted(r, lighten(palette::control, kHoverLift))) << s;
    // Half way along the slider's track (458 to 666).
    for (bool down : {false, true}) {
      ui.pointer(562, 410, down);
      ui.run(draw);
    }
    ASSERT_TRUE(value.has_value()) << s;
    EXPECT_NEAR(*value, 0.5f, 0.01f) << s;
  }
}

TEST(Fonts, WidthsFollowTheFamilyAndKeepInPointsAcrossScales) {
  for (float s : {1.0f, 2.0f}) {
    ImGuiFrame ui(s);
    // Mono: every glyph as wide as another; proportional: not.
    EXPECT_NEAR(width("iiii", mono(12)), width("MMMM", mono(12)), 0.01) << s;
    EXPECT_LT(width("iiii", proportional(13)), width("MMMM", proportional(13)) * 0.6) << s;
    EXPECT_GT(width("Reverb", strong(13)), width("Reverb", proportional(13))) << s;
    EXPECT_EQ(width("Reverb", proportional(13)), text_width("Reverb", proportional(13)));
    // About the same width in points at either scale.
    EXPECT_NEAR(width("Concert grand", proportional(13)), 83, 12) << s;
  }
}

TEST(Fonts, ASizeNotBakedIsDrawnFromTheNearestAndBakedAtTheNextRebuild) {
  ImGuiFrame ui;
  EXPECT_FALSE(ui.kit().fonts.stale());
  const FontUse before = ui.kit().fonts.use(proportional(20));
  ASSERT_NE(before.font, nullptr);
  EXPECT_EQ(before.size_px, 20);
  EXPECT_NEAR(before.font->FontSize, 14, 0.01);  // the nearest baked proportional size
  EXPECT_TRUE(ui.kit().fonts.stale());
  ui.bake();
  EXPECT_FALSE(ui.kit().fonts.stale());
  EXPECT_NEAR(ui.kit().fonts.use(proportional(20)).font->FontSize, 20, 0.01);

  set_pixels_per_point(1.5f);
  EXPECT_TRUE(ui.kit().fonts.stale());
  ui.bake();
  EXPECT_NEAR(ui.kit().fonts.use(proportional(20)).font->FontSize, 30, 0.01);
  EXPECT_NEAR(ui.kit().fonts.use(mono(12)).font->FontSize, 18, 0.01);
  // ImGui's default font is one of the new atlas's, not a freed one.
  EXPECT_TRUE(ImGui::GetIO().Fonts->Fonts.contains(ImGui::GetIO().FontDefault));
  // ImGui's own sizes follow the scale.
  EXPECT_FLOAT_EQ(ImGui::GetStyle().FrameRounding, 6);
}

TEST(Icon, DecodesToTheBlueSquareAndBadBytesToOneClearPixel) {
  const Image icon = decode_png(icon_png());
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  auto pixel = [&](int x, int y) {
    const unsigned char* p = &icon.rgba[(y * 256 + x) * 4];
    return Color{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0).a, 0);  // outside the rounded corner
  EXPECT_EQ(pixel(20, 128), palette::blue);
  EXPECT_EQ(pixel(128, 245).a, 255);

  const unsigned char bad[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  for (std::span<const unsigned char> bytes :
       {std::span<const unsigned char>(bad), std::span<const unsigned char>()}) {
    const Image none = decode_png(bytes);
    EXPECT_EQ(none.width, 1);
    EXPECT_EQ(none.height, 1);
    EXPECT_EQ(none.rgba, (std::vector<unsigned char>{0, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace melvark::gui

namespace melvark::gui {
namespace {

// Lines that break only between words: each within its width, no word cut, the text whole when
// the lines hold it, else its last line ending in "…" after a whole word.
TEST(LinesBetweenWords, WrapWithinTheirWidthsAndNeverCutAWord) {
  ImGuiFrame frame;
  frame.run([] {});
  const Font font = proportional(13);
  const std::string damaged =
      "The settings file /home/someone/.config/Quorline/Corvane/settings.json was damaged; it is "
      "kept as /home/someone/.config/Quorline/Corvane/settings.json.damaged and Corvane starts on "
      "its defaults.";
  struct Case {
    const char* what;
    std::string text;
    float last, upper;
    std::size_t max_lines;
    std::size_t lines;
    bool whole;
  };
  const Case cases[] = {
      {"fits the last line", "Preset saved: Night Keys.", 600, 1500, 2, 1, true},
      {"goes a line up", damaged, 600, 1500, 2, 2, true},
      {"one line only", damaged, 600, 1500, 1, 1, false},
      {"too long for both", damaged + " " + damaged + " " + damaged, 300, 500, 2, 2, false},
      {"nothing", "", 600, 1500, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> lines = lines_between_words(c.text, font, c.last, c.upper, c.max_lines);
    ASSERT_EQ(lines.size(), c.lines);
    std::string together;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(width(lines[i], font), i + 1 == lines.size() ? c.last : c.upper) << lines[i];
      if (i > 0) together += ' ';
      together += lines[i];
    }
    if (c.whole) {
      EXPECT_EQ(together, c.text);
    } else {
      ASSERT_TRUE(together.ends_with("\u2026")) << together;
      const std::string shown = together.substr(0, together.size() - 3);
      // Every shown word is a whole word of the text, in its place.
      EXPECT_TRUE(c.text.starts_with(shown)) << shown;
      EXPECT_TRUE(c.text.size() == shown.size() || c.text[shown.size()] == ' ' ||
                  std::string_view(".,;:").find(c.text[shown.size()]) != std::string_view::npos)
          << "cut inside a word: " << shown;
    }
  }
}

}  // namespace
}  // namespace melvark::gui
