#pragma once
// Headless frames of the open box: the window's dispatch on a headless ImGui context, and the
// pointer gestures the box tests share.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <initializer_list>
#include <string_view>

#include "melvark/window/app.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/imgui_frame.h"

namespace melvark::gui::testing {

// One frame of the open box through the window's dispatch.
inline void dispatch_frame(ImGuiFrame& frame, App& app) {
  if (frame.kit().fonts.stale()) frame.bake();
  ImGui::NewFrame();
  draw_dialog(frame.kit(), app);
  ImGui::Render();
}

// Three frames with the pointer away: the box has its size and the fonts are baked.
inline void settle(ImGuiFrame& frame, const std::function<void()>& draw) {
  frame.pointer(-100, -100, false);
  for (int i = 0; i < 3; ++i) draw();
}

// Rest, press, release at a point (points), a frame each.
inline void click(ImGuiFrame& frame, Point p, const std::function<void()>& draw) {
  frame.pointer(p.x, p.y, false);
  draw();
  frame.pointer(p.x, p.y, true);
  draw();
  frame.pointer(p.x, p.y, false);
  draw();
}

// A window's rectangle in points.
inline Rect points_rect(const ImGuiWindow* w) {
  const float s = pixels_per_point();
  return {w->Pos.x / s, w->Pos.y / s, (w->Pos.x + w->Size.x) / s, (w->Pos.y + w->Size.y) / s};
}

// The centre of the n-th button of the row that ends the box `b`, its labels in order.
inline Point row_button(Rect b, std::initializer_list<std::string_view> labels, std::size_t n) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x / pixels_per_point();
  float x = b.left + 16;
  std::size_t i = 0;
  for (std::string_view label : labels) {
    const float w = width(label, proportional(13)) + 26;
    if (i == n) return {x + w / 2, b.bottom - 10 - 4 - 13};
    x += w + spacing;
    ++i;
  }
  return {};
}

}  // namespace melvark::gui::testing
