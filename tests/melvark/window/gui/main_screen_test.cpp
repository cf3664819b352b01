// The main screen without a display: its geometry and rules (bands, slots, keyboard hit test and
// velocities, meters, timeline bars, texts), and its clicks on a headless Dear ImGui frame over a
// silent App: the topmost control under the pointer wins.
#include "melvark/window/gui/main_screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <fstream>
#include <tuple>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark/live/sliders.h"
#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/gui/dialog_dispatch.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/imgui_frame.h"
#include "melvark/window/gui/screen_layout.h"
#include "melvark/window/gui/sound_panels.h"
#include "melvark/window/gui/window.h"
#include "melvark/window/window_keys.h"

namespace melvark::gui {
namespace {

const Rect kWindow{0, 0, 1600, 992};
const Rect kHost{0, 0, 1600, 938};

TEST(MainScreenBands, WindowAndHostRows) {
  const Bands w = main_bands(kWindow, false);
  EXPECT_FLOAT_EQ(w.inner_width, 1584);
  EXPECT_FLOAT_EQ(w.slot_strip.top, 176);
  EXPECT_FLOAT_EQ(w.slot_strip.bottom, 238);
  EXPECT_FLOAT_EQ(w.information.top, 856);
  EXPECT_FLOAT_EQ(w.keyboard.top, 904);
  // 52 keys of 28 points, the block of keys, gap and pedals centred on the canvas.
  EXPECT_FLOAT_EQ(w.keyboard.width(), 1456);
  EXPECT_FLOAT_EQ(w.keyboard.left, 9);
  EXPECT_FLOAT_EQ(w.pedals_left, 1479);
  EXPECT_FLOAT_EQ(slot_rect(w, 0).width(), (1584 - 150 - 32) / 4.0f);
  EXPECT_FLOAT_EQ(slot_rect(w, 3).right, 8 + 3 * (350.5f + 8) + 350.5f);
  EXPECT_LE(slot_rect(w, 3).right, w.midi_out.left);

  const Bands h = main_bands(kHost, true);
  EXPECT_FLOAT_EQ(h.slot_strip.top, 122);
  EXPECT_FLOAT_EQ(h.slot_strip.bottom, 184);
  EXPECT_FLOAT_EQ(h.information.top, 802);
  EXPECT_FLOAT_EQ(h.button_row.top, 88);
  EXPECT_FLOAT_EQ(h.sliders_switch.top, h.button_row.top);
  EXPECT_FLOAT_EQ(slot_rect(h, 0).width(), (1584 - 24) / 4.0f);
  EXPECT_FLOAT_EQ(slot_rect(h, 3).right, 1592);
  EXPECT_EQ(h.midi_out.width(), 0);
  EXPECT_FLOAT_EQ(pedal_rect(h, 2).top, 938 - 88 + 56);
}

TEST(Keyboard, WidthFollowsTheRectangle) {
  const KeyboardLayout wide = keyboard_layout({0, 0, 1600, 84});
  EXPECT_FLOAT_EQ(wide.white, 28);
  EXPECT_FLOAT_EQ(wide.left, 800 - 26 * 28);
  const KeyboardLayout narrow = keyboard_layout({100, 0, 100 + 52 * 20, 84});
  EXPECT_FLOAT_EQ(narrow.white, 20);
  EXPECT_FLOAT_EQ(narrow.left, 100);
  EXPECT_FLOAT_EQ(narrow.right, 100 + 52 * 20);
}

TEST(Keyboard, HitTestAndVelocity) {
  // t = 28, H = 84: black keys end at 0.62 x 84 = 52.08.
  const KeyboardLayout kb = keyboard_layout({0, 0, 52 * 28, 84});
  ASSERT_FLOAT_EQ(kb.left, 0);
  struct Case {
    Point p;
    std::optional<int> key;
    long velocity;
  };
  // A#0 (22) spans 28 - 8.4 .. 28 + 8.4; C#1 (25) sits after C1, the third white key.
  const Case cases[] = {
      {{1, 0}, 21, 4},                  // A0, top edge of a white key
      {{28, 0}, 22, 4},                 // A#0 at its very top
      {{28, 52.08f}, 22, 120},          // A#0 at its front end
      {{28 - 8.4f, 10}, 22, std::lround(10 / 52.08 * 116 + 4)},  // the span's edge is black
      {{20, 52.2f}, 21, 76},            // just below a black key's end: a white key, whole height
      {{14, 84}, 21, 120},              // the front end of a white key
      {{3 * 28, 20}, 25, std::lround(20 / 52.08 * 116 + 4)},
      {{52 * 28, 84}, 108, 120},        // C8, the right edge included
      {{51 * 28 + 5, 30}, 108, std::lround(30 / 84.0 * 116 + 4)},
      {{-0.5f, 40}, std::nullopt, 0},   // left of the keys
      {{100, 85}, std::nullopt, 0},     // below them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "point " << c.p.x << ", " << c.p.y);
    EXPECT_EQ(kb.key_at(c.p), c.key);
    if (c.key) {
      EXPECT_EQ(kb.velocity(*c.key, c.p.y), c.velocity);
    }
  }
  // Every key from 21 to 108 is reachable at its own centre, and only those.
  for (int k = kLowestKey; k <= kHighestKey; ++k) {
    const Rect r = kb.key(k);
    const Point centre{r.centre_x(), is_white_key(k) ? 70.0f : 20.0f};
    EXPECT_EQ(kb.key_at(centre), k) << "key " << k;
  }
}

TEST(Meters, Segments) {
  const float mx = 1094;
  const MeterSegments full = meter_segments(mx, 1.0f);
  EXPECT_FLOAT_EQ(full.green_right, mx + 352);
  EXPECT_FLOAT_EQ(full.accent_right, mx + 418);
  EXPECT_FLOAT_EQ(full.red_right, mx + 440);
  const MeterSegments half = meter_segments(mx, 0.5f);
  EXPECT_FLOAT_EQ(half.green_right, mx + 352);
  EXPECT_NEAR(half.accent_right, mx + 395.9f, 0.1f);
  EXPECT_LE(half.red_right, half.red_left);
  const MeterSegments silent = meter_segments(mx, 0);
  EXPECT_FLOAT_EQ(silent.green_right, mx);
  EXPECT_EQ(meter_readout(0), "-99.9 dB");
  EXPECT_EQ(meter_readout(1e-6f), "-99.9 dB");
  EXPECT_EQ(meter_readout(0.5f), "-6.0 dB");
}

TEST(Timeline, ActivityBars) {
  std::vector<float> profile(600, 0.0f);
  EXPECT_TRUE(activity_bars(profile, 100).empty());
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<float>(i % 18 == 0);
  profile[599] = 4;
  const std::vector<Bar> bars = activity_bars(profile, 100);
  // 33 bars, each taking 18 or 19 values; with a 1 in every 18 values every bar sees one.
  ASSERT_EQ(bars.size(), 33u);
  EXPECT_FLOAT_EQ(bars.back().height, 38);
  EXPECT_FLOAT_EQ(bars.front().height, 38 * std::sqrt(0.25f));
  // A tiny value still shows a bar of 2 points.
  std::vector<float> tiny{1e-6f, 1.0f};
  EXPECT_FLOAT_EQ(activity_bars(tiny, 6).front().height, 2);
}

TEST(ScreenTexts, NumbersSummariesAndLights) {
  const std::pair<double, const char*> numbers[] = {
      {440, "440"}, {12, "12"}, {5, "5.00"}, {0.5, "0.50"}, {12.34, "12.3"}, {-150.4, "-150"}};
  for (const auto& [v, want] : numbers) EXPECT_EQ(info_number(v), want) << v;

  EXPECT_EQ(layer_summary(false, 0, 0xFFFF, 0, 0), "");
  EXPECT_EQ(layer_summary(true, 0, 0xFFFF, 0, 0), "0 dB");
  EXPECT_EQ(layer_summary(true, -3, 0x0002, 1, 20), "-3 dB, ch 2, +1 oct, +20 ms");
  EXPECT_EQ(layer_summary(false, 2, 0xFFFF, -2, 0), "+2 dB, -2 oct");

  EXPECT_FLOAT_EQ(light_brightness(0, true), 1);
  EXPECT_FLOAT_EQ(light_brightness(0.075, true), 0.25f);
  EXPECT_FLOAT_EQ(light_brightness(0.075, false), 0.125f);
  EXPECT_FLOAT_EQ(light_brightness(0.15, true), 0);
}

TEST(ScreenTexts, ProgressAndFilesCaptions) {
  // Render rounds its percent, the video drops the fraction (45.6 % is 46 and 45).
  const std::tuple<std::optional<uint32_t>, const char*, const char*> progress[] = {
      {std::nullopt, "Render to audio", "Make video\u2026"},
      {0, "Rendering 0% (stop)", "Making video 0%\u2026"},
      {456, "Rendering 46% (stop)", "Making video 45%\u2026"},
      {999, "Rendering 100% (stop)", "Making video 99%\u2026"},
      {1000, "Rendering 100% (stop)", "Making video 100%\u2026"},
  };
  for (const auto& [thousandths, render, video] : progress) {
    EXPECT_EQ(render_caption(thousandths), render);
    EXPECT_EQ(video_caption(thousandths), video);
  }
  EXPECT_EQ(render_piece(456), "rendering to audio 46%");

  FileEnding ring;
  ring.kind = FileEnding::kRingOut;
  const std::tuple<FileLevel, FileEnding, const char*> files[] = {
      {FileLevel::loudness_target(-14), {}, "Files: -14 LUFS, fade out\u2026"},
      {FileLevel::loudness_target(-18), ring, "Files: -18 LUFS, ring out\u2026"},
      {FileLevel::peak(), {}, "Files: peak -1 dB, fade out\u2026"},
      {FileLevel::engine_level(), ring, "Files: engine level, ring out\u2026"},
      {FileLevel::loudness_target(-20), {}, "Files: custom, fade out\u2026"},
  };
  for (const auto& [level, ending, want] : files) EXPECT_EQ(files_caption(level, ending), want);
}

TEST(SoundPanels, RowsSwitchAndEqGeometry) {
  // A panel of 9 rows 186 points tall shows all 9, one a point shorter 8.
  EXPECT_EQ(panel_rows_fitting({0, 0, 300, 186}, 9), 9);
  EXPECT_EQ(panel_rows_fitting({0, 0, 300, 185}, 9), 8);
  // Labels wider than the rectangle: natural widths, no negative share.
  const auto tight = switch_choices({0, 0, 100, 24}, 50, {60, 80, 30});
  EXPECT_FLOAT_EQ(tight[0].left, 58);
  EXPECT_FLOAT_EQ(tight[0].width(), 60 + 18 - 2);
  EXPECT_FLOAT_EQ(tight[1].left, tight[0].right + 2);
  // Room left over is shared by the three.
  const auto wide = switch_choices({0, 0, 1000, 24}, 50, {60, 80, 30});
  EXPECT_FLOAT_EQ(wide[2].right, 998);  // each choice gives up 2 points to the gap after it
  // The EQ: above the graph +12 dB, below -12; left of it the first band, right the last.
  const EqLayout eq = eq_layout({0, 0, 314, 200});
  EXPECT_DOUBLE_EQ(eq.db_at(eq.area.top - 30), 12);
  EXPECT_DOUBLE_EQ(eq.db_at(eq.area.bottom + 30), -12);
  EXPECT_DOUBLE_EQ(eq.db_at(eq.centre), 0);
  EXPECT_EQ(eq.band_at(eq.area.left - 50), 0);
  EXPECT_EQ(eq.band_at(eq.area.right + 50), 7);
  EXPECT_EQ(eq.band_at(eq.area.left + eq.column * 2.5f), 2);
  // Knob columns: a curve leaves room for its mark.
  EXPECT_FLOAT_EQ(knob_layout({0, 0, 300, 18}, 118, false).bar_right, 214);
  EXPECT_FLOAT_EQ(knob_layout({0, 0, 300, 18}, 118, true).bar_right, 172);
  // The Hidden and Mix & touch pictures of a 992-high canvas and of a host's 938.
  const Bands w = main_bands({0, 0, 1600, 992}, false);
  EXPECT_FLOAT_EQ(picture_area(w, 1)->top, 274);
  EXPECT_FLOAT_EQ(picture_area(w, 1)->bottom, 850);
  EXPECT_FLOAT_EQ(picture_area(w, 2)->bottom, 642);
  const Bands h = main_bands({0, 0, 1600, 938}, true);
  EXPECT_FLOAT_EQ(picture_area(h, 2)->top, 220);
  EXPECT_FLOAT_EQ(picture_area(h, 2)->bottom, 588);
  EXPECT_FALSE(picture_area(w, 3));
}

TEST(VelocityBox, OutgoingVelocities) {
  Touch t;
  for (int v : {1, 17, 64, 127}) EXPECT_EQ(touch_out(t, (v - 1) / 126.0), v);
  t.softest = 20;
  t.loudest = 100;
  EXPECT_EQ(touch_out(t, 0), 20);
  EXPECT_EQ(touch_out(t, 1), 100);
  t.softest = 0;  // taken as 1
  EXPECT_EQ(touch_out(t, 0), 1);
}

// ---- Clicks on a headless frame ----------------------------------------------------------------

struct ScreenRig : melvark::testing::AppRig {
  std::unique_ptr<App> app;
  testing::ImGuiFrame frame;
  ScreenState state;

