// Every widget of the kit in each of its states, drawn by OpenGL into a 1600 x 992 window on a
// virtual display, read back and checked by colour probes; the frame is kept as
// $TMPDIR/widget-gallery.png. Run under scripts/with-xvfb.sh; skipped without a display.
//
// One pointer shows one state at a time, so the gallery is drawn once with the pointer away and
// once per hovered or pressed state; each state's cell is copied from its own frame into the
// saved picture.
#include "melvark/window/gui/widgets.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#define IMGUI_DEFINE_MATH_OPERATORS
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <stb_image_write.h>

#include "melvark/window/gui/gl_window.h"

namespace melvark::gui {
namespace {

// SetUp requires a framebuffer of exactly this size, and Picture and glReadPixels both count on
// it. A widget, cell or probe placed beyond these bounds would index outside the pixel buffer.
constexpr int kWidth = 1600, kHeight = 992;
// Differs from the black that frame_at clears to, so a zero-tolerance probe of the canvas also
// proves that the screen itself was painted.
constexpr Color kBackground{16, 18, 22};

// Pixels lie row by row, top row first, four bytes each: 1600 x 992 x 4 = 6,348,800 bytes.
struct Picture {
  std::vector<unsigned char> rgba = std::vector<unsigned char>(kWidth * kHeight * 4);
  // The byte offset of pixel (2, 1) is (1 x 1600 + 2) x 4 = 6408. Coordinates are not checked, so
  // callers stay inside the picture. The alpha read back is dropped and 255 returned.
  Color at(int x, int y) const {
    const unsigned char* p = &rgba[(y * kWidth + x) * 4];
    return {p[0], p[1], p[2], 255};
  }
  // Right and bottom edges are excluded: button_at(1) copies columns 160 to 279 and rows 170 to
  // 199. The cell must lie inside the picture.
  void copy_from(const Picture& other, Rect cell) {
    for (int y = int(cell.top); y < int(cell.bottom); ++y)
      for (int x = int(cell.left); x < int(cell.right); ++x)
        for (int c = 0; c < 4; ++c)
          rgba[(y * kWidth + x) * 4 + c] = other.rgba[(y * kWidth + x) * 4 + c];
  }
};

// What the screen shows of a colour drawn at some opacity over another.
Color over(Color top, float alpha, Color under) {
  // Adding 0.5 makes the cast round instead of truncate: 240 at 0.7 over 16 is 168 + 4.8 + 0.5 =
  // 173.3, stored as 173.
  auto mix = [&](int t, int u) {
    return static_cast<std::uint8_t>(t * alpha + u * (1 - alpha) + 0.5f);
  };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b)};
}

