/*
 * Turns values the caller passes in into boxes ready to show: a title, rows of key and display
 * text, and the row selected at opening. A builder fills a local box and returns it, so calls
 * share nothing but the constant tables at the top, whose order the builders use as row numbers.
 * The selected row follows from the present setting and falls back to an early row when nothing
 * matches. The rows of the MIDI file box come from the disk through midi_choices and
 * walk_midi_files, where an unreadable folder shortens the list instead of raising an error.
 */
#include "melvark/window/dialogs.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/render/selections.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/live/osc_replies.h"
#include "melvark/live/sliders.h"
#include "melvark/platform/device_words.h"

namespace melvark::live {

namespace fs = std::filesystem;

// The order is fixed by level_row, which answers with these positions: 0 to 2 for the loudness
// targets, 3 for the peak level, 4 for the engine level. The names also serve as row keys in
// files_box.
const std::array<FileRow, 5> FILE_LEVELS{{
    {"-14 LUFS",
     "the first choice: the loudness Spotify, YouTube, Amazon and Tidal play at; the limiter holds "
     "the peaks"},
    {"-16 LUFS", "a little under it (Apple's level): the limiter has less to do"},
    {"-18 LUFS",
     "quieter still, with room for the loud passages, so the limiter seldom has anything to do"},
    {"peak -1 dB",
     "as loud as it goes with nothing limited: every strike as played, but quieter than other "
     "music"},
    {"engine level", "nothing done: as the engine gives it (quiet, with much room over it)"},
}};

// files_box takes position 1 as the ending for ring_out, so the two rows cannot be swapped on
// their own.
const std::array<FileRow, 2> FILE_ENDINGS{{
    {"fade out", "8 s after the last note the file is over; what still sounds fades out over the last 4 s"},
    {"ring out", "the file runs until the sound has died by itself (two minutes at most)"},
}};

// The position of a row is the shape number that velocity_curves_box receives; a new shape put in
// the middle would shift the ones after it.
const std::array<FileRow, 5> VELOCITY_CURVES{{
    {"Linear", "what your keyboard sends goes on as it is"},
    {"Light", "loud sooner: for a stiff keyboard, or one that is hard to play loud"},
    {"Heavy", "needs harder playing: for a light keyboard, or one that is loud too soon"},
    {"Fixed", "every note at one velocity, the loudest set"},
    {"Custom", "drawn by hand: drag the points on the curve"},
}};

namespace {

std::string name_and_description(std::string_view name, std::string_view description) {
  return fmt::format("{}\t{}", name, description);
}

// The reverse of name_and_description. Without a tab, find gives npos and substr then keeps the
// whole text. The result points into the argument, which must outlive it.
std::string_view row_name(std::string_view text) { return text.substr(0, text.find('\t')); }

// Row 0 stands in when the list is empty or holds nothing but headings.
std::size_t first_or_zero(const ListRows& rows) { return first_selectable(rows).value_or(0); }

// The row of a file level: the three loudness targets exactly, else none of them.
std::optional<std::size_t> level_row(const FileLevel& level) {
  switch (level.kind()) {
    case FileLevel::Kind::kPeak:
      return 3;
    case FileLevel::Kind::kEngineLevel:
      return 4;
    case FileLevel::Kind::kLoudnessTarget:
      break;
  }
  // These stand in the order of the first three rows of FILE_LEVELS, so the loop index is the row.
  // The exact comparison works because whole numbers like these have exact doubles: -16 gives row
  // 1, while -16.5 gives no row.
  const double targets[] = {-14, -16, -18};
  for (std::size_t i = 0; i < 3; ++i) {
    if (level.target_lufs() == targets[i]) return i;
  }
  return std::nullopt;
}

std::string stem_text(const fs::path& path) { return lossy_utf8(path.stem().string()); }

}  // namespace

// A preset name that matches no row leaves the first selectable row chosen. Headings are passed
// over in the search, since a heading's text could equal the preset's name, and of two rows with
// the same name the first wins.
ListBox presets_box(ListRows items, std::string_view preset_name) {
  ListBox box;
  box.title = "Preset";
  box.kind = ListKind::Presets;
  box.selected = first_or_zero(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].first.starts_with(kHeadingPrefix) && row_name(items[i].second) == preset_name) {
      box.selected = i;
      break;
    }
  }
  // The rows are moved last, because the search above still reads them.
  box.rows = std::move(items);
  return box;
}

ListBox compare_box(ListRows items) {
  ListBox box;
  box.title = "Compare with\nChoose the preset to compare yours with.";
  box.kind = ListKind::CompareWith;
  box.selected = first_or_zero(items);
  box.rows = std::move(items);
  return box;
}

