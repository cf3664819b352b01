#pragma once
// The kit's colours and points as Dear ImGui takes them, for the files that paint by hand.

#include <imgui.h>

#include "melvark/window/gui/widgets.h"

namespace melvark::gui {

// A colour as the kit paints it: faded with a disabled region (widgets.h).
inline ImU32 paint(Color c) { return ImGui::GetColorU32(IM_COL32(c.r, c.g, c.b, c.a)); }
// A colour as it stands, for ImGui's style and for what must not fade.
inline ImU32 rgba(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
// A point of the canvas in pixels.
inline ImVec2 at(float x, float y) {
  const float s = pixels_per_point();
  return {x * s, y * s};
}
inline ImVec2 px(Point p) { return at(p.x, p.y); }
inline ImDrawList* painter() { return ImGui::GetWindowDrawList(); }
// A filled rectangle on the region's draw list, its corners rounded by `rounding` points.
inline void fill(Rect r, Color c, float rounding = 0, ImDrawFlags corners = 0) {
  painter()->AddRectFilled(at(r.left, r.top), at(r.right, r.bottom), paint(c),
                           rounding * pixels_per_point(), corners);
}

}  // namespace melvark::gui