  explicit ScreenRig(OutputMode mode = OutputMode::Silent) {
    auto started = start(args(mode == OutputMode::Host ? OutputMode::Silent : mode));
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    app->output = mode;
  }

  ScreenOptions options;

  ScreenOut draw(Rect canvas = kWindow, bool disabled = false) {
    ScreenOut out;
    frame.run([&] { out = draw_main_screen(*app, state, canvas, options); }, disabled);
    return out;
  }
  // Press and release at a point, the pointer having rested there first; the actions of the
  // release frame.
  ScreenOut click(Point p, Rect canvas = kWindow, bool disabled = false) {
    frame.pointer(p.x, p.y, false);
    draw(canvas, disabled);
    draw(canvas, disabled);
    frame.pointer(p.x, p.y, true);
    draw(canvas, disabled);
    frame.pointer(p.x, p.y, false);
    return draw(canvas, disabled);
  }
};

TEST(MainScreenClicks, TopmostControlWins) {
  ScreenRig rig;
  const Bands b = main_bands(kWindow, false);
  const Rect slot_b = slot_rect(b, 1);
  struct Case {
    const char* what;
    Point p;
    Action want;
  };
  const float row = slot_b.bottom - 18;
  const Case cases[] = {
      {"slot B's body", {slot_b.left + 150, slot_b.top + 20}, Action::slot(ActionKind::EditSlot, 1)},
      {"slot B's S over its body", {slot_b.left + 72, row}, Action::slot(ActionKind::Solo, 1)},
      {"slot B's M", {slot_b.left + 100, row}, Action::slot(ActionKind::MuteSlot, 1)},
      {"slot B's On", {slot_b.left + 30, row}, Action::slot(ActionKind::ToggleLayer, 1)},
      {"slot B's Settings", {slot_b.right - 40, row}, Action::slot(ActionKind::LayerSettings, 1)},
      {"the MIDI-out port over its box", {b.midi_out.left + 60, b.midi_out.bottom - 15},
       ActionKind::MidiOutPort},
      {"the MIDI-out box", {b.midi_out.left + 60, b.midi_out.top + 8}, ActionKind::MidiOut},
      {"the first button of the row", {b.button_row.left + 10, b.button_row.centre_y()},
       ActionKind::SavePreset},
      {"Play", {50, 100}, ActionKind::PlayStop},
      {"Fine", {1570, 17}, ActionKind::Fine},
      {"the mute button", {656 + 90, 50}, ActionKind::Mute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScreenOut out = rig.click(c.p);
    ASSERT_EQ(out.actions.size(), 1u);
    EXPECT_EQ(out.actions[0], c.want) << action_name(out.actions[0].kind);
  }
}

TEST(MainScreenClicks, NothingAnswersInADisabledRegion) {
  ScreenRig rig;
  const Rect slot_a = slot_rect(main_bands(kWindow, false), 0);
  const ScreenOut out = rig.click({slot_a.left + 150, slot_a.top + 20}, kWindow, true);
  EXPECT_TRUE(out.actions.empty());
}

TEST(MainScreenClicks, HostRowLeavesOutTheHostsCommands) {
  ScreenRig rig(OutputMode::Host);
  const Bands b = main_bands(kHost, true);
  // The fourth button inside a host is "All notes off" (Open MIDI is left out).
  float x = b.button_row.left;
  for (const char* label : {"Save preset\u2026", "Delete preset", "Compare\u2026"}) {
    x += width(label, proportional(13)) + 26 + 6;
  }
  const ScreenOut out = rig.click({x + 10, b.button_row.centre_y()}, kHost);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(out.actions[0].kind, ActionKind::AllNotesOff);
  // Host slots span the whole width: slot D reaches the right margin.
  const Rect d = slot_rect(b, 3);
  const ScreenOut slot = rig.click({d.right - 5, d.top + 5}, kHost);
  ASSERT_EQ(slot.actions.size(), 1u);
  EXPECT_EQ(slot.actions[0], Action::slot(ActionKind::EditSlot, 3));
}

TEST(MainScreenKeyboard, PressSlideAndRelease) {
  ScreenRig rig;
  const Bands b = main_bands(kWindow, false);
  const KeyboardLayout kb = keyboard_layout(b.keyboard);
  const Rect c4 = kb.key(60), d4 = kb.key(62);
  const float y = b.keyboard.bottom - 2;  // near the front: loud
  // Each frame's keys are carried out on the App, as the window does.
  auto frame = [&](float x, float py, bool down) {
    rig.frame.pointer(x, py, down);
    ScreenOut out = rig.draw();
    carry_out(*rig.app, out);
    return out;
  };
  frame(c4.centre_x(), y, false);
  ScreenOut out = frame(c4.centre_x(), y, true);
  ASSERT_EQ(out.keys.size(), 1u);
  EXPECT_EQ(out.keys[0], (ScreenKey{true, 60, static_cast<uint8_t>(kb.velocity(60, y))}));
  EXPECT_EQ(rig.app->screen_key, 60);
  // Moving within the key strikes nothing new; entering the next white key plays it.
  EXPECT_TRUE(frame(c4.centre_x() + 3, y, true).keys.empty());
  out = frame(d4.centre_x(), y, true);
  ASSERT_EQ(out.keys.size(), 1u);
  EXPECT_EQ(out.keys[0].key, 62);
  EXPECT_EQ(rig.app->screen_key, 62);
  // Dragging above the keyboard keeps the key held; letting go releases it.
  EXPECT_TRUE(frame(d4.centre_x(), b.keyboard.top - 40, true).keys.empty());
  out = frame(d4.centre_x(), b.keyboard.top - 40, false);
  ASSERT_EQ(out.keys.size(), 1u);
  EXPECT_EQ(out.keys[0], (ScreenKey{false, 62, 0}));
  EXPECT_FALSE(rig.app->screen_key);
  EXPECT_TRUE(frame(d4.centre_x(), b.keyboard.top - 40, false).keys.empty()) << "released once";
}

TEST(MainScreenKeyboard, ReleasedScreenKeysGoDarkAtOnce) {
  ScreenRig rig;
  App& app = *rig.app;
  const KeyboardLayout kb = keyboard_layout(main_bands(kWindow, false).keyboard);
  // E4 and G4 sound; E4 was let go on the screen and its release has not sounded yet, G4's
  // release time has come; middle C is held on the screen but not heard yet.
  app.player->keys->send({0, 64, 1});
  app.player->keys->send({0, 67, 1});
  app.released_screen_keys = {{64, UINT64_MAX}, {67, 0}};
  app.screen_key = 60;
  rig.frame.pointer(-100, -100, false);
  rig.draw();
  EXPECT_FALSE(rig.frame.painted(kb.key(64), screen_colours::lit_key)) << "released: dark at once";
  EXPECT_TRUE(rig.frame.painted(kb.key(67), screen_colours::lit_key)) << "its release sounded";
  EXPECT_TRUE(rig.frame.painted(kb.key(60), screen_colours::lit_key)) << "held: lit at once";
  ASSERT_EQ(app.released_screen_keys.size(), 1u);
  EXPECT_EQ(app.released_screen_keys[0].first, 64);
}

TEST(MainScreenTakes, KeptTakeAndSavedVideo) {
  ScreenRig rig;
  App& app = *rig.app;
  const Bands b = main_bands(kWindow, false);
  const float kc = b.keyboard.centre_x(), F = b.status.top;
  const Rect play{kc - 24, F - 3, kc + 36, F + 15};
  rig.frame.pointer(-100, -100, false);
  rig.draw();
  EXPECT_FALSE(rig.frame.painted(play, screen_colours::start_fill)) << "no take: nothing to play";
  Take take;
  take.events = {{0.0, EventKind::NoteOn(60, 80)}, {0.5, EventKind::NoteOff(60)}};
  take.length_s = 0.55;
  app.kept_take = std::make_shared<const Take>(take);
  rig.draw();
  EXPECT_TRUE(rig.frame.painted(play, screen_colours::start_fill));

  // The saved video's button shows while the status line tells of the video, and only then.
  const Point show{b.canvas.right - 90, F + 7};
  app.saved = SavedVideo{"/videos/Nocturne.mp4", "Saved the video /videos/Nocturne.mp4."};
  app.status = app.saved->text;
  ScreenOut out = rig.click(show);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(out.actions[0].kind, ActionKind::ShowSaved);
  app.status = "Playing song.mid.";
  EXPECT_TRUE(rig.click(show).actions.empty());
}

TEST(MainScreenPedals, ClicksAndDrags) {
  ScreenRig rig;
  const Bands b = main_bands(kWindow, false);
  const Rect soft = pedal_rect(b, 2);
  ScreenOut out = rig.click({soft.centre_x(), soft.centre_y()});
  ASSERT_TRUE(out.pedal);
  EXPECT_EQ(out.pedal->pedal, 2);
  EXPECT_EQ(out.pedal->value, 127);

  const Rect sustain = pedal_rect(b, 0);
  rig.frame.pointer(sustain.left + 56, sustain.centre_y(), false);
  rig.draw();
  rig.draw();
  rig.frame.pointer(sustain.left + 56, sustain.centre_y(), true);
  out = rig.draw();
  ASSERT_TRUE(out.pedal);
  EXPECT_EQ(out.pedal->value, 64);  // half way: 63.5 rounds away from zero
  // Held still: the same value is not sent again.
  EXPECT_FALSE(rig.draw().pedal);
  // Near the left end counts as up.
  rig.frame.pointer(sustain.left + 3, sustain.centre_y(), true);
  out = rig.draw();
  ASSERT_TRUE(out.pedal);
  EXPECT_EQ(out.pedal->value, 0);
}

TEST(MainScreenEq, ADragIsOneUndoStep) {
  ScreenRig rig;
  rig.app->sliders = live::kSlidersMix;
  const Bands b = main_bands(kWindow, false);
  const float K = 992 - 142, W = (b.inner_width - 32) / 5;
  const Rect eq_box{8 + 3 * (W + 8), K - 186, 8 + 3 * (W + 8) + W, K};
  const EqLayout eq = eq_layout(eq_box);
  const std::size_t undo_before = rig.app->undo.size();
  // The App carries out each edit as the window does.
  auto apply = [&](const ScreenOut& out) {
    carry_out(*rig.app, out);
    return out.edits;
  };
  const Point path[] = {{eq.area.left + 5, eq.area.top + 2},
                        {eq.area.left + eq.column * 1.5f, eq.centre},
                        {eq.area.left + eq.column * 3.5f, eq.area.bottom + 40}};
  rig.frame.pointer(path[0].x, path[0].y, false);
  rig.draw();
  rig.draw();
  std::vector<std::string> set;
  for (const Point& p : path) {
    rig.frame.pointer(p.x, p.y, true);
    for (const SliderEdit& e : apply(rig.draw()))
      set.push_back(std::string(kParamTable[e.id.row].name));
  }
  rig.frame.pointer(path[2].x, path[2].y, false);
  apply(rig.draw());
  EXPECT_EQ(set, (std::vector<std::string>{"eq_63", "eq_125", "eq_500"}));
  EXPECT_EQ(rig.app->undo.size(), undo_before + 1);
  EXPECT_NEAR(rig.app->params.value(kEq63), eq.db_at(path[0].y), 0.1);
  EXPECT_DOUBLE_EQ(rig.app->params.value(kEq500), -12);
  // A second drag is a second step.
  rig.frame.pointer(path[1].x, path[1].y, true);
  apply(rig.draw());
  rig.frame.pointer(path[1].x, path[1].y, false);
  rig.draw();
  EXPECT_EQ(rig.app->undo.size(), undo_before + 2);
}

TEST(MainScreenHeader, StepArrowThatCannotStep) {
  ScreenRig rig;
  rig.app->has_previous = false;
  rig.app->has_next = true;
  // The Preset box starts after the name and its label; its arrows follow it. Find the previous
  // arrow by its disabled colour, then hover and click it.
  rig.frame.pointer(-100, -100, false);
  rig.draw();
  const Rect header{0, 6, 800, 28};
  EXPECT_TRUE(rig.frame.painted(header, screen_colours::disabled_arrow));
  float arrow_x = -1;
  for (float x = 200; x < 600 && arrow_x < 0; x += 1)
    if (rig.frame.painted({x, 12, x + 1, 22}, screen_colours::disabled_arrow)) arrow_x = x;
  ASSERT_GT(arrow_x, 0);
  const ScreenOut out = rig.click({arrow_x + 1, 17});
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(rig.frame.tooltip_shown());
  // The next arrow, 26 points on, steps.
  const ScreenOut next = rig.click({arrow_x + 27, 17});
  ASSERT_EQ(next.actions.size(), 1u);
  EXPECT_EQ(next.actions[0].kind, ActionKind::NextPreset);
}

TEST(MainScreenVelocityBox, SoftestStopsAtLoudest) {
  ScreenRig rig;
  rig.app->sliders = live::kSlidersMix;
  rig.app->touch.loudest = 100;
  // The third box of the bottom row, 664 to 850; its graph's square starts at (left + 10, 690).
  const float W = (1584 - 32) / 5.0f;
  const float gx0 = 8 + 2 * (W + 8) + 10, gy0 = 690, g = std::min(186 - 34.0f, 0.45f * W);
  const Point softest{gx0, gy0 + g};
  rig.frame.pointer(softest.x, softest.y, false);
  rig.draw();
  rig.draw();
  rig.frame.pointer(softest.x, softest.y, true);
  rig.draw();
  rig.frame.pointer(softest.x, gy0 - 20, true);
  const ScreenOut out = rig.draw();
  ASSERT_TRUE(out.touch);
  EXPECT_EQ(out.touch->softest, 100);
  EXPECT_EQ(out.touch->loudest, 100);
}

TEST(MainScreenSliders, BarDragsAndWheel) {
  ScreenRig rig;
  rig.app->sliders = live::kSlidersMix;
  // The Mics box's first row, Mic inside: its bar runs from 140 to 226.4 on the line 697.
  const KnobLayout mic = knob_layout({14, 688, 8 + 310.4f - 6, 706}, 118, false);
  const ParamSpec& spec = kParamTable[kMicInside.row];
  const float y = 697;
  rig.frame.pointer(mic.bar_left - 5, y, false);
  rig.draw();
  rig.draw();
  rig.frame.pointer(mic.bar_left - 5, y, true);
  ScreenOut out = rig.draw();
  ASSERT_EQ(out.edits.size(), 1u);
  EXPECT_EQ(out.edits[0], (SliderEdit{SliderEdit::Kind::Set, kMicInside, spec.min}));
  EXPECT_EQ(rig.app->selected, 0u) << "the first visible slider of the view";
  EXPECT_TRUE(rig.draw().edits.empty()) << "held still: nothing more";
  rig.frame.pointer(mic.bar_right + 5, y, true);
  out = rig.draw();
  ASSERT_EQ(out.edits.size(), 1u);
  EXPECT_DOUBLE_EQ(out.edits[0].value, spec.max);
  rig.frame.pointer(mic.bar_right + 5, y, false);
  rig.draw();

  // The wheel: two steps of a fiftieth of the range, or fine steps with a modifier held.
  rig.options.wheel_steps = 2;
  out = rig.draw();
  ASSERT_EQ(out.edits.size(), 2u);
  EXPECT_EQ(out.edits[1], (SliderEdit{SliderEdit::Kind::Adjust, kMicInside, 0.02}));
  rig.options.wheel_steps = -1;
  rig.options.modifier = true;
  out = rig.draw();
  ASSERT_EQ(out.edits.size(), 1u);
  EXPECT_EQ(out.edits[0], (SliderEdit{SliderEdit::Kind::Nudge, kMicInside, -1}));

  // Over a slider with a curve the wheel neither selects nor changes it.
  ASSERT_TRUE(rig.app->params.set_curve(kDamper, {0.1, 0, 0, 0, 0, 0, 0, 0}));
  const std::size_t selected = rig.app->selected;
  const float damper_y = 664 + 24 + 18 * 3 + 9;
  rig.options = {};
  rig.frame.pointer(8 + 4 * 318.4f + 150, damper_y, false);
  rig.draw();
  rig.draw();
  rig.options.wheel_steps = 3;
  EXPECT_TRUE(rig.draw().edits.empty());
  EXPECT_EQ(rig.app->selected, selected);
}

TEST(MainScreenTimeline, PressingSetsTheStartPoint) {
  ScreenRig rig;
  const Bands b = main_bands(kWindow, false);
  // Without a file the box does not sense the pointer.
  EXPECT_TRUE(rig.click({b.timeline.left + 20, b.timeline.centre_y()}).actions.empty());
  EXPECT_FALSE(rig.app->file);

  rig.app->file = FilePlay{"song.mid", std::nullopt, Transport::idle(rig.app->player->clock, 100)};
  struct Case {
    float x;
    double start_s;
  };
  const float xs = b.canvas.left + 468, w = b.timeline.width() - 8;
  const Case cases[] = {{b.timeline.left + 1, 0}, {xs + w / 4, 25}, {b.timeline.right - 1, 100}};
  for (const Case& c : cases) {
    rig.click({c.x, b.timeline.centre_y()});
    ASSERT_TRUE(rig.app->file->start_s) << c.x;
    EXPECT_NEAR(*rig.app->file->start_s, c.start_s, 1e-3) << c.x;
  }
}

TEST(MainScreenTimeline, ActivityBarsOfAnOpenedFile) {
  ScreenRig rig;
  // Ten seconds: a chord in the first second, nothing, then one note in the last.
  const std::filesystem::path song = rig.dir.path() / "gap.mid";
  const std::vector<TimedEvent> events = {
      {0.0, 0, EventKind::NoteOn(60, 100)}, {0.0, 0, EventKind::NoteOn(64, 100)},
      {1.0, 0, EventKind::NoteOff(60)},     {1.0, 0, EventKind::NoteOff(64)},
      {9.0, 0, EventKind::NoteOn(67, 60)},  {10.0, 0, EventKind::NoteOff(67)},
  };
  const std::vector<uint8_t> bytes = midi::to_smf(events);
  std::ofstream(song, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  rig.app->load_file(song.string(), false);
  ASSERT_TRUE(rig.app->file) << rig.app->status;
  const Bands b = main_bands(kWindow, false);
  const float xs = b.canvas.left + 468, w = b.timeline.width() - 8;
  auto part = [&](float from, float to) {
    return Rect{xs + w * from, b.timeline.top, xs + w * to, b.timeline.bottom};
  };
  rig.frame.pointer(-100, -100, false);
  rig.draw();
  EXPECT_TRUE(rig.frame.painted(part(0, 0.08f), palette::blue)) << "the chord";
  EXPECT_FALSE(rig.frame.painted(part(0.15f, 0.85f), palette::blue)) << "the gap";
  EXPECT_TRUE(rig.frame.painted(part(0.92f, 1), palette::blue)) << "the last note";
}

TEST(MainScreenSlots, MidiOutDimsTheSlots) {
  ScreenRig rig;
  const Rect slot_a = slot_rect(main_bands(kWindow, false), 0);
  rig.frame.pointer(-100, -100, false);
  rig.draw();
  EXPECT_TRUE(rig.frame.painted(slot_a, palette::accent)) << "the edited slot is marked";
  EXPECT_TRUE(rig.frame.painted(slot_a, screen_colours::start_fill)) << "its On button is lit";
  rig.app->midi_out_on = true;
  rig.draw();
  EXPECT_FALSE(rig.frame.painted(slot_a, palette::accent));
  EXPECT_FALSE(rig.frame.painted(slot_a, screen_colours::start_fill));
}

TEST(MainScreenPedals, TheLayerThatPlaysGetsThePedal) {
  ScreenRig rig;
  App& app = *rig.app;
  app.layer_specs[0].channels = 0x0004;  // channel 3 (index 2)
  app.layer_specs[2].channels = 0x0030;  // channels 5 and 6
  app.current = 0;
  EXPECT_EQ(pedal_channel(app), 2);
  app.slot_on = {false, false, true, false};
  EXPECT_EQ(pedal_channel(app), 4) << "slot C, the first on, at its lowest channel";
  app.slot_on = {false, false, false, false};
  EXPECT_EQ(pedal_channel(app), 2) << "none on: the edited slot";
  app.layer_specs[0].channels = 0xFFFF;
  EXPECT_EQ(pedal_channel(app), 0);
}

TEST(MainScreenStatistics, ClickingTheDropoutsSetsThemBackToZero) {
  ScreenRig rig;
  Stats& stats = *rig.app->player->stats;
  stats.underruns.fetch_add(5);
  rig.app->dropout_base = 0;
  // The dropouts item starts after the load (196) and voices (96) slots.
  const float label_x = 12 + 196 + 96;
  const float value_x = label_x + width("dropouts", proportional(12)) + 6;
  const ScreenOut out = rig.click({value_x + 3, 50});
  EXPECT_TRUE(out.actions.empty()) << "a direct change, not an action";
  EXPECT_GE(rig.app->dropout_base, 5u);
  EXPECT_LE(rig.app->dropout_base, stats.underruns.load());
}

TEST(MainScreenSwitch, ClickingAnotherLevelAsksForIt) {
  ScreenRig rig;
  rig.app->sliders = 2;
  const Bands b = main_bands(kWindow, false);
  const ScreenOut all = rig.click({b.sliders_switch.right - 10, b.sliders_switch.centre_y()});
  ASSERT_EQ(all.actions.size(), 1u);
  EXPECT_EQ(all.actions[0], Action::sliders(3));
  rig.app->sliders = 3;
  EXPECT_TRUE(rig.click({b.sliders_switch.right - 10, b.sliders_switch.centre_y()}).actions.empty());
}

// ---- The screen under a box, through the window's frame step -----------------------------------

// The curve editor and the compare box lay no sheet: the screen keyboard under them still plays.
// A modal box blocks it.
TEST(MainScreenUnderABox, TheKeyboardPlaysOnlyUnderTheBoxesWithoutASheet) {
  struct Case {
    const char* box;
    std::function<void(App&)> open;
    bool plays;
  };
  const std::vector<Case> cases = {
      {"none", [](App&) {}, true},
      {"curve editor",
       [](App& a) {
         ASSERT_TRUE(a.params.set(kEngine, 0.0).ok());
         a.open_curve(kHardness);
       },
       true},
      {"compare",
       [](App& a) {
         Compare c{a.params, "Theirs"};
         c.yours = a.params;
         c.your_name = "Mine";
         a.compare = std::move(c);
         a.dialog = live::CompareBox{};
       },
       true},
      {"about", [](App& a) { a.dialog = live::AboutBox{}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    ScreenRig rig;
    c.open(*rig.app);
    ASSERT_EQ(rig.app->dialog.has_value(), std::string_view(c.box) != "none");
    const KeyboardLayout kb = keyboard_layout(main_bands(kWindow, false).keyboard);
    const Point c4{kb.key(60).centre_x(), main_bands(kWindow, false).keyboard.bottom - 2};
    std::optional<uint8_t> played;
    auto frame = [&](bool down) {
      rig.frame.pointer(c4.x, c4.y, down);
      FrameInput input;
      run_frame(
          rig.frame.kit(), *rig.app, {}, 0,
          [&](Kit&, App& a) {
            carry_out(a, draw_main_screen(a, rig.state, kWindow, rig.options));
            if (a.screen_key) played = a.screen_key;
          },
          app_runner(), [](Kit& k, App& a) { draw_dialog(k, a); }, input);
    };
    for (bool down : {false, false, true, true, false}) frame(down);
    EXPECT_EQ(played.has_value(), c.plays);
    // The boxes without a sheet stay open; a click on the About box's sheet closes it.
    EXPECT_EQ(rig.app->dialog.has_value(), c.plays && std::string_view(c.box) != "none");
  }
}

}  // namespace
}  // namespace melvark::gui
