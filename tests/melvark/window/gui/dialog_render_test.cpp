// The Render-to-audio box and its saved panel drawn headless: the path copied through a stub
// clipboard, Play and Show in folder through a stand-in xdg-open, Close, the sheet and the keys;
// the box's opening after a render; and the About box's Copy details through the same clipboard.
#include "melvark/window/gui/dialog_render.h"
#include "melvark/window/gui/saved_panel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/gui/dialog_about.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/box_frames.h"
#include "melvark/window/gui/imgui_frame.h"
#include "melvark/live/osc_peer.h"
#include "melvark/window/window_keys.h"

namespace melvark::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A silent App with the box drawn over a headless frame, and a clipboard that keeps what it is
// given (or refuses with `refusal`).
struct RenderRig : melvark::testing::AppRig {
  // The App is reached through this pointer for the rig's whole life; the constructor moves it out
  // of `start`'s result, so a failed start is reported by the EXPECT just before that.
  std::unique_ptr<App> app;
  testing::ImGuiFrame frame;
  // Successful copies in order, one entry each, so its size counts how many times something was
  // copied.
  std::vector<std::string> clipboard;
  std::optional<std::string> refusal;

  RenderRig() {
    LiveArgs a = args(OutputMode::Silent);
    a.home = dir.path() / "home";
    auto started = start(a);
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    // The writer captures this rig by pointer, so it must be taken out before the rig goes; the
    // destructor does that by setting an empty one. A refusal returns before the append, which
    // leaves `clipboard` untouched by a failed copy.
    desktop::set_clipboard_writer([this](std::string_view text) -> Status {
      if (refusal) return fail("{}", *refusal);
      clipboard.emplace_back(text);
      return {};
    });
  }
  ~RenderRig() { desktop::set_clipboard_writer({}); }

  void draw() { testing::dispatch_frame(frame, *app); }
  void settle() { testing::settle(frame, [&] { draw(); }); }
  void click(Point p) {
    testing::click(frame, p, [&] { draw(); });
    // The pointer is parked outside the window so that the next frame does not see it still
    // hovering over what was clicked. No frame is drawn here.
    frame.pointer(-100, -100, false);
  }
  // Ctrl+C held down for one frame.
  void ctrl_c() {
    ImGuiIO& io = ImGui::GetIO();
    // ImGui looks the key up through KeyMap, so ImGuiKey_C needs an index into KeysDown before the
    // press can be seen. The second frame, with the key up, lets a later call count as a new
    // press.
    io.KeyMap[ImGuiKey_C] = 'C';
    io.KeyCtrl = true;
    io.KeysDown[int{'C'}] = true;
    draw();
    io.KeyCtrl = false;
    io.KeysDown[int{'C'}] = false;
    draw();
  }

  ImGuiWindow* box() const {
    // ImGui keeps windows of earlier frames in its list, so only an Active one counts as drawn in
    // the last frame. Null means that no box was drawn.
    for (ImGuiWindow* w : GImGui->Windows)
      if (w->Active && std::string_view(w->Name).starts_with("over the sheet")) return w;
    return nullptr;
  }
  Rect box_rect() const {
    return testing::points_rect(box());
  }
  // The n-th button of the row that ends the box.
  Point button(std::initializer_list<std::string_view> labels, std::size_t n) const {
    return testing::row_button(box_rect(), labels, n);
  }
  Point render_button(std::size_t n) const { return button({"Play", kShowInFolder, "Close"}, n); }

