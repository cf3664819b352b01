#pragma once
// A window on the virtual display opened as the window program opens its own (OpenGL 3.3 core,
// fixed size, titled "Corvane") with Dear ImGui and its GLFW and OpenGL backends on it, for the
// tests that draw real frames and read them back.

#include <cfloat>
#include <cstdlib>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include "melvark/window/gui/widgets.h"

namespace melvark::gui::testing {

class GlWindow {
 public:
  GlWindow() = default;
  GlWindow(const GlWindow&) = delete;
  GlWindow& operator=(const GlWindow&) = delete;
  ~GlWindow() { close(); }

  // Opens it `width` x `height` pixels with the kit's fonts, or skips the test when there is no
  // display. Call it through ASSERT_NO_FATAL_FAILURE and return when the test is skipped.
  void open(int width, int height, Kit& kit) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display (run under scripts/with-xvfb.sh)";
    ASSERT_TRUE(glfwInit()) << "GLFW cannot reach the display " << display;
    glfw_ = true;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window_ = glfwCreateWindow(width, height, "Corvane", nullptr, nullptr);
    ASSERT_NE(window_, nullptr) << "no OpenGL 3.3 window";
    glfwMakeContextCurrent(window_);
    context_ = ImGui::CreateContext();
    prepare(kit);
    ASSERT_TRUE(ImGui_ImplGlfw_InitForOpenGL(window_, true));
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330 core"));
  }

  void close() {
    if (context_) {
      drop_textures();
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext(context_);
      context_ = nullptr;
    }
    if (window_) glfwDestroyWindow(window_);
    window_ = nullptr;
    if (glfw_) glfwTerminate();
    glfw_ = false;
  }

  GLFWwindow* get() const { return window_; }

  // Before ImGui::NewFrame: the fonts baked again when the kit asks, the display's events taken,
  // and the pointer where the test puts it (away unless given), whatever the display says.
  void prepare_frame(const Kit& kit, ImVec2 pointer = ImVec2(-FLT_MAX, -FLT_MAX),
                     bool down = false) {
    if (kit.fonts.stale()) {
      rebuild_fonts();
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer;
    io.MouseDown[0] = down;
  }

  // After ImGui::NewFrame: the full-screen region a frame draws in, on `fill`; end it with
  // ImGui::End().
  static void begin_screen(Color fill) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(fill.r, fill.g, fill.b, 255));
    ImGui::Begin("screen", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
  }

 private:
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  bool glfw_ = false;
};

}  // namespace melvark::gui::testing
