// Linked and its version read; a display is not needed.
#include <GLFW/glfw3.h>

#include <cstdio>

int main() {
  int major, minor, rev;
  glfwGetVersion(&major, &minor, &rev);
  if (major != 3 || minor != 3) return 1;
  std::printf("GLFW %s\n", glfwGetVersionString());
}
