// The editor view's methods that are the same for every system's window: its count, its size
// and the size rules, its frame, and the host's keys and wheel (which the window takes itself).
// The window, its input and its frames are each system's own (view.cpp, view_windows.cpp).
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "melvark-core/cast.h"
#include "melvark-vst/view.h"

namespace melvark::vst {

namespace {
constexpr int32_t kLeastWidth = 640;
constexpr int32_t kMostWidth = 6400;
}  // namespace

int32_t clamp32(int64_t x) {
  return static_cast<int32_t>(std::clamp<int64_t>(x, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t view_height(int32_t width) {
  const float h = std::round(static_cast<float>(width) * kViewRatio);  // halves away from zero
  return saturate_cast<int32_t>(h);
}

ViewRect constrained(ViewRect rect) {
  const int64_t asked = int64_t{rect.right} - rect.left;
  const auto width = static_cast<int32_t>(std::clamp<int64_t>(asked, kLeastWidth, kMostWidth));
  rect.right = clamp32(int64_t{rect.left} + width);
  rect.bottom = clamp32(int64_t{rect.top} + view_height(width));
  return rect;
}

uint32_t View::addRef() noexcept { return refs_.fetch_add(1) + 1; }

uint32_t View::release() noexcept {
  const uint32_t left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Keys and the wheel arrive on the window itself, not through the host.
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
  resize_window();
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

}  // namespace melvark::vst
