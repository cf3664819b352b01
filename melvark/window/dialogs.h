// The boxes of the window as data: which box is open and what it holds between frames, and the
// builders of the list boxes and the text entry that the commands open, each from the values of
// the application it needs (passed in, so that everything here runs without an application).
// Drawing the boxes is the window's; acting on their OK is the application's.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "melvark-core/signal/loudness.h"
#include "melvark-core/base/params.h"
#include "melvark/window/help_rows.h"

namespace melvark::live {

// What a list box offers; OK acts by it.
enum class ListKind : uint8_t {
  Presets,
  MidiInputs,
  Outputs,
  MidiFiles,
  ReverbTypes,
  VelocityCurves,
  Files,
  Choices,
  Help,
  CompareWith,
  MidiOutPorts,
};

// A list box. Its title's part after the first line break is a line of explanation under it.
// A row is (key, display text): OK acts on the key; a tab in the text splits a name from its
// description; a key beginning "heading:" is a group heading, never chosen nor preselected.
struct ListBox {
  std::size_t selected = 0;
  std::string title;
  ListRows rows;
  ListKind kind = ListKind::Presets;
  std::size_t selector = 0;  // for Choices: 0 Piano, 1 Style, 2 Space
};

// The text entry of Save preset. The cursor counts characters, not bytes (`byte_at`).
struct TextBox {
  std::size_t cursor = 0;
  std::optional<std::string> armed;  // the name OK found taken and asks to overwrite
  std::string title;
  std::string text;
  // The whole text is selected: what is typed or pasted next replaces it.
  bool all_selected = false;
};

// The layer settings of a slot, with the keyboard focus (row, column).
struct LayerBox {
  std::size_t slot = 0;
  std::size_t row = 0;
  std::size_t column = 0;
};

// The curve editor of a slider: the selected bar 0..7 (3 when it opens).
struct CurveBox {
  std::size_t bar = 3;
  ParamId slider{0};
};

struct AboutBox {
  bool copied = false;
  bool credits = false;
};

// The comparison itself is the application's.
struct CompareBox {};

// What Yes does in a question box.
struct ThenQuit {};
struct ThenOpenPreset {
  std::string id;
};
struct ThenDeletePreset {
  std::filesystem::path path;
  std::string name;
};
using Then = std::variant<ThenQuit, ThenOpenPreset, ThenDeletePreset>;

struct QuestionBox {
  std::string yes_label;  // "Discard and exit", "Open preset", "Delete"
  Then then;
  std::string question;
};

// The Make-video box. Its state (choices, stage, progress) is `App::video_dialog`, kept apart
// so that a box closed while its video runs can come back as it was.
struct VideoDialog {};

// The last copy of a shown file's path to the clipboard: when it was made, and the clipboard's
// message when it failed. A box that shows a saved file holds none until the first copy.
struct PathCopy {
  std::chrono::steady_clock::time_point at;
  std::optional<std::string> failure;
};

// The result of a finished Render to audio: the written file, the render's report, and the
// outcome of copying the path (it ends with the box).
struct RenderBox {
  std::filesystem::path path;
  std::string message;
  std::optional<PathCopy> copy = std::nullopt;
};

// The one open box of the window; the App holds none when no box is open.
using Dialog = std::variant<ListBox, TextBox, LayerBox, CurveBox, AboutBox, CompareBox, QuestionBox,
                            VideoDialog, RenderBox>;

// ---- Builders of the boxes the commands open ------------------------------------------------

// "Preset": `items` are the preset list's rows; the row whose name (display text up to its first
// tab) is `preset_name`, else the first row that is not a heading, else 0.
ListBox presets_box(ListRows items, std::string_view preset_name);
// "Compare with": the same rows, the first that is not a heading selected.
ListBox compare_box(ListRows items);
// "MIDI input": "(no MIDI input)" first, then the ports in system order; the connected one selected.
ListBox midi_inputs_box(const std::vector<std::string>& ports,
                        const std::optional<std::string>& connected);
// "Sound output": shared and exclusive; the second selected when exclusive runs.
ListBox outputs_box(bool exclusive);
// "Open MIDI file": the browse row, then `midi_choices(home)`; the first file selected.
ListBox midi_files_box(const std::filesystem::path& home);
// "Help": the help table as rows, the first selected.
ListBox help_box();
// "Reverb type": every reverb type; the one the sliders hold (by name) selected, else 0.
ListBox reverb_types_box(const std::optional<std::string>& current);
// "Velocity curve": the five shapes; `shape` (0..4 in their order) selected.
ListBox velocity_curves_box(std::size_t shape);
// "Files": the level rows and the ending rows, the present ones marked.
ListBox files_box(const FileLevel& level, bool ring_out);
// The Piano (0), Style (1) or Space (2) list for the edited sound. The Piano and Style lists are
// the piano's: for a sound that plays the strings the answer is the status text instead.
std::variant<ListBox, std::string> choices_box(std::size_t selector, const Params& sound);
// "Save preset": the text starts as the preset's name, the cursor after its last character.
TextBox save_preset_box(std::string_view preset_name);
// The question Quit asks when something is unsaved.
QuestionBox quit_question();

// ---- The tables the Files box and its OK share ----------------------------------------------

struct FileRow {
  std::string_view name;
  std::string_view description;
};
extern const std::array<FileRow, 5> FILE_LEVELS;   // -14, -16, -18 LUFS, peak -1 dB, engine level
extern const std::array<FileRow, 2> FILE_ENDINGS;  // fade out, ring out
// The velocity curve shapes in list order, with their descriptions.
extern const std::array<FileRow, 5> VELOCITY_CURVES;

// ---- MIDI files offered for opening ---------------------------------------------------------

// A MIDI file here: extension exactly ".mid" (lower case) and a stem that is not empty.
bool is_midi_file_name(const std::filesystem::path& name);
// MIDI files under `folder`, with their last-modified times: sub-folders (not links to folders)
// are entered down to three levels below the start; what cannot be read adds nothing.
void walk_midi_files(const std::filesystem::path& folder,
                     std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>>& found,
                     int depth = 0);
// The file rows of "Open MIDI file", without the browse row: the test files in tests/listen, the
// listening set of the composing program, then its 12 newest archived songs, newest first.
ListRows midi_choices(const std::filesystem::path& home);

}  // namespace melvark::live