ListBox midi_inputs_box(const std::vector<std::string>& ports,
                        const std::optional<std::string>& connected) {
  ListBox box;
  box.title = "MIDI input";
  box.kind = ListKind::MidiInputs;
  // The empty key stands for no input. This row comes first, so the default selection of 0 already
  // means "none" when nothing is connected.
  box.rows.emplace_back("", "(no MIDI input)");
  for (const std::string& port : ports) box.rows.emplace_back(port, port);
  if (connected) {
    // A connected port that is no longer among the ports matches nothing and leaves the selection
    // on the first row; two ports of one name select the earlier.
    for (std::size_t i = 0; i < box.rows.size(); ++i) {
      if (box.rows[i].first == *connected) {
        box.selected = i;
        break;
      }
    }
  }
  return box;
}

ListBox outputs_box(bool exclusive) {
  ListBox box;
  box.title = "Sound output";
  box.kind = ListKind::Outputs;
  box.rows = {
      {"shared", fmt::format("Shared\tthrough {}, with every other program's sound; the delay goes "
                             "down to 20 ms",
                             platform::mixer_words())},
      {"exclusive",
       "Exclusive\tthe sound card for the player alone: heard sooner, the delay goes down to 15 ms; "
       "other programs are silent on it meanwhile"},
  };
  // The numbers are the positions of the two rows above, so both must change together.
  box.selected = exclusive ? 1 : 0;
  return box;
}

ListBox midi_files_box(const fs::path& home) {
  ListBox box;
  box.title = "Open MIDI file";
  box.kind = ListKind::MidiFiles;
  box.rows.emplace_back("browse", "Browse for MIDI…");
  for (auto& row : midi_choices(home)) box.rows.push_back(std::move(row));
  // The browse row is there even without files. With three files found there are four rows and row
  // 1, the first file, is selected; with none, the browse row is.
  box.selected = box.rows.size() > 1 ? 1 : 0;
  return box;
}

ListBox help_box() {
  ListBox box;
  box.title = "Help";
  box.kind = ListKind::Help;
  box.rows = help_list_rows();
  return box;
}

ListBox reverb_types_box(const std::optional<std::string>& current) {
  ListBox box;
  box.title = "Reverb type";
  box.kind = ListKind::ReverbTypes;
  for (const auto& type : dsp::reverb_types()) {
    // Tested before the row is added, when the size is still the index the row will get: a match
    // on the third type finds two rows and selects 2.
    if (current && type.name == *current) box.selected = box.rows.size();
    box.rows.emplace_back(std::string(type.name), name_and_description(type.name, type.description));
  }
  return box;
}

ListBox velocity_curves_box(std::size_t shape) {
  ListBox box;
  box.title = "Velocity curve\nHow hard your MIDI keyboard must be played for each loudness.";
  box.kind = ListKind::VelocityCurves;
  for (const FileRow& row : VELOCITY_CURVES) {
    box.rows.emplace_back(std::string(row.name), name_and_description(row.name, row.description));
  }
  // A shape beyond the table, such as 7 with five rows, opens on the first row instead of pointing
  // past the end.
  box.selected = shape < box.rows.size() ? shape : 0;
  return box;
}

ListBox files_box(const FileLevel& level, bool ring_out) {
  ListBox box;
  box.title = "Files\nThe files Render and Record write: their level, and how they end.";
  box.kind = ListKind::Files;
  // An empty result equals no index in the comparison below, so a level outside the table leaves
  // all the level rows unmarked.
  const std::optional<std::size_t> marked = level_row(level);
  const auto mark = [](bool on) { return on ? "(•)" : "( )"; };
  for (std::size_t i = 0; i < FILE_LEVELS.size(); ++i) {
    const FileRow& row = FILE_LEVELS[i];
    box.rows.emplace_back(std::string(row.name), fmt::format("{} Level: {}\t{}", mark(marked == i),
                                                             row.name, row.description));
  }
  for (std::size_t i = 0; i < FILE_ENDINGS.size(); ++i) {
    const FileRow& row = FILE_ENDINGS[i];
    // Comparing two truths marks exactly one ending: with ring_out false, row 0 gives false ==
    // false and is marked, and row 1 gives false == true and is not.
    box.rows.emplace_back(std::string(row.name), fmt::format("{} Ending: {}\t{}", mark(ring_out == (i == 1)),
                                                             row.name, row.description));
  }
  // Any other loudness target marks no level row and opens on the first.
  box.selected = marked.value_or(0);
  return box;
}

