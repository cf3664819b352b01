// The editor view on Windows, for now without a window of its own: a host may make the view,
// ask its size and constrain it, but attaching it to an HWND is refused (kResultFalse), so a
// host falls back to its own generic editor of the parameters. The Linux view (view.cpp) draws
// the window application; its Windows counterpart needs Dear ImGui built for Windows.
#include <algorithm>
#include <utility>

#include "melvark-vst/plugin.h"
#include "melvark-vst/view.h"

namespace melvark::vst {

struct View::Editor {};

View::View(Plugin& plugin) : plugin_(&plugin) {
  plugin_->addRef();
  height_ = view_height(width_);
}

View::~View() {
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

uint32_t View::addRef() noexcept { return refs_.fetch_add(1) + 1; }

uint32_t View::release() noexcept {
  const uint32_t left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

tresult View::isPlatformTypeSupported(FIDString) noexcept { return kResultFalse; }
tresult View::attached(void*, FIDString) noexcept { return kResultFalse; }
tresult View::removed() noexcept { return kResultOk; }
tresult View::onWheel(float) noexcept { return kResultFalse; }
tresult View::onKeyDown(char16, int16_t, int16_t) noexcept { return kResultFalse; }
tresult View::onKeyUp(char16, int16_t, int16_t) noexcept { return kResultFalse; }

tresult View::getSize(ViewRect* size) noexcept {
  if (!size) return kInvalidArgument;
  *size = {0, 0, width_, height_};
  return kResultOk;
}

tresult View::onSize(ViewRect* new_size) noexcept {
  if (!new_size) return kInvalidArgument;
  width_ = std::max<int32_t>(clamp32(int64_t{new_size->right} - new_size->left), 1);
  height_ = std::max<int32_t>(clamp32(int64_t{new_size->bottom} - new_size->top), 1);
  return kResultOk;
}

tresult View::onFocus(TBool) noexcept { return kResultOk; }

tresult View::setFrame(IPlugFrame* frame) noexcept {
  if (frame) frame->addRef();
  if (IPlugFrame* old = std::exchange(frame_, frame)) old->release();
  return kResultOk;
}

tresult View::canResize() noexcept { return kResultTrue; }

tresult View::checkSizeConstraint(ViewRect* rect) noexcept {
  if (!rect) return kInvalidArgument;
  *rect = constrained(*rect);
  return kResultOk;
}

void View::onTimer() noexcept {}
void View::onFDIsSet(FileDescriptor) noexcept {}
void View::tick(bool) noexcept {}
void View::frame() noexcept {}
void View::refit() noexcept {}
void View::close() noexcept {}

}  // namespace melvark::vst
