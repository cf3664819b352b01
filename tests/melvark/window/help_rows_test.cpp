/*
 * Checks the help rows shown in the window and inside a host against the shared HELP_TABLE, then
 * the small key helpers for curve sliders, list selection and MIDI loops. help_rows takes two
 * flags: the first leaves out the rows a host owns, the second picks the wording for strings over
 * that for the piano. Several tests reach rows by fixed index, so inserting or moving a table row
 * shifts those numbers and the expected counts. The tests share no state beyond the constant
 * tables.
 */
#include "melvark-core/formats/utf8.h"
#include "melvark/window/help_rows.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark/live/sliders.h"

namespace melvark::live {
namespace {

// The second flag is true because the table itself holds the string wording of the F2 row; with
// false, that row's place would differ from the table. The text of the "~" row is left out of the
// comparison because help_rows appends the slider names to it.
TEST(HelpRows, WindowShowsEveryRowInTableOrder) {
  const std::vector<ShownHelpRow> rows = help_rows(false, true);
  ASSERT_EQ(rows.size(), 40u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].key, HELP_TABLE[i].key) << i;
    EXPECT_EQ(rows[i].where, HELP_TABLE[i].where) << i;
    if (rows[i].key != "~") {
      EXPECT_EQ(rows[i].what, HELP_TABLE[i].what) << i;
    }
  }
}

// Of the 40 rows, 4 have no key and stay, since rows are left out by key. That leaves 23 of the 36
// keyed rows, 27 in all.
TEST(HelpRows, HostLeavesOutWhatTheHostOwns) {
  const std::vector<ShownHelpRow> rows = help_rows(true, true);
  ASSERT_EQ(rows.size(), 27u);
  std::size_t keyless = 0;
  std::size_t at = 0;  // the rows kept keep their table order
  // The index only moves forward, so a row that comes too early in the table sends it to the end
  // and the check below fails. It stays on a match, so neighbours with the same place text can
  // share one entry.
  for (const ShownHelpRow& row : rows) {
    EXPECT_EQ(std::count(kHostLeftOut.begin(), kHostLeftOut.end(), row.key), 0) << row.key;
    if (row.key.empty()) ++keyless;
    while (at < HELP_TABLE.size() && HELP_TABLE[at].where != row.where) ++at;
    EXPECT_LT(at, HELP_TABLE.size()) << "out of order: " << row.key;
  }
  EXPECT_EQ(keyless, 4u);
  const auto has = [&](std::string_view key) {
    return std::any_of(rows.begin(), rows.end(), [&](const ShownHelpRow& r) { return r.key == key; });
  };
  for (std::string_view kept : {"?, H or F1", "V, D or U", "~", "Enter, Esc", "A (in Help)"}) {
    EXPECT_TRUE(has(kept)) << kept;
  }
}

// The texts are shown as they are; a slip in one is a wrong help text.
TEST(HelpRows, TextsAsWritten) {
  struct Case {
    std::size_t row;
    const char* key;
    const char* what;
    const char* where;
  };
  const Case cases[] = {
      {0, "P or S", "Load a preset, or save the sound as a preset.", "Preset at the top, or Save preset…"},
      {3, "Alt+Page Up, Alt+Page Down", "Load the previous or the next preset in the Preset list.",
       "‹ and › beside Preset"},
      {15, "",
       "Play a slot alone (solo), or not at all for now (mute), on any slot at any time. The files "
       "written follow.",
       "S and M on its box"},
      {22, ", and .", "Go back or forward 5 seconds in the file.", ""},
      {25, "↑ ↓", "Choose a slider.", "Click its name"},
      {30, "- and =", "Turn the volume down or up. The limiter keeps the peaks from clipping.",
       "− and + beside the volume"},
      {35, "", "Play a note.", "Click or slide on the keyboard"},
      {39, "Ctrl+Q", "Quit. Changes that aren't saved are asked about first.",
       "Quit, or the window's close button"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HELP_TABLE[c.row].key, c.key) << c.row;
    EXPECT_EQ(HELP_TABLE[c.row].what, c.what) << c.row;
    EXPECT_EQ(HELP_TABLE[c.row].where, c.where) << c.row;
  }
  // "−" in the volume row is the minus sign, the key column's "-" the hyphen the key types.
  EXPECT_EQ(HELP_TABLE[30].where.substr(0, 3), "\xE2\x88\x92");
}

TEST(HelpRows, KeysAreUniqueAndHostLeftOutKeysExist) {
  std::set<std::string_view> keys;
  std::size_t keyless = 0;
  // Rows without a key are counted and skipped, as their empty keys would collide in the set. The
  // finished set then serves to look up the left-out keys.
  for (const HelpRow& row : HELP_TABLE) {
    EXPECT_FALSE(row.what.empty());
    if (row.key.empty()) {
      ++keyless;
      continue;
    }
    EXPECT_TRUE(keys.insert(row.key).second) << "twice: " << row.key;
  }
  EXPECT_EQ(keyless, 4u);
  // A left-out key that matches no row would silently keep a row inside a host.
  for (std::string_view key : kHostLeftOut) EXPECT_EQ(keys.count(key), 1u) << key;
}

