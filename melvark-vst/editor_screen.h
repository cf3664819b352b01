// The editor's drawing, the same on every system: its own ImGui context with the widget kit and
// the OpenGL 3 renderer, the window program's screen state, the input a window gathered since the
// last frame, and the frames' pace. Each system's view (view.cpp, platform/view_windows.cpp) owns
// the window and its GL context and calls these with that context current.
//
// Lifecycle, in call order (GL context current for each):
//   open    ImGui context made and prepared, fonts baked, the renderer on this context
//   frame   one frame of the hosted application under its lock, painted into the bound window
//   close   textures, fonts and the renderer's GL objects freed; the ImGui context destroyed
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "melvark-vst/platform/surface_input.h"
#include "melvark-vst/plugin.h"
#include "melvark/window/gui/main_screen.h"
#include "melvark/window/gui/widgets.h"
#include "melvark/window/gui/window.h"

struct ImGuiContext;

namespace melvark::vst {

class EditorScreen {
 public:
  using Clock = std::chrono::steady_clock;

  EditorScreen() = default;
  // The context must have been closed (with GL current) by then.
  ~EditorScreen() = default;
  EditorScreen(const EditorScreen&) = delete;
  EditorScreen& operator=(const EditorScreen&) = delete;

  // Prepares ImGui and its renderer for the current GL context; `glsl_version` is the shading
  // language line the renderer's shaders start with. False when the renderer cannot work with
  // this OpenGL (nothing is left open then).
  bool open(const char* glsl_version);
  // Frees everything the drawing holds in the current GL context; again is harmless.
  void close();
  bool is_open() const { return context_ != nullptr; }

  // Input for the next frame, in window pixels.
  std::vector<platform::SurfaceInput>& queue() { return queue_; }
  // Whether a tick at `now` draws: input waits, or the repaint is due (`timer`: the tick is the
  // timer's, not an input's).
  bool due(Clock::time_point now, bool timer) const { return !queue_.empty() || (timer && now >= next_frame_); }
  // A frame is wanted at the next tick (a new size, an exposure).
  void want_frame() { next_frame_ = Clock::now(); }

  struct Outcome {
    bool painted = false;  // the hosted application's screen was painted
    bool edited = false;   // the sound changed: the host hears of it
    bool refit = false;    // the sliders level changed after the first frame: ask for a refit
  };
  // One frame at `width` x `height` pixels with the modifiers held now (Shift 1, Ctrl 2, Alt 4),
  // painted into the window whose GL context is current; the caller clears the window to black
  // before and presents it after. Without a hosted application nothing is painted and the input
  // is dropped.
  Outcome frame(Plugin& plugin, int width, int height, uint8_t mods);
  // The window cannot be drawn (its GL context could not be made current): the input is
  // dropped, and the next frame is paced as after an idle one.
  void skip_frame();

 private:
  std::vector<gui::InputEvent> take_input();
  void pace(Clock::time_point now, bool busy);

  ImGuiContext* context_ = nullptr;
  bool renderer_ = false;
  gui::Kit kit_;
  gui::ScreenState screen_;
  gui::FrameInput input_;
  std::vector<platform::SurfaceInput> queue_;
  Clock::time_point last_frame_ = Clock::now(), next_frame_ = last_frame_;
  uint8_t last_level_ = 0;  // the sliders level at the last frame; 0 before the first
  // Frames still to draw at the timer's pace after input: ImGui shows a newly opened box one
  // frame after it is first submitted, and a widget's answer may open one.
  int follow_ = 0;
};

}  // namespace melvark::vst
