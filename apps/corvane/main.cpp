// The window program: finds its home, reads its command line, starts the application and runs
// the window until it closes. Exit codes: 0 after the window closed and after help or the
// version (printed to standard output), 2 after any failure (shown in a message box).
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "melvark/desktop.h"
#include "melvark/live/app.h"
#include "melvark/live/gui/widgets.h"
#include "melvark/live/gui/window.h"
#include "melvark/live/window_args.h"
#include "melvark/live/window_start.h"

namespace {

using namespace melvark;

// Until the main screen is drawn here: the program's name and the status line on the canvas.
void draw_status(gui::Kit&, App& app) {
  gui::words_in({24, 12, 600, 48}, "Corvane", gui::strong(20), gui::palette::accent);
  gui::words_in({24, 940, 1576, 972}, app.status, gui::proportional(13), gui::palette::text);
}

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

  const std::vector<std::string> args(argv, argv + argc);
  WindowParse parsed = parse_window_args(args);
  if (!parsed.args) {
    std::fputs(parsed.out.c_str(), stdout);
    if (!parsed.err.empty()) return end_with({parsed.exit_code, parsed.err});
    return parsed.exit_code;
  }
  parsed.args->live.home = home;

  Result<std::unique_ptr<App>> app = App::create(parsed.args->live);
  if (!app) return end_with(app_start_failure(app.error()));

  Result<std::unique_ptr<gui::Window>> window = gui::Window::open();
  if (!window) return end_with(window_failure(window.error()));
  (*window)->run_frames(**app, draw_status, app_runner());
  gui::shut_down(**app);
  app->reset();
  return 0;
}
