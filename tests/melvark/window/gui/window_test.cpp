// The frame loop's steps that need no display, driven by synthetic input events on a silent App:
// GLFW keys to key codes, typed text and the focus rule, pastes, wheel steps, pointer activity,
// the close guard with unsaved changes, the repaint rate and the fingerprint of a painted frame.
#include "melvark/window/gui/window.h"

#include <cstdint>
#include <functional>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"

namespace melvark::gui {
namespace {

TEST(FrameKeys, GlfwKeysBecomeKeyCodes) {
  struct Case {
    int key;
    uint8_t mods;
    bool focus;
    std::optional<KeyCode> want;
  };
  const Case cases[] = {
      {GLFW_KEY_ENTER, 0, false, key_code(KeyKind::Enter)},
      {GLFW_KEY_KP_ENTER, 0, false, key_code(KeyKind::Enter)},
      {GLFW_KEY_ENTER, 0, true, std::nullopt},
      {GLFW_KEY_BACKSPACE, 0, true, key_code(KeyKind::Backspace)},
      {GLFW_KEY_LEFT, kShift, false, key_code(KeyKind::Left)},
      {GLFW_KEY_RIGHT, 0, false, key_code(KeyKind::Right)},
      {GLFW_KEY_UP, 0, false, key_code(KeyKind::Up)},
      {GLFW_KEY_DOWN, 0, false, key_code(KeyKind::Down)},
      {GLFW_KEY_HOME, 0, false, key_code(KeyKind::Home)},
      {GLFW_KEY_END, 0, false, key_code(KeyKind::End)},
      {GLFW_KEY_PAGE_UP, kAlt, false, key_code(KeyKind::PageUp)},
      {GLFW_KEY_PAGE_DOWN, 0, false, key_code(KeyKind::PageDown)},
      {GLFW_KEY_TAB, 0, false, key_code(KeyKind::Tab)},
      {GLFW_KEY_DELETE, 0, false, key_code(KeyKind::Delete)},
      {GLFW_KEY_ESCAPE, kCtrl, false, key_code(KeyKind::Escape)},
      {GLFW_KEY_F1, 0, false, 270},
      {GLFW_KEY_F2, 0, false, 526},
      {GLFW_KEY_F5, 0, false, 1294},
      {GLFW_KEY_F6, 0, false, 1550},
      {GLFW_KEY_F3, 0, false, std::nullopt},
      {GLFW_KEY_F12, 0, false, std::nullopt},
      {GLFW_KEY_Q, kCtrl, false, char_key(U'q')},
      {GLFW_KEY_R, kCtrl | kShift, false, char_key(U'r')},
      {GLFW_KEY_C, kCtrl, false, char_key(U'c')},
      // Letters, digits and the space bar arrive as typed text.
      {GLFW_KEY_Q, 0, false, std::nullopt},
      {GLFW_KEY_A, kCtrl, false, std::nullopt},
      {GLFW_KEY_SPACE, 0, false, std::nullopt},
      {GLFW_KEY_1, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("GLFW key {} mods {} focus {}", c.key, c.mods, c.focus));
    EXPECT_EQ(key_code_of(c.key, c.mods, c.focus), c.want);
  }
  EXPECT_EQ(mods_of_glfw(GLFW_MOD_SHIFT | GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER), 7);
  EXPECT_EQ(mods_of_glfw(GLFW_MOD_CONTROL), kCtrl);
}

// The preset-name box typing `text` with the cursor at `cursor`, or asking to overwrite `armed`.
template <class Box = TextBox>
Box name_box(std::string text, std::size_t cursor, std::optional<std::string> armed = {}) {
  Box box;
  box.title = "Save preset";
  box.text = std::move(text);
  box.cursor = cursor;
  if constexpr (requires { box.armed; }) {
    box.armed = std::move(armed);
  } else {
    box.overwrite = std::move(armed);
  }
  return box;
}

struct Rig : testing::AppRig {
  std::unique_ptr<App> app;
  std::vector<Action> ran;
  KeyRunner recording;  // notes the actions run, confirms nothing
  Rig() {
    auto started = start(args());
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    recording.run_action = [this](App&, const Action& a) { ran.push_back(a); };
  }
  FrameInput frame(std::vector<InputEvent> events, bool focus = false, uint8_t mods = 0,
                   const KeyRunner* runner = nullptr) {
    return handle_input(*app, events, focus, mods, runner ? *runner : recording);
  }
  void make_unsaved() {
    ASSERT_TRUE(app->params.set("hardness", app->params.get("hardness") > 0.5 ? 0.1 : 0.9));
    ASSERT_TRUE(app->unsaved());
  }
};

TEST(FrameInputs, EventsReachKeyHandlingInOrderWithTheFocusRule) {
  Rig rig;
  // Typed text and keys in arrival order; control characters never reach key handling.
  rig.frame({InputEvent::typed(U'b'), InputEvent::key_press(GLFW_KEY_F1, 0),
             InputEvent::typed(U'\r'), InputEvent::typed(U'v'),
             InputEvent::key_press(GLFW_KEY_ENTER, 0)});
  const std::vector<Action> want = {ActionKind::Mute, ActionKind::Help, ActionKind::Vary,
                                    ActionKind::PlayFromStart};
  EXPECT_EQ(rig.ran, want);

  // Typed with Shift held: the modifiers of the moment go with the character.
  rig.ran.clear();
  rig.frame({InputEvent::typed(U'2')}, false, kShift);
  ASSERT_EQ(rig.ran.size(), 1u);
  EXPECT_EQ(rig.ran[0], Action::slot(ActionKind::CopyToSlot, 1));

  // A focused widget counts only while a box is open: then it keeps the space and Enter.
  rig.ran.clear();
  rig.frame({InputEvent::typed(U' ')}, true);
  ASSERT_EQ(rig.ran.size(), 1u);
  EXPECT_EQ(rig.ran[0], Action(ActionKind::PlayStop));
  rig.ran.clear();
  rig.app->dialog = CompareBox{};
  rig.frame({InputEvent::typed(U' '), InputEvent::key_press(GLFW_KEY_ENTER, 0)}, true);
  EXPECT_TRUE(rig.ran.empty());
  EXPECT_TRUE(rig.app->dialog) << "Enter would have ended the comparison";
  rig.frame({InputEvent::typed(U' ')}, false);
  ASSERT_EQ(rig.ran.size(), 1u);
  EXPECT_EQ(rig.ran[0], Action(ActionKind::PlayStop));

  // Key releases are not in the queue at all; a press marked otherwise counts for nothing.
  rig.ran.clear();
  InputEvent released = InputEvent::key_press(GLFW_KEY_F1, 0);
  released.press = false;
  rig.app->dialog.reset();
  rig.frame({released});
  EXPECT_TRUE(rig.ran.empty());
}

// The editor's keys come already coded: they keep their place among the other events and obey
// the same focus rule for Enter as the window's.
TEST(FrameInputs, CodedKeysFollowTheSameRules) {
  Rig rig;
  rig.frame({InputEvent::typed(U'b'), InputEvent::coded(function_key(1), 0),
             InputEvent::coded(key_code(KeyKind::Enter), 0)});
  const std::vector<Action> want = {ActionKind::Mute, ActionKind::Help, ActionKind::PlayFromStart};
  EXPECT_EQ(rig.ran, want);

  rig.ran.clear();
  rig.app->dialog = CompareBox{};
  rig.frame({InputEvent::coded(key_code(KeyKind::Enter), 0)}, true);
  EXPECT_TRUE(rig.ran.empty());
  EXPECT_TRUE(rig.app->dialog) << "Enter would have ended the comparison";
}

TEST(FrameInputs, APasteGoesIntoTheTypingPresetNameOnly) {
  Rig rig;
  rig.app->dialog = name_box("Hall", 2);
  rig.frame({InputEvent::paste("  abc \n")});
  EXPECT_EQ(std::get<TextBox>(*rig.app->dialog).text, "Haabcll");
  EXPECT_EQ(std::get<TextBox>(*rig.app->dialog).cursor, 5u);

  // Control characters inside are left out; a cursor past the end inserts at the end.
  rig.app->dialog = name_box("x", 9);
  rig.frame({InputEvent::paste("a\tb\u00E9")});
  EXPECT_EQ(std::get<TextBox>(*rig.app->dialog).text, "xab\u00E9");
  EXPECT_EQ(std::get<TextBox>(*rig.app->dialog).cursor, 4u);

  // Not while it asks to overwrite, and not into anything else.
  rig.app->dialog = name_box("Hall", 4, "Hall");
  rig.frame({InputEvent::paste("abc")});
  EXPECT_EQ(std::get<TextBox>(*rig.app->dialog).text, "Hall");
  rig.app->dialog.reset();
  rig.frame({InputEvent::paste("v")});
  EXPECT_TRUE(rig.ran.empty());
}

TEST(FrameInputs, WheelStepsAndPointerActivity) {
  Rig rig;
  struct Case {
    std::vector<InputEvent> events;
    int steps;
    bool activity;
  };
  InputEvent still;
  still.type = InputEvent::Type::PointerMove;
  InputEvent moved = still;
  moved.dy = 2;
  InputEvent pressed;
  pressed.type = InputEvent::Type::PointerButton;
  pressed.press = true;
  InputEvent released = pressed;
  released.press = false;
  const std::vector<Case> cases = {
      {{}, 0, false},
      {{InputEvent::wheel_turn(0, 1, WheelUnit::Lines)}, 1, false},
      {{InputEvent::wheel_turn(0, 0.3f, WheelUnit::Lines), InputEvent::wheel_turn(0, 0.3f, WheelUnit::Lines)}, 1, false},
      {{InputEvent::wheel_turn(0, 80, WheelUnit::Points)}, 2, false},
      {{InputEvent::wheel_turn(0, -30, WheelUnit::Points)}, -1, false},
      {{InputEvent::wheel_turn(1, 1, WheelUnit::Lines)}, 2, false},
      {{still, released}, 0, false},
      {{moved}, 0, true},
      {{pressed, InputEvent::wheel_turn(0, -3, WheelUnit::Lines)}, -3, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const FrameInput got = rig.frame(cases[i].events);
    EXPECT_EQ(got.wheel_steps, cases[i].steps);
    EXPECT_EQ(got.pointer_activity, cases[i].activity);
  }
}

TEST(CloseGuard, UnsavedChangesKeepTheWindowOpenUntilTheQuestionIsConfirmed) {
  Rig rig;
  App& app = *rig.app;
  const KeyRunner quits = quit_runner();

  // Nothing unsaved: a close request closes.
  ASSERT_FALSE(app.unsaved());
  EXPECT_TRUE(close_guard(app, true));
  EXPECT_FALSE(close_guard(app, false));

  // Unsaved: the request is refused and the Quit question opens.
  rig.make_unsaved();
  EXPECT_FALSE(close_guard(app, true));
  ASSERT_TRUE(app.dialog);
  const QuestionBox& asked = std::get<QuestionBox>(*app.dialog);
  EXPECT_EQ(asked.question, "There are unsaved changes. Exit without saving?");
  EXPECT_EQ(asked.yes_label, "Discard and exit");

  // Escape closes the question and the window stays; asking to close again asks again.
  rig.frame({InputEvent::key_press(GLFW_KEY_ESCAPE, 0)}, false, 0, &quits);
  EXPECT_FALSE(app.dialog);
  EXPECT_FALSE(close_guard(app, false));
  EXPECT_FALSE(close_guard(app, true));
  EXPECT_TRUE(app.dialog);

  // Enter confirms; the next frame's guard closes without a new request.
  rig.frame({InputEvent::key_press(GLFW_KEY_ENTER, 0)}, false, 0, &quits);
  EXPECT_TRUE(app.quit);
  EXPECT_TRUE(close_guard(app, false));
}

TEST(CloseGuard, TheQuitKeysAskFirstWhenSomethingIsUnsaved) {
  const std::vector<std::pair<const char*, std::vector<InputEvent>>> keys = {
      {"Ctrl+Esc", {InputEvent::key_press(GLFW_KEY_ESCAPE, kCtrl)}},
      {"Ctrl+C", {InputEvent::key_press(GLFW_KEY_C, kCtrl)}},
      {"Ctrl+Q", {InputEvent::key_press(GLFW_KEY_Q, kCtrl)}},
  };
  const KeyRunner quits = quit_runner();
  for (const auto& [what, events] : keys) {
    SCOPED_TRACE(what);
    {
      Rig rig;
      rig.make_unsaved();
      rig.frame(events, false, 0, &quits);
      EXPECT_FALSE(rig.app->quit);
      ASSERT_TRUE(rig.app->dialog);
      EXPECT_TRUE(std::holds_alternative<QuestionBox>(*rig.app->dialog));
      EXPECT_FALSE(close_guard(*rig.app, false));
    }
    {
      Rig rig;
      rig.frame(events, false, 0, &quits);
      EXPECT_TRUE(rig.app->quit);
      EXPECT_TRUE(close_guard(*rig.app, false));
    }
    {
      Rig rig;
      rig.make_unsaved();
      rig.app->output = OutputMode::Host;
      rig.frame(events, false, 0, &quits);
      EXPECT_FALSE(rig.app->quit);
      EXPECT_FALSE(rig.app->dialog);
    }
  }
}

TEST(Repaint, BusyFramesComeSoonerUnlessTestsSlowThem) {
  EXPECT_EQ(repaint_delay(true, false).count(), 33);
  EXPECT_EQ(repaint_delay(true, true).count(), 200);
  EXPECT_EQ(repaint_delay(false, false).count(), 200);
  EXPECT_EQ(repaint_delay(false, true).count(), 200);

  Rig rig;
  App& app = *rig.app;
  app.pending_builds.clear();
  app.rebuild_at.reset();
  app.meters = {0, 0};
  EXPECT_FALSE(busy(app));
  app.meters = {0, 0.0001f};
  EXPECT_FALSE(busy(app));
  app.meters = {0.0002f, 0};
  EXPECT_TRUE(busy(app));
  app.meters = {0, 0};
  app.rebuild_at = app.now();
  EXPECT_TRUE(busy(app));
}

// An idle frame is painted only when its picture changed: the fingerprint must tell apart any
// change a frame can make (and nothing else), so that no change is ever left unpainted.
TEST(Repaint, AnyChangeInWhatAFrameWouldPaintChangesItsFingerprint) {
  struct Frame {
    ImDrawList list{nullptr};
    ImDrawList* lists[1] = {&list};
    ImDrawData data;
    int width_px = 1600, height_px = 992;
    uint64_t uploads = 4;
    Frame() {
      for (int i = 0; i < 3; ++i)
        list.VtxBuffer.push_back(ImDrawVert{ImVec2(10.0f * i, 5.0f), ImVec2(0.5f, 0.5f), 0xFF203040u});
      for (ImDrawIdx i = 0; i < 3; ++i) list.IdxBuffer.push_back(i);
      ImDrawCmd cmd;
      cmd.ClipRect = ImVec4(0, 0, 1600, 992);
      cmd.TextureId = reinterpret_cast<ImTextureID>(std::uintptr_t{7});
      cmd.ElemCount = 3;
      list.CmdBuffer.push_back(cmd);
      data.Valid = true;
      data.CmdLists = lists;
      data.CmdListsCount = 1;
      data.DisplaySize = ImVec2(1600, 992);
      data.FramebufferScale = ImVec2(1, 1);
    }
    uint64_t key() const { return picture_key(data, width_px, height_px, uploads); }
  };
  const uint64_t same = Frame().key();
  EXPECT_EQ(Frame().key(), same);

  struct Change {
    const char* name;
    std::function<void(Frame&)> make;
  };
  const Change changes[] = {
      {"a vertex's colour", [](Frame& f) { f.list.VtxBuffer[1].col = 0xFF203041u; }},
      {"a vertex's place", [](Frame& f) { f.list.VtxBuffer[2].pos.y = 5.5f; }},
      {"a texture coordinate", [](Frame& f) { f.list.VtxBuffer[0].uv.x = 0.25f; }},
      {"an index", [](Frame& f) { f.list.IdxBuffer[2] = 1; }},
      {"a clip rectangle", [](Frame& f) { f.list.CmdBuffer[0].ClipRect.z = 800; }},
      {"a texture", [](Frame& f) {
         f.list.CmdBuffer[0].TextureId = reinterpret_cast<ImTextureID>(std::uintptr_t{8});
       }},
      {"one more vertex", [](Frame& f) { f.list.VtxBuffer.push_back(f.list.VtxBuffer[0]); }},
      {"the window's size", [](Frame& f) { f.height_px = 991; }},
      {"the display's size", [](Frame& f) { f.data.DisplaySize.x = 1599; }},
      // A texture made again under a name OpenGL gave back (a font atlas rebaked at a new scale).
      {"a texture uploaded", [](Frame& f) { ++f.uploads; }},
  };
  for (const Change& c : changes) {
    Frame f;
    c.make(f);
    EXPECT_NE(f.key(), same) << c.name;
  }
}

}  // namespace
}  // namespace melvark::gui
