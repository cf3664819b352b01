#include "melvark-vst/view.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "melvark-vst/editor_screen.h"
#include "melvark-vst/platform/x11_surface.h"
#include "melvark-vst/plugin.h"
#include "melvark/desktop.h"

namespace melvark::vst {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kTimerMs = 15;
// The surface whose window takes the application's copies (host UI thread only).
platform::X11Surface* clipboard_surface = nullptr;

}  // namespace

// The open editor window: its X11 surface and the drawing on it.
struct View::Editor {
  std::unique_ptr<platform::X11Surface> surface;
  EditorScreen screen;

  ~Editor() {
    if (!surface) return;
    surface->make_current();
    screen.close();
    surface->release_current();
    // Copies go through the editor opened last; closing another one leaves its writer alone.
    if (clipboard_surface == surface.get()) {
      desktop::set_clipboard_writer(nullptr);
      clipboard_surface = nullptr;
    }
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
    const bool drawing = editor->screen.open(surface.glsl_version());
    surface.release_current();
    if (!drawing) {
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
    editor_->screen.want_frame();
  }
}

void View::onTimer() noexcept { tick(true); }

void View::onFDIsSet(FileDescriptor) noexcept { tick(false); }

void View::tick(bool timer) noexcept {
  if (!editor_ || in_frame_) return;
  try {
    Editor& e = *editor_;
    e.surface->pump(e.screen.queue());
    // Input is drawn at once; otherwise only the timer draws, when the repaint is due.
    const bool due = e.surface->take_exposed() || e.screen.due(Clock::now(), timer);
    if (!due) return;
    frame();
  } catch (...) {
    // Out of memory in a tick: the next tick tries again.
  }
}

void View::frame() noexcept {
  Editor& e = *editor_;
  in_frame_ = true;
  platform::X11Surface& surface = *e.surface;
  EditorScreen::Outcome out;
  if (surface.make_current()) {
    surface.clear(width_, height_);
    out = e.screen.frame(*plugin_, width_, height_, surface.held_mods());
    surface.present();
    surface.release_current();
  } else {
    e.screen.skip_frame();  // the window is gone: nothing can be drawn or answered
  }
  in_frame_ = false;

  // With no lock held: the host may call back into the plug-in from these.
  if (out.edited) plugin_->tell_edit();
  if (out.refit) refit();
}

void View::refit() noexcept {
  if (!frame_) return;
  ViewRect wanted{0, 0, width_, view_height(width_)};
  // A host that agrees calls onSize with the new size; a refusal leaves everything as it was.
  frame_->resizeView(static_cast<IPlugView*>(this), &wanted);
}

}  // namespace melvark::vst
