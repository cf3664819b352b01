#include "melvark/window/gui/dialog_frame.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "melvark/window/gui/paint.h"

namespace melvark::gui {
namespace {

// A box is measured unseen for its first frames: the first lays it out, the second sizes its
// tables' columns from what the first measured, and the box is fitted to that.
constexpr int kUnseenFrames = 2;
int settling_frame = -1;

}  // namespace

bool box_settling() { return settling_frame == ImGui::GetFrameCount(); }

FontScope::FontScope(Font font) {
  const FontUse use = kit().fonts.use(font);
  if (!use.font) return;
  font_ = use.font;
  scale_ = use.font->Scale;
  use.font->Scale = use.size_px / use.font->FontSize;
  ImGui::PushFont(use.font);
}

FontScope::~FontScope() {
  if (!font_) return;
  ImGui::PopFont();
  static_cast<ImFont*>(font_)->Scale = scale_;
}

float scroll_limit(float screen_height) { return std::max(screen_height - 24 - 24, 60.0f); }

bool pop_up(std::string_view title, float width, bool modal, const std::function<void()>& body,
            std::optional<float> top) {
  const float s = pixels_per_point();
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  const std::string name = "over the sheet##" + std::string(title);
  // A box opening again was last seen at its old size; it too is measured unseen first. While
  // the box is unseen the sheet is not painted either, so the screen dims as the box shows.
  ImGuiWindow* before = ImGui::FindWindowByName(name.c_str());
  const bool opening = before == nullptr || !before->WasActive;
  if (opening && before != nullptr) before->HiddenFramesCannotSkipItems = kUnseenFrames + 1;
  const bool unseen = opening || before->HiddenFramesCannotSkipItems > 1;
  if (unseen) settling_frame = ImGui::GetFrameCount();
  bool sheet_clicked = false;
  if (modal) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(screen);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin("##dialog sheet", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar(3);
    // Over the screen, under the box: the order is set anew each frame, so a click on the sheet
    // never lifts it over the box.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    if (!unseen) {
      ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), screen,
                                                rgba(dialog_colours::sheet));
    }
    sheet_clicked = ImGui::InvisibleButton("##sheet", ImVec2(std::max(screen.x, 1.0f),
                                                             std::max(screen.y, 1.0f)));
    ImGui::End();
  }

  if (top)
    ImGui::SetNextWindowPos(ImVec2(screen.x / 2, *top * s), ImGuiCond_Always, ImVec2(0.5f, 0));
  else
    ImGui::SetNextWindowPos(ImVec2(screen.x / 2, screen.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
  // The outer scroll area is the box itself: its content is capped at the limit, margins added.
  const float limit = scroll_limit(screen.y / s);
  // A box's first frame is measured unseen. Given its width there, text that wraps at the box's
  // edge is measured at that width rather than one character a line, and the box opens at the
  // size it keeps instead of tall for a frame.
  // The padding is whole pixels: in pixel fractions (at 1.07 or 1.25 points a pixel) the box's
  // size and its content's came out a hair apart, and a box whose content fits showed an empty
  // scroll bar.
  const ImVec2 padding(std::round(16 * s), std::round(10 * s));
  ImGui::SetNextWindowSize(ImVec2(std::round(width * s) + 2 * padding.x, 0), ImGuiCond_Appearing);
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0),
                                      ImVec2(FLT_MAX, std::round((limit + 14) * s) + padding.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 2 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6 * s);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgba(dialog_colours::box));
  ImGui::PushStyleColor(ImGuiCol_Border, rgba(dialog_colours::border));
  ImGui::Begin(name.c_str(), nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  ImGuiWindow* box = ImGui::GetCurrentWindow();
  if (opening && before == nullptr) box->HiddenFramesCannotSkipItems = kUnseenFrames;
  ImGui::BringWindowToDisplayFront(box);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width * s);
  ImGui::Dummy(ImVec2(width * s, 0));
  space(0);  // the width alone takes no line
  if (!title.empty()) {
    {
      FontScope font(strong(14));
      ImGui::PushStyleColor(ImGuiCol_Text, rgba(palette::text));
      ImGui::TextUnformatted(title.data(), title.data() + title.size());
      ImGui::PopStyleColor();
    }
    space(6);
  }
  body();
  space(4);
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopTextWrapPos();
  ImGui::End();
  return sheet_clicked;
}

std::optional<std::size_t> button_row(std::initializer_list<RowButton> buttons,
                                      std::string_view legend) {
  const float s = pixels_per_point();
  std::optional<std::size_t> clicked;
  const float top = ImGui::GetCursorPosY();
  std::size_t i = 0;
  for (const RowButton& b : buttons) {
    if (i > 0) ImGui::SameLine();
    ImGui::SetCursorPosY(top);
    ImGui::PushID(static_cast<int>(i));
    if (act(b.label, b.fill)) clicked = i;
    ImGui::PopID();
    ++i;
  }
  if (!legend.empty()) {
    // The legend is centred on the buttons; a legend moved down must not make the row taller.
    ImGui::SameLine();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float max_before = window->DC.CursorMaxPos.y;
    const float row_bottom = window->DC.CursorPos.y + 26 * s;
    float legend_bottom = 0;
    {
      FontScope font(proportional(12.5f));
      ImGui::SetCursorPosY(top + (26 * s - ImGui::GetTextLineHeight()) / 2);
      hint(legend);
      legend_bottom = ImGui::GetItemRectMax().y;
    }
    const float bottom = std::max(row_bottom, legend_bottom);
    window->DC.CursorMaxPos.y = std::max(max_before, bottom);
    window->DC.CursorPos.y = bottom + ImGui::GetStyle().ItemSpacing.y;
  }
  return clicked;
}

void space(float points) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y +
                       points * pixels_per_point());
}

void wrapped(std::string_view text, Font font, Color colour) {
  FontScope scope(font);
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(colour));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
}

void line(std::string_view text, Font font, Color colour) {
  FontScope scope(font);
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

}  // namespace melvark::gui
