/*
 * Draws the panel once a frame from saved_ui and copies the path on request. The path becomes
 * displayable text, which path_box measures, paints and makes clickable. A click or the copy keys
 * lead to copy_path, which stores the time and outcome in the caller's PathCopy, and copy_line
 * picks its message from that. The caller must pass the same PathCopy on later frames for the
 * message to last.
 */
#include "melvark/window/gui/saved_panel.h"

#include <fmt/format.h>

#include <imgui.h>

#include "melvark-core/formats/utf8.h"
#include "melvark/desktop.h"
#include "melvark/live/osc_replies.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/paint.h"
#include "melvark/window/window_presets.h"

namespace melvark::gui {
namespace {

constexpr Color kPathFill{16, 18, 22};

// The path in its box, wrapped inside the margins; true when the box was clicked.
bool path_box(std::string_view text) {
  const float s = pixels_per_point();
  FontScope font(proportional(13.5f));
  // This leaves 528 points for the words. Measuring and painting use the same width, so the box's
  // height fits the lines as they wrap.
  const float inner = (kPathBoxWidth - 8 - 8) * s;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const ImVec2 words = ImGui::CalcTextSize(begin, end, false, inner);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size(kPathBoxWidth * s, words.y + (5 + 5) * s);
  const bool clicked = ImGui::InvisibleButton("##saved path", size);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), rgba(kPathFill), 4 * s);
  painter->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(at.x + 8 * s, at.y + 5 * s),
                   rgba(palette::text), begin, end, inner);
  return clicked;
}

bool copy_keys_pressed() {
  const ImGuiIO& io = ImGui::GetIO();
  const int c = ImGui::GetKeyIndex(ImGuiKey_C);
  // Repeat is off, so holding the keys down copies once. A key without a mapping has a negative
  // index, which must not be looked up.
  return io.KeyCtrl && c >= 0 && ImGui::IsKeyPressed(c, false);
}

}  // namespace

std::string shown_path(const std::filesystem::path& path) { return lossy_utf8(path.string()); }

void copy_path(const std::filesystem::path& path, std::optional<live::PathCopy>& copy,
               std::chrono::steady_clock::time_point now) {
  const Status copied = desktop::copy(shown_path(path));
  copy = live::PathCopy{now, copied ? std::nullopt : std::optional<std::string>(copied.error())};
}

std::string copy_line(const std::optional<live::PathCopy>& copy,
                      std::chrono::steady_clock::time_point now) {
  // A failure has no time limit: it stays until another copy replaces the record, while a success
  // gives way to the hint after two seconds.
  if (copy && copy->failure)
    return fmt::format("The path couldn't be copied: {}.", live::without_full_stops(*copy->failure));
  if (copy && now - copy->at < kCopiedShown) return "Copied.";
  return "A click on the path, or Ctrl+C, copies it.";
}

std::optional<SavedPress> saved_ui(std::string_view heading, const std::filesystem::path& path,
                                   std::optional<std::string_view> note,
                                   std::optional<live::PathCopy>& copy,
                                   std::string_view first_label) {
  wrapped(heading, strong(15), palette::text);
  space(6);
  if (note) {
    wrapped(*note, proportional(13), palette::dim_text);
    space(4);
  }
  const std::string text = shown_path(path);
  // Copying comes before the line is worked out, so the outcome shows in this same frame.
  if (path_box(text) || copy_keys_pressed()) copy_path(path, copy, std::chrono::steady_clock::now());
  // While "Copied." shows, the idle repaint (every 200 ms) brings the hint back in time.
  wrapped(copy_line(copy, std::chrono::steady_clock::now()), proportional(12.5f),
          palette::dim_text);
  space(8);
  const std::optional<std::size_t> pressed =
      button_row({{first_label, dialog_colours::confirm},
                  {kShowInFolder, dialog_colours::secondary},
                  {"Close", dialog_colours::cancel}},
                 "Esc: close");
  if (!pressed) return std::nullopt;
  // Must keep the order of the buttons above, because the result of button_row indexes it; the
  // enum's values run differently.
  constexpr SavedPress kOrder[] = {SavedPress::open, SavedPress::show_in_folder, SavedPress::close};
  return kOrder[*pressed];
}

}  // namespace melvark::gui
