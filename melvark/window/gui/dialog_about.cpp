/*
 * Draws the About box anew in each frame and reports what was pressed, leaving the action to the
 * caller. The caller also keeps what lasts between frames, whether "Copied" shows and whether the
 * credits are open, and passes it in. Sizes are reckoned in points and multiplied by
 * pixels_per_point() where they go to ImGui. The credits sit in a scrolling area whose height
 * credits_limit takes from the viewport, and a click on a link there comes back as a press
 * carrying the address.
 */
#include "melvark/window/gui/dialog_about.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <imgui.h>

#include "melvark/version.h"
#include "melvark/window/gui/paint.h"

namespace melvark::gui {
namespace {

constexpr Color kCreditsFill{16, 18, 22};
constexpr std::string_view kCcBy3 = "https://creativecommons.org/licenses/by/3.0/";

// The entries are views of string literals, which live as long as the program, so the span from
// credits() never goes stale.
constexpr std::array kCredits{
    Credit{"Corvane plays no samples: the piano and the strings are modeled. The piano's built-in "
           "tables (partial frequencies, levels and decays, touch, ring, ping, attack residual) were "
           "measured from these recordings; Corvane carries the measurements, not the recordings:"},
    Credit{"Salamander Grand Piano V3, by Alexander Holm. CC BY 3.0:", kCcBy3},
    Credit{"Fonts carried in Corvane:"},
    Credit{"Inter, copyright The Inter Project Authors. SIL Open Font License 1.1."},
    Credit{"JetBrains Mono, copyright The JetBrains Mono Project Authors. SIL Open Font License "
           "1.1."},
    Credit{"Manrope (in the song videos), copyright The Manrope Project Authors. SIL Open Font "
           "License 1.1."},
    Credit{"DejaVu Sans (in the song videos), Bitstream Vera fonts copyright Bitstream, Inc., "
           "Bitstream Vera License; DejaVu changes in the public domain."},
    Credit{"Corvane is built with: Dear ImGui (MIT License); GLFW (zlib License); FFmpeg's "
           "libavcodec, libavformat and libavutil (GNU LGPL 2.1 or later); x264 (GNU GPL 2 or "
           "later); FLAC (BSD License); FreeType (FreeType License); FFTW (GNU GPL 2 or later); "
           "RtMidi (MIT-style License); ALSA library (GNU LGPL 2.1 or later); libpng (libpng "
           "License); libjpeg-turbo (IJG and BSD Licenses); zlib (zlib License); oneTBB (Apache "
           "License 2.0); {fmt} (MIT License); JSON for Modern C++ (MIT License); CLI11 (BSD "
           "3-Clause License); stb (public domain or MIT License); ncurses (MIT-style License)."},
    Credit{"Corvane is free software under the GNU General Public License 3.0 or later "
           "(LICENSE.txt); the notices and licences of the code and fonts it carries are in "
           "THIRD-PARTY-NOTICES.txt, both beside the program."},
};

// A link: its address in the light blue, underlined while hovered; true when clicked.
bool link(std::string_view address, Font font) {
  FontScope scope(font);
  ImGui::PushStyleColor(ImGuiCol_Text, rgba(palette::light_blue));
  // Passing both ends means the view needs no closing zero, and a percent sign in an address is
  // not read as a format.
  ImGui::TextUnformatted(address.data(), address.data() + address.size());
  ImGui::PopStyleColor();
  // Asks about the last item, so it must come straight after the text.
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y), b, rgba(palette::light_blue));
  }
  // The click counts when the button comes up over the address, so sliding off before letting go
  // cancels it.
  return hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
}

}  // namespace

std::span<const Credit> credits() { return kCredits; }

// Leaves 220 points for the rest of the box and 48 for margins, then holds the result between 80
// and 220. A viewport of 400 gives 400 - 48 - 220 = 132; one of 300 gives 32, raised to 80; one of
// 900 gives 632, cut to 220.
float credits_limit(float viewport_height) {
  return std::clamp(std::max(viewport_height - 24 - 24, 60.0f) - 220, 80.0f, 220.0f);
}

