#include "melvark-vst/editor_screen.h"

#include <algorithm>
#include <limits>

#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include "melvark/window/app.h"
#include "melvark/window/gui/dialog_dispatch.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/window_keys.h"
#include "melvark/window/window_start.h"

namespace melvark::vst {

namespace {

using platform::SurfaceInput;
using platform::SurfaceKey;

// Frames drawn at the timer's pace after a frame that took input.
constexpr int kFollowFrames = 2;
// At least one frame a second, whatever the application asks.
constexpr auto kLongestWait = std::chrono::seconds(1);

// The toolkit key's code in the window program's key handling.
KeyCode code_of(SurfaceKey key) {
  switch (key) {
    case SurfaceKey::Backspace: return key_code(KeyKind::Backspace);
    case SurfaceKey::Tab: return key_code(KeyKind::Tab);
    case SurfaceKey::Enter: return key_code(KeyKind::Enter);
    case SurfaceKey::Escape: return key_code(KeyKind::Escape);
    case SurfaceKey::PageUp: return key_code(KeyKind::PageUp);
    case SurfaceKey::PageDown: return key_code(KeyKind::PageDown);
    case SurfaceKey::End: return key_code(KeyKind::End);
    case SurfaceKey::Home: return key_code(KeyKind::Home);
    case SurfaceKey::Left: return key_code(KeyKind::Left);
    case SurfaceKey::Up: return key_code(KeyKind::Up);
    case SurfaceKey::Right: return key_code(KeyKind::Right);
    case SurfaceKey::Down: return key_code(KeyKind::Down);
    case SurfaceKey::Delete: return key_code(KeyKind::Delete);
    case SurfaceKey::F1: return function_key(1);
    case SurfaceKey::F2: return function_key(2);
    case SurfaceKey::R: return char_key(U'r');
  }
  return 0;
}

// Makes a context current for a scope and puts back whichever was current before: a host may
// run ImGui of its own, and several editors each have theirs.
class UseContext {
 public:
  explicit UseContext(ImGuiContext* context) : before_(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(context); }
  ~UseContext() { ImGui::SetCurrentContext(before_); }
  UseContext(const UseContext&) = delete;
  UseContext& operator=(const UseContext&) = delete;
  // The scope's context was destroyed: the one before stays current unless it was that one.
  void destroyed(ImGuiContext* context) {
    if (before_ == context) before_ = nullptr;
  }

