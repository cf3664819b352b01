/*
 * Draws the box that compares two presets slider by slider, and turns the pointer and the wheel
 * into requests. compare_input gathers the frame's input, draw_compare reads the App without
 * changing it and collects CompareEdits, and apply_compare then hands those to the App; this order
 * keeps the rows steady while they are drawn. Switching sides, playing the file, closing and
 * choosing another preset go out through BoxAnswer instead. Positions run from 0 at yours to 1 at
 * theirs, and row_position works them out from the sounds each time they are drawn.
 */
#include "melvark/window/gui/dialog_compare.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "melvark/live/sliders.h"
#include "melvark/window/app.h"
#include "melvark/window/gui/paint.h"
#include "melvark/window/gui/window.h"

namespace melvark::gui {
namespace {

// These heights are used both to draw the rows and to add up their total in draw_compare
// beforehand; a row drawn at any other height would make that total wrong.
constexpr float kHeadingHeight = 24;
constexpr float kRowHeight = 26;
constexpr float kBarHeight = 32;
constexpr float kOffPanelSpace = 14;
// The rows stop short of the right edge so a scroll bar never covers the percentages.
constexpr float kRightRoom = 12;
// Where a bar runs inside its row: from this far after the left edge to this far before the right.
constexpr float kBarStart = 300, kBarEnd = 230;
constexpr double kCoarseWheel = 0.05, kFineWheel = 0.01;

// The cursor's place in points, and room for an item of that size taken there.
Rect take(float width_pt, float height_pt) {
  const float s = pixels_per_point();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The Dummy reserves the space and moves the cursor on; the caller then draws over it at the
  // returned place, which is in points on the screen.
  ImGui::Dummy(ImVec2(width_pt * s, height_pt * s));
  return {at.x / s, at.y / s, at.x / s + width_pt, at.y / s + height_pt};
}

// Two notches move a bar by 0.10, or by 0.02 in fine mode; a negative wheel gives a negative step.
double wheel_step(const CompareInput& in) { return in.wheel * (in.fine ? kFineWheel : kCoarseWheel); }

double pointer_fraction(float x0, float x1) {
  const float x = ImGui::GetIO().MousePos.x / pixels_per_point();
  // With a bar from 300 to 570, a pointer at 435 gives 0.5. The clamp matters because the grab
  // area reaches 8 points past both ends, which makes exactly 0 and 1 easy to hit. x1 must be
  // greater than x0.
  return std::clamp(static_cast<double>((x - x0) / (x1 - x0)), 0.0, 1.0);
}

// The bar's grab area: it takes the wheel, so the scroll area under it does not scroll.
Sense grab(Id id, Rect r) {
  const Sense s = sense(id, r);
  // Applies to the last item, so nothing may come between it and sense().
  ImGui::SetItemUsingMouseWheel();
  return s;
}

bool is_locked(const Compare& c, std::string_view slider) {
  return std::find(c.locked.begin(), c.locked.end(), slider) != c.locked.end();
}

// A large button of the top row: "strong" 14-point label, at least 300 x 32 points.
bool hear_button(std::string_view label, Color fill) {
  const float s = pixels_per_point();
  const float w = std::max(300.0f, width(label, strong(14)) + 26);
  const ImU32 c = paint(fill);
  ImGui::PushStyleColor(ImGuiCol_Button, c);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, paint(lighten(fill, kHoverLift)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, paint(lighten(fill, kPressLift)));
  ImGui::PushStyleColor(ImGuiCol_Text, paint(palette::text));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4 * s);
  bool clicked = false;
  {
    FontScope font(strong(14));
    // ImGui wants text closed by a zero, which a string_view does not promise, hence the copy.
    const std::string text(label);
    clicked = ImGui::Button(text.c_str(), ImVec2(w * s, 32 * s));
  }
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  return clicked;
}

// A legend after buttons `height` points high in the same row, centred on them.
void legend_after(float row_top_y, float height, std::string_view text) {
  const float s = pixels_per_point();
  ImGui::SameLine();
  // SameLine has put the cursor back at the top of the button row, so the row's bottom follows
  // from it and the height. The furthest extent so far is noted before the text is placed.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float max_before = window->DC.CursorMaxPos.y;
  const float bottom = window->DC.CursorPos.y + height * s;
  {
    FontScope font(proportional(12.5f));
    ImGui::SetCursorPosY(row_top_y + (height * s - ImGui::GetTextLineHeight()) / 2);
    hint(text);
  }
  const float end = std::max(bottom, ImGui::GetItemRectMax().y);
  // Moving the cursor by hand upsets ImGui's own line reckoning. The extent and the next line are
  // therefore set from the lower of the row's bottom and the text's, so what follows starts below
  // both.
  window->DC.CursorMaxPos.y = std::max(max_before, end);
  window->DC.CursorPos.y = end + ImGui::GetStyle().ItemSpacing.y;
}

void hear_row(const App& app, const Compare& c, BoxAnswer& answer) {
  const float top = ImGui::GetCursorPosY();
  const Color heard = dialog_colours::secondary, other = dialog_colours::cancel;
  ImGui::PushID("hear");
  // The button stands first in the condition so that it is drawn in either state; the click counts
  // only when the other side is being heard, since CompareSwitch toggles and would otherwise leave
  // the side just asked for.
  if (hear_button(fmt::format("Hear yours: {}", c.your_name), c.hearing_other ? other : heard) &&
      c.hearing_other)
    answer.answer(ActionKind::CompareSwitch);
  ImGui::SameLine();
  ImGui::SetCursorPosY(top);
  if (hear_button(fmt::format("Hear {}", c.name), c.hearing_other ? heard : other) &&
      !c.hearing_other)
    answer.answer(ActionKind::CompareSwitch);
  ImGui::PopID();
  const float s = pixels_per_point();
  if (app.file) {
    // A transport that has run to its end counts as stopped, so the button offers Play again.
    const bool playing = app.file->transport && !app.file->transport->done();
    ImGui::SameLine();
    // The 3 points centre a 26-point button beside the 32-point ones: (32 - 26) / 2.
    ImGui::SetCursorPosY(top + 3 * s);
    if (act(playing ? "\u25a0 Stop file" : "\u25b6 Play file",
            playing ? compare_colours::stop_file : dialog_colours::cancel))
      answer.answer(ActionKind::PlayStop);
    legend_after(top, 32, "Tab: switch \u00b7 Space: play the file \u00b7 or play the keys below");
  } else {
    legend_after(top, 32, "Tab: switch \u00b7 Play the keys below or your keyboard");
  }
}

// The "All at once" bar over the unlocked rows.
void mix_bar(const Compare& c, std::size_t unlocked, const CompareInput& in, CompareEdits& edits) {
  const float s = pixels_per_point();
  // The room for the scroll bar is kept free here too, so this bar lines up with those of the rows
  // below it.
  const Rect r = take(ImGui::GetContentRegionAvail().x / s - kRightRoom, kBarHeight);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float x0 = r.left + kBarStart, x1 = r.right - kBarEnd, mid = r.centre_y();
  const Sense bar = grab("all at once", {x0 - 8, r.top + 6, x1 + 8, r.bottom - 6});
  // A button held still writes nothing; without the test for movement a resting pointer would set
  // the value anew in every frame.
  if (bar.held && in.moved) edits.mix = pointer_fraction(x0, x1);
  // The wheel adds to the present position and, coming later, wins over a drag in the same frame.
  // The sum is not limited here: 0.98 and one coarse notch go out as 1.03.
  if (bar.hovered && in.wheel != 0) edits.mix = c.all_at_once + wheel_step(in);

  painter->AddRectFilled(px({r.left, r.top}), px({r.right, r.bottom}),
                         paint(compare_colours::bar_fill), 4 * s);
  text_at(painter, {r.left + 14, mid}, Anchor::left,
          fmt::format("All at once ({} not locked)", unlocked), strong(14), palette::text);
  text_at(painter, {x0 - 16, mid}, Anchor::right, "Yours", proportional(13), palette::blue);
  text_at(painter, {x1 + 16, mid}, Anchor::left, c.name, proportional(13), palette::changed);
  // Clamped for drawing, so the knob stays on its line.
  const float at = x0 + (x1 - x0) * static_cast<float>(std::clamp(c.all_at_once, 0.0, 1.0));
  painter->AddLine(px({x0, mid}), px({x1, mid}), paint(dialog_colours::line), 3 * s);
  if (at > x0)
    painter->AddRectFilled(px({x0, mid - 3}), px({at, mid + 3}), paint(palette::changed), 2 * s);
  painter->AddCircleFilled(px({at, mid}), 8 * s,
                           paint(bar.hovered || bar.held ? palette::white : compare_colours::knob));
  text_at(painter, {r.right - 4, mid}, Anchor::right, percent_text(c.all_at_once), proportional(13),
          palette::text);
}

void heading(std::string_view name, float avail) {
  const Rect r = take(avail, kHeadingHeight);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  text_at(painter, {r.left + 4, r.centre_y() + 3}, Anchor::left, name, strong(13), palette::accent);
  const float y = r.bottom - 1;
  painter->AddLine(px({r.left + 4, y}), px({r.right - 8, y}), paint(dialog_colours::line),
                   pixels_per_point());
}

// Handles one row's input first and paints after, so the hover colours belong to this frame. The
// index makes the row's IDs unique, and the slider's name is copied into the edit, which outlives
// the drawing.
void slider_row(const App& app, const Compare& c, std::size_t index, std::string_view slider,
                float avail, const CompareInput& in, CompareEdits& edits) {
  const float s = pixels_per_point();
  const ParamId id = live::slider_id(slider);
  const Rect r = take(avail, kRowHeight);
  const float x0 = r.left + kBarStart, x1 = r.right - kBarEnd, mid = r.centre_y();
  // Worked out from the sound as it is now, so the row also follows changes made by the All at
  // once bar or by other means.
  const double t = row_position(c.yours, c.params, app.params, id);
  const int n = static_cast<int>(index);

  const Sense bar = grab(Id("row", n), {x0 - 8, r.top + 4, x1 + 8, r.bottom - 4});
  if (bar.held && in.moved) edits.single = {std::string(slider), pointer_fraction(x0, x1)};
  if (bar.hovered && in.wheel != 0) edits.single = {std::string(slider), t + wheel_step(in)};
  const Rect lock_box{r.left + 11 - 7, mid - 7, r.left + 11 + 7, mid + 7};
  // The 14-point box is widened by 3 points on each side to be easier to hit. It ends 21 points
  // from the left edge, far from the bar's area, which starts at 292, so the two never compete for
  // a click.
  const Sense lock = sense(Id("lock", n), {lock_box.left - 3, lock_box.top - 3, lock_box.right + 3,
                                           lock_box.bottom + 3});
  // Asks for the same thing whether the row is locked or not; the tick drawn below shows the state
  // from before the click.
  if (lock.clicked) edits.lock = std::string(slider);
  const bool locked = is_locked(c, slider);

  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Painted before the texts and the bar, since later shapes cover earlier ones; for the same
  // reason the knob comes after both end dots.
  if (bar.hovered || bar.held)
    painter->AddRectFilled(px({r.left, r.top}), px({r.right, r.bottom}),
                           paint(compare_colours::row_hover), 3 * s);
  painter->AddRect(px({lock_box.left, lock_box.top}), px({lock_box.right, lock_box.bottom}),
                   paint(lock.hovered ? palette::white : palette::dim_text), 2 * s, 0, s);
  if (locked)
    painter->AddRectFilled(px({r.left + 11 - 4, mid - 4}), px({r.left + 11 + 4, mid + 4}),
                           paint(palette::accent));
  text_at(painter, {r.left + 28, mid}, Anchor::left, live::label(id), proportional(13.5f),
          locked ? palette::accent : palette::text);
  text_at(painter, {x0 - 16, mid}, Anchor::right, side_text(c.yours, id), proportional(12.5f),
          palette::blue);
  text_at(painter, {x1 + 16, mid}, Anchor::left, side_text(c.params, id), proportional(12.5f),
          palette::changed);
  const float at = x0 + (x1 - x0) * static_cast<float>(t);
  painter->AddLine(px({x0, mid}), px({x1, mid}), paint(dialog_colours::line), 2 * s);
  if (at > x0)
    painter->AddRectFilled(px({x0, mid - 2}), px({at, mid + 2}), paint(palette::changed), 2 * s);
  painter->AddCircleFilled(px({x0, mid}), 4 * s, paint(palette::blue));
  painter->AddCircleFilled(px({x1, mid}), 4 * s, paint(palette::changed));
  painter->AddCircleFilled(px({at, mid}), 6 * s,
                           paint(bar.hovered || bar.held ? palette::white : compare_colours::knob));
  text_at(painter, {r.right - 4, mid}, Anchor::right,
          fmt::format("{}  {}", side_text(app.params, id), percent_text(t)), proportional(12.5f),
          t > 0 ? palette::text : palette::dim_text);
  if (lock.hovered) show_tip("locked: the row above (All at once) leaves it where you set it");
}

// The settings on none of the panels: taken whole from one side.
void off_panel_row(const App& app, const Compare& c, float avail, CompareEdits& edits) {
  const float s = pixels_per_point();
  heading("Not on the screen", avail);
  // Together with the heading and the row this makes 24 + 14 + 26 = 64 points, the amount
  // draw_compare adds for the section.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + kOffPanelSpace * s);
  const float top = ImGui::GetCursorPosY();
  const Rect cell = take(272, kRowHeight);
  words_in({cell.left, cell.centre_y() - 11, cell.right, cell.centre_y() + 11},
           "Character seed, and the settings not on the panels", proportional(13.5f), palette::text);
  const bool theirs = app.compare_off_panel_theirs();
  ImGui::SameLine(0, 8 * s);
  ImGui::SetCursorPosY(top);
  // As in hear_row, the button is drawn either way and a click on the side already chosen asks for
  // nothing.
  if (act("Yours", theirs ? dialog_colours::cancel : dialog_colours::secondary) && theirs)
    edits.off_panel_theirs = false;
  ImGui::SameLine(0, 8 * s);
  ImGui::SetCursorPosY(top);
  if (act(fmt::format("{}'s", c.name), theirs ? dialog_colours::secondary : dialog_colours::cancel) &&
      !theirs)
    edits.off_panel_theirs = true;
  ImGui::SameLine(0, 12 * s);
  {
    FontScope font(proportional(12.5f));
    ImGui::SetCursorPosY(top + (kRowHeight * s - ImGui::GetTextLineHeight()) / 2);
    hint("One or the other: a seed has no in-between.");
  }
  ImGui::SetCursorPosY(top + kRowHeight * s);
  // Moving the cursor alone does not extend the scroll area; an item, even an empty one, makes
  // ImGui count the height down to here.
  ImGui::Dummy(ImVec2(0, 0));
}

struct LastRowButton {
  std::string_view label;
  Color fill;
  std::string_view tip;
};

}  // namespace

