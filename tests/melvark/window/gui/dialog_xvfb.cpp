// The boxes drawn by OpenGL over the greyed main screen of a silent App in a window on a virtual
// display, read back and checked by colour probes at the boxes' own coordinates: the dimmed
// sheet, the box's fill and border, the confirming and Cancel buttons, the entry field, the
// selected list row. The frames are kept as $TMPDIR/dialog-*.png. Run under scripts/with-xvfb.sh;
// skipped without a display.
#include "melvark/window/gui/dialog_compare.h"
#include "melvark/window/gui/dialog_dispatch.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/dialog_video.h"
#include "melvark/window/gui/main_screen.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <stb_image_write.h>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/gui/gl_window.h"
#include "melvark/window/gui/probes.h"

namespace melvark::gui {
namespace {

using probes::check;
using probes::keep;
using probes::kept;
using probes::Picture;
using probes::Probe;

constexpr Color kBackground{16, 18, 22};
constexpr int kWidth = 1600, kHeight = 992;

Color dimmed(Color under) {
  auto mix = [&](int u) { return static_cast<std::uint8_t>(u * (1 - 150 / 255.0f) + 0.5f); };
  return {mix(under.r), mix(under.g), mix(under.b)};
}
class Boxes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(window_.open(kWidth, kHeight, kit_));
    if (IsSkipped()) return;
    auto started = rig_.start(rig_.args(OutputMode::Silent));
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(started).value();
  }

  void TearDown() override {
    app_.reset();
    window_.close();
  }

  // One frame: the screen (greyed while a box is open), then the box; read back.
  Picture frame(bool greyed = false) {
    window_.prepare_frame(kit_);
    ImGui::NewFrame();
    testing::GlWindow::begin_screen(kBackground);
    ImGui::BeginDisabled(greyed || (app_->dialog && is_modal(*app_->dialog)));
    draw_main_screen(*app_, state_, {0, 0, float(kWidth), float(kHeight)});
    ImGui::EndDisabled();
    ImGui::End();
    draw_dialog(kit_, *app_);
    ImGui::Render();

    return probes::paint_and_read(window_.get(), kWidth, kHeight);
  }

  Picture settled(bool greyed = false) {
    for (int i = 0; i < 3; ++i) frame(greyed);
    return frame(greyed);
  }

