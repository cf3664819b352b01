#include "melvark-vst/view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include "melvark-core/cast.h"
#include "melvark-vst/platform/x11_surface.h"
#include "melvark-vst/plugin.h"
#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/window/gui/dialog_dispatch.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/main_screen.h"
#include "melvark/window/gui/widgets.h"
#include "melvark/window/gui/window.h"
#include "melvark/window/window_keys.h"
#include "melvark/window/window_start.h"

namespace melvark::vst {

namespace {

using Clock = std::chrono::steady_clock;
using platform::SurfaceInput;
using platform::SurfaceKey;

constexpr uint64_t kTimerMs = 15;
// The surface whose window takes the application's copies (host UI thread only).
platform::X11Surface* clipboard_surface = nullptr;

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

}  // namespace

// The open editor window: its surface, its own ImGui context with the widget kit, the window's
// screen state and the input gathered since the last frame.
struct View::Editor {
  std::unique_ptr<platform::X11Surface> surface;
  ImGuiContext* context = nullptr;
  gui::Kit kit;
  gui::ScreenState screen;
  gui::FrameInput input;
  std::vector<SurfaceInput> queue;
  Clock::time_point start, last_frame, next_frame;
  uint8_t last_level = 0;  // the sliders level at the last frame; 0 before the first
  // Frames still to draw at the timer's pace after input: ImGui shows a newly opened box one
  // frame after it is first submitted, and a widget's answer may open one.
  int follow = 0;
  bool renderer = false;

  ~Editor() {
    if (!surface) return;
    surface->make_current();
    if (context) {
      ImGui::SetCurrentContext(context);
      gui::drop_textures();
      if (renderer) ImGui_ImplOpenGL3_Shutdown();
      ImGui::DestroyContext(context);
    }
    surface->release_current();
    // Copies go through the editor opened last; closing another one leaves its writer alone.
    if (clipboard_surface == surface.get()) {
      desktop::set_clipboard_writer(nullptr);
      clipboard_surface = nullptr;
    }
  }