  // The first point down the box's left part where `found` holds after a frame with the pointer
  // there (the path box shows the pointing hand; Copy details its hover text).
  std::optional<Point> find_down(const std::function<bool()>& found) {
    // Walks down a column 40 points in from the box's left edge, two points at a time. `found` is
    // asked after the frame, because hovering is only known once the box has been drawn under the
    // pointer. The point returned lies 3 below the first hit, off the item's very edge: a hit at y
    // = 100 gives 103.
    const Rect b = box_rect();
    for (float y = b.top + 2; y < b.bottom; y += 2) {
      frame.pointer(b.left + 40, y, false);
      draw();
      if (found()) {
        // One more frame with the pointer away clears the hover, so the caller starts from a box
        // that nothing points at.
        frame.pointer(-100, -100, false);
        draw();
        return Point{b.left + 40, y + 3};
      }
    }
    return std::nullopt;
  }
  std::optional<Point> path_box() {
    // ImGui sets the cursor back to the arrow at each new frame, so a hand seen here was asked for
    // by the frame just drawn.
    return find_down([] { return ImGui::GetMouseCursor() == ImGuiMouseCursor_Hand; });
  }

  const live::RenderBox* render_box() const {
    // Null both with no dialog and with a dialog of another kind. The pointer goes into
    // `app->dialog`, so the tests ask again after each action instead of keeping it.
    return app->dialog ? std::get_if<live::RenderBox>(&*app->dialog) : nullptr;
  }
};

// Puts a stand-in xdg-open first on PATH: it appends its argument to a log and exits with the
// code in a file beside it (0 when there is none).
struct FakeXdgOpen {
  fs::path folder;
  // Read before the constructor body changes PATH, so the destructor can put it back.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  explicit FakeXdgOpen(const fs::path& at) : folder(at / "bin") {
    fs::create_directories(folder);
    const fs::path script = folder / "xdg-open";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and found on PATH. It logs its argument before it reads the exit code,
    // so a call that fails is logged too.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$1\" >> '" << (folder / "log").string() << "'\n"
                          << "code=0; [ -f '" << (folder / "code").string() << "' ] && code=$(cat '"
                          << (folder / "code").string() << "')\n"
                          << "exit $code\n";
    // Without the execute permission a search along PATH would not run the script.
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PATH", (folder.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeXdgOpen() { ::setenv("PATH", old_path.c_str(), 1); }