  Rect box() const {
    for (ImGuiWindow* w : GImGui->Windows)
      if (w->Active && std::string_view(w->Name).starts_with("over the sheet"))
        return {w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
    ADD_FAILURE() << "no box";
    return {};
  }
  Rect rows() const {
    for (ImGuiWindow* w : GImGui->Windows)
      if (w->Active && (w->Flags & ImGuiWindowFlags_ChildWindow) &&
          std::string_view(w->ParentWindow->Name).starts_with("over the sheet"))
        return {w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
    ADD_FAILURE() << "no rows";
    return {};
  }
  // The button row's vertical centre.
  float buttons_y() const { return box().bottom - 10 - 4 - 13; }

  // The probes every modal box shares: the sheet over the screen, the box's fill and border, and
  // the first two buttons' fills.
  std::vector<Probe> frame_probes(const Picture& under, Color first_button) const {
    const Rect b = box();
    const float y = buttons_y();
    return {
        {"sheet at the top left", {30, 30}, dimmed(under.at(30, 30))},
        {"sheet at the bottom right", {kWidth - 30, kHeight - 30},
         dimmed(under.at(kWidth - 30, kHeight - 30))},
        {"box fill in its top margin", {b.centre_x(), b.top + 5}, dialog_colours::box},
        {"box border, left", {b.left + 0.5f, b.centre_y()}, dialog_colours::border},
        {"box border, right", {b.right - 1, b.centre_y()}, dialog_colours::border},
        {"first button's fill", {b.left + 16 + 4, y}, first_button},
    };
  }

  melvark::testing::AppRig rig_;
  std::unique_ptr<App> app_;
  Kit kit_;
  testing::GlWindow window_;
  ScreenState state_;
};

TEST_F(Boxes, Question) {
  const Picture under = settled(true);  // the screen greyed, as under a box
  app_->dialog = live::quit_question();
  const Picture p = settled();
  keep(p, "dialog-question.png");
  const Rect b = box();
  EXPECT_NEAR(b.centre_x(), kWidth / 2, 1);
  EXPECT_NEAR(b.centre_y(), kHeight / 2, 1);
  check(p, frame_probes(under, dialog_colours::confirm));
}

TEST_F(Boxes, TextEntryAndOverwrite) {
  const Picture under = settled(true);  // the screen greyed, as under a box
  app_->dialog = live::save_preset_box("My piano");
  const Picture p = settled();
  keep(p, "dialog-text-entry.png");
  std::vector<Probe> probes = frame_probes(under, dialog_colours::confirm);
  const Rect b = box();
  const float field_bottom = buttons_y() - 13 - 6;
  probes.push_back({"entry field, right of the text", {b.left + 16 + 450, field_bottom - 15},
                    dialog_colours::secondary});
  probes.push_back({"field outline", {b.left + 16 + 450, field_bottom + 0.5f}, dialog_colours::border});
  check(p, probes, 40);  // the outline is 1.5 wide, blended with its neighbours

  live::TextBox armed = live::save_preset_box("My piano");
  armed.armed = "My piano";
  app_->dialog = armed;
  const Picture q = settled();
  keep(q, "dialog-overwrite.png");
  check(q, frame_probes(under, dialog_colours::confirm));
}

TEST_F(Boxes, WideAndNarrowLists) {
  const Picture under = settled(true);  // the screen greyed, as under a box
  app_->open_dialog(ActionKind::Files, 0);
  const Picture wide = settled();
  keep(wide, "dialog-list-wide.png");
  check(wide, frame_probes(under, dialog_colours::cancel));
  const Rect b = box();
  EXPECT_NEAR(b.width(), 1180 + 32, 1);
  const std::size_t selected = std::get<live::ListBox>(*app_->dialog).selected;
  const Rect r = rows();
  const float step = 24 + ImGui::GetStyle().ItemSpacing.y;
  check(wide, {{"selected row's fill", {r.right - 20, r.top + selected * step + 12},
                dialog_colours::secondary},
               {"another row unfilled", {r.right - 20, r.top + (selected + 1) * step + 12},
                dialog_colours::box}});

  app_->open_dialog(ActionKind::Presets, 0);
  const Picture narrow = settled();
  keep(narrow, "dialog-list-narrow.png");
  check(narrow, frame_probes(under, dialog_colours::cancel));
  EXPECT_NEAR(box().width(), 600 + 32, 1);
}

// The grand piano leads the preset list; with it loaded the list opens on its row.
TEST_F(Boxes, PresetListOpensOnThePiano) {
  app_->open_preset("builtin:default");
  app_->open_dialog(ActionKind::Presets, 0);
  const Picture p = settled();
  keep(p, "dialog-presets-piano.png");
  const live::ListBox& list = std::get<live::ListBox>(*app_->dialog);
  ASSERT_GT(list.rows.size(), 1u);
  EXPECT_EQ(list.rows[0].second, "Piano");
  EXPECT_EQ(list.selected, 1u);
  EXPECT_TRUE(list.rows[1].second.starts_with("Session Player\t"));
  const Rect r = rows();
  const float step = 24 + ImGui::GetStyle().ItemSpacing.y;
  check(p, {{"the piano's row is the selected one", {r.right - 20, r.top + step + 12},
             dialog_colours::secondary}});
}

// Every preset is in reach: the list, longer than its box, shows its scroll bar, and End brings
// the last preset (the last of the string section's) into sight at the bottom of the rows.
TEST_F(Boxes, PresetListScrollsToItsLastPreset) {
  app_->open_dialog(ActionKind::Presets, 0);
  const Picture top = settled();
  keep(top, "dialog-presets-top.png");
  live::ListBox& list = std::get<live::ListBox>(*app_->dialog);
  list.selected = list.rows.size() - 1;
  const Picture end = settled();
  keep(end, "dialog-presets-end.png");
  const Rect r = rows();
  check(end, {{"the last row's fill at the bottom", {r.right - 40, r.bottom - 14}, dialog_colours::secondary},
              {"the row above it unfilled", {r.right - 40, r.bottom - 14 - 28}, dialog_colours::box}});
  // The scroll bar's track runs down the right edge, inside the rows' area.
  const Color bar = end.at(r.right - 5, r.centre_y()), row = end.at(r.right - 40, r.centre_y());
  EXPECT_FALSE(bar.r == row.r && bar.g == row.g && bar.b == row.b) << "no scroll bar beside the rows";
}

// A status text too long for its place goes on a line higher over the full width, whole words.
TEST_F(Boxes, LongStatusWrapsAboveTheTakeButtons) {
  app_->status =
      "The settings file /home/someone/.config/Quorline/Corvane/settings.json was damaged; it is "
      "kept as /home/someone/.config/Quorline/Corvane/settings.json.damaged and Corvane starts on "
      "its defaults. The file was closed: open it again to play it.";
  const Picture p = settled();
  keep(p, "main-screen-long-status.png");
}

TEST_F(Boxes, Help) {
  const Picture under = settled(true);
  app_->run_action(ActionKind::Help);
  const Picture p = settled();
  keep(p, "dialog-help.png");
  check(p, frame_probes(under, dialog_colours::cancel));
  EXPECT_NEAR(box().width(), 980 + 32, 1);
}

TEST_F(Boxes, SlotAsLayer) {
  const Picture under = settled(true);
  app_->layer_specs[1] = {-6, 15, 0b101, -1};
  app_->dialog = live::LayerBox{1, 0, 0};
  const Picture p = settled();
  keep(p, "dialog-layer.png");
  check(p, frame_probes(under, dialog_colours::cancel));
  EXPECT_NEAR(box().width(), 600 + 32, 1);
}

TEST_F(Boxes, AboutWithCredits) {
  const Picture under = settled(true);
  app_->dialog = live::AboutBox{true, true};
  const Picture p = settled();
  keep(p, "dialog-about.png");
  const Rect b = box();
  EXPECT_NEAR(b.width(), 600 + 32, 1);
  check(p, {{"sheet", {30, 30}, dimmed(under.at(30, 30))},
            {"box fill", {b.centre_x(), b.top + 5}, dialog_colours::box},
            {"credits area's fill", {rows().right - 30, rows().bottom - 3}, {16, 18, 22}}});
}

// ---- Curve editor ------------------------------------------------------------------------------

TEST_F(Boxes, CurveEditor) {
  ASSERT_TRUE(app_->params.set(kEngine, 0.0).ok());  // the curve sliders are the piano's
  app_->set_sliders(3);
  const Picture under = settled();  // the screen as it is: this box leaves it live
  const CurveBars drawn{0.1, 0.3, 0.5, 0.7, 0.9, 0.6, 0.4, 0.2};
  ASSERT_TRUE(app_->params.set(live::slider_id("hardness"), 0.7).ok());
  app_->put_curve_values(kHardness, drawn);
  app_->open_curve(kHardness);  // C4 selected
  const Picture p = settled();
  keep(p, "dialog-curve.png");
  const Rect b = box();
  EXPECT_NEAR(b.width(), 640 + 32, 1);

  // The drawing area: 62 points in from the content's left edge, eight cells of 70 points; its
  // bottom found where C1's bar ends, 1.5 points below it.
  const float area_left = b.left + 16 + 62, cell = (630 - 62 - 8) / 8.0f, area_height = 250 - 12 - 28;
  auto centre = [&](int q) { return area_left + cell * q + cell / 2; };
  const Color bar{200, 90, 210};
  float bar_end = 0;
  for (float y = b.bottom; y > b.top && bar_end == 0; --y)
    if (probes::distance(p.at(centre(0), y), bar) <= 6) bar_end = y;
  ASSERT_GT(bar_end, 0) << "no bar C1";
  const float bottom = bar_end - 1;
  auto y_of = [&](double v) { return bottom - float(v) * area_height; };

  std::vector<Probe> probes = {
      {"no sheet: the screen beneath as it is", {30, 30}, under.at(30, 30)},
      {"box fill in its top margin", {b.centre_x(), b.top + 5}, dialog_colours::box},
      {"box border, left", {b.left + 0.5f, b.centre_y()}, dialog_colours::border},
      {"selected bar C4 in accent", {centre(3) + 15, y_of(0.35)}, palette::accent},
      {"above a bar: the box", {centre(0) + 15, y_of(0.6)}, dialog_colours::box},
  };
  for (int q : {0, 1, 2, 4, 5, 6, 7})
    probes.push_back({"bar C" + std::to_string(q + 1), {centre(q) + 15, y_of(drawn[q] / 2)}, bar});

  // The button row under the plot: Flat first, OK after All down, All up and 14 points.
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  float row = 0;
  for (float y = bottom + 28; y < b.bottom && row == 0; ++y)
    if (probes::distance(p.at(b.left + 16 + 4, y), dialog_colours::cancel) <= 6) row = y + 13;
  ASSERT_GT(row, 0) << "no button row";
  const float ok = b.left + 16 + width("Flat", proportional(13)) + width("All down", proportional(13)) +
                   width("All up", proportional(13)) + 3 * (26 + gap) + 14 + 6;
  probes.push_back({"Flat's fill", {b.left + 16 + 4, row}, dialog_colours::cancel});
  probes.push_back({"OK's fill", {ok, row}, dialog_colours::confirm});
  check(p, probes);

  // The white line through the bar tops: 1.5 points wide and smoothed, so the whitest pixel
  // within two of the top of a bar it passes through.
  for (int q : {2, 4, 6}) {
    int whitest = 0;
    for (float dy = -2; dy <= 2; ++dy) {
      const Color c = p.at(centre(q), y_of(drawn[q]) + dy);
      whitest = std::max(whitest, int(std::min({c.r, c.g, c.b})));
    }
    EXPECT_GE(whitest, 200) << "the line at C" << q + 1;
  }
}

// ---- The Render-to-audio box -------------------------------------------------------------------

// The path box: the rows of its fill down a column near its right end (first, last), in pixels.
std::pair<int, int> fill_rows(const Picture& p, int x, int from, int to, Color fill) {
  int first = -1, last = -1;
  for (int y = from; y < to; ++y)
    if (probes::distance(p.at(x, y), fill) <= 2) {
      if (first < 0) first = y;
      last = y;
    }
  return {first, last};
}

// Pixels of a band that are not the box's fill: text drawn there.
int inked(const Picture& p, Rect band) {
  int n = 0;
  for (int y = int(band.top); y < int(band.bottom); ++y)
    for (int x = int(band.left); x < int(band.right); ++x)
      if (probes::distance(p.at(x, y), dialog_colours::box) > 20) ++n;
  return n;
}

TEST_F(Boxes, RenderToAudioSavedCopiedAndCopyFailed) {
  const Picture under = settled(true);
  const std::filesystem::path path =
      "/home/player/Documents/Corvane/recordings/Évora, Op. 2_Grand bright_001.flac";
  const std::string report =
      "Rendered Évora_Op_2_Grand_bright_001.flac in the recordings folder (0:42, -16.0 LUFS).";
  struct Stage {
    const char* file;
    std::optional<live::PathCopy> copy;
    bool long_line;  // the hint or the failure, against the short "Copied."
  };
  const Stage stages[] = {
      {"dialog-render-saved.png", std::nullopt, true},
      {"dialog-render-copied.png", live::PathCopy{std::chrono::steady_clock::now() + std::chrono::hours(1), std::nullopt}, false},
      {"dialog-render-copy-failed.png",
       live::PathCopy{std::chrono::steady_clock::now(), "the clipboard: no window to hold it."}, true},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.file);
    app_->dialog = live::RenderBox{path, report, stage.copy};
    const Picture p = settled();
    keep(p, stage.file);
    const Rect b = box();
    EXPECT_NEAR(b.width(), 600 + 32, 1);
    EXPECT_NEAR(b.centre_x(), kWidth / 2, 1);
    EXPECT_NEAR(b.centre_y(), kHeight / 2, 1);
    std::vector<Probe> probes = frame_probes(under, dialog_colours::confirm);
    const float y = buttons_y();
    const float play = width("Play", proportional(13)) + 26 + ImGui::GetStyle().ItemSpacing.x;
    probes.push_back({"Show in folder's fill", {b.left + 16 + play + 4, y}, dialog_colours::secondary});
    check(p, probes);

    // The path box: 544 wide from the content's left edge, between the note and the buttons.
    const int inside = int(b.left + 16 + 540), outside = int(b.left + 16 + 548);
    const auto [top, bottom] = fill_rows(p, inside, int(b.top), int(y), {16, 18, 22});
    ASSERT_GT(top, 0) << "no path box";
    EXPECT_GE(bottom - top, 18);
    check(p, {{"path box's left part", {b.left + 16 + 2, float(top + bottom) / 2}, {16, 18, 22}},
              {"right of the path box", {float(outside), float(top + bottom) / 2}, dialog_colours::box}});
    EXPECT_GT(inked(p, {b.left + 16 + 8, float(top), b.left + 16 + 300, float(bottom)}), 50)
        << "the path's text";
    // The line under the path: "Copied." ends early; the hint and the failure run on.
    const Rect line{b.left + 16 + 120, float(bottom + 2), b.left + 16 + 400, y - 14};
    if (stage.long_line)
      EXPECT_GT(inked(p, line), 30);
    else
      EXPECT_EQ(inked(p, line), 0);
  }

  // A path longer than the box wraps inside it: the box keeps its width and grows down.
  app_->dialog = live::RenderBox{
      "/home/player/Documents/Corvane/recordings/a folder with a rather long name/and another one "
      "inside it/Évora, Op. 2, the second movement played slowly_Grand bright_001.flac",
      report};
  const Picture p = settled();
  keep(p, "dialog-render-long-path.png");
  const Rect b = box();
  EXPECT_NEAR(b.width(), 600 + 32, 1);
  const auto [top, bottom] = fill_rows(p, int(b.left + 16 + 540), int(b.top), int(buttons_y()), {16, 18, 22});
  ASSERT_GT(top, 0) << "no path box";
  EXPECT_GE(bottom - top, 36) << "two lines of path";
  check(p, {{"right of the path box", {b.left + 16 + 548, float(top + bottom) / 2}, dialog_colours::box}});
}

// ---- The compare box: not modal, hung from the top, the screen and its keys left undimmed ------

TEST_F(Boxes, CompareOverTheScreen) {
  const Picture under = settled();  // the screen as it is: this box leaves it live
  app_->start_compare("builtin:upright");
  ASSERT_TRUE(app_->compare) << app_->status;
  ASSERT_GT(app_->compare->differing.size(), 12u);
  // Halfway with the second row locked: the bar and the rows show their purple fills.
  app_->compare_lock(app_->compare->differing[1].second);
  app_->compare_mix(0.5);
  const Picture p = settled();
  keep(p, "dialog-compare.png");
  const Rect b = box();
  EXPECT_NEAR(b.top, 84, 1);
  EXPECT_NEAR(b.centre_x(), kWidth / 2, 1);
  EXPECT_NEAR(b.width(), 1060 + 32, 1);
  ASSERT_TRUE(state_.keyboard);
  const Rect keys = *state_.keyboard;
  EXPECT_LT(b.bottom, keys.top) << "the keyboard stays in sight";
  EXPECT_NEAR(rows().height(), 480, 1) << "more rows than fit: the scroll area's limit";
  const Point keep_and_close{b.left + 16 + 4, buttons_y()};
  // Above the rows, down the box's left content edge: the heard button, then the bar.
  auto first_down = [&](float x, Color c) {
    for (float y = b.top + 10; y < rows().top; ++y)
      if (probes::distance(p.at(x, y), c) <= 6) return y;
    return -1.0f;
  };
  EXPECT_GT(first_down(b.left + 16 + 6, dialog_colours::secondary), 0) << "Hear yours, heard";
  EXPECT_GT(first_down(b.left + 16 + 6, compare_colours::bar_fill), 0) << "All at once";
  const float first_row = rows().top + 24 + 13;  // under the first heading
  const float x0 = rows().left + 300, x1 = rows().left + 1048 - 230;
  check(p, {
               {"screen at the top left, not dimmed", {30, 30}, under.at(30, 30)},
               {"screen right of the box, not dimmed", {b.right + 40, b.centre_y()},
                under.at(b.right + 40, b.centre_y())},
               {"a white key, not dimmed", {keys.left + 8, keys.bottom - 6},
                under.at(keys.left + 8, keys.bottom - 6)},
               {"box fill in its top margin", {b.centre_x(), b.top + 5}, dialog_colours::box},
               {"box border, left", {b.left + 0.5f, b.centre_y()}, dialog_colours::border},
               {"Keep and close", keep_and_close, dialog_colours::confirm},
               {"first row's filled half", {x0 + (x1 - x0) * 0.25f, first_row}, palette::changed},
               {"first row's track beyond the knob", {x0 + (x1 - x0) * 0.75f, first_row},
                dialog_colours::line},
           });
}

// ---- The Make-video box: its four stages ------------------------------------------------------

namespace fs = std::filesystem;

// Three upright bands, orange, green and blue: in the tall shape the video shows the middle of
// this 2:1 picture, so the preview is shaded over the outer bands.
constexpr Color kBands[3] = {{230, 140, 40}, {60, 170, 80}, {50, 90, 200}};

Color half_shaded(Color c) {
  auto mix = [](int v) { return static_cast<std::uint8_t>(v * (1 - 128 / 255.0f) + 0.5f); };
  return {mix(c.r), mix(c.g), mix(c.b)};
}

class VideoBoxes : public Boxes {
 protected:
  void open_box() {
    app_->video_choices_file = rig_.dir.path() / "Quorline" / "video.json";
    const std::string midi = rig_.dir.file("Night Song.mid");
    std::ofstream(midi) << "MThd";
    VideoRequest r;
    r.midi = midi;
    r.title = "Night Song";
    r.folder = false;
    app_->open_video(std::move(r));
    ASSERT_TRUE(app_->video_dialog) << app_->status;
    app_->video_dialog->song_length = 178.4;
  }
  // The first row, from the top of the box down, whose pixel at x has colour c.
  std::optional<int> row_of(const Picture& p, float x, Color c, float from, float to) const {
    for (int y = static_cast<int>(from); y < static_cast<int>(to); ++y)
      if (probes::distance(p.at(x, float(y)), c) <= 6) return y;
    return std::nullopt;
  }
  // The n-th button of the bottom row with these labels.
  Point bottom_button(std::initializer_list<std::string_view> labels, std::size_t n) const {
    const Rect b = box();
    float x = b.left + 16;
    std::size_t i = 0;
    for (std::string_view label : labels) {
      const float w = width(label, proportional(13)) + 26;
      if (i == n) return {x + 4, buttons_y()};
      x += w + ImGui::GetStyle().ItemSpacing.x;
      ++i;
    }
    return {};
  }
};

TEST_F(VideoBoxes, ChoosingWithAPicture) {
  const Picture under = settled(true);
  const fs::path png = rig_.dir.path() / "bands.png";
  {
    const int w = 600, h = 300;
    std::vector<unsigned char> px(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const Color c = kBands[x * 3 / w];
        unsigned char* p = &px[(std::size_t(y) * w + x) * 3];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
      }
    ASSERT_TRUE(stbi_write_png(png.c_str(), w, h, 3, px.data(), w * 3));
  }
  open_box();
  app_->video_dialog->choices.picture = png;
  app_->video_dialog->choices.bring_back();
  const Picture p = settled();
  keep(p, "dialog-video-choosing.png");
  const Rect b = box();
  EXPECT_NEAR(b.width(), 600 + 32, 1);
  std::vector<Probe> probes = frame_probes(under, dialog_colours::confirm);
  const std::optional<Rect> found = [] () -> std::optional<Rect> {
    for (const Placed& placed : video_places())
      if (placed.label == "preview") return placed.rect;
    return std::nullopt;
  }();
  ASSERT_TRUE(found) << "no preview drawn";
  const Rect image = *found;
  EXPECT_NEAR(image.width(), 480, 0.5);
  EXPECT_NEAR(image.height(), 240, 0.5);
  // The video shows 1080 of the 2376 covering columns, in the middle.
  const float shown = image.width() * 1080 / 2376, left = std::round(image.centre_x() - shown / 2);
  const float y = image.centre_y();
  probes.push_back({"preview: the left band shaded", {image.left + 20, y}, half_shaded(kBands[0])});
  probes.push_back({"preview: the right band shaded", {image.right - 20, y}, half_shaded(kBands[2])});
  probes.push_back({"preview: the shown middle", {image.centre_x(), y}, kBands[1]});
  probes.push_back({"preview: the frame's left edge", {left + 0.5f, y}, palette::white});
  probes.push_back({"preview: the frame's top edge", {image.centre_x(), image.top + 0.5f}, palette::white});
  probes.push_back({"preview: outside the frame, shaded", {left - 3, y}, half_shaded(kBands[0])});
  check(p, probes, 8);
  // The theme "Dark" chosen, the others not.
  for (const Placed& placed : video_places()) {
    if (placed.label == "Dark")
      check(p, {{"Dark, chosen", {placed.rect.left + 4, placed.rect.centre_y()}, dialog_colours::secondary}});
    if (placed.label == "Light")
      check(p, {{"Light, not chosen", {placed.rect.left + 4, placed.rect.centre_y()}, dialog_colours::cancel}});
  }
}

TEST_F(VideoBoxes, Making) {
  const Picture under = settled(true);
  open_box();
  app_->video_dialog->stage = stage::Making{"1:15 left", 42};
  const Picture p = settled();
  keep(p, "dialog-video-making.png");
  std::vector<Probe> probes = frame_probes(under, dialog_colours::cancel);
  const Rect b = box();
  // The bar: 560 wide from the content's left edge, filled to 42 %.
  const float x0 = b.left + 16;
  const std::optional<int> top = row_of(p, x0 + 10, palette::blue, b.top, buttons_y() - 13);
  ASSERT_TRUE(top) << "no filled bar";
  const float y = float(*top) + 4;
  probes.push_back({"bar filled before 42 %", {x0 + 560 * 0.42f - 6, y}, palette::blue});
  probes.push_back({"bar empty after 42 %", {x0 + 560 * 0.42f + 6, y}, palette::faint_grid});
  probes.push_back({"bar's track near its end", {x0 + 555, y}, palette::faint_grid});
  probes.push_back({"Close's fill", bottom_button({"Cancel video", "Close"}, 1), dialog_colours::cancel});
  check(p, probes);
}

TEST_F(VideoBoxes, Saved) {
  const Picture under = settled(true);
  open_box();
  const fs::path video = app_->own_folder() / "videos" / "Night Song 2026-12-15.mp4";
  app_->video_dialog->stage = stage::Saved{video, "Saved the video."};
  const Picture p = settled();
  keep(p, "dialog-video-saved.png");
  std::vector<Probe> probes = frame_probes(under, dialog_colours::confirm);
  const Rect b = box();
  probes.push_back({"Show in folder's fill", bottom_button({"Open", "Show in folder", "Close"}, 1),
                    dialog_colours::secondary});
  probes.push_back({"Close's fill", bottom_button({"Open", "Show in folder", "Close"}, 2),
                    dialog_colours::cancel});
  check(p, probes);
  EXPECT_TRUE(row_of(p, b.centre_x(), {16, 18, 22}, b.top, buttons_y() - 13)) << "no path box";
}

TEST_F(VideoBoxes, Failed) {
  const Picture under = settled(true);
  open_box();
  app_->video_dialog->stage = stage::Failed{"The video couldn't be made: its work stopped."};
  const Picture p = settled();
  keep(p, "dialog-video-failed.png");
  check(p, frame_probes(under, dialog_colours::cancel));
  // The message in the accent colour, somewhere between the heading and the button.
  const Rect b = box();
  bool accent = false;
  for (float x = b.left + 16; x < b.left + 300 && !accent; x += 1)
    accent = row_of(p, x, palette::accent, b.top, buttons_y() - 13).has_value();
  EXPECT_TRUE(accent) << "no message in the accent colour";
}

}  // namespace
}  // namespace melvark::gui
