#pragma once
// The window program's window and its frame loop: a GLFW window with an OpenGL 3 context, Dear
// ImGui on it with the widget kit, and one frame after another until the window closes.
//
// Lifecycle, in call order:
//   Window::open    the window fitted to the desktop, its icon, ImGui and the kit prepared
//   show_note       (optional) one frame with a line of text, while the application starts
//   run_frames      frames until the window closes (each: maximise on the first, scale, input,
//                   tick, screen, open box, repaint wait, title, close guard)
//   shut_down       the take being recorded is finished and saved
//   ~Window         ImGui, the textures and the window go
//
// Input: ImGui 1.86 keeps no ordered event queue, so our own GLFW callbacks (installed before
// ImGui's back end, which chains to them) queue every key press, typed character, paste, wheel
// turn and pointer event in arrival order; the frame hands them to key handling in that order.
//
// Scale: the canvas is 1600 x 992 points (938 in Host mode); the frame picks pixels per point
// from the window's size in pixels and the kit draws in points. ImGui itself works in pixels.
//
// The parts that need no window (`handle_input`, `close_guard`, `busy`, `repaint_delay`) are
// here too, so that tests drive them with synthetic events. So is the frame step itself
// (`begin_frame`, `run_frame`, in window_frame.cpp), which the plug-in's editor runs on its own
// X11 surface: the platform's part of a frame (ImGui's display size, time and pointer, the
// events, painting) is the caller's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct ImDrawData;
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/window/window_keys.h"
#include "melvark/window/window_start.h"

namespace melvark {
class App;
}

namespace melvark::gui {

struct Kit;

// One input event as our callbacks queue it.
struct InputEvent {
  enum class Type : uint8_t { Text, Key, Paste, Wheel, PointerButton, PointerMove, Code };
  Type type = Type::Text;
  char32_t character = 0;  // Text
  int key = 0;             // Key: a GLFW key
  bool press = false;      // Key: a press or an auto-repeat; PointerButton: pressed
  uint8_t mods = 0;        // Key: Shift 1, Ctrl 2, Alt 4
  std::string text;        // Paste
  WheelDelta wheel;        // Wheel
  float dx = 0, dy = 0;    // PointerMove, in pixels
  KeyCode code = 0;        // Code: a key already in our codes (the editor's keys), with `mods`

  static InputEvent typed(char32_t c);
  static InputEvent key_press(int glfw_key, uint8_t mods);
  static InputEvent coded(KeyCode code, uint8_t mods);
  static InputEvent paste(std::string text);
  static InputEvent wheel_turn(float x, float y, WheelUnit unit);
};

// GLFW modifier bits as ours.
uint8_t mods_of_glfw(int glfw_mods);
// The key code of a pressed GLFW key, or none for keys that arrive as text or mean nothing here.
// Enter gives none while a widget holds the keyboard focus; Q, R and C with Ctrl give the
// characters q, r and c (GLFW types nothing for them).
std::optional<KeyCode> key_code_of(int glfw_key, uint8_t mods, bool focus);

// What the input step leaves for the rest of the frame.
struct FrameInput {
  int wheel_steps = 0;
  bool pointer_activity = false;
};

// The input step: the events in order. `focus`: a widget holds the keyboard focus (counted only
// while a box other than the video box is open); `mods`: the modifiers held now, for typed text.
FrameInput handle_input(App& app, std::span<const InputEvent> events, bool focus, uint8_t mods,
                        const KeyRunner& runner);

// The running frame's wheel steps and pointer activity, for the slider rows, panels and boxes
// drawn in it; all zero outside a frame.
const FrameInput& frame_input();

// The close guard, once per frame: `close_requested` is the window's close flag. A request with
// unsaved changes (and no quit decided) is refused and the Quit question opens; a set quit flag
// closes. Returns the close flag to keep.
bool close_guard(App& app, bool close_requested);

// Something moves or sounds, so frames come quickly.
bool busy(const App& app);
// 33 ms while busy (200 ms when `no_redraw`, the MELVARK_TEST_NO_REDRAW switch), else 200 ms.
std::chrono::milliseconds repaint_delay(bool busy, bool no_redraw);
// A fingerprint of everything a frame would paint (vertices, indices, clip rectangles, textures
// by name, and the count of textures uploaded, `Kit::texture_uploads`) on a surface of that
// size: a frame whose fingerprint equals the last painted one is not painted again, so an idle
// window costs its frame's work but no painting.
uint64_t picture_key(const ImDrawData& draw, int width_px, int height_px, uint64_t texture_uploads);

// Draws the main screen into the canvas region; the frame loop passes the kit and the App.
using DrawScreen = std::function<void(Kit&, App&)>;

// ---- The frame step without a window system ---------------------------------------------------

// What a frame draws on: its size in pixels, and whether the canvas is the host's (938 points
// high rather than 992).
struct Surface {
  int width_px = 0, height_px = 0;
  bool host = false;
};

// First part of a frame, with the frame's ImGui context and GL context current: the canvas
// fitted to the surface (one without pixels keeps its scale), the fonts baked again and uploaded
// when stale, and the OpenGL 3 renderer's new frame. The platform's new frame follows.
void begin_frame(Kit& kit, Surface surface);

// Second part, after the platform has set ImGui's display size, time and pointer: ImGui's
// frame; `events` in order into key handling (`input` holds the wheel steps and pointer activity
// while the screen draws); the application's tick; the canvas with the main screen, disabled
// while a modal box is open; the open box; ImGui::Render. The caller paints ImGui's draw data.
void run_frame(Kit& kit, App& app, std::span<const InputEvent> events, uint8_t held_mods,
               const DrawScreen& draw, const KeyRunner& runner, const DrawScreen& draw_dialog,
               FrameInput& input);

class Window {
 public:
  // Opens the window "Corvane" fitted to the desktop, with the program icon, and prepares ImGui
  // and the kit on it. The error is GLFW's.
  static Result<std::unique_ptr<Window>> open(bool host = false);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // One frame of the canvas with `text` in its middle, for the seconds before the application
  // exists (its sound is being built): the window is never blank or black meanwhile.
  void show_note(std::string_view text);

  // Frames until the window closes. `draw` paints the main screen; `runner` carries out keys;
  // `draw_dialog`, when given, draws the open box over the faded screen and takes its answer.
  void run_frames(App& app, const DrawScreen& draw, const KeyRunner& runner,
                  const DrawScreen& draw_dialog = {});

  // The frame's wheel steps and pointer activity, read by the screen while it draws.
  const FrameInput& input() const { return input_; }

  struct State;

 private:
  explicit Window(std::unique_ptr<State> state);
  void frame(App& app, const DrawScreen& draw, const KeyRunner& runner,
             const DrawScreen& draw_dialog);

  std::unique_ptr<State> state_;
  FrameInput input_;
};

// With MELVARK_TEST_TIMES_FILE set, appends "{what} {seconds since 1970}" to that file, once per
// `what`: start-up's moments (first frame, sound ready, first screen) for bench/window_startup.sh.
void note_time(std::string_view what);

// Ends the window's application: a take being recorded is finished and its save waited for.
void shut_down(App& app);

}  // namespace melvark::gui
