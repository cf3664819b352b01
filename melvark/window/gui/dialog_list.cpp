/*
 * Draws a scrolling list of rows with headings, tick marks and descriptions, and reports a clicked
 * row or Cancel through the answer. Each row's text is taken apart by one parser, used both for
 * measuring and for drawing. Every frame the rows are measured first, the height is then limited
 * to the screen, and only then is the scroll area opened. A wide list puts descriptions in a
 * second column; a narrow one shows a single description below the rows. Positions are worked out
 * in points and turned into pixels at the ImGui calls.
 */
#include "melvark/window/gui/dialog_list.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "melvark/window/gui/paint.h"

namespace melvark::gui {
namespace {

constexpr Color kHeading{143, 166, 200};
constexpr Color kHovered{37, 40, 46};
constexpr float kListHeadingHeight = 34, kListRowHeight = 24;
const Font kName = proportional(13.5f);
const Font kDescription = proportional(13);

// The longest start of `text` that fits `room` points with "…" after it.
std::string cut_to(std::string_view text, float room, Font font) {
  if (width(text, font) <= room) return std::string(text);
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut never splits a character:
    // for "né", three bytes long, end goes from 3 to 1 and "n…" is tried.
    --end;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string tried = std::string(text.substr(0, end)) + "\u2026";
    if (width(tried, font) <= room) return tried;
  }
  return "\u2026";
}

// Rows in whole pixels: ImGui floors each line's end, so at a scale where a row ends in a
// fraction the rows' total varied with the scroll position and the last row stayed cut by a
// pixel or two at the end of the list.
float whole_pixels(float pixels) { return std::round(pixels); }

float description_area_height() {
  // The line height depends on the font in force, so this must be the font draw_list later writes
  // the description in.
  FontScope font(kName);
  return 3 * ImGui::GetTextLineHeight() / pixels_per_point() + 2;
}

}  // namespace

bool narrow_list(live::ListKind kind) { return kind == live::ListKind::Presets; }

float list_width(const ListView& view) { return narrow_list(view.kind) ? 600 : 1180; }

bool is_heading(std::string_view key) { return key.size() >= 8 && key.starts_with("heading:"); }

// Splits at the first tab: "(•) Hall\tLong" gives the name "Hall", ticked, with the description
// "Long". Without a tab there is no description, and without a prefix `ticked` stays empty, which
// means no mark at all rather than an unticked one. The name is a view into `text`, which must
// outlive it.
RowText row_text(std::string_view text) {
  RowText out;
  const std::size_t tab = text.find('\t');
  out.name = text.substr(0, tab);
  if (tab != std::string_view::npos) out.description = text.substr(tab + 1);
  if (out.name.starts_with("(\u2022) ")) {
    out.ticked = true;
    out.name.remove_prefix(std::string_view("(\u2022) ").size());
  } else if (out.name.starts_with("( ) ")) {
    out.ticked = false;
    out.name.remove_prefix(4);
  }
  return out;
}

// Works in points, item spacing included. With a spacing of 4, a heading and two rows make 38 + 28
// + 28 = 94, counting the gap after the last row. A single heading anywhere indents all the rows.
ListMeasure measure_list(const live::ListRows& rows, float item_spacing) {
  ListMeasure m;
  float widest = 0;
  for (const auto& [key, text] : rows) {
    if (is_heading(key)) {
      m.indent = 16;
      m.height += kListHeadingHeight + item_spacing;
      continue;
    }
    m.height += kListRowHeight + item_spacing;
    const RowText t = row_text(text);
    // The name as laid out, tick prefix and all.
    if (t.description) widest = std::max(widest, width(text.substr(0, text.find('\t')), kName));
  }
  // A widest name of 200 points gives a column of 224; one of 400 is held to 320 and gives 344.
  m.name_column = std::clamp(widest, 80.0f, 320.0f) + 24;
  m.rows_height = m.height;
  m.height = std::min(m.height, 640.0f);
  return m;
}

float rows_limit(float viewport_height, bool narrow, float description_height) {
  // A screen 700 points high leaves 652 inside the margins: 522 for a wide list's rows, or 470 for
  // a narrow one with a 50 point description area.
  float limit = std::max(viewport_height - 24 - 24, 60.0f);
  limit -= narrow ? 132 + description_height : 130;
  return std::clamp(limit, 72.0f, 640.0f);
}