// The F2 row names the settings switch as its caption reads: "Piano settings" while the piano
// is edited, "String settings" while the strings are; in the window and in a host alike.
TEST(HelpRows, SettingsRowNamesTheCaptionOfTheInstrumentPlayed) {
  for (bool host : {false, true}) {
    for (bool strings : {false, true}) {
      const std::vector<ShownHelpRow> rows = help_rows(host, strings);
      const auto row = std::find_if(rows.begin(), rows.end(), [](const ShownHelpRow& r) { return r.key == "F2"; });
      ASSERT_NE(row, rows.end());
      EXPECT_EQ(row->where, strings ? "String settings at the right of Make video"
                                     : "Piano settings at the right of Make video")
          << host << strings;
    }
  }
}

TEST(HelpRows, CurveRowNamesTheSlidersThatTakeOne) {
  const std::string base(HELP_TABLE[33].what);
  // Pins the fixed index to the curve row, so a shifted table stops the test here rather than
  // comparing against another row's text.
  ASSERT_EQ(HELP_TABLE[33].key, "~");
  std::string want = base + " The sliders that take one: ";
  for (std::size_t i = 0; i < CURVE_SLIDERS.size(); ++i) {
    want += (i ? ", " : "") + label(CURVE_SLIDERS[i]);
  }
  want += ".";
  for (bool host : {false, true}) {
    const std::vector<ShownHelpRow> rows = help_rows(host, false);
    const auto row = std::find_if(rows.begin(), rows.end(), [](const ShownHelpRow& r) { return r.key == "~"; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->what, want);
  }
  // The expected text is built with the same label function as the row, so one literal name checks
  // that the labels are the readable ones.
  EXPECT_NE(want.find("Velocity brightness"), std::string::npos) << want;
}

// The list form pads by characters: a key with arrows (three bytes each) still lines up.
TEST(HelpRows, ListRowsAlignColumnsByCharacters) {
  const auto rows = help_list_rows();
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows[0].first, "P or S");
  EXPECT_EQ(rows[25].first, "↑ ↓");
  // The key column is 15 characters wide and the text column 46, with one space after each. "↑ ↓"
  // is 3 characters and gets 12 spaces; counted as its 7 bytes it would get only 8. "Choose a
  // slider." is 16 characters and gets 30.
  EXPECT_EQ(rows[25].second, "↑ ↓" + std::string(12, ' ') + " Choose a slider." +
                                 std::string(46 - 16, ' ') + " Click its name");
  // Longer than its column: no padding, one space.
  EXPECT_EQ(rows[3].second, "Alt+Page Up, Alt+Page Down Load the previous or the next preset in the "
                            "Preset list. ‹ and › beside Preset");
  // A row without a place ends in the padding and the separating space.
  EXPECT_EQ(char_count(rows[22].second), 15u + 1 + 46 + 1);
}

TEST(KeyHelpers, CurveSliders) {
  EXPECT_EQ(curve_slider("knock"), "knock");
  EXPECT_EQ(curve_slider("hardness"), "hardness");
  // An id that takes no curve and an empty id both give an empty result.
  EXPECT_FALSE(curve_slider("eq_63"));
  EXPECT_FALSE(curve_slider(""));
  const std::vector<std::string> labels = curve_slider_labels();
  ASSERT_EQ(labels.size(), 7u);
  const std::string message = no_curve_message();
  EXPECT_TRUE(message.starts_with("This slider takes no curve along the keyboard. Those that do: "));
  std::size_t at = 0;
  // Each search starts where the previous label was found, so the labels must appear in the
  // message in the order of the list.
  for (const std::string& l : labels) {
    const std::size_t found = message.find(l, at);
    EXPECT_NE(found, std::string::npos) << l;
    at = found;
  }
  EXPECT_TRUE(message.ends_with(labels.back() + "."));
}

TEST(KeyHelpers, SelectableRowsSkipHeadings) {
  struct Case {
    const char* name;
    ListRows rows;
    std::optional<std::size_t> first;
    std::optional<std::size_t> last;
  };
  // Indices count headings too: with headings at 0 and 3, the first and last selectable rows are 1
  // and 2. A row with an empty id can be selected, while a bare "heading:" cannot.
  const Case cases[] = {
      {"empty", {}, std::nullopt, std::nullopt},
      {"only headings", {{"heading:Grand", "Grand"}, {"heading:saved", "Your presets"}}, std::nullopt,
       std::nullopt},
      {"headings around", {{"heading:a", "A"}, {"set:0", "x"}, {"set:1", "y"}, {"heading:saved", "S"}}, 1, 2},
      {"one row", {{"", "(no MIDI input)"}}, 0, 0},
      // Only the prefix marks a heading, not the word elsewhere.
      {"word inside", {{"file:/heading:x", "x"}, {"heading:", "h"}}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_selectable(c.rows), c.first) << c.name;
    EXPECT_EQ(last_selectable(c.rows), c.last) << c.name;
  }
}

TEST(KeyHelpers, KeyboardLoopsWhenOutIsTheKeyboardsPort) {
  struct Case {
    const char* out;
    const char* input;
    bool loops;
  };
  // Names match as a whole, ignoring case and surrounding blanks, so "Keystation" does not match
  // the longer port name. Two empty names are equal, yet count as no loop because no port is
  // chosen.
  const Case cases[] = {
      {"Keystation 49 MIDI 1", "Keystation 49 MIDI 1", true},
      {"  keystation 49 midi 1 ", "Keystation 49 MIDI 1\t", true},
      {"Keystation", "Keystation 49 MIDI 1", false},
      {"Midi Through", "Keystation 49 MIDI 1", false},
      {"", "", false},
      {"", "Keystation", false},
      {"Midi Through", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyboard_loops(c.out, c.input), c.loops) << "'" << c.out << "' '" << c.input << "'";
  }
}

}  // namespace
}  // namespace melvark::live
