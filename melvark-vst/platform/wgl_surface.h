// The editor's window on Windows: a child window of the host's window with a WGL context of its
// own, and the input that arrives on it.
//
// The window runs on the host's UI thread and is driven by its messages: a 15 ms timer, paints
// and size changes call the `tick` hook (the view decides whether a frame is due), input is
// queued for the next frame, and WM_APP + 1 calls the `refit` hook. Every GL use is bracketed by
// `make_current` and `release_current`, which put back whatever WGL binding the host's thread
// had. When the window goes (destroyed by the surface, or with the host's window), the `closing`
// hook runs with the context current so that GL objects can be freed, then the context is deleted.
//
// No Windows type appears here: window handles are `void*`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "melvark-core/result.h"
#include "melvark-vst/platform/surface_input.h"

namespace melvark::vst::platform {

// The key a virtual-key code passes on to the application, if any; R only with Ctrl held.
std::optional<SurfaceKey> key_of_virtual(unsigned virtual_key, bool ctrl_held);

// Joins the UTF-16 units of WM_CHAR messages into characters and keeps the printable ones:
// `take` gives the character a unit completes, or 0 (a high surrogate waiting for its pair, a
// control character, DEL and the C1 controls 127..159).
class CharJoin {
 public:
  char32_t take(uint16_t unit);

 private:
  uint16_t high_ = 0;
};

// The editor window's class, "CorvaneView" and the module's instance handle in lower-case hex:
// registered the first time a window needs it, unregistered by the module's ExitDll.
std::wstring view_class_name();
// Registers the class unless it is already there; false when the system refuses.
bool register_view_class();
// Unregisters the class when this module registered it (a module that never opened an editor
// does not bring up the window system just to unregister); false when that fails.
bool unregister_view_class();

class WglSurface {
 public:
  struct Hooks {
    std::function<void(bool asked)> tick;  // asked: a paint or a size change wants a frame now
    std::function<void()> refit;           // WM_APP + 1
    std::function<void()> closing;         // the window is going; the context is current
  };

  // A visible child window of `parent`, `width` x `height` pixels (each at least 1), with a
  // double-buffered RGBA pixel format of 32 colour bits and 8 alpha bits and a WGL context of
  // OpenGL 3.0 or later. Errors: "the window could not be made", "no OpenGL surface for the
  // window", "no OpenGL for the window: {system text}", "the screen cannot be drawn with this
  // OpenGL: {why}".
  static Result<std::unique_ptr<WglSurface>> open(void* parent, int width, int height, Hooks hooks);
  // Destroys the window unless it is gone already.
  ~WglSurface();
  WglSurface(const WglSurface&) = delete;
  WglSurface& operator=(const WglSurface&) = delete;

  void* window() const;
  // True once the window was destroyed (with the host's window, say): nothing can be drawn.
  bool gone() const;
  int width() const;
  int height() const;
  // The shading-language line the renderer's shaders start with, for this context.
  const char* glsl_version() const;

  // Resizes the window (each side at least 1) without moving or activating it.
  void resize(int width, int height);
  // Moves the input gathered since the last call to the end of `out`.
  void take_input(std::vector<SurfaceInput>& out);
  bool has_input() const;
  // Shift 1, Ctrl 2, Alt 4, as held now.
  static uint8_t held_mods();
  // Asks for a refit (WM_APP + 1) once the current message is handled.
  void post_refit();

  // Makes the context current on this window, noting the thread's binding; `release_current`
  // restores the noted binding. On failure the binding is restored at once.
  bool make_current();
  void release_current();
  // Clears the whole window to opaque black (with the context current).
  void clear();
  // Shows the painted back buffer.
  void present();
  // Writes the painted back buffer to a PNG file (with the context current, before present).
  // False when it cannot be written.
  bool save_picture(const std::string& path);

  struct State;

 private:
  explicit WglSurface(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace melvark::vst::platform