// Gives nothing when no control was pressed in this frame. The link is filled for open_link alone.
std::optional<AboutPress> draw_about(bool copied, bool credits_shown, bool host) {
  const float s = pixels_per_point();
  std::optional<AboutPress> press;
  space(6);
  ImGui::Image(icon(), ImVec2(64 * s, 64 * s));
  // The name beside the icon, centred on it, without making the row taller.
  const ImVec2 icon_end = ImGui::GetItemRectMax();
  // text_at takes points, so the pixel corner of the icon is divided by the scale; 32 is half the
  // icon's 64 points, which puts the name at its middle.
  text_at(ImGui::GetWindowDrawList(), {icon_end.x / s + 14, (icon_end.y / s) - 32}, Anchor::left,
          "Corvane", strong(28), palette::text);
  space(10);
  line(fmt::format("Version {}", kRelease), proportional(14), palette::text);
  line("Made by Quorline.", proportional(14), palette::text);
  wrapped("For a fault report, press Copy details and send the text with what you did and what "
          "you heard.",
          proportional(14), palette::text);
  space(10);

  // Kept because "Copied" moves the cursor down to centre its smaller text; Close goes back to
  // this height.
  const float top = ImGui::GetCursorPosY();
  if (act("Copy details", dialog_colours::cancel)) press = AboutPress{AboutPress::Kind::copy_details, {}};
  if (ImGui::IsItemHovered())
    show_tip("The version, this build, the system and how it is playing, as text for a fault "
             "report.");
  ImGui::SameLine();
  if (act("Credits", credits_shown ? dialog_colours::secondary : dialog_colours::cancel))
    press = AboutPress{AboutPress::Kind::credits, {}};
  if (copied) {
    ImGui::SameLine();
    // The font is set before the height is measured, so that the 26-point row is centred on the
    // 13-point text really drawn.
    FontScope font(proportional(13));
    ImGui::SetCursorPosY(top + (26 * s - ImGui::GetTextLineHeight()) / 2);
    line("Copied", proportional(13), palette::green);
  }
  ImGui::SameLine();
  // Close is set flush right by its own width, the label plus 26 points of padding: a label 34
  // points wide makes a button of 60, starting at 540 of the 600.
  const float close_width = (width("Close", proportional(13)) + 26) * s;
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorStartPos().x + kAboutWidth * s - close_width, top));
  if (act("Close", dialog_colours::cancel)) press = AboutPress{AboutPress::Kind::close, {}};
  space(8);

  if (!credits_shown) {
    // Returning here is balanced, since the styles and the child area are pushed further down.
    hint("Esc: close");
    return press;
  }
  const float limit = credits_limit(ImGui::GetIO().DisplaySize.y / s);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, rgba(kCreditsFill));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8 * s, 8 * s));
  // The extra 16 points are the 8 of padding above and below, so the text itself gets the full
  // limit.
  ImGui::BeginChild("credits", ImVec2(kAboutWidth * s, (limit + 16) * s), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  // The child took these values when it began; popping them now keeps them from anything drawn
  // inside it.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::PushTextWrapPos(0);
  auto row = [&](const Credit& c, int i) {
    wrapped(c.text, proportional(12.5f), palette::dim_text);
    if (!c.link.empty()) {
      ImGui::PushID(i);
      // The address is copied into a string, so the press holds its own text after this frame.
      if (link(c.link, proportional(12.5f))) press = AboutPress{AboutPress::Kind::open_link, std::string(c.link)};
      ImGui::PopID();
    }
    space(3);
  };
  int i = 0;
  for (const Credit& c : kCredits) row(c, i++);
  // After the loop i is one past the last credit, so the extra row gets an ID none of the others
  // has.
  if (host) row(Credit{kVstNotice}, i);
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
  return press;
}

}  // namespace melvark::gui
