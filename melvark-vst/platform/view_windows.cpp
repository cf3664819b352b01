// The editor view on Windows: a child window of the host's HWND with a WGL context of its own
// (platform/wgl_surface.h), driven by the window's messages on the host's UI thread, and the
// window application drawn into it as on Linux (editor_screen.h).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "melvark-core/platform/env.h"
#include "melvark-vst/editor_screen.h"
#include "melvark-vst/platform/wgl_surface.h"
#include "melvark-vst/plugin.h"
#include "melvark-vst/view.h"

namespace melvark::vst {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// The open editor window: its WGL surface and the drawing on it.
struct View::Editor {
  EditorScreen screen;
  std::unique_ptr<platform::WglSurface> surface;
  // MELVARK_TEST_FRAME_PNG: each painted frame is also written to that PNG file, read back
  // before it is shown (tests look at it where the system shows no GL in a child window).
  std::optional<std::string> picture;

  // The window goes first: its teardown frees the drawing's GL objects with its context current.
  ~Editor() { surface.reset(); }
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
  if (!kFUnknownIid.matches(iid) && !kIPlugViewIid.matches(iid)) {
    *obj = nullptr;
    return kNoInterface;
  }
  *obj = static_cast<IPlugView*>(this);
  addRef();
  return kResultOk;
}

tresult View::isPlatformTypeSupported(FIDString type) noexcept {
  return type && std::string_view(type) == kPlatformTypeHWND ? kResultTrue : kResultFalse;
}

tresult View::attached(void* parent, FIDString type) noexcept {
  if (!type || std::string_view(type) != kPlatformTypeHWND || editor_ || !parent) return kResultFalse;
  try {
    auto editor = std::make_unique<Editor>();
    platform::WglSurface::Hooks hooks;
    hooks.tick = [this](bool asked) { tick(asked); };
    hooks.refit = [this] { refit(); };
    // Also when the host's window goes first, taking this one with it.
    hooks.closing = [screen = &editor->screen] { screen->close(); };
    Result<std::unique_ptr<platform::WglSurface>> opened =
        platform::WglSurface::open(parent, width_, height_, std::move(hooks));
    if (!opened) return kResultFalse;
    editor->surface = std::move(opened).value();
    platform::WglSurface& surface = *editor->surface;
    if (!surface.make_current()) return kResultFalse;
    const bool drawing = editor->screen.open(surface.glsl_version());
    surface.release_current();
    if (!drawing) return kResultFalse;  // the window goes with the editor
    if (std::optional<std::string> p = ::melvark::platform::env("MELVARK_TEST_FRAME_PNG"); p && !p->empty()) {
      editor->picture = std::move(p);
    }
    editor_ = std::move(editor);
    return kResultOk;
  } catch (...) {
    return kResultFalse;
  }
}

void View::close() noexcept { editor_.reset(); }

tresult View::removed() noexcept {
  close();
  return kResultOk;
}

void View::resize_window() noexcept {
  if (editor_) editor_->surface->resize(width_, height_);
}

void View::onTimer() noexcept {}
void View::onFDIsSet(FileDescriptor) noexcept {}

void View::tick(bool asked) noexcept {
  if (!editor_ || in_frame_ || editor_->surface->gone()) return;
  try {
    Editor& e = *editor_;
    if (e.surface->has_input()) e.surface->take_input(e.screen.queue());
    if (!asked && !e.screen.due(Clock::now(), true)) return;
    frame();
  } catch (...) {
    // Out of memory in a tick: the next tick tries again.
  }
}

void View::frame() noexcept {
  Editor& e = *editor_;
  in_frame_ = true;
  platform::WglSurface& surface = *e.surface;
  EditorScreen::Outcome out;
  if (surface.make_current()) {
    surface.clear();
    out = e.screen.frame(*plugin_, surface.width(), surface.height(), platform::WglSurface::held_mods());
    if (out.painted && e.picture) surface.save_picture(*e.picture);
    surface.present();
    surface.release_current();
  } else {
    e.screen.skip_frame();
  }
  in_frame_ = false;

  if (out.refit) surface.post_refit();
  // Last, with no lock held: the host may call back into the plug-in (and even remove the view).
  if (out.edited) plugin_->tell_edit();
}

void View::refit() noexcept {
  if (!frame_) return;
  ViewRect wanted{0, 0, width_, view_height(width_)};
  // A host that agrees calls onSize with the new size; a refusal leaves everything as it was.
  frame_->resizeView(static_cast<IPlugView*>(this), &wanted);
}

}  // namespace melvark::vst
