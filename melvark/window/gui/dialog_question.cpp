/*
 * Draws the bodies of two boxes: a one-line text entry, which turns into an overwrite question
 * while a preset name is armed, and a plain yes/no question. The field is painted by hand from the
 * box's text, cursor and selection, and nothing here edits them. Both bodies end in a row of two
 * buttons, whose click is passed on as Ok or Cancel.
 */
#include "melvark/window/gui/dialog_question.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <imgui.h>

#include "melvark-core/formats/utf8.h"
#include "melvark/window/gui/paint.h"

namespace melvark::gui {
namespace {

// In points. The border lies one point outside the field, so 556 leaves room for it within the
// box's 560.
constexpr float kFieldWidth = 556, kFieldHeight = 30;
constexpr float kTextInset = 6, kRightInset = 4;

// The confirming button has to come first in the row. Without a click the optional is empty and
// equals neither number, so nothing is answered.
void answer_by(std::optional<std::size_t> clicked, BoxAnswer& answer) {
  if (clicked == 0) answer.answer(ActionKind::Ok);
  if (clicked == 1) answer.answer(ActionKind::Cancel);
}

}  // namespace

// The fill behind a selected text.
constexpr Color kSelection{60, 110, 200};

// The text area is 556 - 6 - 4 = 546 points wide. Up to a cursor width of 544 nothing shifts; at
// 600 the text moves left by 56, which leaves the cursor 2 points inside the right end.
float entry_shift(float cursor_width) {
  const float room = kFieldWidth - kTextInset - kRightInset;
  return std::max(cursor_width - room + 2, 0.0f);
}

void draw_text_entry(const live::TextBox& box, BoxAnswer& answer) {
  const float s = pixels_per_point();
  if (box.armed) {
    wrapped("Overwrite the preset \u201c" + *box.armed + "\u201d with the sound you have now?",
            proportional(14), palette::text);
    space(6);
    answer_by(button_row({{"Overwrite", dialog_colours::confirm}, {"Cancel", dialog_colours::cancel}},
                         "Enter: overwrite \u00b7 Esc: cancel"),
              answer);
    return;
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Painter calls do not move ImGui's layout, so this reserves the field's space for what follows.
  ImGui::Dummy(ImVec2(kFieldWidth * s, kFieldHeight * s));
  const ImVec2 end(at.x + kFieldWidth * s, at.y + kFieldHeight * s);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(at, end, rgba(dialog_colours::secondary), 3 * s);
  painter->AddRect(ImVec2(at.x - s, at.y - s), ImVec2(end.x + s, end.y + s),
                   rgba(dialog_colours::border), 3 * s, 0, 1.5f * s);
  const std::string_view text = box.text;
  // The cursor counts characters but substr takes bytes, so the two differ as soon as a name holds
  // a non-ASCII letter.
  const std::string_view before = text.substr(0, byte_after_chars(text, box.cursor));
  const Font font = proportional(14);
  const float w = width(before, font);
  const float shift = entry_shift(w);
  // Back to points, which text_at takes; the rectangles and the cursor line are in pixels.
  const float left = at.x / s;
  const float middle = (at.y / s) + kFieldHeight / 2;
  if (box.all_selected) {
    // The selected name, as text fields show a selection: typing replaces it.
    const float x0 = (left + kTextInset - shift) * s;
    painter->AddRectFilled(ImVec2(x0 - 1 * s, at.y + 4 * s), ImVec2(x0 + (width(text, font) + 1) * s, end.y - 4 * s),
                           rgba(kSelection), 2 * s);
  }
  text_at(painter, {left + kTextInset - shift, middle}, Anchor::left, text, font, palette::text);
  const float x = (left + kTextInset + w - shift + 0.5f) * s;
  painter->AddLine(ImVec2(x, at.y + 4 * s), ImVec2(x, end.y - 4 * s), rgba(palette::white),
                   1.5f * s);
  space(6);
  answer_by(button_row({{"OK", dialog_colours::confirm}, {"Cancel", dialog_colours::cancel}},
                       "Enter: OK \u00b7 Esc: cancel"),
            answer);
}

void draw_question(const live::QuestionBox& box, BoxAnswer& answer) {
  wrapped(box.question, proportional(14), palette::text);
  space(10);
  std::string lower = box.yes_label;
  // The character goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  answer_by(button_row({{box.yes_label, dialog_colours::confirm}, {"Cancel", dialog_colours::cancel}},
                       "Enter: " + lower + " \u00b7 Esc: cancel"),
            answer);
}

}  // namespace melvark::gui
