// The main screen of a silent App drawn by OpenGL in a window on a virtual display, read back and
// checked by colour probes at the screen's own coordinates: band edges, meter segments for
// injected levels, the edited slot's border, lit keys for held notes, the faded look under a
// dialog. The frames are kept as $TMPDIR/main-screen*.png (scripts/screens.sh copies them into
// docs/screens/). Run under scripts/with-xvfb.sh; skipped without a display.
//
// It also prints the frame time of the main screen over 300 frames (median and worst), a figure
// to read, not a test.
#include "melvark/window/gui/main_screen.h"
#include "melvark/window/gui/sound_panels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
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

Color over(Color top, float alpha, Color under) {
  auto mix = [&](int t, int u) { return static_cast<std::uint8_t>(t * alpha + u * (1 - alpha) + 0.5f); };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b)};
}
class Screen : public ::testing::Test {
 protected:
  void open(int width, int height, OutputMode mode) {
    width_ = width;
    height_ = height;
    ASSERT_NO_FATAL_FAILURE(window_.open(width, height, kit_));
    if (IsSkipped()) return;
    auto started = rig_.start(rig_.args(OutputMode::Silent));
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(started).value();
    app_->output = mode;
  }

  void TearDown() override {
    app_.reset();
    window_.close();
  }

  // One frame of the screen with the pointer away, read back.
  Picture frame(bool disabled = false) {
    window_.prepare_frame(kit_);
    const auto drawing = std::chrono::steady_clock::now();
    ImGui::NewFrame();
    testing::GlWindow::begin_screen(kBackground);
    ImGui::BeginDisabled(disabled);
    draw_main_screen(*app_, state_, {0, 0, float(width_), float(height_)});
    ImGui::EndDisabled();
    ImGui::End();
    ImGui::Render();
    draw_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - drawing).count();

    return probes::paint_and_read(window_.get(), width_, height_);
  }

  // A few frames so that fonts asked for in the first are baked.
  Picture settled(bool disabled = false) {
    for (int i = 0; i < 3; ++i) frame(disabled);
    return frame(disabled);
  }

  melvark::testing::AppRig rig_;
  std::unique_ptr<App> app_;
  Kit kit_;
  testing::GlWindow window_;
  ScreenState state_;
  int width_ = 0, height_ = 0;
  double draw_ms_ = 0;  // the last frame's screen and draw lists, without OpenGL
};

// Levels that light every meter segment on the left and stop in the accent on the right; slot C
// on beside the edited slot A; middle C held on the screen.
void stage(App& app) {
  app.meters = {1.0f, 0.5f};
  app.peak_hold = {1.0f, 0.5f};
  app.slot_on[2] = true;
  app.current = 0;
  app.screen_key = 60;
}

TEST_F(Screen, WindowProgramAt1600By992) {
  open(1600, 992, OutputMode::Silent);
  if (IsSkipped() || HasFatalFailure()) return;
  stage(*app_);
  // A kept keyboard take of three notes, and a video just saved that the status line tells of.
  Take take;
  for (uint8_t key : {60, 64, 67}) take.events.push_back({(key - 60) * 0.1, EventKind::NoteOn(key, 90)});
  take.length_s = 1.24;
  app_->kept_take = std::make_shared<const Take>(take);
  app_->saved = SavedVideo{"/videos/Nocturne.mp4", "Saved the video /videos/Nocturne.mp4 (3:12, made in 41 s)."};
  app_->status = app_->saved->text;
  const Picture p = settled();
  keep(p, "main-screen.png");

  namespace sc = screen_colours;
  const Bands b = main_bands({0, 0, 1600, 992}, false);
  const float mx = 1600 - 506;
  const KeyboardLayout kb = keyboard_layout(b.keyboard);
  const Rect c4 = kb.key(60), d4 = kb.key(62), cs4 = kb.key(61);
  const float kc = b.keyboard.centre_x();
  const Rect slot_c = slot_rect(b, 2);
  const EqLayout eq = eq_layout({8 + 3 * 318.4f, 664, 8 + 3 * 318.4f + 310.4f, 850});
  check(p, {
               {"header bar", {3, 3}, sc::header},
               {"header bar's last row", {3, 33}, sc::header},
               {"below the header", {3, 35}, kBackground},
               {"left meter, green", {mx + 100, 50}, palette::green},
               {"left meter, accent", {mx + 380, 50}, palette::accent},
               {"left meter, red", {mx + 430, 50}, sc::red},
               {"left meter, a tick", {mx + 176 - 0.5f, 50}, sc::meter_tick},
               {"right meter, accent", {mx + 380, 70}, palette::accent},
               {"right meter, past its level", {mx + 420, 70}, sc::header},
               {"right meter, its hold mark", {mx + 439 * meter_fraction(0.5f), 70}, palette::text},
               {"timeline box", {b.timeline.left + 6, b.timeline.top + 6}, sc::header},
               {"Play without a file", {12, 100}, sc::no_file_fill},
               {"first button of the row", {b.button_row.left + 4, b.button_row.centre_y()}, palette::control},
               {"edited slot's border", {8, 207}, palette::accent},
               {"edited slot inside its border", {12, 190}, palette::panel},
               {"slot C's border (on)", {slot_c.left, 207}, palette::dim_text},
               {"slot C's On", {slot_c.left + 14, b.slot_strip.bottom - 12}, sc::start_fill},
               {"MIDI-out box", {b.midi_out.left + 10, b.midi_out.top + 30}, palette::panel},
               {"held middle C lit", {c4.centre_x(), kb.bottom - 20}, sc::lit_key},
               {"D next to it", {d4.centre_x(), kb.bottom - 20}, sc::white_key},
               {"C sharp black", {cs4.centre_x(), kb.top + 20}, sc::black_key},
               {"gap between white keys", {c4.right + 0.5f, kb.bottom - 20}, kBackground},
               {"sustain bar", {b.pedals_left + 50, b.keyboard.top + 22}, palette::panel},
               {"take Play with a take", {kc - 20, b.status.top + 6}, sc::start_fill},
               {"take Loop off", {kc + 44, b.status.top + 6}, palette::control},
               {"Show in folder", {1600 - 172, b.status.top + 1}, palette::control},
               {"left of it", {1600 - 180, b.status.top + 1}, kBackground},
               // The bottom row of Mix & touch, from 664 to 850: boxes (1584 - 32) / 5 wide.
               {"Mics box", {14, 840}, palette::panel},
               {"velocity graph", {8 + 2 * 318.4f + 10 + 5, 690 + 5}, Color{24, 27, 34}},
               {"EQ bar at 0 dB", {eq.area.left + eq.column / 2, eq.centre}, Color{90, 170, 230}},
               {"EQ bar's column above 0 dB", {eq.area.left + eq.column / 2, eq.centre - 10}, palette::panel},
           });
}

