// The editor view on Windows: a child window of the host's HWND with a WGL context of its own
// (platform/wgl_surface.h), driven by the window's messages on the host's UI thread.
//
// The window application is not drawn here yet (the toolkit is not built for Windows): a frame
// lets the hosted application advance under the hosted-application lock, tells the host of edits
// and of a new sliders level as on Linux, and paints the main screen's background over the whole
// window. Input is gathered and dropped.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "melvark-vst/platform/wgl_surface.h"
#include "melvark-vst/plugin.h"
#include "melvark-vst/view.h"
#include "melvark/window/app.h"

namespace melvark::vst {

namespace {

using Clock = std::chrono::steady_clock;

// The main screen's background colour, painted over the window.
constexpr float kCanvas[3] = {16.0f / 255, 18.0f / 255, 22.0f / 255};
// Without the toolkit's own repaint delay: a frame a second keeps the application advancing.
constexpr auto kLongestWait = std::chrono::seconds(1);

}  // namespace

struct View::Editor {
  std::unique_ptr<platform::WglSurface> surface;
  Clock::time_point next_frame;
  uint8_t last_level = 0;  // the sliders level at the last frame; 0 before the first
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
    Result<std::unique_ptr<platform::WglSurface>> opened =
        platform::WglSurface::open(parent, width_, height_, std::move(hooks));
    if (!opened) return kResultFalse;
    editor->surface = std::move(opened).value();
    editor->next_frame = Clock::now();  // the first tick draws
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
  if (!asked && !editor_->surface->has_input() && Clock::now() < editor_->next_frame) return;
  frame();
}

void View::frame() noexcept {
  Editor& e = *editor_;
  in_frame_ = true;
  (void)e.surface->take_input();
  const Plugin::EditorPass pass = plugin_->editor_pass([](App* app) {
    if (app) app->tick();
  });
  if (e.surface->make_current()) {
    e.surface->clear(kCanvas[0], kCanvas[1], kCanvas[2]);
    e.surface->present();
    e.surface->release_current();
  }
  e.next_frame = Clock::now() + kLongestWait;
  in_frame_ = false;

  if (pass.hosted && pass.level != e.last_level) {
    const bool first = e.last_level == 0;
    e.last_level = pass.level;
    if (!first) e.surface->post_refit();
  }
  // Last, with no lock held: the host may call back into the plug-in (and even remove the view).
  if (pass.edited) plugin_->tell_edit();
}

void View::refit() noexcept {
  if (!frame_) return;
  ViewRect wanted{0, 0, width_, view_height(width_)};
  // A host that agrees calls onSize with the new size; a refusal leaves everything as it was.
  frame_->resizeView(static_cast<IPlugView*>(this), &wanted);
}

}  // namespace melvark::vst
