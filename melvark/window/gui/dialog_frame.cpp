#include "melvark/window/gui/dialog_frame.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/window/gui/dialog_about.h"
#include "melvark/window/gui/dialog_curve.h"
#include "melvark/window/gui/dialog_compare.h"
#include "melvark/window/gui/dialog_help.h"
#include "melvark/window/gui/dialog_layer.h"
#include "melvark/window/gui/dialog_list.h"
#include "melvark/window/gui/dialog_question.h"
#include "melvark/window/gui/dialog_render.h"
#include "melvark/window/gui/dialog_video.h"

namespace melvark::gui {
namespace {

ImU32 rgba(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// The list's row drawn as selected in the previous frame, per ImGui context (the window's one
// value kept between frames for the boxes).
std::optional<std::size_t>& kept_row() {
  static std::map<ImGuiContext*, std::optional<std::size_t>> kept;
  return kept[ImGui::GetCurrentContext()];
}

std::string_view first_line(std::string_view text) {
  return text.substr(0, std::min(text.find('\n'), text.size()));
}

std::string question_title(const live::Then& then) {
  if (std::holds_alternative<live::ThenQuit>(then)) return "Exit Corvane";
  if (std::holds_alternative<live::ThenOpenPreset>(then)) return "Open preset";
  return "Delete preset";
}

}  // namespace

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
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), screen, rgba(dialog_colours::sheet));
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
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, (limit + 10 + 14) * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16 * s, 10 * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 2 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6 * s);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgba(dialog_colours::box));
  ImGui::PushStyleColor(ImGuiCol_Border, rgba(dialog_colours::border));
  const std::string name = "over the sheet##" + std::string(title);
  ImGui::Begin(name.c_str(), nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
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

void apply_answer(App& app, const BoxAnswer& answer) {
  switch (answer.kind) {
    case BoxAnswer::Kind::nothing:
      return;
    case BoxAnswer::Kind::choose_row:
      if (app.dialog)
        if (live::ListBox* list = std::get_if<live::ListBox>(&*app.dialog))
          list->selected = answer.row;
      app.confirm_dialog();
      return;
    case BoxAnswer::Kind::action:
      app.run_action(answer.action);
      return;
  }
}

bool is_modal(const live::Dialog& dialog) {
  return !std::holds_alternative<live::CurveBox>(dialog) &&
         !std::holds_alternative<live::CompareBox>(dialog);
}

void draw_dialog(Kit&, App& app) {
  if (!app.dialog) return;
  BoxAnswer answer;
  const live::Dialog& dialog = *app.dialog;
  if (const auto* list = std::get_if<live::ListBox>(&dialog)) {
    if (list->kind == live::ListKind::Help) {
      // A click on the sheet leaves Help open; User guide closes it itself.
      const std::vector<live::ShownHelpRow> rows = app.help_rows();
      bool guide = false;
      pop_up(list->title, kHelpWidth, true, [&] { guide = draw_help(rows, answer); });
      if (guide) {
        app.open_guide();
        return;
      }
    } else {
      std::optional<std::size_t>& kept = kept_row();
      const bool scroll = kept != list->selected;
      kept = list->selected;
      const std::string_view title = first_line(list->title);
      const std::string_view intro = title.size() < list->title.size()
                                         ? std::string_view(list->title).substr(title.size() + 1)
                                         : std::string_view{};
      const ListView view{.title = title, .intro = intro, .rows = list->rows,
                          .selected = list->selected, .scroll = scroll, .kind = list->kind};
      if (pop_up(title, list_width(view), true, [&] { draw_list(view, answer); }))
        answer.answer(ActionKind::Cancel);
    }
  } else if (const auto* text = std::get_if<live::TextBox>(&dialog)) {
    pop_up(text->title, kTextEntryWidth, true, [&] { draw_text_entry(*text, answer); });
  } else if (const auto* question = std::get_if<live::QuestionBox>(&dialog)) {
    if (pop_up(question_title(question->then), kQuestionWidth, true,
               [&] { draw_question(*question, answer); }))
      answer.answer(ActionKind::Cancel);
  } else if (const auto* layer = std::get_if<live::LayerBox>(&dialog)) {
    const std::size_t slot = layer->slot;
    const std::string& name = slot == app.current ? app.preset_name : app.slots[slot].preset_name;
    const std::string title = fmt::format("Slot {}: {}", static_cast<char>('A' + slot), name);
    LayerEdit edit{kNoLayerEdit, 0};
    const bool sheet = pop_up(title, kLayerWidth, true, [&] {
      edit = draw_layer(app.slot_on[slot], app.layer_specs[slot]);
    });
    if (sheet) answer.answer(Action::layer_edit(6, 0));
    if (edit.kind != kNoLayerEdit) answer.answer(Action::layer_edit(edit.kind, edit.change));
  } else if (const auto* about = std::get_if<live::AboutBox>(&dialog)) {
    std::optional<AboutPress> press;
    const bool copied = about->copied, shown = about->credits;
    const bool sheet = pop_up("", kAboutWidth, true, [&] {
      press = draw_about(copied, shown, app.output == OutputMode::Host);
    });
    if (press) {
      switch (press->kind) {
        case AboutPress::Kind::copy_details:
          answer.answer(ActionKind::CopyDetails);
          break;
        case AboutPress::Kind::credits:
          app.dialog = live::AboutBox{copied, !shown};
          break;
        case AboutPress::Kind::close:
          answer.answer(ActionKind::Cancel);
          break;
        case AboutPress::Kind::open_link:
          if (auto opened = desktop::open(press->link); !opened) app.status = opened.error();
          break;
      }
    } else if (sheet) {
      answer.answer(ActionKind::Cancel);
    }
  } else if (const auto* curve = std::get_if<live::CurveBox>(&dialog)) {
    // No sheet: the screen stays live; the edits are applied before the answer is run.
    curve_arm(app, *curve, curve_pointer_now(), answer);
  } else if (std::holds_alternative<live::RenderBox>(dialog)) {
    // A click on the sheet leaves the render box open.
    std::optional<SavedPress> press;
    pop_up(kRenderTitle, kRenderWidth, true,
           [&] { press = draw_render(std::get<live::RenderBox>(*app.dialog)); });
    if (press) answer_render(app, *press);
  } else if (std::holds_alternative<live::CompareBox>(dialog)) {
    // Not modal: no sheet, hung from the top. Its edits go to the App before its answer.
    if (app.compare) {
      const CompareInput input = compare_input(app);
      CompareEdits edits;
      pop_up(compare_title(*app.compare), kCompareWidth, false,
             [&] { edits = draw_compare(app, input, answer); }, kCompareTop);
      apply_compare(app, edits);
    }
  } else if (std::holds_alternative<live::VideoDialog>(dialog)) {
    // ---- Make-video box (dialog_video.cpp): a click on the sheet does nothing.
    if (app.video_dialog) {
      std::uint8_t press = kNoVideoPress;
      const VideoView view{app.own_folder().string()};
      pop_up("Make a song video", kVideoWidth, true,
             [&] { press = draw_video(*app.video_dialog, view); });
      if (press != kNoVideoPress) app.video_box(press);
    }
  }
  // The other boxes are not drawn yet; their keys still work.
  apply_answer(app, answer);
}

}  // namespace melvark::gui