TEST_F(Screen, HostModeAt1600By938) {
  open(1600, 938, OutputMode::Host);
  if (IsSkipped() || HasFatalFailure()) return;
  stage(*app_);
  const Picture p = settled();
  keep(p, "main-screen-host.png");

  namespace sc = screen_colours;
  const Bands b = main_bands({0, 0, 1600, 938}, true);
  const Rect slot_d = slot_rect(b, 3);
  const KeyboardLayout kb = keyboard_layout(b.keyboard);
  check(p, {
               {"header bar", {3, 3}, sc::header},
               {"no Output chooser", {1600 - 120, 17}, sc::header},
               {"button row moved up", {b.button_row.left + 4, 101}, palette::control},
               {"no file row under it", {500, 120}, kBackground},
               {"edited slot's border", {8, 150}, palette::accent},
               {"above the slot strip", {12, 120}, kBackground},
               {"slot D reaches the margin", {slot_d.right - 6, 150}, palette::panel},
               {"held middle C lit", {kb.key(60).centre_x(), kb.bottom - 20}, sc::lit_key},
           });
}

TEST_F(Screen, AllSlidersOfThePiano) {
  open(1600, 992, OutputMode::Silent);
  if (IsSkipped() || HasFatalFailure()) return;
  stage(*app_);
  // The piano with every panel shown; its first slider moved away from the preset and selected.
  ASSERT_TRUE(app_->params.set(kEngine, 0.0));
  ASSERT_TRUE(app_->preset_params.set(kEngine, 0.0));
  app_->preset_params = app_->params;
  const ParamSpec& size = kParamTable[kSize.row];
  ASSERT_TRUE(app_->params.set(kSize, size.min + 0.75 * (size.max - size.min)));
  app_->sliders = 3;
  app_->selected = 0;
  const Picture p = settled();
  keep(p, "main-screen-all.png");

  // Panels are (1584 - 32) / 5 wide; the Build panel's first row lies at 294 to 312.
  const Bands b = main_bands({0, 0, 1600, 992}, false);
  const float P = (b.inner_width - 32) / 5;
  const Rect build{8, 270, 8 + P, 362};
  const KnobLayout row0 = knob_layout(panel_row(build, 0), 118, false);
  const KnobLayout row1 = knob_layout(panel_row(build, 1), 118, false);
  check(p, {
               {"Piano label box", {12, 250}, Color{255, 150, 20}},
               {"Build panel fill", {build.left + 4, build.bottom - 4}, palette::panel},
               {"changed slider's fill", {row0.bar_left + 2, 303}, palette::changed},
               {"unchanged slider's fill", {row1.bar_left + 2, 321}, palette::blue},
               {"selected row", {row0.bar_right + 4, 296}, Color{52, 56, 66}},
               {"Style label box", {12, 372}, palette::green},
               {"Space label box", {12, 648}, screen_colours::space_blue},
           });
}