// The largest difference of a single channel, so a tolerance bounds red, green and blue
// separately: (255, 144, 64) against (250, 150, 64) is 6. Alpha is not compared.
int distance(Color a, Color b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Goes through to_string because streaming an 8-bit channel would print it as a character, not a
// number.
std::string text_of(Color c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// ---- The gallery -------------------------------------------------------------------------------

const Color kHot{240, 100, 20};  // a fill whose red saturates when lightened
// Must stay wider than the text room of a 200-point chooser, 174 points, or no tooltip appears and
// its probe fails.
const char* kLong = "Concert grand, close and wide with the lid full open";

// The right edge is exclusive: the third frame ends at 960, so its border is probed at column 959.
const Rect kFrames[] = {{20, 20, 320, 140}, {340, 20, 640, 140}, {660, 20, 960, 140}};
// Lies inside the first frame, so just past its right edge, at x = 131, an uncut text would cover
// the panel colour expected there.
const Rect kCut{30, 100, 130, 120};
// 120 points wide with a gap of 20; the last, i = 3, spans 440 to 560, and kTipButton takes the
// next place in the row.
Rect button_at(int i) { return {20.0f + 140 * i, 170, 140.0f + 140 * i, 200}; }
const Rect kTipButton{580, 170, 700, 200};
// 200 points wide with a gap of 20; i = 3 spans 680 to 880, which leaves room to its right for the
// long chooser's tooltip.
Rect chooser_at(int i) { return {20.0f + 220 * i, 290, 220.0f + 220 * i, 316}; }
// Only the top left corner is set here, since a tick's width follows its caption. The scenes copy
// cells 120 wide, which fit the step of 140.
Point tick_at(int i) { return {20.0f + 140 * i, 410}; }
const Rect kTickMark{600, 413, 614, 427};
// By the kit's layout the track runs from left + 58 to right - 34, so i = 0 has its track from 78
// to 286 and the value 5 of 0 to 10 at 182.
Rect slider_at(int i) { return {20.0f + 320 * i, 460, 320.0f + 320 * i, 480}; }
const Point kActAt{20, 520};
const Rect kHints{20, 580, 300, 660};
const Rect kDisabledButton{20, 700, 140, 730};
const Rect kDisabledChooser{160, 700, 360, 726};
const Rect kDisabledSlider{380, 700, 680, 720};
const Point kDisabledTickAt{700, 700};
// kOver lies wholly inside kUnder, so a pointer at (180, 820) is on both, while the fill probe of
// kUnder at (26, 820) stays clear of kOver.
const Rect kUnder{20, 800, 260, 840}, kOver{140, 810, 220, 830};
// The same icon at 128 and 64 points, so the probes cover two scalings of it.
const Rect kIcons[] = {{1300, 20, 1428, 148}, {1450, 20, 1514, 84}};

// Places known only once ImGui has laid the widgets out. The scenes and probes take them from here
// instead of from constants.
struct Drawn {
  Rect acts[3];
  Rect disabled_tick;
  Rect disabled_act;
};

// Reads ImGui's last item, so it must directly follow the widget it measures. ImGui gives pixels;
// dividing by the scale returns points, the unit of the other rectangles.
Rect item_rect() {
  const float s = pixels_per_point();
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {a.x / s, a.y / s, b.x / s, b.y / s};
}

// Runs between begin_screen and ImGui::End. Identifiers and places must be the same in each frame,
// because hover and press carry over from one frame to the next.
Drawn draw_gallery() {
  Drawn d;
  frame(kFrames[0], "Mics");
  frame(kFrames[1], "Reverb & output", palette::mix_blue);
  frame(kFrames[2], "Velocity curve", palette::accent);
  words_in(kCut, "A text that is cut at the right edge", proportional(13), palette::text);

  // By index: idle, hovered, pressed, and pressed with the fill that saturates. The scenes and
  // probes rely on this order.
  const Color fills[] = {palette::control, palette::control, palette::control, kHot};
  for (int i = 0; i < 4; ++i)
    button(Id("button", i), button_at(i), "Play", fills[i], palette::text);
  tip_button("tip", kTipButton, "Vary", palette::control, palette::accent,
             "Vary the sound a little");

  for (int i = 0; i < 3; ++i) chooser(Id("chooser", i), chooser_at(i), "Concert", palette::text);
  chooser(Id("chooser", 3), chooser_at(3), kLong, palette::accent);

  // By index: clear, set, clear under the pointer, set under the pointer.
  const bool ticks[] = {false, true, false, true};
  for (int i = 0; i < 4; ++i) {
    ImGui::SetCursorScreenPos(ImVec2(tick_at(i).x, tick_at(i).y));
    // The four share the caption "Loop", which would give them one identifier; the pushed index
    // tells them apart.
    ImGui::PushID(i);
    tick(ticks[i], "Loop");
    ImGui::PopID();
  }
  tick_mark(ImGui::GetWindowDrawList(), kTickMark, true, false);

  // The range is 0 to 10, so -3 and 14 check that the knob stops at the ends of the track. The
  // last slider repeats 5 and is the one hovered.
  const float values[] = {5, -3, 14, 5};
  for (int i = 0; i < 4; ++i)
    small_slider(Id("slider", i), slider_at(i), "Gain", values[i], 0, 10, "5.0", true);

  ImGui::SetCursorScreenPos(ImVec2(kActAt.x, kActAt.y));
  const char* acts[] = {"Save", "Cancel", "OK"};
  const Color act_fills[] = {palette::control, palette::control, palette::blue};
  for (int i = 0; i < 3; ++i) {
    // Skipped for the first button, which must stay at the cursor position just set instead of
    // following the last slider.
    if (i) ImGui::SameLine();
    act(acts[i], act_fills[i]);
    d.acts[i] = item_rect();
  }

  ImGui::SetCursorScreenPos(ImVec2(kHints.left, kHints.top));
  // The child window gives the hint its wrapping width and keeps it inside kHints.
  ImGui::BeginChild("hints", ImVec2(kHints.width(), kHints.height()));
  hint("Up and Down choose a row, Enter opens it, Escape closes the list without a change.");
  ImGui::EndChild();

  // ImGui multiplies the opacity of what is drawn until EndDisabled by DisabledAlpha, and the
  // widgets there ignore the pointer.
  ImGui::BeginDisabled(true);
  button("disabled button", kDisabledButton, "Play", palette::control, palette::text);
  chooser("disabled chooser", kDisabledChooser, "Concert", palette::text);
  small_slider("disabled slider", kDisabledSlider, "Gain", 5, 0, 10, "5.0", true);
  ImGui::SetCursorScreenPos(ImVec2(kDisabledTickAt.x, kDisabledTickAt.y));
  tick(true, "Off");
  d.disabled_tick = item_rect();
  ImGui::SetCursorScreenPos(ImVec2(kDisabledTickAt.x + 100, kDisabledTickAt.y));
  act("Later", palette::control);
  d.disabled_act = item_rect();
  ImGui::EndDisabled();
  // Outside the disabled region on purpose: it is switched off by its own last argument, so its
  // track is expected in the full border colour, not faded.
  small_slider("off slider", {980, 700, 1280, 720}, "Gain", 5, 0, 10, "5.0", false);

  button("under", kUnder, "", palette::control, palette::text);
  // Drawn after "under" so that it lies on top and takes the pointer where the two overlap;
  // swapping the calls would break both overlap probes.
  button("over", kOver, "", palette::blue, palette::text);

  // Two surfaces showing the icon in one frame.
  const float s = pixels_per_point();
  // The draw list works in pixels, so the corners are scaled here by hand.
  for (const Rect& r : kIcons)
    ImGui::GetWindowDrawList()->AddImage(icon(), ImVec2(r.left * s, r.top * s),
                                         ImVec2(r.right * s, r.bottom * s));
  return d;
}

// ---- The window --------------------------------------------------------------------------------

class Gallery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside open() would only leave open() itself; the macro makes it end SetUp
    // too.
    ASSERT_NO_FATAL_FAILURE(window_.open(kWidth, kHeight, kit_));
    // Without a display the test is marked as skipped, and there is then no window to ask for its
    // size.
    if (IsSkipped()) return;
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_.get(), &w, &h);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
  }

  // GoogleTest calls this after a failed or skipped SetUp as well, so close() is also reached when
  // no window was opened.
  void TearDown() override { window_.close(); }

  // One frame of the gallery with the pointer at a point, held or not, read back.
  Picture frame_at(Point pointer, bool down, Drawn* drawn = nullptr) {
    // The test is the pointer: whatever the virtual display says is overridden.
    window_.prepare_frame(kit_, ImVec2(pointer.x * pixels_per_point(), pointer.y * pixels_per_point()),
                          down);
    // Comes after prepare_frame, so that the pointer set there is the one ImGui takes in for this
    // frame.
    ImGui::NewFrame();
    testing::GlWindow::begin_screen(kBackground);
    const Drawn d = draw_gallery();
    if (drawn) *drawn = d;
    ImGui::End();
    ImGui::Render();

    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
    // OpenGL returns the bottom row first, hence a second picture to turn the rows round: row 0 is
    // copied from row 991 and row 991 from row 0.
    Picture bottom_up, picture;
    // Asks for rows without padding, as the buffer holds exactly 6400 bytes a row.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.rgba.data());
    for (int y = 0; y < kHeight; ++y)
      std::copy_n(&bottom_up.rgba[(kHeight - 1 - y) * kWidth * 4], kWidth * 4,
                  &picture.rgba[y * kWidth * 4]);
    // Only after the read-back: once buffers are swapped, the content of the back buffer is
    // undefined.
    glfwSwapBuffers(window_.get());
    return picture;
  }

  // The pointer rests at a point for a few frames (hover settles after one), then is held
  // there when asked; the last frame is kept.
  Picture settle(Point pointer, bool down) {
    // These released frames also let go of whatever the previous scene held down, so each press
    // starts afresh on a widget already hovered. A hover takes four frames in all, a press five.
    for (int i = 0; i < 3; ++i) frame_at(pointer, false);
    if (!down) return frame_at(pointer, false);
    frame_at(pointer, true);
    return frame_at(pointer, true);
  }

  // Shared by all frames of the test, which lets icon_decodes count across them. Declared before
  // window_, it is destroyed after it.
  Kit kit_;
  testing::GlWindow window_;
};

