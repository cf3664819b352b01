/*
 * Shows a finished render's file in the saved panel and carries out the press that comes back from
 * it. The two steps are separate: answer_render looks the box up in the app again, and a failure
 * to open or show the file becomes the status line.
 */
#include "melvark/window/gui/dialog_render.h"

#include <fmt/format.h>

#include "melvark/desktop.h"
#include "melvark/window/app.h"

namespace melvark::gui {

std::optional<SavedPress> draw_render(live::RenderBox& box) {
  return saved_ui("Audio saved", box.path, box.message, box.copy, "Play");
}

std::string render_open_failed(std::string_view message, const std::filesystem::path& path) {
  return fmt::format("{}. The file is {}.", live::without_full_stops(message), shown_path(path));
}

void answer_render(App& app, SavedPress press) {
  // A press that finds no dialog, or another kind of box, is dropped.
  if (!app.dialog) return;
  const auto* box = std::get_if<live::RenderBox>(&*app.dialog);
  if (!box) return;
  // A copy: the status line below may outlive the box.
  const std::filesystem::path path = box->path;
  Status done;
  switch (press) {
    case SavedPress::open:
      done = desktop::open(shown_path(path));
      break;
    case SavedPress::show_in_folder:
      done = desktop::show_in_folder(path);
      break;
    case SavedPress::close:
      app.dialog.reset();
      return;
  }
  if (!done) app.status = render_open_failed(done.error(), path);
}

}  // namespace melvark::gui
