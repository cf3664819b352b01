// The plug-in's editor view: the hosted window application drawn inside the host's window.
//
// createView gives a View of 1200 x 704 pixels; the host attaches it to a window of its own (an
// X11 window, "X11EmbedWindowID", on Linux; an "HWND" on Windows), and the view opens a child
// window there with its own OpenGL context (GLX, platform/x11_surface.h; WGL,
// platform/wgl_surface.h) and ImGui context and draws the window program's very frame into it
// (gui::begin_frame, gui::run_frame) under the hosted-application lock; that drawing is the same
// on both systems (editor_screen.h). Frames are paced by a
// 15 ms timer: on Linux with the X connection's descriptor, both through the host's run loop
// (asked of the IPlugFrame); on Windows by the window's own timer and messages. A tick with input
// waiting, an exposure, or a due repaint (33 ms while something moves, 200 ms otherwise, at least
// once a second, and the two ticks after a frame that took input) draws a frame; any other tick
// reads the clock only. After a frame that changed the sound, the host hears of it
// (Plugin::tell_edit); after a frame that changed the sliders level, the view asks the host to
// refit it to its width and width x 938 / 1600.
//
// Lifecycle: createView -> setFrame -> attached -> (frames) -> removed -> attached again ...
// -> release. Every method runs on the host's UI thread; no failure reaches the host except as
// a result code.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "melvark-vst/vst_abi.h"

namespace melvark::vst {

class Plugin;

// The canvas's height over its width inside a host.
inline constexpr float kViewRatio = 938.0f / 1600.0f;

// The height for a width, width x 938 / 1600 in 32-bit floats rounded half away from zero, and
// saturating.
int32_t view_height(int32_t width);
// The size the host may give: the width limited to 640 ... 6400 and the height to match.
ViewRect constrained(ViewRect rect);
// A 64-bit size or position brought into 32 bits, saturating.
int32_t clamp32(int64_t x);

class View final : public IPlugView, public ITimerHandler, public IEventHandler {
 public:
  explicit View(Plugin& plugin);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // FUnknown: one count for the three faces.
  tresult queryInterface(const TUID iid, void** obj) noexcept override;
  uint32_t addRef() noexcept override;
  uint32_t release() noexcept override;

  // IPlugView
  tresult isPlatformTypeSupported(FIDString type) noexcept override;
  tresult attached(void* parent, FIDString type) noexcept override;
  tresult removed() noexcept override;
  tresult onWheel(float distance) noexcept override;
  tresult onKeyDown(char16 key, int16_t key_code, int16_t modifiers) noexcept override;
  tresult onKeyUp(char16 key, int16_t key_code, int16_t modifiers) noexcept override;
  tresult getSize(ViewRect* size) noexcept override;
  tresult onSize(ViewRect* new_size) noexcept override;
  tresult onFocus(TBool state) noexcept override;
  tresult setFrame(IPlugFrame* frame) noexcept override;
  tresult canResize() noexcept override;
  tresult checkSizeConstraint(ViewRect* rect) noexcept override;

  // ITimerHandler: the 15 ms tick.
  void onTimer() noexcept override;
  // IEventHandler: the X connection has events.
  void onFDIsSet(FileDescriptor fd) noexcept override;

  struct Editor;

 private:
  // Reads the surface's events and draws a frame when one is due.
  void tick(bool timer) noexcept;
  // Brings an open window to the view's size (after onSize).
  void resize_window() noexcept;
  void frame() noexcept;
  void refit() noexcept;
  void close() noexcept;

  std::atomic<uint32_t> refs_{1};
  Plugin* plugin_;  // a reference is held
  std::unique_ptr<Editor> editor_;
  int32_t width_ = 1200;
  int32_t height_ = 704;
  IPlugFrame* frame_ = nullptr;  // a reference is held
  IRunLoop* loop_ = nullptr;     // Linux: the frame's run loop while a window is open; a reference held
  bool in_frame_ = false;        // guards against a host calling back into a frame
};

}  // namespace melvark::vst
