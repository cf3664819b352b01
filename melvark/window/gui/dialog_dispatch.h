// The dispatch of the boxes: each frame draws the open box's body in the shared frame
// (dialog_frame.h) and hands its answer to the application. Apart from the frame, so that the
// bodies include the frame without including one another.
#pragma once

#include "melvark/window/dialogs.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/widgets.h"

namespace melvark {
class App;
}

namespace melvark::gui {

// Applies one frame's answer: a chosen row selects it in a still open list and confirms the box;
// an action is run.
void apply_answer(App& app, const BoxAnswer& answer);

// Whether a box lays the click-blocking sheet over the screen: all but the curve editor and the
// compare box, under which the screen and its keys stay live.
bool is_modal(const live::Dialog& dialog);

// Draws the open box of `app` for this frame and acts on its answer; nothing without a box.
void draw_dialog(Kit& kit, App& app);

}  // namespace melvark::gui
