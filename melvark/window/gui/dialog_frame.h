#pragma once
// The frame every box of the window shares: the answer record, the colours, the pop-up and its
// parts. The dispatch that chooses the open box's body is in dialog_dispatch.h.
//
// How the boxes sit in Dear ImGui 1.86:
// - The sheet is a full-screen window with one fixed name, painted black at alpha 150, holding one
//   invisible button over the whole screen: it swallows every click and hover meant for the
//   screen beneath, and its click is the "sheet clicked" of the frame. It never comes to the front
//   on focus, so the box stays above it.
// - The box is a window over the sheet named from "over the sheet" and the title (boxes with the
//   same title share their remembered state), centred on the screen, sized to its content. Its
//   own scrolling is the outer scroll area: its height is capped at the screen height less 48
//   (at least 60 points), beyond which it scrolls. 1.86's child windows cannot size themselves to
//   their content, so inner scroll areas (the list's rows) are child windows of computed height.
// - The box's bottom margin (14 against 10 at the top) is 4 points of space after the body.
// - Bodies keep nothing between frames; the list's last drawn row is kept per ImGui context.
#include "melvark/window/actions.h"
#include "melvark/window/dialogs.h"
#include "melvark/window/gui/widgets.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace melvark {
class App;
}

namespace melvark::gui {

// What the open box answered in one frame; a later answer replaces an earlier one.
struct BoxAnswer {
  enum class Kind { nothing, choose_row, action };
  Kind kind = Kind::nothing;
  std::size_t row = 0;
  Action action;

  void choose(std::size_t r) {
    kind = Kind::choose_row;
    row = r;
  }
  void answer(Action a) {
    kind = Kind::action;
    action = a;
  }
  friend bool operator==(const BoxAnswer&, const BoxAnswer&) = default;
};

namespace dialog_colours {
inline constexpr Color sheet{0, 0, 0, 150};
inline constexpr Color box{23, 26, 32};
inline constexpr Color border{60, 140, 240};
inline constexpr Color confirm{30, 92, 50};
inline constexpr Color secondary{70, 84, 112};
inline constexpr Color cancel{50, 60, 80};
inline constexpr Color line{52, 58, 70};
}  // namespace dialog_colours

// One frame of the pop-up frame: the sheet when `modal`, the box centred on the screen (or, with
// `top`, centred horizontally with its top that far down), the title line when not empty, then
// `body` with the content width fixed at `width` points. Returns whether the sheet was clicked.
bool pop_up(std::string_view title, float width, bool modal, const std::function<void()>& body,
            std::optional<float> top = std::nullopt);

// Whether the frame just drawn kept a box unseen while it settles (its first frames): the next
// frame should follow at once, so the box shows without waiting for a busy or idle pause.
bool box_settling();

// The height limit of a box's outer scroll area for a screen `screen_height` points high.
float scroll_limit(float screen_height);

// A row of buttons laid out left to right as wide as the box, then the legend; the index of the
// button clicked this frame.
struct RowButton {
  std::string_view label;
  Color fill;
};
std::optional<std::size_t> button_row(std::initializer_list<RowButton> buttons,
                                      std::string_view legend);

// Space of `points` between the item above and the next one (instead of the item spacing).
void space(float points);

// A wrapping label in a font and colour, wrapped at the box's content width.
void wrapped(std::string_view text, Font font, Color colour);
// A label on one line in a font and colour.
void line(std::string_view text, Font font, Color colour);

// ImGui pushes a font at its baked size; this pushes a family and size for a scope.
class FontScope {
 public:
  explicit FontScope(Font font);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  void* font_ = nullptr;
  float scale_ = 1;
};

}  // namespace melvark::gui