int whole_wheel_steps(float wheel) {
  if (wheel == 0) return 0;
  const int steps = static_cast<int>(std::lround(wheel));
  return steps != 0 ? steps : (wheel > 0 ? 1 : -1);
}

CompareInput compare_input(const App& app) {
  const ImGuiIO& io = ImGui::GetIO();
  const FrameInput& frame = frame_input();
  CompareInput in;
  // Steps already counted for the frame go first; ImGui's own wheel value is used when there are
  // none.
  in.wheel = static_cast<float>(frame.wheel_steps != 0 ? frame.wheel_steps
                                                       : whole_wheel_steps(io.MouseWheel));
  in.fine = app.fine || io.KeyShift || io.KeyAlt || io.KeyCtrl;
  // The click is included so that pressing on a bar without moving the pointer still sends it
  // there.
  in.moved = frame.pointer_activity || io.MouseDelta.x != 0 || io.MouseDelta.y != 0 ||
             io.MouseClicked[0];
  return in;
}

std::string compare_title(const Compare& compare) {
  return fmt::format("Compare {} with {}", compare.your_name, compare.name);
}

// Measures how far the present sound has gone from yours to theirs, by whichever part of the
// slider differs most: its value or one of its curve bars. With yours 20, theirs 60 and now 30 the
// answer is 10 / 40 = 0.25, and with the ends exchanged and now 50 it is -10 / -40, again 0.25. A
// present value outside the two is held at the nearer end.
double row_position(const Params& yours, const Params& theirs, const Params& now, ParamId id) {
  auto bars = [&](const Params& p) {
    const std::optional<CurveBars> b = p.curve(id);
    return b ? *b : CurveBars{};
  };
  // A sound without a curve for this slider counts as having default bars, so a curve on one side
  // only can still be measured.
  const CurveBars yb = bars(yours), tb = bars(theirs), nb = bars(now);
  double y = yours.value(id), th = theirs.value(id), cur = now.value(id);
  double widest = std::abs(th - y);
  for (std::size_t k = 0; k < kCurveBars; ++k) {
    const double d = std::abs(tb[k] - yb[k]);
    // All three readings change together, so the fraction never mixes the value of one with a bar
    // of another. On a tie the later bar wins.
    if (d >= widest) {
      widest = d;
      y = yb[k];
      th = tb[k];
      cur = nb[k];
    }
  }
  // Guards the division below when the two sides agree. It is written with a negation so that a
  // NaN difference ends here as well.
  if (!(widest >= 1e-12)) return 0;
  // Plus zero: a row at yours whose theirs lies below reads 0, not -0.
  return std::clamp((cur - y) / (th - y), 0.0, 1.0) + 0.0;
}

