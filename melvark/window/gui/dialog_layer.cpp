/*
 * Draws a three-column table of controls for one layer and reports what was clicked as a single
 * row-and-change pair. The spec is only read: a click alters nothing here, and the new value shows
 * once the caller passes in a changed spec. Each control hands its click to one small lambda that
 * overwrites the edit, so a frame yields at most one. The text helpers turn the spec's numbers
 * into what the value cells show.
 */
#include "melvark/window/gui/dialog_layer.h"

#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "melvark/window/gui/paint.h"

namespace melvark::gui {
namespace {

constexpr uint16_t kAllChannels = 0xFFFF;
// The cast to int8_t in draw_layer turns 255 into -1, so the two buttons give a step of -1 or +1.
constexpr uint8_t kDown = 255, kUp = 1;

void label(std::string_view text) {
  // Lowers the text to the line of framed controls; otherwise it would sit higher than the buttons
  // in its row.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void dim(std::string_view text) {
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(palette::dim_text));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// "−", the value in its box, "+"; the change clicked, if any.
std::optional<uint8_t> value_cell(LayerEditKind row, const std::string& value) {
  const float s = pixels_per_point();
  std::optional<uint8_t> change;
  // The value rows share the labels "−" and "+", so the row's number keeps their ImGui IDs apart.
  ImGui::PushID(static_cast<int>(row));
  if (act("\u2212", dialog_colours::cancel)) change = kDown;
  ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float top = at.y + (26 * s - 18 * s) / 2;
  ImGui::Dummy(ImVec2(70 * s, 26 * s));
  // Centres the value in the 70 by 26 cell that the Dummy reserved: a text 30 points wide starts
  // 20 points in, and the 18 point line sits 4 points down. ImGui's position is in pixels, hence
  // the divisions by s.
  words_in({at.x / s + (70 - width(value, proportional(13))) / 2, top / s, at.x / s + 70, top / s + 18},
           value, proportional(13), palette::text);
  ImGui::SameLine();
  if (act("+", dialog_colours::cancel)) change = kUp;
  ImGui::PopID();
  return change;
}

}  // namespace

// Rounded first, so that -0.4 dB reads +0 dB rather than -0 dB.
std::string level_text(float db) { return fmt::format("{:+d} dB", std::lround(db)); }
std::string octave_text(int octave) { return fmt::format("{:+d}", octave); }
std::string delay_text(float ms) { return fmt::format("{} ms", std::lround(ms)); }

LayerEdit draw_layer(bool on, const LayerSpec& spec) {
  const float s = pixels_per_point();
  LayerEdit edit{LayerEditKind::None, 0};
  auto give = [&](LayerEditKind row, uint8_t change) { edit = {row, static_cast<int8_t>(change)}; };
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8 * s, 5 * s));
  if (ImGui::BeginTable("layer", 3, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("hint", ImGuiTableColumnFlags_WidthStretch);
    // Leaves the cursor in the control column, so the caller draws the control and then moves on
    // one column for the hint.
    auto row = [&](std::string_view name) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      if (!name.empty()) label(name);
      ImGui::TableNextColumn();
    };
    row("Sounds");
    if (tick(on, on ? "On##sounds" : "Off##sounds")) give(LayerEditKind::Toggle, 0);
    ImGui::TableNextColumn();
    dim("What is on is what you hear; two or more on are layers.");

    struct Cell {
      LayerEditKind row;
      const char* name;
      std::string value;
      const char* hint;
    };
    for (const Cell& c :
         {Cell{LayerEditKind::Level, "Level", level_text(spec.level_db), "Its level in the mix."},
          Cell{LayerEditKind::Octave, "Octave", octave_text(spec.octave),
               "Its notes moved up or down by octaves."},
          Cell{LayerEditKind::Delay, "Delay", delay_text(spec.delay_ms),
               "It plays everything this much later."}}) {
      row(c.name);
      if (auto change = value_cell(c.row, c.value)) give(c.row, *change);
      ImGui::TableNextColumn();
      dim(c.hint);
    }

    // One bit a channel, the lowest for channel 1: a mask of 0x0005 ticks 1 and 3. With every bit
    // set only "All" is ticked and the sixteen single ticks show clear. A click on channel 10
    // sends 9, its bit number.
    const bool all = spec.channels == kAllChannels;
    row("MIDI channels");
    if (tick(all, "All##channels")) give(LayerEditKind::AllChannels, 0);
    ImGui::TableNextColumn();
    dim("Or tick the channels it listens to, pedals too.");
    for (int line = 0; line < 2; ++line) {
      row("");
      for (int n = line * 8 + 1; n <= line * 8 + 8; ++n) {
        if (n != line * 8 + 1) ImGui::SameLine();
        const bool set = !all && (spec.channels >> (n - 1) & 1);
        const std::string name = fmt::format("{:<2}##channel{}", n, n);
        if (tick(set, name)) give(LayerEditKind::Channel, static_cast<uint8_t>(n - 1));
      }
      ImGui::TableNextColumn();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  space(6);
  if (button_row({{"Close", dialog_colours::cancel}},
                 "Every change is heard at once \u00b7 1 to 4: another slot \u00b7 Esc: close"))
    give(LayerEditKind::Close, 0);
  return edit;
}

}  // namespace melvark::gui
