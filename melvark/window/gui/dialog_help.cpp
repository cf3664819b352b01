/*
 * Draws one pop-up's body for a single frame: an introduction, two buttons, a table of keys that
 * scrolls under a fixed heading row, and a closing button. The rows come from the caller and
 * nothing is kept between frames. About and Close write into the shared answer record, while a
 * click on the guide button goes back as the return value.
 */
#include "melvark/window/gui/dialog_help.h"

#include <algorithm>

#include <imgui.h>

#include "melvark/window/gui/paint.h"

namespace melvark::gui {
namespace {

void cell(std::string_view text, Font font, Color colour) {
  FontScope scope(font);
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(colour));
  // Position 0 wraps at the right edge of the current column, so a long text makes its row taller
  // instead of running on past it.
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

}  // namespace

float help_grid_limit(float viewport_height) {
  // A screen 900 points high leaves 900 - 48 - 110 = 742 for the grid; one of 200 leaves 42, which
  // is raised to 80.
  return std::clamp(std::max(viewport_height - 24 - 24, 60.0f) - 110, 80.0f, 790.0f);
}

bool draw_help(const std::vector<live::ShownHelpRow>& rows, BoxAnswer& answer) {
  const float s = pixels_per_point();
  wrapped("Corvane plays a grand piano and violins, violas, cellos and double basses, modeled and "
          "computed as they play: choose a preset, or shape the sound with the sliders and the "
          "lists.",
          proportional(13.5f), palette::text);
  wrapped("Play it from a MIDI keyboard (MIDI in at the top), from Tarquel, or from a MIDI file. "
          "Press User guide for the whole guide, in your browser.",
          proportional(13.5f), palette::text);
  space(6);
  bool guide = false;
  if (act("User guide", dialog_colours::secondary)) guide = true;
  ImGui::SameLine();
  if (act("About", dialog_colours::cancel)) answer.answer(ActionKind::About);
  space(4);

  const float limit = help_grid_limit(ImGui::GetIO().DisplaySize.y / s);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9 * s, 3 * s));
  ImGui::PushStyleColor(ImGuiCol_TableRowBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_TableRowBgAlt, IM_COL32(255, 255, 255, 10));
  if (ImGui::BeginTable("keys", 3,
                        ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY |
                            ImGuiTableFlags_SizingFixedFit,
                        ImVec2(kHelpWidth * s, limit * s))) {
    // Keeps the first row submitted, the headings, in view while the others scroll; it has to be
    // set before that row begins.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("key", ImGuiTableColumnFlags_WidthFixed, 200 * s);
    ImGui::TableSetupColumn("what", ImGuiTableColumnFlags_WidthFixed, 440 * s);
    ImGui::TableSetupColumn("where", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableNextRow();
    for (const char* heading : {"Key", "What it does", "On the screen"}) {
      ImGui::TableNextColumn();
      cell(heading, strong(12.5f), palette::dim_text);
    }
    for (const live::ShownHelpRow& row : rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      cell(row.key, proportional(13), palette::accent);
      ImGui::TableNextColumn();
      cell(row.what, proportional(13), palette::text);
      ImGui::TableNextColumn();
      cell(row.where, proportional(13), palette::dim_text);
    }
    ImGui::EndTable();
  }
  // Popped outside the branch because the pushes happen whether or not the table is drawn, while
  // EndTable may only follow a BeginTable that returned true.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();

  space(8);
  if (button_row({{"Close", dialog_colours::cancel}}, "Enter or Esc: close \u00b7 A: About"))
    answer.answer(ActionKind::Cancel);
  return guide;
}

}  // namespace melvark::gui
