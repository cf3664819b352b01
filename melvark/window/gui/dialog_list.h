#pragma once
// The list chooser: a title, an optional intro, the rows in their own scroll area (headings as
// section titles, tick marks for "(•) " and "( ) " names, descriptions in a column or, in the
// narrow layout, in an area under the list), the Cancel button and the key legend. A click on a
// row chooses it; Cancel answers Cancel.
#include "melvark/window/dialogs.h"
#include "melvark/window/gui/dialog_frame.h"

#include <string_view>

namespace melvark::gui {

struct ListView {
  std::string_view title;
  std::string_view intro;
  const live::ListRows& rows;
  std::size_t selected = 0;
  bool scroll = false;  // scroll the selected row into the middle
  live::ListKind kind = live::ListKind::Presets;
};

// The box's content width: narrow for the preset list, wide for every other.
float list_width(const ListView& view);
bool narrow_list(live::ListKind kind);

// The measurements over the rows.
struct ListMeasure {
  float indent = 0;       // 16 when any row is a heading
  float name_column = 0;  // widest described name, 80..320, plus 24
  float height = 0;       // the rows with spacing, at most 640
  float rows_height = 0;  // the same, uncapped: what the scroll area holds
};
ListMeasure measure_list(const live::ListRows& rows, float item_spacing);
// The height limit of the rows' scroll area for a viewport `viewport_height` points high.
float rows_limit(float viewport_height, bool narrow, float description_height);

// A row's name and description (split at the first tab), and its tick prefix taken off.
struct RowText {
  std::string_view name;
  std::optional<std::string_view> description;
  std::optional<bool> ticked;  // "(•) " true, "( ) " false
};
RowText row_text(std::string_view text);
bool is_heading(std::string_view key);

void draw_list(const ListView& view, BoxAnswer& answer);

}  // namespace melvark::gui
