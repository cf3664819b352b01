#pragma once
// The About box: the icon, name and version, the maker's notice, Copy details, Credits and Close,
// and the credits under them: what the tone was measured from, the fonts the program carries and
// the libraries it is built with, with their licences.
#include "melvark/window/gui/dialog_frame.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace melvark::gui {

inline constexpr float kAboutWidth = 600;

struct Credit {
  std::string_view text;
  std::string_view link = {};  // empty: none
};
// The credits in order; inside a plug-in host the VST trademark row follows.
std::span<const Credit> credits();
inline constexpr std::string_view kVstNotice =
    "VST\u00ae is a registered trademark of Steinberg Media Technologies GmbH.";

// What was pressed in the box this frame.
struct AboutPress {
  enum class Kind { copy_details, credits, close, open_link };
  Kind kind = Kind::close;
  std::string link;
};

// The credits area's height limit for a viewport `viewport_height` points high.
float credits_limit(float viewport_height);

std::optional<AboutPress> draw_about(bool copied, bool credits_shown, bool host);

}  // namespace melvark::gui
