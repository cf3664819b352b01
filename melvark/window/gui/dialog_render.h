#pragma once
// The Render-to-audio box: the file a finished render wrote, shown in the saved panel with the
// render's report as its note; Play opens the file, Show in folder shows it, Close ends the box.
#include <optional>
#include <string>
#include <string_view>

#include "melvark/window/dialogs.h"
#include "melvark/window/gui/saved_panel.h"

namespace melvark {
class App;
}

namespace melvark::gui {

inline constexpr float kRenderWidth = 600;
inline constexpr std::string_view kRenderTitle = "Render to audio";

// The box's body: the saved panel for `box`; the button pressed this frame.
std::optional<SavedPress> draw_render(live::RenderBox& box);

// The status line for a file that could not be opened or shown: "{}. The file is {}." with the
// message's trailing full stops removed.
std::string render_open_failed(std::string_view message, const std::filesystem::path& path);

// Acts on a press while the render box is still open: Play opens the file, Show in folder shows
// it (both leave the box open, a failure goes to the status line), Close ends the box.
void answer_render(App& app, SavedPress press);

}  // namespace melvark::gui