  // Opening the stream empties the file, so a later code replaces an earlier one. The script reads
  // it on each run.
  void exit_with(int code) { std::ofstream(folder / "code") << code; }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // If the script never ran there is no log, the stream fails to open and the list stays empty,
    // which is how a test sees that nothing was launched.
    std::ifstream in(folder / "log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST(SavedPanel, CopyLineByOutcomeAndAge) {
  // One fixed time serves all the cases, so the ages are exact and nothing has to wait: 1999 ms
  // still counts as fresh, 2 s does not. A failure has no such limit.
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* what;
    std::optional<live::PathCopy> copy;
    std::string line;
  };
  const std::string hint = "A click on the path, or Ctrl+C, copies it.";
  const Case cases[] = {
      {"no copy yet", std::nullopt, hint},
      {"just copied", live::PathCopy{now, std::nullopt}, "Copied."},
      {"copied 1.999 s ago", live::PathCopy{now - 1999ms, std::nullopt}, "Copied."},
      {"copied 2 s ago", live::PathCopy{now - 2s, std::nullopt}, hint},
      {"failed long ago, still shown", live::PathCopy{now - 1h, "the clipboard: busy"},
       "The path couldn't be copied: the clipboard: busy."},
      {"trailing full stops go", live::PathCopy{now, "no window..."},
       "The path couldn't be copied: no window."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(copy_line(c.copy, now), c.line);
  }
}

TEST(RenderBox, TitleWidthAndTheSheetLeavesItOpen) {
  RenderRig rig;
  rig.app->dialog = live::RenderBox{"/tmp/out/take.flac", "Rendered take.flac."};
  rig.settle();
  ASSERT_NE(rig.box(), nullptr);
  // ImGui leaves what follows "##" out of the text it shows but keeps it in the window's name. The
  // part before it is the prefix that box() searches for.
  EXPECT_EQ(std::string(rig.box()->Name), "over the sheet##Render to audio");
  EXPECT_NEAR(rig.box_rect().width(), kRenderWidth + 32, 1);
  EXPECT_NEAR(rig.box_rect().centre_x(), 800, 1);
  rig.click({20, 20});
  EXPECT_NE(rig.render_box(), nullptr);
}

TEST(RenderBox, ClickAndCtrlCCopyThePath) {
  RenderRig rig;
  // Nothing is written at this path, so copying has to work from the text alone. The accented
  // letter checks that the bytes arrive unchanged.
  const fs::path path = "/home/me/Corvane/recordings/Évora_Op_2_Grand_001.flac";
  rig.app->dialog = live::RenderBox{path, "Rendered."};
  rig.settle();
  EXPECT_TRUE(rig.clipboard.empty()) << "drawing copies nothing";
  const std::optional<Point> at = rig.path_box();
  ASSERT_TRUE(at) << "no path box with the pointing hand";

  rig.click(*at);
  // Comparing the whole list also checks that one click, though spread over several frames, copies
  // once.
  ASSERT_EQ(rig.clipboard, std::vector<std::string>{path.string()});
  ASSERT_TRUE(rig.render_box() && rig.render_box()->copy);
  EXPECT_FALSE(rig.render_box()->copy->failure);
  // Kept by value, because the next copy replaces the time held in the box.
  const Clock::time_point first = rig.render_box()->copy->at;
  EXPECT_EQ(copy_line(rig.render_box()->copy, Clock::now()), "Copied.");

  // A second copy restarts the two seconds.
  std::this_thread::sleep_for(5ms);
  rig.ctrl_c();
  EXPECT_EQ(rig.clipboard.size(), 2u);
  // The sleep before Ctrl+C makes the second time strictly later. The checks after this one count
  // from the recorded time itself, so a slow machine cannot upset them.
  EXPECT_GT(rig.render_box()->copy->at, first);
  EXPECT_EQ(copy_line(rig.render_box()->copy, rig.render_box()->copy->at + 1900ms), "Copied.");
  EXPECT_NE(copy_line(rig.render_box()->copy, rig.render_box()->copy->at + 2s), "Copied.");

  // A refusing clipboard: its message stays under the path; the box stays.
  rig.refusal = "the clipboard: no window to hold it.";
  // The same point is clicked again without a new search, so the path box must not have moved when
  // the line under it changed.
  rig.click(*at);
  EXPECT_EQ(rig.clipboard.size(), 2u);
  ASSERT_TRUE(rig.render_box() && rig.render_box()->copy);
  // An hour on, the failure is still shown, and the refusal's own full stop is not doubled.
  EXPECT_EQ(copy_line(rig.render_box()->copy, Clock::now() + 1h),
            "The path couldn't be copied: the clipboard: no window to hold it.");

  // Clicking elsewhere in the box copies nothing.
  rig.refusal.reset();
  // The refusal is lifted first, so a stray copy would succeed and show up in the count.
  rig.click({rig.box_rect().left + 40, rig.box_rect().top + 12});
  EXPECT_EQ(rig.clipboard.size(), 2u);
}

TEST(RenderBox, PlayShowInFolderAndClose) {
  struct Case {
    const char* what;
    std::size_t button;  // 0 Play, 1 Show in folder, 2 Close
    int exit_code;
    bool file_there;
    int presses;
    bool opened_folder;  // xdg-open got the folder, else the file
    std::string status;  // "{}" for the file's path
    bool box_stays;
  };
  const Case cases[] = {
      {"Play", 0, 0, true, 2, false, "as it was", true},
      {"Play without a program", 0, 4, true, 1, false,
       "the program set up for {} could not open it (xdg-open exit code 4). The file is {}.", true},
      {"Show in folder", 1, 0, true, 1, true, "as it was", true},
      {"Show in folder, file gone", 1, 0, false, 1, true, "{} isn't there any more. The file is {}.",
       true},
      {"Close", 2, 0, true, 1, false, "as it was", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenderRig rig;
    // Declared after the rig, whose folder it writes in, and so destroyed before it, with PATH
    // restored first.
    FakeXdgOpen xdg(rig.dir.path());
    xdg.exit_with(c.exit_code);
    const fs::path file = rig.dir.path() / "recordings" / "song_Grand_001.flac";
    fs::create_directories(file.parent_path());
    if (c.file_there) std::ofstream(file) << "fLaC";
    // A marker text: finding it unchanged afterwards shows that a press that works leaves the
    // status line alone.
    rig.app->status = "as it was";
    rig.app->dialog = live::RenderBox{file, "Rendered."};
    rig.settle();
    // The button is looked up afresh for each press. Playing twice needs the box to stay open
    // after the first press.
    for (int i = 0; i < c.presses; ++i) rig.click(rig.render_button(c.button));
    // Both arguments are passed for every case, as fmt ignores those a text has no braces for; "as
    // it was" uses neither.
    EXPECT_EQ(rig.app->status, fmt::format(fmt::runtime(c.status), file.string(), file.string()));
    EXPECT_EQ(rig.render_box() != nullptr, c.box_stays);
    std::vector<std::string> want;
    // Play expects one call per press even with exit code 4. Show in folder expects the parent
    // folder, and no call at all when the file is gone.
    if (c.button == 0) want.assign(c.presses, file.string());
    if (c.button == 1 && c.file_there) want.push_back(file.parent_path().string());
    EXPECT_EQ(xdg.calls(), want);
  }
}

TEST(RenderBox, OpenFailureLosesEveryTrailingFullStop) {
  // All three full stops go before a single one is put back ahead of "The file is"; the second
  // case has none to lose and reads the same way.
  EXPECT_EQ(render_open_failed("/a/b.flac isn't there any more...", "/a/b.flac"),
            "/a/b.flac isn't there any more. The file is /a/b.flac.");
  EXPECT_EQ(render_open_failed("no program", "/a/b.flac"), "no program. The file is /a/b.flac.");
}

TEST(RenderBox, EscapeClosesItAndNoOtherKeyActs) {
  struct Case {
    const char* what;
    KeyCode code;
    uint8_t mods;
    bool closes;
  };
  constexpr uint8_t kCtrl = 2;
  const Case cases[] = {
      {"Esc", key_code(KeyKind::Escape), 0, true},
      {"Enter", key_code(KeyKind::Enter), 0, false},
      {"Ctrl+C copies, it does not quit", char_key(U'c'), kCtrl, false},
      {"Ctrl+Q", char_key(U'q'), kCtrl, false},
      {"w (Render)", char_key(U'w'), 0, false},
      {"Space", char_key(U' '), 0, false},
      {"Delete", key_code(KeyKind::Delete), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenderRig rig;
    rig.app->dialog = live::RenderBox{"/tmp/take.flac", "Rendered."};
    // No frame is drawn here: the key goes through the window's key handling alone. So the Ctrl+C
    // case checks that the box stays and the App does not quit, not that anything reaches the
    // clipboard.
    carry_out(*rig.app, key(*rig.app, c.code, c.mods), app_runner());
    EXPECT_EQ(rig.render_box() == nullptr, c.closes);
    EXPECT_FALSE(rig.app->quit);
    EXPECT_FALSE(rig.app->rendering) << "no render started";
  }
}

// The box opens for a written file only, and never over another box.
TEST(RenderBox, OpensAfterAWrittenRenderOnlyWhenNoBoxIsOpen) {
  struct Case {
    const char* what;
    bool about_open;
    bool recordings_blocked;
    bool render_box;
    std::string status_start;
  };
  const Case cases[] = {
      {"written", false, false, true, "Rendered "},
      {"written under the About box", true, false, false, "Rendered "},
      {"failed", false, true, false, "The render failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenderRig rig;
    const std::string midi = rig.dir.file("song.mid");
    melvark::testing::write_file(midi, melvark::testing::one_note_file(0.3));
    rig.app->load_file(midi, false);
    ASSERT_TRUE(rig.app->file) << rig.app->status;
    if (c.recordings_blocked) {
      // A file where the recordings folder would be made.
      std::ofstream(rig.dir.path() / "blocked") << "x";
      // A folder can't be made beneath a plain file, so the render has nowhere to write and fails.
      rig.app->recordings = rig.dir.path() / "blocked" / "recordings";
    }
    if (c.about_open) rig.app->dialog = live::AboutBox{};
    rig.app->render_file();
    ASSERT_TRUE(rig.app->rendering) << rig.app->status;
    // The render goes on across ticks, and `rendering` is polled between them. The deadline turns
    // a render that never ends into a failed check instead of a hang.
    const auto end = Clock::now() + 20s;
    while (rig.app->rendering && Clock::now() < end) {
      rig.app->tick();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(rig.app->rendering);
    EXPECT_TRUE(rig.app->status.starts_with(c.status_start)) << rig.app->status;
    // An ASSERT, because the checks that follow read through the pointer.
    ASSERT_EQ(rig.render_box() != nullptr, c.render_box);
    if (c.render_box) {
      EXPECT_EQ(rig.render_box()->message, rig.app->status);
      EXPECT_TRUE(fs::exists(rig.render_box()->path));
      EXPECT_FALSE(rig.render_box()->copy);
    }
    if (c.about_open) {
      // With About open the result goes to the status line only, and the dialog still holds the
      // same kind of box.
      EXPECT_TRUE(std::holds_alternative<live::AboutBox>(*rig.app->dialog));
    }
  }
}

TEST(AboutBox, CopyDetailsPutsTheReportOnTheClipboard) {
  RenderRig rig;
  // Starts with nothing copied and the credits shown, so the checks after the click can see the
  // one change while the other holds.
  rig.app->dialog = live::AboutBox{false, true};
  rig.settle();
  const std::optional<Point> copy = rig.find_down([&] { return rig.frame.tooltip_shown(); });
  ASSERT_TRUE(copy) << "no Copy details button with its hover text";

  rig.click(*copy);
  ASSERT_EQ(rig.clipboard.size(), 1u);
  const std::string& text = rig.clipboard[0];
  // The report is made again here for the comparison, so it must read the same as when the button
  // was clicked.
  EXPECT_EQ(text, rig.app->details());
  // The version (with this build), the system, then how it is playing.
  EXPECT_TRUE(text.starts_with("Corvane 1.0.0")) << text;
  EXPECT_NE(text.find("\n" + desktop::system_version() + "\nStandalone\n"), std::string::npos)
      << text;
  // The newline before each label makes sure that it begins a line and is not just found inside
  // another one.
  for (const char* line : {"\nOutput: ", "\nDelay: ", "\nMIDI in: ", "\nOSC: ", "\nPreset: ",
                           "\nLayers on: ", "\nDynamic range: ", "\nSince start: "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  const auto* about = std::get_if<live::AboutBox>(&*rig.app->dialog);
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->copied);
  EXPECT_TRUE(about->credits) << "the credits stay shown";

  // A refusing clipboard: the status line says so and the box stays as it was.
  rig.app->dialog = live::AboutBox{};
  rig.settle();
  rig.refusal = "the clipboard: no window to hold it.";
  rig.click(*rig.find_down([&] { return rig.frame.tooltip_shown(); }));
  EXPECT_EQ(rig.app->status, "The details could not be copied: the clipboard: no window to hold it.");
  // Fetched again, since the dialog was given a new box after the earlier pointer was taken.
  about = std::get_if<live::AboutBox>(&*rig.app->dialog);
  ASSERT_NE(about, nullptr);
  EXPECT_FALSE(about->copied);
}

}  // namespace
}  // namespace melvark::gui
