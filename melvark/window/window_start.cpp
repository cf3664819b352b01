/*
 * Works out the facts a window needs before and while it runs: a folder to work in, a size and
 * place on the desktop, a scale for each frame, whole wheel steps and the ending of a failed
 * start. The home search runs in stages, as `home_inputs` gathers what `find_home` decides on and
 * `enter_home` then judges whether to move there. Nothing is kept between calls, and apart from
 * the folder search the functions are plain arithmetic or text.
 */
#include "melvark/window/window_start.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/platform/env.h"
#include "melvark-core/platform/self.h"
#include "melvark/desktop.h"

namespace melvark {
namespace fs = std::filesystem;

namespace {

// The program's folder and the folders above it that may hold the home.
constexpr int kHomeCandidates = 5;
// Room kept around the window for its frame and title bar, in points.
constexpr float kFrameWidth = 16.0f;
constexpr float kFrameHeight = 40.0f;
// Less room than this either way is no desktop to fit into.
constexpr float kLeastAvailable = 100.0f;

}  // namespace

HomeInputs home_inputs() {
  HomeInputs inputs;
  std::error_code ec;
  // A failed read leaves `current` empty, which makes `find_home` give none.
  fs::path current = fs::current_path(ec);
  if (!ec) inputs.current = std::move(current);
  inputs.program = platform::own_file();
  std::optional<std::string> env = platform::env("MELVARK_HOME");
  // A variable set to empty text counts as unset, so the user folder stays the fallback.
  if (env && !env->empty()) inputs.env_home = fs::path(*env);
  inputs.user_folder = desktop::user_folder();
  return inputs;
}

std::optional<fs::path> find_home(const HomeInputs& inputs) {
  if (!inputs.current || !inputs.program) return std::nullopt;
  // None here means the working folder already serves; callers can't tell it from a failure.
  if (desktop::is_home_folder(*inputs.current)) return std::nullopt;
  fs::path folder = inputs.program->parent_path();
  for (int i = 0; i < kHomeCandidates && !folder.empty(); ++i) {
    if (desktop::is_home_folder(folder)) return folder;
    fs::path above = folder.parent_path();
    if (above == folder) break;  // the root
    folder = std::move(above);
  }
  // The working folder may have become a home meanwhile.
  if (desktop::is_home_folder(*inputs.current)) return std::nullopt;
  fs::path candidate = inputs.env_home ? *inputs.env_home : inputs.user_folder;
  std::error_code ec;
  // This writes to disk. An existing folder is no error, so `ec` reports only a real failure.
  fs::create_directories(candidate / "presets", ec);
  if (ec) return std::nullopt;
  return candidate;
}

bool enter_home(const std::optional<fs::path>& home, std::size_t arg_count) {
  return home.has_value() && arg_count <= 1;
}

// 144 DPI gives 1.5; zero or a NaN gives 1, as fmax takes the number.
float desktop_scale(float system_dpi) { return std::fmax(system_dpi, 96.0f) / 96.0f; }

WindowPlace fit_window(const std::optional<WorkArea>& work_area, float system_dpi) {
  if (!work_area) return {};
  const float scale = desktop_scale(system_dpi);
  const float available_width = static_cast<float>(work_area->width) / scale - kFrameWidth;
  const float available_height = static_cast<float>(work_area->height) / scale - kFrameHeight;
  if (available_width < kLeastAvailable || available_height < kLeastAvailable) return {};
  // fmin takes the number when one side is not a number.
  float k = std::fmin(available_width / kCanvasWidth, available_height / kCanvasHeight);
  k = std::fmin(k, 1.0f);
  WindowPlace place;
  place.width = kCanvasWidth * k;
  place.height = kCanvasHeight * k;
  // The frame was taken off beforehand, so the margins come out even around the framed window. An
  // 816 × 1080 area at 0, 0 and 96 DPI leaves 800 × 1040, so k is 0.5, the size 800 × 496 and the
  // position 0, 272.
  place.position = std::pair{
      static_cast<float>(work_area->x) / scale + (available_width - place.width) / 2.0f,
      static_cast<float>(work_area->y) / scale + (available_height - place.height) / 2.0f};
  return place;
}

float canvas_scale(float pixel_width, float pixel_height, bool host) {
  const float height = host ? kHostCanvasHeight : kCanvasHeight;
  float s = std::fmin(pixel_width / kCanvasWidth, pixel_height / height);
  // A window of zero height ends at 0.4 here.
  s = std::fmax(s, kMinScale);
  return std::fmin(s, kMaxScale);
}

std::optional<float> scale_change(float current, float wanted) {
  if (std::fabs(current - wanted) > kScaleThreshold) return wanted;
  return std::nullopt;
}

int wheel_steps(std::span<const WheelDelta> deltas) {
  float sum = 0.0f;
  for (const WheelDelta& d : deltas)
    sum += (d.x + d.y) * (d.unit == WheelUnit::Points ? kWheelStepsPerPoint : 1.0f);
  // NaN must leave before the cast to int, which is undefined for it; clamping would not remove
  // it.
  if (std::isnan(sum) || sum == 0.0f) return 0;
  if (std::fabs(sum) >= 0.5f) {
    constexpr float kLimit = 1e9f;  // far beyond any wheel, inside int
    return static_cast<int>(std::round(std::clamp(sum, -kLimit, kLimit)));
  }
  // Ten points make 0.2, which rounding would lose, yet count as one step.
  return sum > 0.0f ? 1 : -1;
}

StartEnd app_start_failure(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return {2, "Corvane could not start, and no reason was given."};
  return {2, std::string(text)};
}

StartEnd window_failure(std::string_view shell_error) {
  return {2, fmt::format("the window: {}", shell_error)};
}

}  // namespace melvark