void draw_list(const ListView& view, BoxAnswer& answer) {
  const float s = pixels_per_point();
  const bool narrow = narrow_list(view.kind);
  const float spacing = ImGui::GetStyle().ItemSpacing.y / s;
  if (!view.intro.empty()) {
    wrapped(view.intro, proportional(13), palette::dim_text);
    space(4);
  }
  const ListMeasure m = measure_list(view.rows, spacing);
  const float area = narrow ? description_area_height() : 0;
  const float limit = rows_limit(ImGui::GetIO().DisplaySize.y / s, narrow, area);
  const float shown = std::min(m.height, limit);
  const float box_width = list_width(view);
  std::optional<std::size_t> hovered;

  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  // The bar follows the rows' whole height: the capped one equals the area's greatest height, so
  // a list longer than 640 points would scroll without a bar.
  ImGui::BeginChild("rows", ImVec2(box_width * s, shown * s), false,
                    m.rows_height - spacing > shown ? 0 : ImGuiWindowFlags_NoScrollbar);
  ImGui::PopStyleColor();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float avail = ImGui::GetContentRegionAvail().x / s;
  for (std::size_t i = 0; i < view.rows.size(); ++i) {
    const auto& [key, text] = view.rows[i];
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float left = at.x / s, top = at.y / s;
    if (is_heading(key)) {
      ImGui::Dummy(ImVec2(avail * s, whole_pixels(kListHeadingHeight * s)));
      const float line_y = top + kListHeadingHeight - 11;
      float x = left + 8;
      const std::string_view name = row_text(text).name;
      // Drawn character by character to add 1.2 points between letters. `n` is the character's
      // length in bytes; only single-byte ones are put in capitals, as toupper handles one byte at
      // a time.
      for (std::size_t c = 0; c < name.size();) {
        std::size_t n = 1;
        while (c + n < name.size() && (static_cast<unsigned char>(name[c + n]) & 0xC0) == 0x80) ++n;
        std::string one(name.substr(c, n));
        if (n == 1) one[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(one[0])));
        text_at(painter, {x, line_y}, Anchor::left, one, strong(11), kHeading);
        x += width(one, strong(11)) + 1.2f;
        c += n;
      }
      if (x + 9 < left + avail - 8)
        painter->AddLine(ImVec2((x + 9) * s, line_y * s),
                         ImVec2((left + avail - 8) * s, line_y * s), paint(dialog_colours::line),
                         1 * s);
      // Headings stop here, before the hover and click test, so they can never be chosen.
      continue;
    }
    const Rect r{left, top, left + avail, top + kListRowHeight};
    const Sense sensed = sense(Id("row", static_cast<int>(i)), r);
    ImGui::Dummy(ImVec2(avail * s, whole_pixels(kListRowHeight * s)));
    if (sensed.hovered) hovered = i;
    if (i == view.selected)
      painter->AddRectFilled(at, ImVec2(r.right * s, r.bottom * s),
                             paint(dialog_colours::secondary), 3 * s);
    else if (sensed.hovered)
      painter->AddRectFilled(at, ImVec2(r.right * s, r.bottom * s), paint(kHovered), 3 * s);
    const RowText t = row_text(text);
    float start = left + 8 + m.indent;
    // Tests whether the row has a mark at all; its state is *t.ticked. The mark takes 14 points
    // and a gap of 10.
    if (t.ticked) {
      tick_mark(painter, {start, r.centre_y() - 7, start + 14, r.centre_y() + 7}, *t.ticked,
                sensed.hovered);
      start += 24;
    }
    const bool columns = !narrow && t.description;
    // With left at 0, an indent of 16 and a name column of 224, the name runs from 24 to 236 and
    // the description starts at 248.
    const float name_end = columns ? start + m.name_column - 12 : r.right - 8;
    words_in({start, r.top, name_end, r.bottom}, t.name, kName, palette::text);
    if (columns) {
      const float from = start + m.name_column;
      const float room = std::max(r.right - 8 - from, 10.0f);
      const std::string shown_text = cut_to(*t.description, room, kDescription);
      words_in({from, r.top, from + room, r.bottom}, shown_text, kDescription, palette::dim_text);
      if (sensed.hovered && shown_text.size() != t.description->size()) show_tip(*t.description);
    }
    if (sensed.clicked) answer.choose(i);
    // Centres the row just laid out. Done only on request, since doing it every frame would undo
    // the user's own scrolling.
    if (i == view.selected && view.scroll) ImGui::SetScrollHereY(0.5f);
  }
  ImGui::EndChild();

  if (narrow) {
    space(4);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + box_width * s, at.y),
                                        paint(dialog_colours::line), 1 * s);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6 * s);
    const std::size_t shown_row = hovered.value_or(view.selected);
    std::string_view description;
    // The selected index may lie past the end of the rows, so it is checked before use.
    if (shown_row < view.rows.size() && !is_heading(view.rows[shown_row].first))
      description = row_text(view.rows[shown_row].second).description.value_or("");
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // Reserved even without a description, so the box keeps its height as the pointer moves from
    // row to row.
    ImGui::Dummy(ImVec2(box_width * s, area * s));
    if (!description.empty()) {
      FontScope font(kName);
      // Three lines at most: the text is cut until it wraps into three.
      std::string cut(description);
      const float wrap = box_width * s;
      const float three = 3 * ImGui::GetTextLineHeight() + 1;
      while (!cut.empty() &&
             ImGui::CalcTextSize(cut.c_str(), nullptr, false, wrap).y > three) {
        std::size_t end = cut.size() - 1;
        // From the second pass on the text already ends in "…", so the character before it is the
        // one to drop: "abc…" becomes "ab…". Otherwise the loop would keep removing and adding the
        // same ellipsis.
        if (cut.ends_with("\u2026")) end = cut.size() - std::string_view("\u2026").size() - 1;
        while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
        cut = cut.substr(0, end) + "\u2026";
      }
      // A null font and size 0 mean the current ones, which the FontScope above has set.
      ImGui::GetWindowDrawList()->AddText(nullptr, 0, top, paint(palette::text), cut.c_str(),
                                          nullptr, wrap);
    }
  }

  space(8);
  if (button_row({{"Cancel", dialog_colours::cancel}},
                 "Enter or click: choose \u00b7 Esc: cancel \u00b7 A letter: the next entry "
                 "beginning with it"))
    answer.answer(ActionKind::Cancel);
}

}  // namespace melvark::gui
