#pragma once
// Colour probes for screenshots: a frame read back as RGBA, and checks of single pixels against
// the colours the screen should show there, with a small tolerance (never whole-image diffs).

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <stb_image_write.h>

#include "melvark/window/gui/widgets.h"

namespace melvark::gui::probes {

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  Color at(float x, float y) const {
    const unsigned char* p = &rgba[(int(y) * width + int(x)) * 4];
    return {p[0], p[1], p[2], 255};
  }
};

// Paints this frame's ImGui draw data on a cleared back buffer `width` x `height` pixels and
// reads it back, top row first, before the buffers are swapped.
inline Picture paint_and_read(GLFWwindow* window, int width, int height) {
  glViewport(0, 0, width, height);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glFinish();
  Picture bottom_up{width, height, std::vector<unsigned char>(std::size_t(width) * height * 4)};
  Picture picture = bottom_up;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.rgba.data());
  for (int y = 0; y < height; ++y)
    std::copy_n(&bottom_up.rgba[std::size_t(height - 1 - y) * width * 4], width * 4,
                &picture.rgba[std::size_t(y) * width * 4]);
  glfwSwapBuffers(window);
  return picture;
}

inline int distance(Color a, Color b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

inline std::string text_of(Color c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

struct Probe {
  std::string what;
  Point at;
  Color want;
};

inline void check(const Picture& p, const std::vector<Probe>& probes, int tolerance = 6) {
  for (const Probe& probe : probes) {
    const Color got = p.at(probe.at.x, probe.at.y);
    EXPECT_LE(distance(got, probe.want), tolerance)
        << probe.what << " at (" << probe.at.x << ", " << probe.at.y << "): got " << text_of(got)
        << ", want " << text_of(probe.want);
  }
}

// Where a screenshot is kept: the test's temporary folder.
inline std::string kept(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
}

// Writes a frame as a PNG file of that name in the test's temporary folder.
inline void keep(const Picture& p, const char* name) {
  ASSERT_TRUE(stbi_write_png(kept(name).c_str(), p.width, p.height, 4, p.rgba.data(), p.width * 4))
      << kept(name);
}

}  // namespace melvark::gui::probes
