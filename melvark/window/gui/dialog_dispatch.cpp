/*
 * Draws the one open box held in app.dialog and carries out what the user did in it. draw_dialog
 * picks the body by the dialog's type, runs it inside pop_up and gathers its reply in a single
 * BoxAnswer, which apply_answer runs last. Some replies go to the App directly instead: the
 * compare and curve edits, the render and video presses, the guide, and the credits and links of
 * the about box. Since those calls and the answer may replace or close the dialog, each body
 * finishes drawing first.
 */
#include "melvark/window/gui/dialog_dispatch.h"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/window/gui/dialog_about.h"
#include "melvark/window/gui/dialog_compare.h"
#include "melvark/window/gui/dialog_curve.h"
#include "melvark/window/gui/dialog_help.h"
#include "melvark/window/gui/dialog_layer.h"
#include "melvark/window/gui/dialog_list.h"
#include "melvark/window/gui/dialog_question.h"
#include "melvark/window/gui/dialog_render.h"
#include "melvark/window/gui/dialog_video.h"

namespace melvark::gui {
namespace {

// The list's row drawn as selected in the previous frame, per ImGui context (the window's one
// value kept between frames for the boxes).
std::optional<std::size_t>& kept_row() {
  // A new context starts with an empty entry. Map nodes do not move, so the returned reference
  // stays good when other contexts are added.
  static std::map<ImGuiContext*, std::optional<std::size_t>> kept;
  return kept[ImGui::GetCurrentContext()];
}

// Without a line break find gives npos, and the minimum turns that into the whole text.
std::string_view first_line(std::string_view text) {
  return text.substr(0, std::min(text.find('\n'), text.size()));
}

// Any other follow-up than quitting or opening a preset gets the delete title, so a new kind of
// live::Then needs its own test here.
std::string question_title(const live::Then& then) {
  if (std::holds_alternative<live::ThenQuit>(then)) return "Exit Corvane";
  if (std::holds_alternative<live::ThenOpenPreset>(then)) return "Open preset";
  return "Delete preset";
}

}  // namespace

// The clicked row is stored before confirm_dialog runs, so that the confirmation finds it
// selected. The dialog is checked again because drawing the box may have changed it.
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

// Names the same two boxes that draw_dialog opens without a sheet; the two places must agree. A
// dialog type added later counts as modal unless it is listed here.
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
      // Set inside the body and acted on after the pop-up is finished. The early return skips
      // apply_answer, so an answer given in the same frame as the guide press is dropped.
      bool guide = false;
      pop_up(list->title, kHelpWidth, true, [&] { guide = draw_help(rows, answer); });
      if (guide) {
        app.open_guide();
        return;
      }
    } else {
      std::optional<std::size_t>& kept = kept_row();
      // True only in a frame where the selection differs from the one last drawn: moving from row
      // 3 to row 4 scrolls once, and the next frame compares 4 with 4. The kept row must be
      // updated after this comparison.
      const bool scroll = kept != list->selected;
      kept = list->selected;
      const std::string_view title = first_line(list->title);
      // A title shorter than the whole text means a line break was found, and the extra 1 steps
      // over it: "Open\nPick one" gives the title "Open" and the intro "Pick one". Both are views
      // into list->title, so the list must stay in place until the box is drawn.
      const std::string_view intro = title.size() < list->title.size()
                                         ? std::string_view(list->title).substr(title.size() + 1)
                                         : std::string_view{};
      const ListView view{.title = title,
                          .intro = intro,
                          .rows = list->rows,
                          .selected = list->selected,
                          .scroll = scroll,
                          .kind = list->kind};
      if (pop_up(title, list_width(view), true, [&] { draw_list(view, answer); }))
        answer.answer(ActionKind::Cancel);
    }
  } else if (const auto* text = std::get_if<live::TextBox>(&dialog)) {
    // The result of pop_up is not used, so a click on the sheet does not cancel text entry.
    pop_up(text->title, kTextEntryWidth, true, [&] { draw_text_entry(*text, answer); });
  } else if (const auto* question = std::get_if<live::QuestionBox>(&dialog)) {
    if (pop_up(question_title(question->then), kQuestionWidth, true,
               [&] { draw_question(*question, answer); }))
      answer.answer(ActionKind::Cancel);
  } else if (const auto* layer = std::get_if<live::LayerBox>(&dialog)) {
    const std::size_t slot = layer->slot;
    // The current slot's name is taken from the App itself, the other slots' names from their
    // stored entries.
    const std::string& name = slot == app.current ? app.preset_name : app.slots[slot].preset_name;
    // Slots count from 0, so slot 2 is titled "Slot C".
    const std::string title = fmt::format("Slot {}: {}", static_cast<char>('A' + slot), name);
    LayerEdit edit{LayerEditKind::None, 0};
    const bool sheet = pop_up(title, kLayerWidth, true,
                              [&] { edit = draw_layer(app.slot_on[slot], app.layer_specs[slot]); });
    if (sheet) answer.answer(Action::layer_edit(LayerEditKind::Close, 0));
    if (edit.kind != LayerEditKind::None) answer.answer(Action::layer_edit(edit.kind, edit.change));
  } else if (const auto* about = std::get_if<live::AboutBox>(&dialog)) {
    std::optional<AboutPress> press;
    // Copied out because the credits press below replaces app.dialog, which ends the box that
    // `about` points to.
    const bool copied = about->copied, shown = about->credits;
    const bool sheet = pop_up("", kAboutWidth, true, [&] {
      press = draw_about(copied, shown, app.output == OutputMode::Host);
    });
    // A press inside the box goes before a click on the sheet; only without one does the sheet
    // cancel.
    if (press) {
      switch (press->kind) {
        case AboutPress::Kind::copy_details:
          answer.answer(ActionKind::CopyDetails);
          break;
        case AboutPress::Kind::credits:
          // Replaces the whole box with one whose credits flag is turned over and whose copied
          // flag is kept. `about` and `dialog` must not be read after this.
          app.dialog = live::AboutBox{copied, !shown};
          break;
        case AboutPress::Kind::close:
          answer.answer(ActionKind::Cancel);
          break;
        case AboutPress::Kind::open_link:
          // A failed open only puts its error text in the status line; either way no answer is
          // given, so this press does not close the box.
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
    // Answered after the pop-up has returned, because the body draws from the box held in
    // app.dialog.
    if (press) answer_render(app, *press);
  } else if (std::holds_alternative<live::CompareBox>(dialog)) {
    // Not modal: no sheet, hung from the top. Its edits go to the App before its answer.
    if (app.compare) {
      const CompareInput input = compare_input(app);
      CompareEdits edits;
      pop_up(
          compare_title(*app.compare), kCompareWidth, false,
          [&] { edits = draw_compare(app, input, answer); }, kCompareTop);
      // Runs whether or not the box gave an answer, since sliders can be moved in frames without a
      // command.
      apply_compare(app, edits);
    }
  } else if (std::holds_alternative<live::VideoDialog>(dialog)) {
    // ---- Make-video box (dialog_video.cpp): a click on the sheet does nothing.
    if (app.video_dialog) {
      // The start value means no press, so a frame in which nothing was clicked does not reach
      // video_box.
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
