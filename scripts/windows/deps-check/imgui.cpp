// Dear ImGui with its stb pieces: a font atlas rasterised and packed, a frame laid out and drawn
// into lists, the atlas written as a PNG and read back; the GLFW and OpenGL 3 back ends link (a
// display is not needed, so they are not started).
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdio>
#include <vector>

static int fail(const char* what) {
  std::fprintf(stderr, "Dear ImGui: %s\n", what);
  return 1;
}

int main() {
  volatile auto init_glfw = &ImGui_ImplGlfw_InitForOpenGL;
  volatile auto init_gl = &ImGui_ImplOpenGL3_Init;
  if (!init_glfw || !init_gl) return 1;
  if (!IMGUI_CHECKVERSION()) return 1;
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(640, 480);
  io.DeltaTime = 1.0f / 60;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  if (!pixels || width <= 0 || height <= 0) return fail("no font atlas");
  // (A new window that fits its contents is measured in its first frame and drawn in the next.)
  for (int frame = 0; frame < 2; ++frame) {
    ImGui::NewFrame();
    ImGui::Begin("check");
    ImGui::Text("Dear ImGui %s", ImGui::GetVersion());
    ImGui::Button("A button");
    ImGui::End();
    ImGui::Render();
  }
  ImDrawData* draw = ImGui::GetDrawData();
  if (!draw || draw->TotalVtxCount == 0) return fail("nothing was drawn");

  std::vector<unsigned char> png;
  auto append = [](void* to, void* data, int size) {
    auto* out = static_cast<std::vector<unsigned char>*>(to);
    out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
  };
  if (!stbi_write_png_to_func(append, &png, width, height, 1, pixels, width)) return fail("no PNG written");
  int w = 0, h = 0, channels = 0;
  unsigned char* back = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 1);
  if (!back || w != width || h != height) return fail("the PNG does not read back");
  for (int i = 0; i < width * height; ++i)
    if (back[i] != pixels[i]) return fail("the PNG read back differs");
  stbi_image_free(back);
  std::printf("Dear ImGui %s: atlas %dx%d, %d vertices\n", ImGui::GetVersion(), width, height,
              draw->TotalVtxCount);
  ImGui::DestroyContext();
}
