// The editor's sizes, the same for every system's window.
#include <algorithm>
#include <cmath>
#include <limits>

#include "melvark-core/cast.h"
#include "melvark-vst/view.h"

namespace melvark::vst {

namespace {
// The heights follow from these limits: a width of 640 gives 375 (375.2 rounded), 6400 gives 3752.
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

// Left and top stay put and the asked height is ignored: {0, 0, 100, 900} becomes {0, 0, 640,
// 375}. The width is taken in 64 bits because right - left can exceed 32.
ViewRect constrained(ViewRect rect) {
  const int64_t asked = int64_t{rect.right} - rect.left;
  const auto width = static_cast<int32_t>(std::clamp<int64_t>(asked, kLeastWidth, kMostWidth));
  rect.right = clamp32(int64_t{rect.left} + width);
  rect.bottom = clamp32(int64_t{rect.top} + view_height(width));
  return rect;
}

}  // namespace melvark::vst
