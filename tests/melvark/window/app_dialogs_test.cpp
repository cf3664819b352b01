// The boxes through the App: what each command opens with the App's state (rows, preselection),
// what OK does in each list and box, saving a preset (a new name, an overwrite asked first, a
// rename in letter case only, a write that fails), the Help box's rows and its user guide.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark-core/signal/dsp.h"
#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/settings.h"
#include "melvark/window/window_presets.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;
using testing::AppRig;
using testing::EnvScope;

// Drives a real App, on fake devices, through its dialogs: a test runs an action, looks at the box
// held in `a.dialog`, edits its text or selected row, then runs Ok and checks the status line, the
// settings and the preset files. The App's folders lie in the rig's temporary folder, so presets
// are written and read back there. The helpers share the App's single dialog, so a pointer or
// reference to a box is good only until another action replaces or closes it. `app` is destroyed
// before the AppRig members its seams point into.
struct BoxRig : AppRig {
  std::unique_ptr<App> app;
  explicit BoxRig(OutputMode mode = OutputMode::Silent, bool desktop_opener = false) {
    LiveArgs a = args(mode);
    // args() gives Host and Shared the same flags, both false, so the host rate is what tells them
    // apart here; the fake devices also answer it as the rate in Host mode.
    if (mode == OutputMode::Host) a.host_rate = 48000;
    AppSeams s = seams();
    if (desktop_opener) s.spawn = nullptr;
    auto started = App::create(a, std::move(s));
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    // Both folders are moved after start-up, so the presets and MIDI files a test meets are the
    // ones it puts there itself.
    app->home = dir.path() / "home";
    app->user_dir = dir.path() / "user";
    app->osc.reset();  // no OSC link unless a case wants one
  }
  App& a() { return *app; }
  fs::path presets() const { return dir.path() / "user" / "presets"; }
  // Writes the text as it is, valid preset or not: tests use "old" as a marker to see whether a
  // file was replaced.
  fs::path preset(const std::string& stem, const std::string& text) {
    fs::create_directories(presets());
    const fs::path path = presets() / (stem + ".json");
    testing::write_file(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
    return path;
  }
  // Types `name` into the Save preset box and presses OK.
  void save(const std::string& name) {
    // A box already open is reused, not opened afresh, so that an `armed` value set before the
    // call is still there when OK is pressed.
    if (!open<TextBox>()) a().run_action(ActionKind::SavePreset);
    std::get<TextBox>(*a().dialog).text = name;
    a().run_action(ActionKind::Ok);
  }
  // Null when no box is open or when the open one is of another type, so it serves both as a test
  // and as access.
  template <class Box>
  Box* open() {
    return a().dialog ? std::get_if<Box>(&*a().dialog) : nullptr;
  }
  // A wrong kind fails the test but the open list is still returned; with no list open, the empty
  // static one stands in so that the caller has no null to dereference.
  ListBox& list(ListKind kind) {
    ListBox* box = open<ListBox>();
    EXPECT_TRUE(box && box->kind == kind);
    static ListBox none;
    return box ? *box : none;
  }
  // Selects the row of `key` in the open list and presses OK.
  void choose(const std::string& key) {
    ListBox* box = open<ListBox>();
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // the box still unconfirmed.
    ASSERT_TRUE(box);
    // Rows are looked up by key (`first`), not by the label shown (`second`), so a changed label
    // or a moved row does not break the callers.
    const auto at = std::find_if(box->rows.begin(), box->rows.end(), [&](const auto& r) { return r.first == key; });
    ASSERT_NE(at, box->rows.end()) << key;
    box->selected = static_cast<std::size_t>(at - box->rows.begin());
    a().run_action(ActionKind::Ok);
  }
};

std::string read_text(const fs::path& path) {
  // A file that can't be opened reads as an empty string, so a comparison with the expected text
  // fails instead of throwing.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no set order; sorting lets the result be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- opening ----------------------------------------------------------------------------------

TEST(AppDialogs, BoxesOpenOnTheRowTheAppHolds) {
  {
    BoxRig rig;
    App& a = rig.a();
    const auto order = a.preset_order();
    a.open_preset(order.at(3).first);
    a.run_action(ActionKind::Presets);
    const ListBox& box = rig.list(ListKind::Presets);
    // Keys are compared rather than indices: the box has heading rows that preset_order() need not
    // count, so entry 3 may stand further down.
    EXPECT_EQ(box.rows.at(box.selected).first, order.at(3).first);

    // An own preset named like no row: the first row that is not a heading.
    a.preset_name = "Nothing Like It";
    a.run_action(ActionKind::Presets);
    // The action put a new box in place of the one `box` refers to, so the list is fetched again
    // here.
    EXPECT_EQ(rig.list(ListKind::Presets).selected, live::first_selectable(rig.list(ListKind::Presets).rows));
  }
  {
    BoxRig rig(OutputMode::Exclusive);
    rig.a().run_action(ActionKind::Output);
    // Rows count from 0, so exclusive mode is the second output listed.
    EXPECT_EQ(rig.list(ListKind::Outputs).selected, 1u);
  }
  {
    BoxRig rig;
    App& a = rig.a();
    a.run_action(ActionKind::MidiIn);
    const ListBox& inputs = rig.list(ListKind::MidiInputs);
    EXPECT_EQ(inputs.title, "MIDI input");
    EXPECT_EQ(inputs.rows.front().second, "(no MIDI input)");
    EXPECT_EQ(inputs.selected, 0u);

    a.run_action(ActionKind::OpenFile);
    EXPECT_EQ(rig.list(ListKind::MidiFiles).rows.size(), 1u) << "the browse row alone";
    EXPECT_EQ(rig.list(ListKind::MidiFiles).selected, 0u);
    fs::create_directories(a.home / "tests" / "listen");
    // The four header letters are no playable file, but they are enough here: the list shows the
    // file without its being valid MIDI.
    std::ofstream(a.home / "tests" / "listen" / "scale.mid") << "MThd";
    a.run_action(ActionKind::OpenFile);
    // With a file to offer, the preselection moves from the browse row at 0 to the first file at
    // 1.
    EXPECT_EQ(rig.list(ListKind::MidiFiles).selected, 1u);
    EXPECT_EQ(rig.list(ListKind::MidiFiles).rows.at(1).second, "test   scale");

    // -20 matches none of the levels offered, so rows 0 to 4 all stay unmarked and the selection
    // falls back to row 0. The ending is a separate choice in the same list and keeps its own mark
    // in row 5.
    a.file_level = FileLevel::loudness_target(-20);
    a.run_action(ActionKind::Files);
    const ListBox& files = rig.list(ListKind::Files);
    EXPECT_EQ(files.selected, 0u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(files.rows[i].second.starts_with("( )")) << i;
    EXPECT_TRUE(files.rows[5].second.starts_with("(•) Ending: fade out")) << files.rows[5].second;

    a.touch.shape = Shape::Fixed;
    a.run_action(ActionKind::VelocityCurve);
    EXPECT_EQ(rig.list(ListKind::VelocityCurves).selected, 3u);

    a.preset_name = "Flügel";
    a.run_action(ActionKind::SavePreset);
    ASSERT_TRUE(rig.open<TextBox>());
    // "Flügel" has 6 characters but 7 bytes in UTF-8, as ü takes two; a cursor counted in bytes
    // would stand at 7.
    EXPECT_EQ(rig.open<TextBox>()->cursor, 6u) << "characters, not bytes";

    // A command that opens no box closes the open one.
    a.open_dialog(ActionKind::Quit, 0);
    EXPECT_FALSE(a.dialog);
  }
}

// ---- confirming lists -------------------------------------------------------------------------

TEST(AppDialogs, HeadingsStayOpenAndEmptyListsCloseDoingNothing) {
  BoxRig rig;
  App& a = rig.a();
  a.run_action(ActionKind::Presets);
  ListBox& box = rig.list(ListKind::Presets);
  ASSERT_TRUE(box.rows.front().first.starts_with("heading:"));
  box.selected = 0;
  // A marker: it must still be there at the end, which shows that neither OK wrote a status.
  a.status = "before.";
  a.run_action(ActionKind::Ok);
  EXPECT_TRUE(rig.open<ListBox>()) << "a heading cannot be chosen";

  // Row 0 is selected though there are no rows, so OK has to check for an empty list before it
  // reads the chosen row.
  a.dialog = ListBox{0, "Empty", {}, ListKind::Presets};
  const std::string preset = a.preset_name;
  a.run_action(ActionKind::Ok);
  EXPECT_FALSE(a.dialog);
  EXPECT_EQ(a.preset_name, preset);
  EXPECT_EQ(a.status, "before.");
}

TEST(AppDialogs, EachListActsOnTheChosenKey) {
  BoxRig rig;
  App& a = rig.a();

  // A kept name is stored first, so that finding none afterwards shows that the choice removed it.
  live::keep_setting(*a.settings, "midi_in", "Old Keys");
  a.run_action(ActionKind::MidiIn);
  rig.choose("");
  EXPECT_EQ(a.status, "MIDI input closed.");
  EXPECT_FALSE(a.midi_input);
  EXPECT_EQ(live::setting(*a.settings, "midi_in"), std::nullopt) << "no input kept";

  const ReverbType& hall = dsp::reverb_types().at(3);
  a.run_action(ActionKind::ReverbType);
  rig.choose(std::string(hall.name));
  EXPECT_EQ(a.status, fmt::format("Reverb: {}.", hall.name));
  EXPECT_EQ(a.params.get("reverb_decay"), hall.decay_s);
  // Choosing a reverb type is one undo step, though it can set several parameters. The count is
  // checked again after the Space choice below.
  EXPECT_EQ(a.undo.size(), 1u);
  EXPECT_EQ(a.reverb_type(), std::string(hall.name));

  a.run_action(ActionKind::Files);
  rig.choose("-16 LUFS");
  EXPECT_EQ(a.file_level, FileLevel::loudness_target(-16));
  EXPECT_EQ(a.status, "Files: -16 LUFS (a little under it (Apple's level): the limiter has less to do).");
  a.run_action(ActionKind::Files);
  // Levels and endings share this list; the key decides which of the two settings changes.
  rig.choose("ring out");
  EXPECT_EQ(a.file_ending.kind, FileEnding::kRingOut);
  EXPECT_EQ(a.status, "Files: ring out (the file runs until the sound has died by itself (two minutes at most)).");

  a.run_action(Action::list(2));
  ListBox& space = rig.list(ListKind::Choices);
  // Takes the row after the selected one, wrapping at the end: with 4 rows and row 3 selected, (3
  // + 1) % 4 = 0. The choice thus differs from the current one as long as there are two rows or
  // more. The key is copied because OK closes the box that holds it.
  const std::string choice = space.rows.at((space.selected + 1) % space.rows.size()).first;
  rig.choose(choice);
  EXPECT_EQ(a.status, fmt::format("Space: {}. It set Mics, Reverb & output; Undo takes it back.", choice));
  // One step from the reverb type and one from Space; the file level and ending chosen in between
  // added none.
  EXPECT_EQ(a.undo.size(), 2u);

  a.run_action(ActionKind::Help);
  rig.choose("F2");
  EXPECT_FALSE(a.dialog);

  a.run_action(ActionKind::Compare);
  // OK on this list doesn't end in a closed dialog: the list gives way to the compare box.
  rig.choose(a.preset_order().at(1).first);
  EXPECT_TRUE(a.compare);
  EXPECT_TRUE(rig.open<CompareBox>());
  a.run_action(ActionKind::Ok);
  EXPECT_TRUE(rig.open<CompareBox>()) << "OK leaves the compare box as it is";

  const std::string song = rig.dir.file("song.mid");
  std::ofstream(song) << "not MIDI";
  a.run_action(ActionKind::OpenFile);
  // The list is made by hand because the song lies in the rig's folder, outside the places the
  // list showed files from. The row's key is the full path, while the status names the file alone.
  a.dialog = ListBox{0, "Open MIDI file", {{song, "song"}}, ListKind::MidiFiles};
  a.run_action(ActionKind::Ok);
  EXPECT_TRUE(a.status.starts_with("song.mid can't be played: ")) << "the reader's error: " << a.status;
}

TEST(AppDialogs, VelocityCurveShapesKeepOrSetTheAmount) {
  struct Case {
    Shape from;
    const char* chosen;
    double amount;  // after, with 0.8 before
  };
  // Light and Heavy share the amount, so going from one to the other keeps 0.8. Coming from Linear
  // or Fixed, the amount starts at 0.5 instead. Going to Linear leaves it as it was.
  const Case cases[] = {
      {Shape::Linear, "Heavy", 0.5}, {Shape::Light, "Heavy", 0.8}, {Shape::Heavy, "Light", 0.8},
      {Shape::Fixed, "Light", 0.5},  {Shape::Light, "Linear", 0.8},
  };
  for (const Case& c : cases) {
    BoxRig rig;
    App& a = rig.a();
    a.touch.shape = c.from;
    a.touch.amount = 0.8;
    a.run_action(ActionKind::VelocityCurve);
    rig.choose(c.chosen);
    EXPECT_EQ(a.status, fmt::format("Velocity curve: {}.", c.chosen));
    EXPECT_STREQ(shape_name(a.touch.shape), c.chosen);
    EXPECT_EQ(a.touch.amount, c.amount) << c.chosen;
  }
  BoxRig rig;
  App& a = rig.a();
  a.touch.shape = Shape::Heavy;
  // Taken before the choice: Custom must start from the points of the Heavy curve, so that the
  // switch alone doesn't change the touch.
  const auto drawn = a.touch.as_drawn();
  a.run_action(ActionKind::VelocityCurve);
  rig.choose("Custom");
  EXPECT_EQ(a.touch.points, drawn);
  EXPECT_EQ(live::setting(*a.settings, "touch:"), a.touch.text());
}

TEST(AppDialogs, AMidiOutPortIsKeptWhileNothingCanPlayThere) {
  BoxRig rig;
  App& a = rig.a();
  // Replaces the App's port listing, so the test doesn't depend on the ports of the machine it
  // runs on.
  a.out_ports = [] { return std::vector<std::string>{"Synth A", "Synth B"}; };
  a.run_action(ActionKind::MidiOutPort);
  rig.choose("Synth B");
  EXPECT_EQ(a.midi_out_port, "Synth B");
  // Picking a port only stores it; sending stays off while no MIDI file is open.
  EXPECT_FALSE(a.midi_out_on);
  EXPECT_EQ(a.status, "MIDI out will send to “Synth B”. Open a MIDI file, then MIDI out sends its notes there.");
  EXPECT_EQ(live::setting(*a.settings, "midi_out"), "Synth B");
}

TEST(AppDialogs, BrowsingTwiceKeepsTheOneChooser) {
  BoxRig rig;
  App& a = rig.a();
  // The test keeps one end of the reply and the App gets the other, so no real chooser window is
  // needed to give the answer.
  auto state = std::make_shared<dialogs::DialogReply<fs::path>::State>();
  a.file_choice.emplace(state);
  for (int i = 0; i < 2; ++i) {
    a.run_action(ActionKind::OpenFile);
    // With a reply pending, browsing must not put another in its place: the answer set on `state`
    // below would then never reach the App.
    rig.choose("browse");
    EXPECT_EQ(a.status, "Choose a MIDI file in the window that opened.");
  }
  // The App still listens to the chooser it had: its answer reaches the tick.
  a.tick();
  EXPECT_TRUE(a.file_choice) << "no answer yet";
  // An answer that holds no path, as when the chooser is cancelled. That differs from no answer
  // yet, after which tick() keeps waiting.
  state->answer = std::optional<fs::path>();
  a.tick();
  EXPECT_FALSE(a.file_choice);
  EXPECT_EQ(a.status, "No file chosen.");
}

TEST(AppDialogs, QuestionsDoWhatTheirYesSays) {
  BoxRig rig;
  App& a = rig.a();
  const auto order = a.preset_order();
  // The action carried by the box holds the preset's key, while the App ends up with its name, the
  // pair's second part.
  a.dialog = QuestionBox{"Open preset", live::ThenOpenPreset{order.at(2).first}, "Open?"};
  a.run_action(ActionKind::Ok);
  EXPECT_EQ(a.preset_name, order.at(2).second);
  EXPECT_FALSE(a.dialog);

  const fs::path own = rig.preset("Mine", "{}");
  a.dialog = QuestionBox{"Delete", live::ThenDeletePreset{own, "Mine"}, "Delete?"};
  a.run_action(ActionKind::Ok);
  EXPECT_EQ(a.status, "Preset deleted: Mine.");
  EXPECT_FALSE(fs::exists(own));

  // OK leaves these two boxes open; the two in the next loop close on it.
  for (Dialog kept : {Dialog(LayerBox{1, 0, 0}), Dialog(RenderBox{"/r.flac", "Rendered."})}) {
    a.dialog = kept;
    a.run_action(ActionKind::Ok);
    EXPECT_TRUE(a.dialog) << "put back";
  }
  for (Dialog closed : {Dialog(AboutBox{}), Dialog(CurveBox{3, kKnock})}) {
    a.dialog = closed;
    a.run_action(ActionKind::Ok);
    EXPECT_FALSE(a.dialog);
  }
}

// ---- saving a preset --------------------------------------------------------------------------

TEST(AppSavePreset, ANewNameIsWrittenAndBecomesThePreset) {
  BoxRig rig;
  App& a = rig.a();
  a.params = [&] {
    Params p = a.params;
    // The edit makes the sound differ from the preset that was opened, so there is something for
    // the save to settle and a value to find in the file.
    EXPECT_TRUE(p.set("eq_63", 2));
    return p;
  }();
  // The outer spaces are trimmed and the colon is dropped, giving "Night Keys" for the file, the
  // status and the preset alike.
  rig.save("  Night: Keys ");
  const fs::path file = rig.presets() / "Night Keys.json";
  EXPECT_EQ(a.status, "Preset saved: Night Keys.");
  EXPECT_FALSE(a.dialog);
  EXPECT_EQ(names_in(rig.presets()), std::vector<std::string>{"Night Keys.json"}) << "no part file left";
  EXPECT_EQ(a.preset_name, "Night Keys");
  EXPECT_FALSE(a.unsaved());
  EXPECT_EQ(a.listed, std::pair("file:" + file.string(), std::string("Night Keys")));
  EXPECT_EQ(live::setting(*a.settings, "preset"), "file:" + file.string());
  // Reads the file back through the loader, which shows that the written preset is complete and
  // not merely present.
  Result<PresetLayers> back = load_preset_layers(file.string(), "default");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->layers.front().params.get("eq_63"), 2);
}

TEST(AppSavePreset, NamesAreRefusedWithTheBoxKeptForAnotherTry) {
  struct Case {
    std::string name;
    const char* said;  // nullptr: saved
  };
  const char* empty = "Type a name for the preset first.";
  const char* invalid = "Give the preset a name of 1–100 characters with a letter or a number in it.";
  // The limits from both sides: 101 characters are refused and 100 pass; punctuation alone is
  // refused and a single digit passes.
  const Case cases[] = {
      {"   ", empty},
      {std::string(101, 'a'), invalid},
      {"?!.*-", invalid},
      {std::string(100, 'a'), nullptr},
      {"7", nullptr},
  };
  for (const Case& c : cases) {
    BoxRig rig;
    App& a = rig.a();
    a.run_action(ActionKind::SavePreset);
    // Stands for an overwrite question left pending from another name; a refusal has to clear it,
    // or a later OK could take it for a yes.
    std::get<TextBox>(*a.dialog).armed = "stale";
    rig.save(c.name);
    if (c.said) {
      EXPECT_EQ(a.status, c.said) << c.name;
      ASSERT_TRUE(rig.open<TextBox>()) << c.name;
      EXPECT_EQ(rig.open<TextBox>()->text, c.name);
      EXPECT_FALSE(rig.open<TextBox>()->armed) << "a refused name disarms the box";
    } else {
      EXPECT_EQ(a.status, fmt::format("Preset saved: {}.", c.name));
      EXPECT_FALSE(a.dialog);
    }
  }
}

// A taken name asks first (the box is armed, nothing written), the second OK replaces it; a name
// that differs only in letter case replaces the old file too, leaving one.
TEST(AppSavePreset, OverwritingAsksFirstAndReplacesInAnyCase) {
  struct Case {
    const char* old_stem;
    const char* typed;
  };
  // In the second case the two file names differ on a case-sensitive file system, so writing the
  // new file alone would leave both; the folder listing below checks that one remains.
  const Case cases[] = {{"Night Keys", "Night Keys"}, {"night keys", "Night Keys"}};
  for (const Case& c : cases) {
    BoxRig rig;
    App& a = rig.a();
    rig.preset(c.old_stem, "old");
    a.status = "before.";
    rig.save(c.typed);
    ASSERT_TRUE(rig.open<TextBox>()) << c.old_stem;
    // The box remembers the name as typed, not the old file's, and the next OK with that name goes
    // through.
    EXPECT_EQ(rig.open<TextBox>()->armed, std::string(c.typed));
    EXPECT_EQ(a.status, "before.");
    EXPECT_EQ(read_text(rig.presets() / (std::string(c.old_stem) + ".json")), "old") << "nothing written yet";

    a.run_action(ActionKind::Ok);
    EXPECT_EQ(a.status, fmt::format("Preset saved: {}.", c.typed));
    EXPECT_FALSE(a.dialog);
    EXPECT_EQ(names_in(rig.presets()), std::vector<std::string>{std::string(c.typed) + ".json"});
    EXPECT_NE(read_text(rig.presets() / (std::string(c.typed) + ".json")), "old");
  }
}

TEST(AppSavePreset, AFailedWriteKeepsTheOldPresetAndTheAppsState) {
  BoxRig rig;
  App& a = rig.a();
  // The new file's place is taken by a folder: the write fails after the overwrite was agreed.
  rig.preset("keep", "old");
  // "Keep" matches keep.json but for case, so the box asks first; the write then meets a folder at
  // Keep.json. The old file may only go once the new one is in place, or this failure would lose
  // the preset.
  fs::create_directories(rig.presets() / "Keep.json");
  const std::string name = a.preset_name;
  const auto listed = a.listed;
  rig.save("Keep");
  ASSERT_TRUE(rig.open<TextBox>() && rig.open<TextBox>()->armed);
  a.run_action(ActionKind::Ok);
  EXPECT_EQ(a.status, "The preset could not be saved: it is a folder.");
  EXPECT_EQ(read_text(rig.presets() / "keep.json"), "old");
  EXPECT_EQ(a.preset_name, name);
  EXPECT_EQ(a.listed, listed);
}

TEST(AppSavePreset, AFailedWriteInAReadOnlyFolderKeepsTheOldPreset) {
  // Root can write to a folder whatever its mode, so the failure this test needs would not come
  // about.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which ignores permissions";
  BoxRig rig;
  App& a = rig.a();
  rig.preset("Keep", "old");
  // Read and execute still let the App list the folder and find the old preset; without write it
  // can create, rename or remove nothing there.
  fs::permissions(rig.presets(), fs::perms::owner_read | fs::perms::owner_exec);
  rig.save("Keep");
  a.run_action(ActionKind::Ok);
  // Restored before the checks, so that the temporary folder can be emptied however they turn out.
  fs::permissions(rig.presets(), fs::perms::owner_all);
  EXPECT_EQ(a.status, "The preset could not be saved: Permission denied.");
  EXPECT_EQ(read_text(rig.presets() / "Keep.json"), "old");
  EXPECT_EQ(names_in(rig.presets()), std::vector<std::string>{"Keep.json"});
}

TEST(AppSavePreset, ALayeredPresetNamesItsLayers) {
  BoxRig rig;
  App& a = rig.a();
  // The flags stand for slots A to D: the third is off, so the status names A, B and D.
  a.slot_on = {true, true, false, true};
  rig.save("Trio");
  EXPECT_EQ(a.status, "Preset saved: Trio (layers A, B and D).");
  EXPECT_FALSE(a.unsaved());
  // Index 3 is layer D: the layers saved along with the first take the new preset's name too.
  EXPECT_EQ(a.slots[3].preset_name, "Trio");
}

// ---- help -------------------------------------------------------------------------------------

TEST(AppHelp, RowsAreFewerInsideAHost) {
  BoxRig window;
  EXPECT_EQ(window.a().help_rows().size(), 40u);
  BoxRig host(OutputMode::Host);
  ASSERT_EQ(host.a().output, OutputMode::Host);
  const auto rows = host.a().help_rows();
  EXPECT_EQ(rows.size(), 27u);
  // The rows without a key are counted apart, so the 27 rows in a host include 23 that have one.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.key.empty(); }), 4);
}

TEST(AppHelp, SettingsRowFollowsTheInstrumentEdited) {
  BoxRig window;
  const auto f2 = [&] {
    for (const auto& r : window.a().help_rows())
      if (r.key == "F2") return std::string(r.where);
    // With no F2 row the answer is an empty string, which fails the comparison instead of stopping
    // the loop's caller.
    return std::string();
  };
  ASSERT_TRUE(window.a().params.set(kEngine, 0));
  EXPECT_EQ(f2(), "Piano settings at the right of Make video");
  ASSERT_TRUE(window.a().params.set(kEngine, 1));
  EXPECT_EQ(f2(), "String settings at the right of Make video");
}

// The Help box's "User guide" runs xdg-open from PATH with the guide's path, and the box closes.
TEST(AppHelp, TheUserGuideOpensWithXdgOpen) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path record = dir.path() / "args";
  const fs::path home = dir.path() / "installed";
  fs::create_directories(home / "help");
  std::ofstream(home / "help" / "index.html") << "<html></html>";
  fs::create_directories(bin);
  // The stub writes the number of its arguments, then each on a line of its own, so a path split
  // in two or an extra option would show in the record.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$STUB_RECORD\"\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  EnvScope env;
  const char* path = std::getenv("PATH");
  // The stub's folder comes first in PATH, so it is found before an xdg-open installed on the
  // machine.
  env.set("PATH", bin.string() + (path ? std::string(":") + path : ""));
  env.set("MELVARK_HOME", home.string());
  env.set("STUB_RECORD", record.string());

  BoxRig rig(OutputMode::Silent, true);
  App& a = rig.a();
  a.status = "before.";
  a.run_action(ActionKind::Help);
  a.open_guide();
  // Read right after the call, so the opener must have finished by the time open_guide() returns.
  // The leading 1 says the path came as a single argument.
  EXPECT_EQ(read_text(record), "1\n" + (home / "help" / "index.html").string() + "\n");
  EXPECT_EQ(a.status, "before.") << "an opened guide says nothing";
  EXPECT_FALSE(a.dialog);

  // This folder is never created, so there is no guide to open: the status names the folder
  // searched, and the Help box closes just as it does on success.
  env.set("MELVARK_HOME", (dir.path() / "elsewhere").string());
  a.run_action(ActionKind::Help);
  a.open_guide();
  EXPECT_EQ(a.status, "The user guide isn't installed beside Corvane (no help/index.html in " +
                          (dir.path() / "elsewhere").string() + ").");
  EXPECT_FALSE(a.dialog);
}

}  // namespace
}  // namespace melvark
