// The Help box's table of keys, and the small helpers of the window's key handling: the rows of
// a list box that can be chosen, the sliders that take a curve along the keyboard, character
// positions in the Save-preset text, and whether MIDI out would loop back into the keyboard.
// Everything here is a function of its arguments; the application supplies its state.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace melvark::live {

// One row of the key table. An empty key is a command without a key; an empty place is one
// without a place on the screen.
struct HelpRow {
  std::string_view key;
  std::string_view what;
  std::string_view where;
};

inline constexpr std::size_t kHelpRowCount = 40;
extern const std::array<HelpRow, kHelpRowCount> HELP_TABLE;

// The keys of the rows left out inside a plug-in host, whose commands the host mode ignores.
inline constexpr std::array<std::string_view, 13> kHostLeftOut{
    "M", "Shift+O", "O, Space, F5, F6", "W", "Shift+W", "Z", "N", "C, Enter", ", and .", "5",
    "Shift+5", "[ and ]", "Ctrl+Q"};

// A row as the Help box shows it: the "what" text is owned because one row gets a tail.
struct ShownHelpRow {
  std::string what;
  std::string_view key;
  std::string_view where;
};

// The place of the F2 row when the edited slot plays the piano; the table holds the strings'.
// The settings switch's caption names the instrument, and the row names the caption as it reads.
inline constexpr std::string_view kPianoSettingsPlace = "Piano settings at the right of Make video";

// The rows the Help box shows, in table order: all 40, or 27 inside a plug-in host. The "~" row
// names the sliders that take a curve; the F2 row names the settings switch's caption for the
// instrument the edited slot plays (`strings`).
std::vector<ShownHelpRow> help_rows(bool host, bool strings);

// The help table as list-box rows: the key as key, the three columns padded to 15 and 46
// characters (counted in characters, not bytes) as the text.
std::vector<std::pair<std::string, std::string>> help_list_rows();

// The sliders that take a curve along the keyboard, in the order they are named to the user.
inline constexpr std::array<std::string_view, 7> CURVE_SLIDERS{
    "hardness", "strike", "aftersound", "sustain", "damper", "velocity_brightness", "knock"};

// The entry of CURVE_SLIDERS for a parameter name, or none.
std::optional<std::string_view> curve_slider(std::string_view name);
// The slider labels of CURVE_SLIDERS, in their order.
std::vector<std::string> curve_slider_labels();
// The status text for ~ on a slider that takes no curve (or with no slider selected).
std::string no_curve_message();

// A list box row whose key begins with this is a group heading, never chosen.
inline constexpr std::string_view kHeadingPrefix = "heading:";
using ListRows = std::vector<std::pair<std::string, std::string>>;
// The first and last row that is not a heading (Home and End); none when every row is one.
std::optional<std::size_t> first_selectable(const ListRows& rows);
std::optional<std::size_t> last_selectable(const ListRows& rows);

// True when the MIDI-out port is the connected keyboard's own port: the names equal apart from
// letter case and white space at both ends, and the port name not empty. `input` is empty when
// no keyboard is connected.
bool keyboard_loops(std::string_view midi_out_port, std::string_view input);

}  // namespace melvark::live
