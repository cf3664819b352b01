#pragma once
// Headless frames of the open box: the window's dispatch on a headless ImGui context, and the
// pointer gestures the box tests share.

#include <imgui.h>

#include <functional>

#include "melvark/live/app.h"
#include "melvark/live/gui/dialog_frame.h"
#include "melvark/live/gui/imgui_frame.h"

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

}  // namespace melvark::gui::testing