  // Hands ImGui the queued input a frame's worth at a time: ImGui of this age reads the pointer
  // once a frame, so a press and its release go to two frames, and a press goes to the frame
  // after the pointer reached its place (our widgets take a press only on an item hovered in
  // the frame before). What it takes becomes the frame's events for key handling.
  std::vector<gui::InputEvent> take_input(ImGuiIO& io) {
    std::vector<gui::InputEvent> events;
    bool changed[3] = {false, false, false};
    bool moved = false;
    std::size_t used = 0;
    for (; used < queue.size(); ++used) {
      const SurfaceInput& in = queue[used];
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
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(used));
    return events;
  }
};

View::View(Plugin& plugin) : plugin_(&plugin) {
  plugin_->addRef();
  // Inside a host the canvas is the host's, 938 points high: 1200 x 704.
  height_ = view_height(width_);
}

View::~View() {
  close();
  if (frame_) frame_->release();
  plugin_->release();
}

tresult View::queryInterface(const TUID iid, void** obj) noexcept {
  if (!obj) return kInvalidArgument;
  void* found = nullptr;
  if (kFUnknownIid.matches(iid) || kIPlugViewIid.matches(iid)) {
    found = static_cast<IPlugView*>(this);
  } else if (kITimerHandlerIid.matches(iid)) {
    found = static_cast<ITimerHandler*>(this);
  } else if (kIEventHandlerIid.matches(iid)) {
    found = static_cast<IEventHandler*>(this);
  }
  *obj = found;
  if (!found) return kNoInterface;
  addRef();
  return kResultOk;
}

tresult View::isPlatformTypeSupported(FIDString type) noexcept {
  return type && std::string_view(type) == kPlatformTypeX11EmbedWindowID ? kResultTrue : kResultFalse;
}

tresult View::attached(void* parent, FIDString type) noexcept {
  if (!type || std::string_view(type) != kPlatformTypeX11EmbedWindowID || editor_ || !parent) {
    return kResultFalse;
  }
  try {
    // Linux hosts give their run loop through the frame; without it nothing could drive frames.
    void* obj = nullptr;
    if (!frame_ || frame_->queryInterface(kIRunLoopIid.data(), &obj) != kResultOk || !obj) {
      return kResultFalse;
    }
    IRunLoop* loop = static_cast<IRunLoop*>(obj);

    auto editor = std::make_unique<Editor>();
    Result<std::unique_ptr<platform::X11Surface>> opened =
        platform::X11Surface::open(reinterpret_cast<uintptr_t>(parent), width_, height_);
    if (!opened) {
      loop->release();
      return kResultFalse;
    }
    editor->surface = std::move(opened).value();
    platform::X11Surface& surface = *editor->surface;
    if (!surface.make_current()) {
      loop->release();
      return kResultFalse;
    }
    ImGuiContext* before = ImGui::GetCurrentContext();
    editor->context = ImGui::CreateContext();
    ImGui::SetCurrentContext(editor->context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is written into the host's folder
    io.LogFilename = nullptr;
    gui::prepare(editor->kit);
    // The toolkit's own keyboard navigation stays off: keys are ours.
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    editor->renderer = ImGui_ImplOpenGL3_Init(surface.glsl_version());
    surface.release_current();
    if (before) ImGui::SetCurrentContext(before);
    if (!editor->renderer) {
      editor.reset();
      loop->release();
      return kResultFalse;
    }
    platform::X11Surface* shown = editor->surface.get();
    clipboard_surface = shown;
    desktop::set_clipboard_writer([shown](std::string_view text) -> Status {
      if (!shown->own_clipboard(std::string(text))) return fail("the clipboard: another program holds it");
      return {};
    });
    editor->start = editor->last_frame = editor->next_frame = Clock::now();

    if (loop->registerTimer(static_cast<ITimerHandler*>(this), kTimerMs) != kResultOk ||
        loop->registerEventHandler(static_cast<IEventHandler*>(this), surface.fd()) != kResultOk) {
      loop->unregisterTimer(static_cast<ITimerHandler*>(this));
      loop->unregisterEventHandler(static_cast<IEventHandler*>(this));
      loop->release();
      return kResultFalse;
    }
    loop_ = loop;
    editor_ = std::move(editor);
    return kResultOk;
  } catch (...) {
    return kResultFalse;
  }
}

void View::close() noexcept {
  if (loop_) {
    loop_->unregisterTimer(static_cast<ITimerHandler*>(this));
    loop_->unregisterEventHandler(static_cast<IEventHandler*>(this));
    loop_->release();
    loop_ = nullptr;
  }
  editor_.reset();
}

tresult View::removed() noexcept {
  close();
  return kResultOk;
}

void View::resize_window() noexcept {
  if (editor_) {
    editor_->surface->resize(width_, height_);
    editor_->next_frame = Clock::now();
  }
}

void View::onTimer() noexcept { tick(true); }

void View::onFDIsSet(FileDescriptor) noexcept { tick(false); }

void View::tick(bool timer) noexcept {
  if (!editor_ || in_frame_) return;
  try {
    Editor& e = *editor_;
    e.surface->pump(e.queue);
    // Input is drawn at once; otherwise only the timer draws, when the repaint is due.
    const bool due = e.surface->take_exposed() || (timer && Clock::now() >= e.next_frame);
    if (e.queue.empty() && !due) return;
    frame();
  } catch (...) {
    // Out of memory in a tick: the next tick tries again.
  }
}

void View::frame() noexcept {
  Editor& e = *editor_;
  in_frame_ = true;
  ImGuiContext* before = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(e.context);
  platform::X11Surface& surface = *e.surface;
  const int w = width_, h = height_;
  const Clock::time_point now = Clock::now();
  bool busy = false, drawn = false;
  Plugin::EditorPass pass;
  if (surface.make_current()) {
    surface.clear(w, h);
    pass = plugin_->editor_pass([&](App* app) {
      if (!app) {
        e.queue.clear();
        return;
      }
      gui::begin_frame(e.kit, {w, h, true});
      ImGuiIO& io = ImGui::GetIO();
      io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
      io.DisplayFramebufferScale = ImVec2(1, 1);
      io.DeltaTime = std::max(std::chrono::duration<float>(now - e.last_frame).count(), 1e-4f);
      const uint8_t mods = surface.held_mods();
      io.KeyShift = mods & kShift;
      io.KeyCtrl = mods & kCtrl;
      io.KeyAlt = mods & kAlt;
      const std::vector<gui::InputEvent> events = e.take_input(io);
      if (!events.empty()) e.follow = kFollowFrames;
      const auto draw = [&](gui::Kit&, App& a) {
        gui::ScreenOptions options;
        options.wheel_steps = e.input.wheel_steps;
        const gui::ScreenOut out =
            gui::draw_main_screen(a, e.screen, gui::Rect{0, 0, kCanvasWidth, kHostCanvasHeight}, options);
        gui::carry_out(a, out);
      };
      gui::run_frame(e.kit, *app, events, mods, draw, app_runner(), gui::draw_dialog, e.input);
      busy = gui::busy(*app);
      drawn = true;
    });
    // Painting reads only ImGui's draw data: the hosted-application lock is already let go.
    if (drawn) ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    surface.present();
    surface.release_current();
  } else {
    e.queue.clear();  // the window is gone: nothing can be drawn or answered
  }
  ImGui::SetCurrentContext(before);
  e.last_frame = now;
  e.next_frame = now + std::min<Clock::duration>(gui::repaint_delay(busy, false), kLongestWait);
  if (e.follow > 0) {
    --e.follow;
    e.next_frame = now;
  }
  in_frame_ = false;

  // With no lock held: the host may call back into the plug-in from these.
  if (pass.edited) plugin_->tell_edit();
  if (pass.hosted && pass.level != e.last_level) {
    const bool first = e.last_level == 0;
    e.last_level = pass.level;
    if (!first) refit();
  }
}

void View::refit() noexcept {
  if (!frame_) return;
  ViewRect wanted{0, 0, width_, view_height(width_)};
  // A host that agrees calls onSize with the new size; a refusal leaves everything as it was.
  frame_->resizeView(static_cast<IPlugView*>(this), &wanted);
}

}  // namespace melvark::vst
