#pragma once
// The yes/no box and the text entry of Save preset: the content, a row of two buttons and a key
// legend; each answers Ok or Cancel. Typing is the window's key handling.
#include "melvark/window/dialogs.h"
#include "melvark/window/gui/dialog_frame.h"

namespace melvark::gui {

inline constexpr float kTextEntryWidth = 560;
inline constexpr float kQuestionWidth = 520;

// The text entry's field, relative to its left edge: the shift that keeps the cursor inside the
// text area when the text before it is `cursor_width` points wide.
float entry_shift(float cursor_width);

void draw_text_entry(const live::TextBox& box, BoxAnswer& answer);
void draw_question(const live::QuestionBox& box, BoxAnswer& answer);

}  // namespace melvark::gui