 private:
  ImGuiContext* before_;
};

}  // namespace

bool EditorScreen::open(const char* glsl_version) {
  if (context_) return true;
  ImGuiContext* made = ImGui::CreateContext();
  UseContext use(made);
  context_ = made;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is written into the host's folder
  io.LogFilename = nullptr;
  gui::prepare(kit_);
  // The toolkit's own keyboard navigation stays off: keys are ours.
  io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
  renderer_ = ImGui_ImplOpenGL3_Init(glsl_version);
  if (!renderer_) {
    gui::drop_textures();
    ImGui::DestroyContext(made);
    use.destroyed(made);
    context_ = nullptr;
    return false;
  }
  last_frame_ = next_frame_ = Clock::now();  // the first tick draws
  return true;
}

void EditorScreen::close() {
  if (!context_) return;
  UseContext use(context_);
  gui::drop_textures();
  if (renderer_) ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(context_);
  use.destroyed(context_);
  context_ = nullptr;
  renderer_ = false;
}

// Hands ImGui the queued input a frame's worth at a time: ImGui of this age reads the pointer
// once a frame, so a press and its release go to two frames, and a press goes to the frame
// after the pointer reached its place (our widgets take a press only on an item hovered in
// the frame before). What it takes becomes the frame's events for key handling.
std::vector<gui::InputEvent> EditorScreen::take_input() {
  ImGuiIO& io = ImGui::GetIO();
  std::vector<gui::InputEvent> events;
  bool changed[3] = {false, false, false};
  bool moved = false;
  std::size_t used = 0;
  for (; used < queue_.size(); ++used) {
    const SurfaceInput& in = queue_[used];
    switch (in.type) {
      case SurfaceInput::Type::Move: {
        gui::InputEvent e;
        e.type = gui::InputEvent::Type::PointerMove;
        e.dx = static_cast<float>(in.x) - io.MousePos.x;
        e.dy = static_cast<float>(in.y) - io.MousePos.y;
        io.MousePos = ImVec2(static_cast<float>(in.x), static_cast<float>(in.y));
        events.push_back(e);
        moved = true;
        break;
      }
      case SurfaceInput::Type::Button: {
        if (changed[in.button] || moved) goto done;
        const ImVec2 at(static_cast<float>(in.x), static_cast<float>(in.y));
        if (at.x != io.MousePos.x || at.y != io.MousePos.y) {
          io.MousePos = at;  // the pointer first, the button in the next frame
          goto done;
        }
        changed[in.button] = true;
        io.MouseDown[in.button] = in.pressed;
        gui::InputEvent e;
        e.type = gui::InputEvent::Type::PointerButton;
        e.press = in.pressed;
        events.push_back(e);
        break;
      }
      case SurfaceInput::Type::Wheel:
        io.MouseWheel += in.notches;
        events.push_back(gui::InputEvent::wheel_turn(0, in.notches, WheelUnit::Lines));
        break;
      case SurfaceInput::Type::Leave:
        io.MousePos = ImVec2(-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max());
        break;
      case SurfaceInput::Type::Key:
        if (in.pressed) events.push_back(gui::InputEvent::coded(code_of(in.key), in.mods));
        break;
      case SurfaceInput::Type::Text: events.push_back(gui::InputEvent::typed(in.character)); break;
    }
  }
done:
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(used));
  return events;
}

EditorScreen::Outcome EditorScreen::frame(Plugin& plugin, int width, int height, uint8_t mods) {
  const Clock::time_point now = Clock::now();
  if (!context_) {
    skip_frame();
    return {};
  }
  UseContext use(context_);
  bool busy = false, drawn = false;
  const Plugin::EditorPass pass = plugin.editor_pass([&](App* app) {
    if (!app) {
      queue_.clear();
      return;
    }
    gui::begin_frame(kit_, {width, height, true});
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    io.DisplayFramebufferScale = ImVec2(1, 1);
    io.DeltaTime = std::max(std::chrono::duration<float>(now - last_frame_).count(), 1e-4f);
    io.KeyShift = mods & kShift;
    io.KeyCtrl = mods & kCtrl;
    io.KeyAlt = mods & kAlt;
    const std::vector<gui::InputEvent> events = take_input();
    if (!events.empty()) follow_ = kFollowFrames;
    const auto draw = [&](gui::Kit&, App& a) {
      gui::ScreenOptions options;
      options.wheel_steps = input_.wheel_steps;
      const gui::ScreenOut out =
          gui::draw_main_screen(a, screen_, gui::Rect{0, 0, kCanvasWidth, kHostCanvasHeight}, options);
      gui::carry_out(a, out);
    };
    gui::run_frame(kit_, *app, events, mods, draw, app_runner(), gui::draw_dialog, input_);
    busy = gui::busy(*app);
    drawn = true;
  });
  // Painting reads only ImGui's draw data: the hosted-application lock is already let go.
  if (drawn) ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  pace(now, busy);

  Outcome out;
  out.painted = drawn;
  out.edited = pass.edited;
  if (pass.hosted && pass.level != last_level_) {
    out.refit = last_level_ != 0;
    last_level_ = pass.level;
  }
  return out;
}

void EditorScreen::skip_frame() {
  queue_.clear();
  pace(Clock::now(), false);
}

void EditorScreen::pace(Clock::time_point now, bool busy) {
  last_frame_ = now;
  next_frame_ = now + std::min<Clock::duration>(gui::repaint_delay(busy, false), kLongestWait);
  if (follow_ > 0) {
    --follow_;
    next_frame_ = now;
  }
}

}  // namespace melvark::vst
