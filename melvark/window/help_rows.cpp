/*
 * Holds the table of keys and commands behind the Help box and turns it into rows in two ways:
 * help_rows filters and amends it for a plug-in host and for the instrument being edited, while
 * help_list_rows lays the whole table out in padded columns. The sliders that take a curve come
 * from one array, and their labels are joined in one place for both the help row and the status
 * message. The list searches and the port comparison read only their arguments, and no state is
 * kept here between calls.
 */
#include "melvark/window/help_rows.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "melvark-core/formats/utf8.h"
#include "melvark/live/sliders.h"

namespace melvark::live {

// The order here is the order in which the rows are shown. A row more than kHelpRowCount does not
// compile, but a row fewer leaves an empty one at the end. Some keys are also matched by their
// exact text, "~" and "F2" in help_rows and the entries of kHostLeftOut, so a key reworded here
// must be reworded there as well.
const std::array<HelpRow, kHelpRowCount> HELP_TABLE{{
    {"P or S", "Load a preset, or save the sound as a preset.", "Preset at the top, or Save preset…"},
    {"Shift+P", "Delete the preset loaded, if it is one of your own.", "Delete preset"},
    {"F2", "Step through the settings shown: Hidden, Mix & touch and All.",
     "String settings at the right of Make video"},
    {"Alt+Page Up, Alt+Page Down", "Load the previous or the next preset in the Preset list.",
     "‹ and › beside Preset"},
    {"Tab (in Compare)",
     "Compare with another preset: the sliders that differ, each set from yours to its value. Tab "
     "switches between hearing one and the other.",
     "Compare…"},
    {"M", "Choose the MIDI input.", "MIDI in at the top"},
    {"Shift+O", "Choose the sound output: shared, or the sound card for Corvane alone.",
     "Output at the top"},
    {"I, Y or A", "Open the Piano, Style or Space list. Each sets its panels.",
     "Click a band's heading"},
    {"G", "Generate a new character.", "Generate"},
    {"T", "Make a new variation of this character.", "Variation"},
    {"V, D or U", "Vary, randomize, or undo the last change.", "Vary, Randomize, Undo"},
    {"B", "Mute or unmute. Corvane keeps playing, unheard.", "Mute (red, MUTED, while muted)"},
    {"1 to 4, Shift",
     "Edit slot A to D. With one slot sounding, the sound goes with it. With Shift, copy this slot "
     "there.",
     "A slot's box"},
    {"L", "Turn this slot on or off. What is on is what you hear; two or more on are layers.",
     "On or Off in its box"},
    {"K", "Set this slot as a layer: its level, octave, delay and MIDI channels.",
     "Settings… on its box"},
    {"",
     "Play a slot alone (solo), or not at all for now (mute), on any slot at any time. The files "
     "written follow.",
     "S and M on its box"},
    {"O, Space, F5, F6", "Open a MIDI file, play it, and stop it.", "Open MIDI… and Play"},
    {"W",
     "Render the file to audio with the sound as it is now, into the recordings folder. Press it "
     "again to cancel.",
     "Render to audio"},
    {"Shift+W",
     "Make a video of the file: its notes falling onto a keyboard, with the sound as it is now, "
     "into the videos folder. While it is made, it opens its box again.",
     "Make video…"},
    {"Z",
     "Record what is played. It starts with the first note and ends when the sound has died, as "
     "audio and as a MIDI file.",
     "Record"},
    {"N",
     "Set the files Render and Record write: their level (-14 LUFS at first) and how they end "
     "(faded out, or ringing out).",
     "Files: …"},
    {"C, Enter", "Clear the file's start point, or play from it.", "Click the timeline to set it"},
    {", and .", "Go back or forward 5 seconds in the file.", ""},
    {"5",
     "MIDI out on or off: the open file's notes, Tarquel's playing and your keyboard go to the "
     "chosen port, for another instrument to play. Corvane is silent meanwhile.",
     "The MIDI out box"},
    {"Shift+5", "Choose the MIDI out port.", "The port in the MIDI out box"},
    {"↑ ↓", "Choose a slider.", "Click its name"},
    {"← →", "Move the slider. With Shift, one fine step.",
     "Drag the bar, or turn the wheel (with Shift or Alt: fine)"},
    {"F", "Turn fine mode on or off.", "Fine at the top"},
    {"R, Shift+R, Ctrl+R", "Reset the slider, the sound, or everything.",
     "Reset slider, Reset sound, Reset all"},
    {"[ and ]", "Shorten or lengthen the delay by 5 ms.", "The Delay buttons"},
    {"- and =", "Turn the volume down or up. The limiter keeps the peaks from clipping.",
     "− and + beside the volume"},
    {"",
     "Shape the sound with the equalizer: eight bands, each up or down by up to 12 dB, after the "
     "microphones and before the room.",
     "Click or drag in the EQ panel; the wheel moves half a dB; Flat"},
    {"",
     "Set your MIDI keyboard's velocity curve: how hard it must be played for each loudness. Each "
     "keyboard keeps its own; the screen's keys and files are not changed by it.",
     "The Velocity Curve panel: Shape, Amount, Softest, Loudest; drag the curve's points"},
    {"~",
     "Draw a slider's curve along the keyboard: eight bars, from the lowest keys to the highest.",
     "Click the mark at the end of its row"},
    {"X", "Let every note go.", "All notes off"},
    {"", "Play a note.", "Click or slide on the keyboard"},
    {"?, H or F1", "Open this help.", "Help"},
    {"Enter, Esc", "OK or cancel in a box.", "OK, Cancel"},
    {"A (in Help)",
     "Open About: the version, the maker, details for a fault report, and the credits.",
     "About in Help"},
    {"Ctrl+Q", "Quit. Changes that aren't saved are asked about first.",
     "Quit, or the window's close button"},
}};

namespace {

// fmt::join only refers to the vector it is given. The temporary lives until the end of the full
// expression, so the join has to be formatted in the same statement that makes it.
std::string joined_curve_labels() { return fmt::format("{}", fmt::join(curve_slider_labels(), ", ")); }

// Pads to `width` characters; fmt would count display columns, which differ for some symbols.
std::string padded(std::string_view text, std::size_t width) {
  // Text at or over the width comes back whole, so a long key pushes its later columns to the
  // right. "↑ ↓" is 3 characters in 7 bytes: for a width of 15 it gets 12 spaces, where a count of
  // bytes would give it 8.
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n) out += ' ';
  return out;
}

std::string trimmed_lower(std::string_view text) {
  // Taking an unsigned char matters: std::isspace and std::tolower are undefined for the negative
  // values that bytes above 127 have where char is signed.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::vector<ShownHelpRow> help_rows(bool host, bool strings) {
  std::vector<ShownHelpRow> rows;
  rows.reserve(HELP_TABLE.size());
  for (const HelpRow& row : HELP_TABLE) {
    // The whole key text has to match, so leaving out "5" does not touch "Shift+5", which has its
    // own entry. Rows without a key stay in the host's list.
    if (host && !row.key.empty() &&
        std::find(kHostLeftOut.begin(), kHostLeftOut.end(), row.key) != kHostLeftOut.end()) {
      continue;
    }
    std::string what(row.what);
    if (row.key == "~") what = fmt::format("{} The sliders that take one: {}.", what, joined_curve_labels());
    // The table's own place for F2 names the strings, so only the piano needs another text. Both
    // are views of literals and stay valid after the returned rows are gone.
    const std::string_view where = row.key == "F2" && !strings ? kPianoSettingsPlace : row.where;
    rows.push_back({std::move(what), row.key, where});
  }
  return rows;
}

// Takes the table as it stands: no row is left out for a host, and neither the "~" nor the "F2"
// row is amended. Commands without a key all get an empty first string, so that string does not
// identify a row.
std::vector<std::pair<std::string, std::string>> help_list_rows() {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(HELP_TABLE.size());
  for (const HelpRow& row : HELP_TABLE) {
    rows.emplace_back(std::string(row.key),
                      fmt::format("{} {} {}", padded(row.key, 15), padded(row.what, 46), row.where));
  }
  return rows;
}

// Returns the array's own entry and not the argument, so the result outlives the caller's string.
// The match is exact: "damper" is found, "damper_drop" is not.
std::optional<std::string_view> curve_slider(std::string_view name) {
  for (std::string_view slider : CURVE_SLIDERS) {
    if (slider == name) return slider;
  }
  return std::nullopt;
}

std::vector<std::string> curve_slider_labels() {
  std::vector<std::string> labels;
  labels.reserve(CURVE_SLIDERS.size());
  for (std::string_view slider : CURVE_SLIDERS) labels.push_back(label(slider));
  return labels;
}

std::string no_curve_message() {
  return fmt::format("This slider takes no curve along the keyboard. Those that do: {}.",
                     joined_curve_labels());
}

std::optional<std::size_t> first_selectable(const ListRows& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].first.starts_with(kHeadingPrefix)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> last_selectable(const ListRows& rows) {
  // The index runs one ahead of the row because an unsigned value cannot go below 0 to end the
  // loop. With a heading, two rows and a heading, i = 4 meets the last heading and i = 3 returns
  // row 2. An empty list never enters the loop and gives none.
  for (std::size_t i = rows.size(); i > 0; --i) {
    if (!rows[i - 1].first.starts_with(kHeadingPrefix)) return i - 1;
  }
  return std::nullopt;
}

bool keyboard_loops(std::string_view midi_out_port, std::string_view input) {
  // Only a port name that is empty as stored never loops; the comparison itself is trimmed.
  if (midi_out_port.empty()) return false;
  // Both sides are brought to the same form first, so " Stage Piano" and "stage piano " count as
  // one port, while "stage piano 2" is another.
  return trimmed_lower(midi_out_port) == trimmed_lower(input);
}

}  // namespace melvark::live