// The tolerance is 0 for flat fills and larger where smoothing, blending or image scaling shifts
// the colour.
struct Probe {
  std::string what;
  Point at;
  Color want;
  int tolerance;
};

// Whether some pixel of a rectangle lies near a colour (for text, whose glyphs are smoothed).
bool shows(const Picture& p, Rect r, Color c, int tolerance) {
  // One matching pixel is enough. Right and bottom edges are excluded, and an empty rectangle
  // gives false.
  for (int y = int(r.top); y < int(r.bottom); ++y)
    for (int x = int(r.left); x < int(r.right); ++x)
      if (distance(p.at(x, y), c) <= tolerance) return true;
  return false;
}

// The frame with the pointer away supplies the idle states and the measured places. The scenes
// then replace single cells of it, and only the finished composite is saved and probed.
TEST_F(Gallery, EveryWidgetInEachStateShowsThePaletteColours) {
  // Inside the window but clear of the widgets, so nothing is hovered.
  const Point away{1590, 985};
  Drawn d;
  settle(away, false);
  Picture gallery = frame_at(away, false, &d);

  struct Scene {
    const char* what;
    Point pointer;
    bool down;
    Rect cell;
  };
  // Each cell holds just its widget, except where a tooltip must be caught too: those reach
  // further right and down. Cells must not overlap, or a later scene would overwrite the state an
  // earlier one put there.
  const Scene scenes[] = {
      {"button hovered", {button_at(1).left + 60, 185}, false, button_at(1)},
      {"button pressed", {button_at(2).left + 60, 185}, true, button_at(2)},
      {"hot button pressed", {button_at(3).left + 60, 185}, true, button_at(3)},
      {"tip button hovered", {kTipButton.left + 30, 190}, false, {kTipButton.left, 170, 1000, 260}},
      {"chooser hovered", {chooser_at(1).left + 60, 303}, false, chooser_at(1)},
      {"chooser pressed", {chooser_at(2).left + 60, 303}, true, chooser_at(2)},
      {"long chooser hovered",
       {chooser_at(3).left + 60, 303},
       false,
       {chooser_at(3).left, 290, 1599, 400}},
      {"tick hovered",
       {tick_at(2).x + 30, 420},
       false,
       {tick_at(2).x, 410, tick_at(2).x + 120, 430}},
      {"set tick hovered",
       {tick_at(3).x + 30, 420},
       false,
       {tick_at(3).x, 410, tick_at(3).x + 120, 430}},
      {"slider hovered", {slider_at(3).left + 120, 470}, false, slider_at(3)},
      {"act hovered", {d.acts[1].centre_x(), d.acts[1].centre_y()}, false, d.acts[1]},
      {"act pressed", {d.acts[2].centre_x(), d.acts[2].centre_y()}, true, d.acts[2]},
      {"disabled button under a held pointer",
       {kDisabledButton.left + 60, 715},
       true,
       kDisabledButton},
      {"overlapping buttons", {180, 820}, false, kUnder},
  };
  for (const Scene& s : scenes) gallery.copy_from(settle(s.pointer, s.down), s.cell);

  // By now 66 frames have been drawn: 5 with the pointer away, 9 hover scenes of 4 and 5 press
  // scenes of 5, each showing the icon twice.
  EXPECT_EQ(kit_.icon_decodes, 1) << "the icon is decoded once for all surfaces and frames";

  const char* tmp = std::getenv("TMPDIR");
  const std::string png = std::string(tmp && *tmp ? tmp : "/tmp") + "/widget-gallery.png";
  // Saved before the probes run, so the picture is there to look at when one of them fails.
  ASSERT_TRUE(stbi_write_png(png.c_str(), kWidth, kHeight, 4, gallery.rgba.data(), kWidth * 4))
      << png;

  const float disabled = ImGui::GetStyle().DisabledAlpha;
  // What a disabled widget's colour becomes on the bare canvas; paint lying on other faded paint
  // needs over() once more.
  auto faded = [&](Color c) { return over(c, disabled, kBackground); };
  // Six points in at mid-height keeps clear of the rounded corners: (26, 185) for the first
  // button.
  auto fill_of = [](Rect r) { return Point{r.left + 6, r.centre_y()}; };
  auto chooser_fill_of = [](Rect r) { return Point{r.left + 4, r.centre_y()}; };
  // Two points into the box, which starts 3 below the tick's top. The disabled tick is probed at
  // the same height, since the centre of its 20 points minus 5 is also 5 below the top.
  auto tick_box = [](Point at) { return Point{at.x + 2, at.y + 5}; };
  // A point on the stroke of the mark, whose smoothed edge explains the wide tolerance of 40.
  auto tick_stroke = [](Point at) { return Point{at.x + 4, at.y + 3 + 8}; };
  // Taken from the kit's own layout function, so the probes follow the track if its margins
  // change.
  const SliderLayout sl[] = {small_slider_layout(slider_at(0)), small_slider_layout(slider_at(1)),
                             small_slider_layout(slider_at(2)), small_slider_layout(slider_at(3))};
  // Must repeat the rectangle given to the "off slider" in draw_gallery.
  const SliderLayout off = small_slider_layout({980, 700, 1280, 720});
  const SliderLayout dis = small_slider_layout(kDisabledSlider);
  const Triangle arrow = chooser_arrow(chooser_at(0));

  // A pressed button is lightened by 44 a channel, so kHot (240, 100, 20) becomes (255, 144, 64),
  // with red stopped at 255 instead of wrapping round.
  const Probe probes[] = {
      {"canvas", {1000, 900}, kBackground, 0},
      {"frame fill", {170, 70}, palette::panel, 0},
      {"frame border", {20, 80}, palette::border, 3},
      {"frame border at 70 %", {340, 80}, over(palette::mix_blue, 0.7f, palette::panel), 4},
      {"accent frame border at 70 %",
       {960 - 1, 80},
       over(palette::accent, 0.7f, palette::panel),
       4},
      {"frame corner rounded", {20, 20}, kBackground, 2},
      {"text cut at the right edge", {131, 110}, palette::panel, 0},
      {"button idle", fill_of(button_at(0)), palette::control, 0},
      {"button hovered", fill_of(button_at(1)), palette::control_hovered, 0},
      {"button pressed", fill_of(button_at(2)), palette::control_pressed, 0},
      {"button pressed saturates", fill_of(button_at(3)), {255, 144, 64}, 0},
      {"button corner rounded", {20, 170}, kBackground, 2},
      {"tip button hovered", fill_of(kTipButton), palette::control_hovered, 0},
      {"chooser idle", chooser_fill_of(chooser_at(0)), palette::control, 0},
      {"chooser hovered", chooser_fill_of(chooser_at(1)), palette::control_hovered, 0},
      {"chooser pressed", chooser_fill_of(chooser_at(2)), palette::control_pressed, 0},
      {"chooser arrow", {arrow.c.x, chooser_at(0).centre_y()}, palette::dim_text, 12},
      {"chooser right of the arrow",
       {chooser_at(0).right - 4, chooser_at(0).centre_y()},
       palette::control,
       0},
      {"tick clear", tick_box(tick_at(0)), palette::control, 0},
      {"tick set", tick_box(tick_at(1)), palette::ticked, 0},
      {"tick set mark", tick_stroke(tick_at(1)), palette::green, 40},
      {"tick clear hovered", tick_box(tick_at(2)), palette::control_hovered, 0},
      {"tick set hovered", tick_box(tick_at(3)), palette::ticked_hovered, 0},
      {"tick mark alone", {kTickMark.left + 2, kTickMark.top + 2}, palette::ticked, 0},
      {"slider fill", {sl[0].track_start + 8, sl[0].centre_y}, palette::blue, 6},
      {"slider knob", {sl[0].knob_x(5, 0, 10), sl[0].centre_y}, palette::light_blue, 6},
      {"slider track beyond the knob", {sl[0].track_end - 8, sl[0].centre_y}, palette::border, 6},
      {"slider below range: knob at the start",
       {sl[1].track_start, sl[1].centre_y},
       palette::light_blue,
       6},
      {"slider below range: no fill", {sl[1].track_start + 20, sl[1].centre_y}, palette::border, 6},
      {"slider above range: knob at the end",
       {sl[2].track_end, sl[2].centre_y},
       palette::light_blue,
       6},
      {"slider above range: full", {sl[2].track_end - 20, sl[2].centre_y}, palette::blue, 6},
      {"slider hovered knob", {sl[3].knob_x(5, 0, 10), sl[3].centre_y}, palette::white, 6},
      {"slider off: bare track", {off.knob_x(5, 0, 10), off.centre_y}, palette::border, 6},
      {"act idle", {d.acts[0].left + 4, d.acts[0].centre_y()}, palette::control, 0},
      {"act hovered keeps its fill",
       {d.acts[1].left + 4, d.acts[1].centre_y()},
       palette::control,
       0},
      {"act pressed keeps its fill", {d.acts[2].left + 4, d.acts[2].centre_y()}, palette::blue, 0},
      {"disabled button", fill_of(kDisabledButton), faded(palette::control), 1},
      {"disabled chooser", chooser_fill_of(kDisabledChooser), faded(palette::control), 1},
      // Faded paint lets what is under it show: the fill lies on the track.
      {"disabled slider fill",
       {dis.track_start + 8, dis.centre_y},
       over(palette::blue, disabled, faded(palette::border)),
       6},
      {"disabled tick",
       {d.disabled_tick.left + 2, d.disabled_tick.centre_y() - 5},
       faded(palette::ticked),
       1},
      {"disabled act",
       {d.disabled_act.left + 4, d.disabled_act.centre_y()},
       faded(palette::control),
       1},
      {"overlap: the top button is hovered", fill_of(kOver), lighten(palette::blue, kHoverLift), 0},
      {"overlap: the one under is not", fill_of(kUnder), palette::control, 0},
      {"icon's blue square", {kIcons[0].left + 10, kIcons[0].centre_y()}, palette::blue, 4},
      {"icon's clear corner", {kIcons[0].left, kIcons[0].top}, kBackground, 4},
      {"small icon's blue square", {kIcons[1].left + 5, kIcons[1].centre_y()}, palette::blue, 6},
  };
  for (const Probe& p : probes) {
    // Fractional places are cut to the pixel that contains them. The check below does not stop the
    // loop, so one run reports all failing probes.
    const Color got = gallery.at(int(p.at.x), int(p.at.y));
    EXPECT_LE(distance(got, p.want), p.tolerance)
        << p.what << " at (" << p.at.x << ", " << p.at.y << "): " << text_of(got) << ", want "
        << text_of(p.want);
  }

  struct TextProbe {
    const char* what;
    Rect where;
    Color colour;
  };
  // The rectangles keep to the part where the text belongs. For the off slider, sense.left is
  // 1032, so its label is sought from 980 to 1032, left of the track.
  const TextProbe texts[] = {
      {"frame title", {30, 24, 120, 40}, palette::text},
      {"mix blue title", {350, 24, 500, 40}, palette::mix_blue},
      {"accent title", {670, 24, 800, 40}, palette::accent},
      {"button label", button_at(0), palette::text},
      {"tip button label", kTipButton, palette::accent},
      {"tooltip of the tip button", {kTipButton.left, 195, 1000, 260}, palette::white},
      {"chooser text", chooser_at(0), palette::text},
      {"tooltip of the long chooser", {chooser_at(3).left, 310, 1599, 400}, palette::white},
      {"tick label", {tick_at(0).x + 20, 410, tick_at(0).x + 60, 430}, palette::text},
      {"slider label", {slider_at(0).left, 460, slider_at(0).left + 50, 480}, palette::text},
      {"slider value", {slider_at(0).right - 30, 460, slider_at(0).right, 480}, palette::text},
      {"off slider label", {off.sense.left - 52, 700, off.sense.left, 720}, palette::dim_text},
      {"act label", d.acts[0], palette::text},
      {"hint, first line",
       {kHints.left, kHints.top, kHints.right, kHints.top + 16},
       palette::dim_text},
      {"hint, wrapped",
       {kHints.left, kHints.top + 18, kHints.right, kHints.top + 34},
       palette::dim_text},
      {"icon's white instrument", kIcons[0], palette::white},
  };
  // Thin smoothed glyphs may not reach their full colour in a single pixel, hence the allowance of
  // 24.
  for (const TextProbe& t : texts) EXPECT_TRUE(shows(gallery, t.where, t.colour, 24)) << t.what;
  // The text-colour probes would also pass on a white blotch; the tooltips are ImGui's own text
  // colour.
  EXPECT_FALSE(shows(gallery, {131, 100, 300, 120}, palette::text, 60)) << "text beyond the cut";
}

}  // namespace
}  // namespace melvark::gui
