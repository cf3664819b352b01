// Windows' opengl32 exports OpenGL 1.1 alone; the later calls the drawing makes beside Dear
// ImGui's back end (which loads its own) are looked up in the current context's driver here, on
// first use. The window's context is current on the only thread that draws.
#include <windows.h>
#include <GL/gl.h>

namespace {

using GenerateMipmap = void(APIENTRY*)(GLenum);

}  // namespace

extern "C" void APIENTRY glGenerateMipmap(GLenum target) {
  static const auto call =
      reinterpret_cast<GenerateMipmap>(reinterpret_cast<void*>(::wglGetProcAddress("glGenerateMipmap")));
  // A driver without it (below OpenGL 3) leaves the texture without smaller levels.
  if (call != nullptr) call(target);
}
