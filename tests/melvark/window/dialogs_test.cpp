/*
 * Checks the builders of the list and text boxes by value: each is called with literal input, and
 * the rows, title, kind and preselected row it returns are compared, with nothing drawn. Rows are
 * pairs of an id and a label, and the selected index counts heading rows too. The MIDI file tests
 * work on real files instead, since that search depends on folder depth, extension, links and
 * modification time. They share a fixture that gives each test its own folder tree.
 */
#include "melvark/window/dialogs.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/render/selections.h"
#include "test_util.h"

namespace melvark::live {
namespace {

namespace fs = std::filesystem;

// Ids that start with "heading:" mark section titles, which cannot be chosen. In a label the name
// ends at the tab and a description follows, so "Session Player" has to match the row "Session
// Player\tclose".
const ListRows kPresetItems{
    {"heading:Grand", "Grand"},       {"set:0", "Concert\tbright and full"},
    {"set:1", "Session Player\tclose"}, {"heading:saved", "Your presets"},
    {"file:/p/Mine.json", "Mine\tYour saved preset."}};

TEST(Boxes, PresetListSelectsTheLoadedPreset) {
  struct Case {
    const char* name;
    ListRows rows;
    // Index among all rows, headings included: "Mine" is the third preset but row 4.
    std::size_t want;
  };
  // The last two cases have nothing to choose, a lone heading and no rows at all, and both give 0.
  const Case cases[] = {
      {"Session Player", kPresetItems, 2},
      {"Mine", kPresetItems, 4},
      {"Concert", kPresetItems, 1},
      {"Lost preset", kPresetItems, 1},   // no match: the first that can be chosen
      {"Grand", kPresetItems, 1},         // a heading's name is never preselected
      {"Session", kPresetItems, 1},       // the whole name, not a part of it
      {"x", {{"heading:a", "A"}}, 0},
      {"x", {}, 0},
  };
  for (const Case& c : cases) {
    const ListBox box = presets_box(c.rows, c.name);
    EXPECT_EQ(box.selected, c.want) << c.name;
    EXPECT_EQ(box.title, "Preset");
    EXPECT_EQ(box.kind, ListKind::Presets);
  }
  // No name is passed here, so the selection is the first row that is not a heading, row 1.
  const ListBox with = compare_box(kPresetItems);
  EXPECT_EQ(with.selected, 1u);
  EXPECT_EQ(with.kind, ListKind::CompareWith);
  EXPECT_EQ(with.title, "Compare with\nChoose the preset to compare yours with.");
}

TEST(Boxes, MidiInputsAndOutputs) {
  // Without ports the box still has one row to select. That "no input" row stays first when there
  // are ports, so port n is row n + 1.
  const ListBox none = midi_inputs_box({}, std::nullopt);
  ASSERT_EQ(none.rows.size(), 1u);
  EXPECT_EQ(none.rows[0], (std::pair<std::string, std::string>{"", "(no MIDI input)"}));
  EXPECT_EQ(none.selected, 0u);
  const std::vector<std::string> ports{"Midi Through Port-0", "Keystation 49"};
  // "Keystation 49" is ports[1] and therefore row 2. A mere prefix of it matches nothing and falls
  // back to row 0.
  EXPECT_EQ(midi_inputs_box(ports, "Keystation 49").selected, 2u);
  EXPECT_EQ(midi_inputs_box(ports, "Keystation").selected, 0u);
  EXPECT_EQ(midi_inputs_box(ports, std::nullopt).rows[1].second, "Midi Through Port-0");

  EXPECT_EQ(outputs_box(false).selected, 0u);
  EXPECT_EQ(outputs_box(true).selected, 1u);
  EXPECT_EQ(outputs_box(true).rows[1].first, "exclusive");
  EXPECT_EQ(outputs_box(true).title, "Sound output");
}

TEST(Boxes, HelpVelocityAndReverbLists) {
  const ListBox help = help_box();
  // A literal count: adding or removing a help row means changing it here too.
  EXPECT_EQ(help.rows.size(), 40u);
  EXPECT_EQ(help.kind, ListKind::Help);
  EXPECT_EQ(help.selected, 0u);

  for (std::size_t shape = 0; shape < 5; ++shape) EXPECT_EQ(velocity_curves_box(shape).selected, shape);
  const ListBox curves = velocity_curves_box(4);
  EXPECT_EQ(curves.rows[4], (std::pair<std::string, std::string>{
                                "Custom", "Custom\tdrawn by hand: drag the points on the curve"}));

  // The name comes from the DSP table itself, so the test holds when types are renamed. The size
  // check guards types[2].
  const auto& types = dsp::reverb_types();
  ASSERT_GT(types.size(), 2u);
  const std::string second(types[2].name);
  EXPECT_EQ(reverb_types_box(second).selected, 2u);
  EXPECT_EQ(reverb_types_box(std::nullopt).selected, 0u);
  EXPECT_EQ(reverb_types_box(std::string("no such room")).selected, 0u);
  EXPECT_EQ(reverb_types_box(std::nullopt).rows.size(), types.size());
}

TEST(Boxes, FilesMarksThePresentChoices) {
  struct Case {
    const char* name;
    FileLevel level;
    // Decides which of the two ending rows carries the mark; it never moves the selection.
    bool ring_out;
    std::size_t selected;
    // Empty when no level row may carry the mark. An empty optional compares unequal to every
    // index, so the loop below then expects five unmarked rows.
    std::optional<std::size_t> marked_level;
  };
  // Selection and mark can part: a target of -20 is not on offer, so row 0 is selected while no
  // level is marked.
  const Case cases[] = {
      {"-14", FileLevel::loudness_target(-14), false, 0, 0},
      {"-16", FileLevel::loudness_target(-16), true, 1, 1},
      {"-18", FileLevel::loudness_target(-18), false, 2, 2},
      {"-20 marks none", FileLevel::loudness_target(-20), false, 0, std::nullopt},
      {"peak", FileLevel::peak(), true, 3, 3},
      {"engine", FileLevel::engine_level(), false, 4, 4},
  };
  for (const Case& c : cases) {
    const ListBox box = files_box(c.level, c.ring_out);
    // Rows 0 to 4 are levels, 5 and 6 the endings. The assertion stops the test before a shorter
    // list is indexed.
    ASSERT_EQ(box.rows.size(), 7u) << c.name;
    EXPECT_EQ(box.selected, c.selected) << c.name;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(box.rows[i].second.starts_with("(•) Level: "), c.marked_level == i) << c.name << i;
    }
    EXPECT_EQ(box.rows[5].second.starts_with("(•) Ending: fade out\t"), !c.ring_out) << c.name;
    EXPECT_EQ(box.rows[6].second.starts_with("(•) Ending: ring out\t"), c.ring_out) << c.name;
  }
  EXPECT_EQ(files_box(FileLevel::peak(), false).rows[3],
            (std::pair<std::string, std::string>{
                "peak -1 dB",
                "(•) Level: peak -1 dB\tas loud as it goes with nothing limited: every strike as "
                "played, but quieter than other music"}));
}

// choices_box returns either a list or a sentence saying why there is none. With the engine set to
// 1 only list 2 still opens.
TEST(Boxes, PianoAndStyleListsAreThePianos) {
  Params piano;
  Params strings;
  ASSERT_TRUE(strings.set("engine", 1.0).ok());
  for (std::size_t list = 0; list < 3; ++list) {
    const auto for_piano = choices_box(list, piano);
    ASSERT_TRUE(std::holds_alternative<ListBox>(for_piano)) << list;
    const ListBox& box = std::get<ListBox>(for_piano);
    EXPECT_EQ(box.kind, ListKind::Choices);
    EXPECT_EQ(box.selector, list);
    EXPECT_EQ(box.rows.size(), selections::all()[list]->choices.size());
    const auto for_strings = choices_box(list, strings);
    EXPECT_EQ(std::holds_alternative<ListBox>(for_strings), list == 2) << list;
  }
  EXPECT_EQ(std::get<std::string>(choices_box(0, strings)),
            "The Piano list is the piano's: this slot plays the strings, set on their own panels.");
  EXPECT_EQ(std::get<ListBox>(choices_box(0, piano)).title, "Piano\nSets the Build, Character panels.");
  EXPECT_EQ(std::get<ListBox>(choices_box(2, piano)).title, "Space\nSets the Mics, Reverb & output panels.");

  // The choice the sound holds is selected.
  const Selector& style = selections::style();
  ASSERT_GT(style.choices.size(), 1u);
  Params chosen;
  // Only the sound is passed to choices_box, so it has to recognise the choice from the values
  // that apply wrote.
  style.apply(style.choices[1], chosen);
  EXPECT_EQ(std::get<ListBox>(choices_box(1, chosen)).selected, 1u);
}

TEST(Boxes, SavePresetCursorCountsCharacters) {
  struct Case {
    const char* name;
    std::size_t cursor;
  };
  // "Érard ½" is 7 characters but 9 bytes in UTF-8, as É and ½ take two each; a byte count would
  // fail here.
  for (const Case& c : {Case{"Grand", 5}, Case{"Érard ½", 7}, Case{"", 0}}) {
    const TextBox box = save_preset_box(c.name);
    EXPECT_EQ(box.text, c.name);
    EXPECT_EQ(box.cursor, c.cursor) << c.name;
    EXPECT_FALSE(box.armed);
    EXPECT_EQ(box.title, "Save preset");
  }
}

class MidiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // One level below the temporary folder, so that paths through "../tarquel" stay inside it.
    home_ = dir_.path() / "corvane";
    fs::create_directories(home_);
  }
  fs::path touch(const fs::path& rel, int age_s = 0) {
    const fs::path path = home_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "MThd";
    // Set after the write, which would otherwise stamp the file with the current time. A larger
    // age_s means an older file.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return fs::weakly_canonical(path);
  }
  // Reads midi_choices directly, so the "browse" row that midi_files_box puts first is not among
  // these.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& row : midi_choices(home_)) out.push_back(row.second);
    return out;
  }
  testing::TempDir dir_;
  fs::path home_;
};

