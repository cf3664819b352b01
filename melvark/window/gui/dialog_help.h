#pragma once
// The Help box: what the program is, the User guide and About buttons, the grid of every key and
// where each command sits on the screen, and Close.
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/help_rows.h"

#include <vector>

namespace melvark::gui {

inline constexpr float kHelpWidth = 980;

// The height limit of the key grid's scroll area for a viewport `viewport_height` points high.
float help_grid_limit(float viewport_height);

// Answers About or Cancel; returns true when "User guide" was clicked (the caller opens it).
bool draw_help(const std::vector<live::ShownHelpRow>& rows, BoxAnswer& answer);

}  // namespace melvark::gui