std::variant<ListBox, std::string> choices_box(std::size_t selector, const Params& sound) {
  const auto& lists = selections::all();
  // A selector past the end takes the last list: with three lists, 5 becomes 2.
  const Selector& list = *lists.at(std::min<std::size_t>(selector, lists.size() - 1));
  // Only lists 0 and 1 are refused for a strings sound. The caller gets a sentence to show in
  // place of a box, so it must look at which alternative came back.
  if (selector < 2 && plays_strings(sound)) {
    return fmt::format("The {} list is the piano's: this slot plays the strings, set on their own panels.",
                       list.name);
  }
  ListBox box;
  box.kind = ListKind::Choices;
  box.selector = selector;
  box.title = fmt::format("{}\nSets the {} panel{}.", list.name, fmt::join(list.groups, ", "),
                          list.groups.size() == 1 ? "" : "s");
  const Selection* current = list.current(sound);
  for (const Selection& choice : list.choices) {
    // The present choice is recognised by its address, so the loop has to go by reference; a copy
    // would never match. A null current leaves row 0 selected.
    if (current == &choice) box.selected = box.rows.size();
    box.rows.emplace_back(std::string(choice.name), name_and_description(choice.name, choice.description));
  }
  return box;
}

TextBox save_preset_box(std::string_view preset_name) {
  TextBox box;
  box.title = "Save preset";
  box.text = std::string(preset_name);
  // Counted in characters: "Flügel" puts the cursor at 6, though the text has 7 bytes in UTF-8.
  box.cursor = char_count(box.text);
  // Opened with the name selected: typing or pasting a new name replaces it.
  box.all_selected = !box.text.empty();
  return box;
}

QuestionBox quit_question() {
  return {"Discard and exit", ThenQuit{}, "There are unsaved changes. Exit without saving?"};
}

// The comparison is by exact letters, so "song.MID" is left out, and "a.b.mid" passes because only
// the last dot counts. A file called just ".mid" has no extension by the rules of std::filesystem
// and fails too.
bool is_midi_file_name(const fs::path& name) {
  return name.extension() == ".mid" && !name.stem().empty();
}

void walk_midi_files(const fs::path& folder, std::vector<std::pair<fs::file_time_type, fs::path>>& found,
                     int depth) {
  // The error_code forms are used so that a missing or forbidden folder ends this call quietly;
  // what was found before stays in the list.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    // Each entry has error codes of its own, so one unreadable file is skipped without ending the
    // walk of its folder.
    std::error_code kind_ec;
    // symlink_status does not follow links, so a link to a folder is not taken for a folder and
    // the walk cannot go round in a circle.
    const fs::file_status own = entry.symlink_status(kind_ec);
    if (kind_ec) continue;
    if (fs::is_directory(own)) {
      // The start is depth 0, so folders at depths 1, 2 and 3 are read and those below are not. A
      // folder whose name ends in ".mid" is entered like the others, never offered as a file.
      if (depth < 3) walk_midi_files(entry.path(), found, depth + 1);
      continue;
    }
    if (!is_midi_file_name(entry.path().filename())) continue;
    std::error_code time_ec;
    // This does follow a link, so a linked file sorts by its target's time, and a link whose
    // target is gone fails here and is skipped.
    const fs::file_time_type modified = entry.last_write_time(time_ec);
    if (time_ec) continue;
    found.emplace_back(modified, entry.path());
  }
}

// Puts three groups one after another, each sorted by itself, with a label before the file's stem
// to tell them apart. A group whose folder is missing adds no rows.
ListRows midi_choices(const fs::path& home) {
  ListRows rows;
  const auto add = [&rows](const fs::path& path, std::string_view label) {
    rows.emplace_back(lossy_utf8(path.string()), fmt::format("{}{}", label, stem_text(path)));
  };

  // Only the files directly in tests/listen.
  std::vector<fs::path> tests;
  std::error_code ec;
  for (fs::directory_iterator it(home / "tests" / "listen", ec), end; !ec && it != end; it.increment(ec)) {
    if (is_midi_file_name(it->path().filename())) tests.push_back(it->path());
  }
  // A directory is read in no promised order, so the paths are sorted to give the same list at
  // each opening.
  std::sort(tests.begin(), tests.end());
  for (const fs::path& path : tests) add(path, "test   ");

  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  walk_midi_files(home / ".." / "tarquel" / "listening_set", found);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [time, path] : found) add(path, "Keys   ");

  // walk_midi_files appends, so without this the listening set would turn up again among the
  // newest songs.
  found.clear();
  walk_midi_files(home / ".." / "tarquel" / "midi_archive", found);
  // Newest first; equal times keep path order, so the list does not shift between openings.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The cut comes after both sorts, so it drops the oldest: of 30 songs 12 are added, of 5 all 5.
  for (std::size_t i = 0; i < found.size() && i < 12; ++i) add(found[i].second, "newest ");
  return rows;
}

}  // namespace melvark::live
