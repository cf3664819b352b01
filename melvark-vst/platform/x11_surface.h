// The editor's window on X11: a child window of the host's window with a GLX context of its own,
// the input that arrives on it, and the CLIPBOARD selection for copies.
//
// The surface talks to the X server over a connection of its own, so the host's connection and
// its event queue are never touched; the connection's file descriptor goes to the host's run
// loop, which calls `pump` when events wait. Every GL use is bracketed by `make_current` and
// `release_current`, which put back whatever GLX binding the host's thread had.
//
// No X11 or GLX type appears here: the view above this layer sees window ids as integers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "melvark-core/result.h"
#include "melvark-vst/platform/surface_input.h"

namespace melvark::vst::platform {

// The keyboard and pointer of an X key event, decoded: the key the editor passes on, if any, and
// the printable character it types, if any (none while Ctrl is held). `keysym` is the symbol
// with Shift applied, `plain` the one without; `state` the event's modifier mask.
struct DecodedKey {
  bool has_key = false;
  SurfaceKey key{};
  char32_t character = 0;
  uint8_t mods = 0;
};
DecodedKey decode_key(unsigned long keysym, unsigned long plain, unsigned int state);

class X11Surface {
 public:
  // A mapped child window of the X window `parent`, `width` x `height` pixels, with a
  // double-buffered RGBA GLX context (OpenGL 3.3 core where the driver has it, else the
  // driver's default). Errors: "no X display: {}", "the window could not be made", "no OpenGL
  // surface for the window", "no OpenGL for the window: {}".
  static Result<std::unique_ptr<X11Surface>> open(uint64_t parent, int width, int height);
  ~X11Surface();
  X11Surface(const X11Surface&) = delete;
  X11Surface& operator=(const X11Surface&) = delete;

  // The connection's file descriptor, for the host's run loop.
  int fd() const;
  uint64_t window() const;
  // The shading-language line the renderer needs for this context.
  const char* glsl_version() const;

  // Resizes the window (each side at least 1).
  void resize(int width, int height);
  // Reads every event waiting on the connection: input goes to `out`; clipboard requests are
  // answered here; an exposure asks for a frame (`exposed`).
  void pump(std::vector<SurfaceInput>& out);
  bool take_exposed();
  // The modifiers held at the last event seen (Shift 1, Ctrl 2, Alt 4).
  uint8_t held_mods() const;

  // Makes the context current on this window, noting the thread's binding; `release_current`
  // restores the noted binding.
  bool make_current();
  void release_current();
  // Clears the window to opaque black (with the context current).
  void clear(int width, int height);
  // Shows the painted back buffer.
  void present();

  // Takes the CLIPBOARD selection with this text; other programs' requests are answered from it
  // while the window lives. False when the server did not give us the selection.
  bool own_clipboard(std::string text);

  struct State;

 private:
  explicit X11Surface(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace melvark::vst::platform
