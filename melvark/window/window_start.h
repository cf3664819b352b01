// The window program's start-up rules that need no window: where its home folder is, how the
// window is fitted to the desktop, how the fixed canvas is scaled to the window each frame, how
// wheel movement becomes steps, and how a failed start ends the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace melvark {

// ---- Home folder -----------------------------------------------------------------------------

// What the home search looks at; `home_inputs()` reads this process's.
struct HomeInputs {
  std::optional<std::filesystem::path> current;   // the working folder
  std::optional<std::filesystem::path> program;   // the program file
  std::optional<std::filesystem::path> env_home;  // MELVARK_HOME, when set
  std::filesystem::path user_folder;              // "Corvane" in Documents, or its fallback
};
HomeInputs home_inputs();

// The folder to work from, or none to stay where the program was started. A home holds a folder
// "presets" or "tests/listen". The working folder wins when it is one; else the program's folder
// or one of the four above it, nearest first; else MELVARK_HOME or the user folder, whose
// "presets" folder is created (a failure there means no home, silently).
std::optional<std::filesystem::path> find_home(const HomeInputs& inputs);

// The program moves into its home only when started with no arguments (`arg_count` counts the
// program's path), so that relative paths on a command line keep their meaning.
bool enter_home(const std::optional<std::filesystem::path>& home, std::size_t arg_count);

// ---- Window fit ------------------------------------------------------------------------------

inline constexpr float kCanvasWidth = 1600.0f;      // points
inline constexpr float kCanvasHeight = 992.0f;      // points
inline constexpr float kHostCanvasHeight = 938.0f;  // points, inside a plug-in host

// The desktop less its panels, in pixels.
struct WorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The window's restored inner size and outer position, in points.
struct WindowPlace {
  float width = kCanvasWidth;
  float height = kCanvasHeight;
  std::optional<std::pair<float, float>> position;  // set only when the size was fitted
};

// Pixels per point of the desktop: the system DPI over 96, never below 1.
float desktop_scale(float system_dpi);
// The canvas shrunk (never enlarged) to fit the work area less 16 × 40 points of frame, and
// centred in it; the full canvas placed by the system when the area is unknown or leaves less
// than 100 points either way. All in 32-bit floats.
WindowPlace fit_window(const std::optional<WorkArea>& work_area, float system_dpi);

// ---- Frame scale and wheel -------------------------------------------------------------------

inline constexpr float kMinScale = 0.4f;  // pixels per point
inline constexpr float kMaxScale = 4.0f;
inline constexpr float kScaleThreshold = 0.002f;  // smaller changes are not applied

// Pixels per point that fit the canvas (938 points high in Host mode) into a window of this many
// pixels, within 0.4 to 4.
float canvas_scale(float pixel_width, float pixel_height, bool host);
// The scale to set, or none when it is within the threshold of the current one.
std::optional<float> scale_change(float current, float wanted);

enum class WheelUnit : uint8_t { Points, Lines, Pages };
struct WheelDelta {
  float x = 0.0f;
  float y = 0.0f;  // positive when the wheel turns away from the user
  WheelUnit unit = WheelUnit::Lines;
};
inline constexpr float kWheelStepsPerPoint = 0.02f;  // 50 points of touchpad travel a step

// The frame's wheel steps: the sum of every delta (points scaled to steps) rounded half away from
// zero; any movement short of half a step still counts as one step its way.
int wheel_steps(std::span<const WheelDelta> deltas);

// ---- Ending a failed start -------------------------------------------------------------------

inline constexpr const char* kStartTitle = "Corvane";  // title of start-up message boxes

struct StartEnd {
  uint8_t exit_code = 0;
  std::string message;
};
// A failed application start: its text, or a general one when it brought none; exit code 2.
StartEnd app_start_failure(std::string_view text);
// The window shell could not start or failed: "the window: {}"; exit code 2.
StartEnd window_failure(std::string_view shell_error);

}  // namespace melvark