TEST_F(Screen, FileRowWithAStartPoint) {
  open(1600, 992, OutputMode::Silent);
  if (IsSkipped() || HasFatalFailure()) return;
  stage(*app_);
  app_->file = FilePlay{"/music/Nocturne.mid", 30.0, Transport::idle(app_->player->clock, 100)};
  // A profile that swells and falls, with a silent stretch from 40 % to 55 %.
  std::vector<float> profile(600);
  for (std::size_t i = 0; i < profile.size(); ++i)
    profile[i] = i >= 240 && i < 330 ? 0.0f : 0.2f + static_cast<float>(std::sin(i * 0.02) * std::sin(i * 0.02));
  app_->file->profile = profile;
  // A render at 45.6 %, a video at 45.6 % and the Files choice peak -1 dB, ring out.
  auto [sender, receiver] = OneShot<Result<AudioWritten>>::make();
  app_->rendering = App::Rendering{std::move(receiver), std::make_shared<std::atomic<uint32_t>>(456),
                                   std::make_shared<std::atomic<bool>>(false), nullptr};
  app_->video = std::make_unique<RunningVideo>(std::nullopt, std::chrono::steady_clock::now());
  app_->video->progress().permille.store(456);
  app_->file_level = FileLevel::peak();
  app_->file_ending.kind = FileEnding::kRingOut;
  app_->sliders = 1;
  const Picture p = settled();
  keep(p, "main-screen-file.png");
  namespace sc = screen_colours;
  const Bands b = main_bands({0, 0, 1600, 992}, false);
  const float xs = 468, w = b.timeline.width() - 8;
  // Bar i is 2 points wide from xs + 3i; the bars stand on the line 130.
  const auto bars = activity_bars(profile, w);
  ASSERT_FALSE(bars.empty());
  const int n = static_cast<int>(w / 3);
  const int loud = n / 5, silent = n * 47 / 100;
  check(p, {
               {"Play with a file", {12, 100}, sc::start_fill},
               {"start marker at 30 %", {xs + w * 0.3f - 0.5f, b.timeline.top + 10}, palette::accent},
               {"position line at the start", {xs - 0.5f, b.timeline.top + 10}, palette::white},
               {"timeline box", {xs + w * 0.6f, b.timeline.top + 10}, sc::header},
               {"a bar", {xs + 3.0f * loud + 1, 128.5f}, palette::blue},
               {"the gap after it", {xs + 3.0f * loud + 2.5f, 128.5f}, sc::header},
               {"no bar where nothing plays", {xs + 3.0f * silent + 1, 128.5f}, sc::header},
               {"no bar below the line", {xs + 3.0f * loud + 1, 131.5f}, sc::header},
           });
}

TEST_F(Screen, UnderADialogTheScreenIsFaded) {
  open(1600, 992, OutputMode::Silent);
  if (IsSkipped() || HasFatalFailure()) return;
  stage(*app_);
  const Picture p = settled(true);
  keep(p, "main-screen-dialog.png");
  const float alpha = ImGui::GetStyle().DisabledAlpha;
  namespace sc = screen_colours;
  const Bands b = main_bands({0, 0, 1600, 992}, false);
  check(p, {
               {"faded header", {3, 3}, over(sc::header, alpha, kBackground)},
               {"faded edited slot border", {8, 207}, over(palette::accent, alpha, kBackground)},
               {"faded lit key",
                {keyboard_layout(b.keyboard).key(60).centre_x(), b.keyboard.bottom - 20},
                over(sc::lit_key, alpha, kBackground)},
           });
}

// A figure, not a test: run with --gtest_also_run_disabled_tests (scripts/screens.sh does).
// Printed twice: the staged screen without a file, then with a file open whose every profile
// slice is busy, so that the timeline draws all its bars.
TEST_F(Screen, DISABLED_FrameTime) {
  open(1600, 992, OutputMode::Silent);
  if (IsSkipped() || HasFatalFailure()) return;
  stage(*app_);
  for (const char* what : {"no file", "a file open"}) {
    if (std::string(what) != "no file") {
      app_->file = FilePlay{"/music/Nocturne.mid", 30.0, Transport::idle(app_->player->clock, 100)};
      app_->file->profile.assign(600, 1.0f);
    }
    settled();
    std::vector<double> whole, drawing;
    for (int i = 0; i < 300; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      frame();
      whole.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      drawing.push_back(draw_ms_);
    }
    std::sort(whole.begin(), whole.end());
    std::sort(drawing.begin(), drawing.end());
    std::printf("main screen, %s, 300 frames: drawing the screen %.2f ms median, %.2f ms worst; "
                "with software OpenGL and read-back %.2f ms median, %.2f ms worst\n",
                what, drawing[150], drawing.back(), whole[150], whole.back());
  }
}

}  // namespace
}  // namespace melvark::gui