TEST_F(MidiFiles, OnlyBrowseWithoutFiles) {
  const ListBox box = midi_files_box(home_);
  ASSERT_EQ(box.rows.size(), 1u);
  EXPECT_EQ(box.rows[0], (std::pair<std::string, std::string>{"browse", "Browse for MIDI…"}));
  EXPECT_EQ(box.selected, 0u);
  EXPECT_EQ(box.title, "Open MIDI file");
}

TEST_F(MidiFiles, TestsListeningSetAndNewestInOrder) {
  touch("tests/listen/b.mid");
  touch("tests/listen/a.mid");
  touch("tests/listen/deeper/c.mid");  // only files directly in the folder
  touch("tests/listen/loud.MID");
  touch("tests/listen/long.midi");
  touch("../tarquel/listening_set/z/one.mid");
  touch("../tarquel/listening_set/a/b/c/three.mid");    // three levels below: found
  touch("../tarquel/listening_set/a/b/c/d/four.mid");   // four: not
  // loud.MID and long.midi are absent: only the exact extension ".mid" counts. The test files come
  // out by name although b was made first.
  EXPECT_EQ(labels(), (std::vector<std::string>{"test   a", "test   b", "Keys   three", "Keys   one"}));
  const ListBox box = midi_files_box(home_);
  // The first file is preselected, not the browse row above it.
  EXPECT_EQ(box.selected, 1u);
  EXPECT_EQ(box.rows[1].first, (home_ / "tests" / "listen" / "a.mid").string());
}

TEST_F(MidiFiles, TwelveNewestArchivedSongsNewestFirst) {
  // s00 is 100 seconds old and s13 is 1400. Twelve are kept, so s12 and s13 drop out and s11 comes
  // last. The wide gaps keep the order clear of coarse file times.
  for (int i = 0; i < 14; ++i) touch(fmt::format("../tarquel/midi_archive/s{:02}.mid", i), 100 * (i + 1));
  const std::vector<std::string> got = labels();
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got.front(), "newest s00");
  EXPECT_EQ(got.back(), "newest s11");
}

TEST_F(MidiFiles, LinkedFoldersAreNotEntered) {
  touch("elsewhere/linked.mid");
  fs::create_directories(home_ / ".." / "tarquel" / "listening_set");
  // Following this link would add a "linked" row, since the folder it points to holds linked.mid.
  fs::create_directory_symlink(home_ / "elsewhere", home_ / ".." / "tarquel" / "listening_set" / "link");
  touch("../tarquel/listening_set/own.mid");
  EXPECT_EQ(labels(), (std::vector<std::string>{"Keys   own"}));
}

}  // namespace
}  // namespace melvark::live