// With n at 1 the endings change places: "1 slider differs", but "3 sliders differ". The count
// includes one for the off-panel settings when they differ.
std::string count_line(std::size_t n, std::string_view their_name) {
  if (n == 0) return "No slider differs: the two are the same piano.";
  return fmt::format(
      "{} slider{} differ{}. Each row goes from yours on the left to {}'s on the right: drag it, or "
      "turn the wheel over it.",
      n, n == 1 ? "" : "s", n == 1 ? "s" : "", their_name);
}

// Whole percents: a row between two values lands on fractions like 0.4985714285714285.
std::string percent_text(double fraction) {
  // Padded to three digits so the column keeps its width: 0.07 gives "  7%". Adding zero turns a
  // rounded -0 into 0.
  return fmt::format("{:3.0f}%", std::round(fraction * 100) + 0.0);
}

std::string side_text(const Params& sound, ParamId id) {
  if (sound.curve(id)) return "curve";
  // The knob's text may carry blanks around it, which would push it off the anchored edge, so both
  // ends are trimmed; text of nothing but blanks becomes empty.
  const std::string text = live::knob_text(sound.value(id), kParamTable[id.row]);
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\n\r");
  return text.substr(first, last - first + 1);
}

// Short content keeps its own height; long content is cut to a limit between 72 and 480 points and
// scrolls.
float compare_rows_height(float content, float viewport_height) {
  const float limit = std::clamp(scroll_limit(viewport_height) - 150, 72.0f, 480.0f);
  return std::min(content, limit);
}

