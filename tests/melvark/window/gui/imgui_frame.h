#pragma once
// A headless Dear ImGui context for the widget kit's tests: no window and no renderer, the font
// atlas baked on the CPU, one full-screen region per frame and a pointer the test moves.

#include "melvark/window/gui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <vector>

namespace melvark::gui::testing {

class ImGuiFrame {
 public:
  explicit ImGuiFrame(float pixels_per_point = 1) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1600 * pixels_per_point, 992 * pixels_per_point);
    io.DeltaTime = 1.0f / 30;
    kit_.fonts.set_pixels_per_point(pixels_per_point);
    prepare(kit_);
    bake();
  }
  ~ImGuiFrame() { ImGui::DestroyContext(context_); }
  ImGuiFrame(const ImGuiFrame&) = delete;
  ImGuiFrame& operator=(const ImGuiFrame&) = delete;

  void bake() {
    rebuild_fonts();
    unsigned char* pixels;
    int w, h;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }

  // Pointer position in points; the primary button held or not.
  void pointer(float x_pt, float y_pt, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    const float s = kit_.fonts.pixels_per_point();
    io.MousePos = ImVec2(x_pt * s, y_pt * s);
    io.MouseDown[0] = down;
  }

  // Runs one frame drawing `body` in a full-screen region (disabled when asked), and keeps the
  // region's painted vertices.
  void run(const std::function<void()>& body, bool disabled = false) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("screen", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    ImGui::BeginDisabled(disabled);
    body();
    ImGui::EndDisabled();
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImGui::End();
    ImGui::Render();
    vertices_.assign(list->VtxBuffer.begin(), list->VtxBuffer.end());
  }

  // Whether any painted vertex inside a rectangle (points) has exactly this colour.
  bool painted(Rect r, Color c) const {
    const float s = kit_.fonts.pixels_per_point();
    const ImU32 want = IM_COL32(c.r, c.g, c.b, c.a);
    for (const ImDrawVert& v : vertices_) {
      if (v.col == want && v.pos.x >= r.left * s - 1 && v.pos.x <= r.right * s + 1 &&
          v.pos.y >= r.top * s - 1 && v.pos.y <= r.bottom * s + 1)
        return true;
    }
    return false;
  }

  bool tooltip_shown() const {
    for (ImGuiWindow* w : GImGui->Windows)
      if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) return true;
    return false;
  }

  Kit& kit() { return kit_; }

 private:
  ImGuiContext* context_ = nullptr;
  Kit kit_;
  std::vector<ImDrawVert> vertices_;
};

}  // namespace melvark::gui::testing
