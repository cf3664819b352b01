// The window program: finds its home, reads its command line, starts the application and runs
// the window until it closes. Exit codes: 0 after the window closed, 2 after any failure (shown
// in a message box). Help and the version are printed to standard output with 0 where the program
// has one (Linux); a Windows program without a console shows them in the box instead, with 2.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "melvark/desktop.h"
#include "melvark/platform/console.h"
#include "melvark/window/app.h"
#include "melvark/window/gui/dialog_dispatch.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/widgets.h"
#include "melvark/window/gui/main_screen.h"
#include "melvark/window/gui/window.h"
#include "melvark/window/window_args.h"
#include "melvark/window/window_start.h"
#include "melvark/video/picture_reader.h"
#include "melvark/video/window_video.h"

namespace {

using namespace melvark;

int end_with(const StartEnd& end) {
  desktop::say(kStartTitle, end.message);
  return end.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  desktop::install_fault_box();
  const std::optional<std::filesystem::path> home = find_home(home_inputs());
  if (enter_home(home, static_cast<std::size_t>(argc))) {
    std::error_code ignored;
    std::filesystem::current_path(*home, ignored);
  }

  const std::vector<std::string> args = platform::window_arguments(argc, argv);
  WindowParse parsed = parse_window_args(args);
  if (!parsed.args) {
    if (!parsed.out.empty() && desktop::windowed_program()) return end_with({2, parsed.out});
    std::fputs(parsed.out.c_str(), stdout);
    if (!parsed.err.empty()) return end_with({parsed.exit_code, parsed.err});
    return parsed.exit_code;
  }
  parsed.args->live.home = home;

  // The application (its devices, settings and links; the start-up sound follows behind the
  // main screen) starts once the window shows, which meanwhile says so: the window shows at once
  // instead of staying black.
  std::optional<Result<std::unique_ptr<App>>> made;
  std::mutex made_mutex;
  std::condition_variable made_now;
  // The picture reader and the video maker live above the application's layer: the program
  // hands them down.
  AppSeams seams;
  seams.pictures = make::picture_reader();
  seams.sound_behind = true;
  seams.builds_after_screen = true;
  Result<std::unique_ptr<gui::Window>> window = gui::Window::open();
  if (!window) return end_with(window_failure(window.error()));
  gui::Window& shown = **window;
  constexpr std::string_view kBuilding = "Corvane is starting\u2026";
  // The window's first frame comes before the application starts: its device and the sound's
  // build would otherwise share the processor with the window's own start, and the window would
  // stay black the longer.
  shown.show_note(kBuilding);
  std::thread starter([&, &live = parsed.args->live] {
    Result<std::unique_ptr<App>> created = App::create(live, std::move(seams));
    std::lock_guard lock(made_mutex);
    made.emplace(std::move(created));
    made_now.notify_all();
  });
  // Repainted now and then, so that the window answers its desktop while it waits.
  constexpr auto kNoteRepaint = std::chrono::milliseconds(100);
  for (bool ready = false; !ready;) {
    shown.show_note(kBuilding);
    std::unique_lock lock(made_mutex);
    ready = made_now.wait_for(lock, kNoteRepaint, [&] { return made.has_value(); });
  }
  starter.join();
  Result<std::unique_ptr<App>> app = std::move(*made);
  if (!app) return end_with(app_start_failure(app.error()));
  (*app)->video_seams = make::window_seams();
  (*app)->video_request = request_from_args(parsed.args->video, (*app)->video_seams);

  gui::ScreenState screen;
  const bool host = parsed.args->live.host_rate.has_value();
  bool sound_noted = false;
  const auto draw = [&](gui::Kit&, App& a) {
    if (!sound_noted && a.sound_ready()) {
      gui::note_time("sound-ready");
      sound_noted = true;
    }
    gui::ScreenOptions options;
    options.wheel_steps = shown.input().wheel_steps;
    const gui::ScreenOut out = gui::draw_main_screen(a, screen, gui::Rect{0, 0, kCanvasWidth, host ? kHostCanvasHeight : kCanvasHeight}, options);
    gui::carry_out(a, out);
  };
  shown.run_frames(**app, draw, app_runner(), gui::draw_dialog);
  gui::shut_down(**app);
  app->reset();
  return 0;
}