CompareEdits draw_compare(const App& app, const CompareInput& in, BoxAnswer& answer) {
  CompareEdits edits;
  if (!app.compare) return edits;
  // Refers to the App's own comparison, so nothing called while drawing may replace it; the
  // changes wait for apply_compare.
  const Compare& c = *app.compare;
  const float s = pixels_per_point();

  hear_row(app, c, answer);
  if (c.layered)
    wrapped(fmt::format("{} has layers: compared with its first layer.", c.name), proportional(13),
            palette::dim_text);
  space(4);
  wrapped(count_line(c.differing.size() + (c.hidden_differ ? 1 : 0), c.name), proportional(13),
          palette::text);
  space(4);

  std::size_t unlocked = 0;
  for (const auto& row : c.differing) unlocked += is_locked(c, row.second) ? 0 : 1;
  // With every row locked the bar would have nothing to move, so it is left out together with its
  // hint.
  if (unlocked > 0) {
    mix_bar(c, unlocked, in, edits);
    FontScope font(proportional(12.5f));
    hint("Tick a row's lock box to keep it where you set it by hand.");
    space(2);
  }

  // The rows' height is known before they are drawn: headings, rows and the off-panel section.
  std::size_t headings = 0;
  // A heading comes wherever the panel differs from the row before, the same test as in the
  // drawing loop below. Rows of one panel must stand together, or its heading appears twice.
  for (std::size_t i = 0; i < c.differing.size(); ++i)
    if (i == 0 || c.differing[i].first != c.differing[i - 1].first) ++headings;
  // Ten rows under two panels make 2 * 24 + 10 * 26 = 308 points, and the off-panel section brings
  // that to 372.
  float content = headings * kHeadingHeight + c.differing.size() * kRowHeight;
  if (c.hidden_differ) content += kHeadingHeight + kOffPanelSpace + kRowHeight;
  const float shown = compare_rows_height(content, ImGui::GetIO().DisplaySize.y / s);
  if (content > 0) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
    // Spacing between items would add to each row and make the content taller than the sum above.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::BeginChild("compare rows", ImVec2(kCompareWidth * s, shown * s), false,
                      content > shown ? 0 : ImGuiWindowFlags_NoScrollbar);
    const float avail = ImGui::GetContentRegionAvail().x / s - kRightRoom;
    for (std::size_t i = 0; i < c.differing.size(); ++i) {
      const auto& [panel, slider] = c.differing[i];
      if (i == 0 || panel != c.differing[i - 1].first) heading(panel, avail);
      slider_row(app, c, i, slider, avail, in, edits);
    }
    if (c.hidden_differ) off_panel_row(app, c, avail, edits);
    ImGui::EndChild();
    // Pushed before the child began, so popped after it has ended.
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
  }

  space(8);
  const float top = ImGui::GetCursorPosY();
  const LastRowButton buttons[] = {
      {"Keep and close", dialog_colours::confirm,
       "The sliders stay as set here. Undo afterwards takes them all back."},
      {"Put all back", dialog_colours::cancel, "Every slider back to yours, as when this was opened."},
      {"Save as new preset\u2026", dialog_colours::cancel, ""},
      {"Compare with another\u2026", dialog_colours::cancel, ""},
  };
  // The switch below goes by position in the array, so a button moved there needs its case moved
  // too.
  for (std::size_t i = 0; i < std::size(buttons); ++i) {
    if (i > 0) ImGui::SameLine();
    // Each button starts again from the row's own height, which keeps all four level.
    ImGui::SetCursorPosY(top);
    ImGui::PushID(static_cast<int>(i));
    const bool clicked = act(buttons[i].label, buttons[i].fill);
    if (!buttons[i].tip.empty() && ImGui::IsItemHovered()) show_tip(buttons[i].tip);
    ImGui::PopID();
    if (!clicked) continue;
    switch (i) {
      // Keeping needs no edit of its own: the sliders already stand as set, so closing the box is
      // enough.
      case 0: answer.answer(ActionKind::Cancel); break;
      case 1: edits.put_back = true; break;
      case 2: edits.save_new = true; break;
      default: answer.answer(ActionKind::Compare); break;
    }
  }
  legend_after(top, 26, "Esc: keep and close");
  return edits;
}

// Call it after draw_compare has returned, since these calls may change what the rows were drawn
// from. Edits left empty do nothing. A single row goes before the mix, and the mix asks again
// whether a comparison is still open.
void apply_compare(App& app, const CompareEdits& edits) {
  if (edits.single) app.compare_set(edits.single->first, edits.single->second);
  if (edits.mix && app.compare) app.compare_mix(*edits.mix);
  if (edits.lock) app.compare_lock(*edits.lock);
  if (edits.off_panel_theirs) app.compare_off_panel(*edits.off_panel_theirs);
  if (edits.put_back) app.compare_put_back();
  if (edits.save_new) app.compare_save_new();
}

}  // namespace melvark::gui
