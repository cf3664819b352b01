// Presets from the window through the App: opening single and layered presets into the slots,
// Undo's layout, saving with its name rules and overwrite question, deleting, the preset kept in
// the settings file across a restart, and the state a plug-in host kept.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/settings.h"
#include "melvark/window/window_presets.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;
using testing::AppRig;
using testing::flags;
using testing::with_hardness;

// Runs one App over a directory that outlives it, so dropping the App and calling started() again
// acts as a restart over the same settings and preset files. The constructor leaves the first App
// ready in app; a() dereferences it unchecked, so it must not be called after app.reset().
struct PresetRig : AppRig {
  std::unique_ptr<App> app;
  PresetRig() {
    // Set before the App starts, so it also holds for the builds that start-up asks for.
    builder->finish_at_once = true;
    app = started();
  }
  // A failed start is recorded and gives null, so a caller checks the pointer before using it.
  std::unique_ptr<App> started() {
    auto s = start(args());
    EXPECT_TRUE(s) << s.error();
    if (!s) return nullptr;
    std::unique_ptr<App> a = std::move(s).value();
    // The folder is put in place only after start has returned. A kept file preset still reopens
    // at start-up because its setting holds the full path.
    a->user_dir = dir.path() / "user";
    return a;
  }
  App& a() { return *app; }
  fs::path presets() const { return dir.path() / "user" / "presets"; }
};

// Gives the place in built_ins(), which the "set:" ids used for opening are made from. An unknown
// name fails the test but returns 0, so the caller runs on with the first built-in instead of
// stopping.
std::size_t built_in_index(std::string_view name) {
  std::span<const BuiltIn> list = built_ins();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return i;
  }
  ADD_FAILURE() << name;
  return 0;
}

// A layered preset text of the given slots (the room on the first), each a distinct sound.
std::string layered_text(const std::vector<std::size_t>& slots, const Params& base) {
  std::vector<live::SavedSlot> saved;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Hardness follows the position in the list, not the slot number: {0, 2} gives slot 0 a
    // hardness of 0.1 and slot 2 one of 0.2. The layer settings are the same for each slot.
    saved.push_back({slots[i], LayerSpec{-3.0f, 10.0f, 0x0003, 1}, with_hardness(base, 0.1 + 0.1 * i)});
  }
  // front() needs a slot to read, so the list must not be empty.
  return preset_file_text(live::layered_json(saved, slots.front()));
}

// Writes the text unchecked, so a test can plant a damaged preset as easily as a good one. The
// folder is created first because nothing may have been saved yet, and the returned path is what
// goes after "file:" in an id.
fs::path write_preset(const fs::path& folder, const std::string& name, const std::string& text) {
  fs::create_directories(folder);
  const fs::path path = folder / (name + ".json");
  testing::write_file(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
  return path;
}

// Each case leaves a preset setting behind through a running App, which is then destroyed and
// followed by a second one on the same rig. The second App must show the name that keep returned,
// either because the preset was found again or because start-up fell back.
TEST(AppPresets, KeptPresetOpensAgainAtTheNextStart) {
  struct Case {
    const char* what;
    std::function<std::string(PresetRig&)> keep;  // gives the name the next start shows
    const char* said;                              // appended by start-up, or ""
  };
  const Case cases[] = {
      {"an own preset saved from the window",
       [](PresetRig& rig) {
         App& a = rig.a();
         // Moves the sound away from the one the App started with, so the comparison after the
         // restart fails if start-up loads anything but the saved file.
         a.params = with_hardness(a.params, 0.37);
         a.open_save_box();
         // The spaces around the typed name are dropped, both in the status and in the file name.
         a.save_typed("  Night Keys ");
         EXPECT_EQ(a.status, "Preset saved: Night Keys.");
         EXPECT_EQ(live::setting(rig.settings(), "preset"),
                   "file:" + (rig.presets() / "Night Keys.json").string());
         return std::string("Night Keys");
       },
       ""},
      {"a built-in, kept by its name",
       [](PresetRig& rig) {
         const std::size_t i = built_in_index("Solo Cello");
         rig.a().open_preset(fmt::format("set:{}", i));
         // Opened by its place in the list but kept by its name, so the setting does not depend on
         // the order of the built-ins.
         EXPECT_EQ(live::setting(rig.settings(), "preset"), "set:Solo Cello");
         return std::string("Solo Cello");
       },
       ""},
      {"a file that has gone",
       [](PresetRig& rig) {
         // Written straight into the settings, since opening a file that is not there would not
         // keep it. The name returned is that of the sound already playing, which is also what the
         // next start falls back to.
         live::keep_setting(rig.settings(), "preset", "file:/nowhere/Gone Keys.json");
         return rig.a().preset_name;
       },
       "The preset “Gone Keys” isn't there any more. Corvane starts on String Section."},
      {"the grand piano, kept by its id",
       [](PresetRig& rig) {
         rig.a().open_preset("builtin:default");
         EXPECT_EQ(rig.a().preset_name, "Session Player");
         EXPECT_EQ(live::setting(rig.settings(), "preset"), "builtin:default");
         return std::string("Session Player");
       },
       ""},
      {"a piano preset this version does not have",
       [](PresetRig& rig) {
         live::keep_setting(rig.settings(), "preset", "builtin:harpsichord");
         return rig.a().preset_name;
       },
       "The preset “harpsichord” isn't there any more. Corvane starts on String Section."},
  };
  for (const Case& c : cases) {
    PresetRig rig;
    const std::string want = c.keep(rig);
    // Copied now because the App that owns the sound is destroyed on the next line.
    const Params kept_sound = rig.a().params;
    rig.app.reset();
    std::unique_ptr<App> next = rig.started();
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(next->preset_name, want) << c.what;
    EXPECT_EQ(next->status, c.said) << c.what;
    // Only a preset that was really found has a kept sound to compare. The two fallback cases
    // carry a message and are left out.
    if (std::string(c.said).empty() && want != "String Section") {
      EXPECT_EQ(next->params.values(), kept_sound.values()) << c.what;
      EXPECT_TRUE(next->pending_builds.empty()) << c.what << ": the first frame plays the kept sound";
    }
  }
}

// The steps run in order on one App and build on each other: the third saves the file that the
// fourth collides with, and the fifth confirms the question the fourth raised.
TEST(AppPresets, SaveBoxNameRulesAndTheOverwriteQuestion) {
  PresetRig rig;
  App& a = rig.a();
  struct Step {
    const char* typed;
    const char* want_status;  // nullptr: unchanged
    bool box_open;
    bool asks_overwrite;
  };
  // Blank text and text without a letter or a number are refused with the box left open. "Warm:
  // Hall" loses its colon and becomes Warm Hall.
  const Step steps[] = {
      {"   ", "Type a name for the preset first.", true, false},
      {"?!*", "Give the preset a name of 1–100 characters with a letter or a number in it.", true, false},
      {"Warm: Hall", "Preset saved: Warm Hall.", false, false},
      // Another case of the same file name asks first; the next confirmation writes.
      {"warm hall", nullptr, true, true},
      {"warm hall", "Preset saved: warm hall.", false, false},
  };
  for (const Step& s : steps) {
    // Opened only when no dialog is up. A refusal or an overwrite question leaves the box open,
    // and the fifth step must confirm in that same box, where the question is still armed.
    if (!a.dialog) a.open_save_box();
    const std::string before = a.status;
    a.save_typed(s.typed);
    EXPECT_EQ(a.status, s.want_status ? std::string(s.want_status) : before) << s.typed;
    // Null both when nothing is open and when the dialog is of another kind, so the check below
    // asks for the save box itself.
    const TextBox* box = a.dialog ? std::get_if<TextBox>(&*a.dialog) : nullptr;
    EXPECT_EQ(box != nullptr, s.box_open) << s.typed;
    if (box) {
      EXPECT_EQ(box->armed.has_value(), s.asks_overwrite) << s.typed;
    }
  }
  EXPECT_EQ(live::preset_files(rig.dir.path() / "user"),
            (std::vector<fs::path>{rig.presets() / "warm hall.json"}))
      << "the overwritten file goes, even when only its case differs";
  EXPECT_EQ(a.preset_name, "warm hall");
  EXPECT_FALSE(a.changed());
  // The listed entry pairs the id with the shown name, and both must follow the new spelling, or
  // the list would point at the file that has been replaced.
  EXPECT_EQ(a.listed, std::pair(std::string("file:") + (rig.presets() / "warm hall.json").string(),
                                std::string("warm hall")));
}

// Two slots that are not neighbours are saved and the file is read back from disk, so the check
// covers what was written and not just what the App remembers.
TEST(AppPresets, SavingLayersWritesEverySlotOnAndMarksThemSaved) {
  PresetRig rig;
  App& a = rig.a();
  a.slot_on = flags("AC");
  a.room = 2;
  a.slots[2].params = with_hardness(a.slots[2].params, 0.66);
  // Differs from the 0xFFFF of a slot with default layer settings, so the value read back can only
  // have come from this slot.
  a.layer_specs[2].channels = 0x0201;
  // Without a change beforehand, the check after saving would pass even if saving marked nothing.
  ASSERT_TRUE(a.slot_changed(2));
  a.open_save_box();
  a.save_typed("Duo");
  EXPECT_EQ(a.status, "Preset saved: Duo (layers A and C).");
  EXPECT_FALSE(a.slot_changed(2));
  EXPECT_EQ(a.slots[2].preset_name, "Duo");
  EXPECT_FALSE(a.unsaved());

  Result<PresetLayers> back = load_preset_layers((rig.presets() / "Duo.json").string(), "default");
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->layered);
  ASSERT_EQ(back->layers.size(), 2u);
  // The file holds only the slots that are on, so a layer's place in it is not its slot number:
  // entry 1 is slot 2, with slot 1 passed over.
  EXPECT_EQ(back->layers[1].slot, 2);
  EXPECT_EQ(back->layers[1].channels, 0x0201);
  EXPECT_TRUE(back->layers[1].room);
  EXPECT_EQ(back->layers[1].params.get("hardness"), 0.66);
}

// delete_preset only refuses or asks; delete_preset_file does the work once the answer is yes. The
// test gives that answer itself by taking the path and name out of the question and passing them
// on.
TEST(AppPresets, DeletingAsksThenMovesTheFileAside) {
  PresetRig rig;
  App& a = rig.a();
  a.delete_preset();
  EXPECT_EQ(a.status, "A built-in preset can't be deleted. Only your own presets can.");
  EXPECT_FALSE(a.dialog);

  a.open_save_box();
  a.save_typed("Bright");
  // The shown name and the file name now differ in case, which separates the two below: the
  // question uses the shown name, while the path names the file as it is on disk.
  a.preset_name = "BRIGHT";  // found whatever the case
  a.delete_preset();
  const QuestionBox* box = a.dialog ? std::get_if<QuestionBox>(&*a.dialog) : nullptr;
  ASSERT_TRUE(box);
  EXPECT_EQ(box->question, "Delete the preset “BRIGHT”?");
  EXPECT_EQ(box->yes_label, "Delete");
  const auto* then = std::get_if<live::ThenDeletePreset>(&box->then);
  ASSERT_TRUE(then);
  EXPECT_EQ(then->path, rig.presets() / "Bright.json");
  // Path and name are copied because then points into the dialog, which is destroyed two lines
  // down.
  const fs::path path = then->path;
  const std::string name = then->name;
  a.dialog.reset();
  a.delete_preset_file(path, name);
  EXPECT_EQ(a.status, "Preset deleted: BRIGHT.");
  EXPECT_FALSE(fs::exists(path));
  // The file set aside takes the shown name, BRIGHT, and not its former spelling.
  EXPECT_TRUE(fs::exists(rig.presets() / "deleted" / "BRIGHT.json"));
  EXPECT_EQ(a.preset_name, "BRIGHT") << "the sound keeps its name";
}

// The current slot's sound and undo steps live in the App's own params and undo, and go back into
// slots[] when another slot becomes current. Loading moves the current slot from B to A, and
// restoring the layout moves it back, so B's edits must survive both moves.
TEST(AppPresets, LayeredPresetFillsItsSlotsAndUndoBringsTheOldOnesBack) {
  PresetRig rig;
  App& a = rig.a();
  rig.builder->finish_at_once = false;
  a.switch_slot(1);  // B edited and the only one on
  a.params = with_hardness(a.params, 0.9);
  // One undo step is enough to follow the history: it must turn up in slots[1] after the load and
  // in a.undo again after the layout is restored.
  a.undo = {a.preset_params};
  a.slot_mute[1] = true;
  const Params b_sound = a.params;
  // Marks where the preset's own builds begin, so those made by start-up and the slot switch are
  // left out of the comparison.
  const std::size_t builds_before = rig.builder->builds.size();

  const std::string text = layered_text({0, 2}, a.preset_params);
  const fs::path file = write_preset(rig.presets(), "Duo", text);
  a.open_preset("file:" + file.string());
  EXPECT_EQ(a.status, "Loaded Duo: 2 layers (A, C). Undo brings back the slots as they were.");
  EXPECT_EQ(a.current, 0u);
  EXPECT_EQ(a.slot_on, flags("AC"));
  EXPECT_EQ(a.slot_mute, flags(""));
  EXPECT_EQ(a.slots[1].params.values(), b_sound.values()) << "B's sound went back to its slot";
  EXPECT_EQ(a.slots[1].undo.size(), 1u);
  EXPECT_EQ(a.preset_name, "Duo");
  EXPECT_EQ(a.layer_specs[2].octave, 1);
  EXPECT_EQ(a.room, 0u);
  EXPECT_TRUE(a.layered);
  EXPECT_TRUE(a.keep_status);
  // Only the slots the preset fills may be built, in the preset's order. B is off by then and must
  // not appear.
  const std::vector<std::size_t> places = rig.builder->places();
  EXPECT_EQ(std::vector<std::size_t>(places.begin() + static_cast<std::ptrdiff_t>(builds_before), places.end()),
            (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(live::setting(rig.settings(), "preset"), "file:" + file.string());

  ASSERT_TRUE(a.layout);
  // Moving out of an optional leaves it holding a moved-from value, so it is reset before the
  // layout is handed back.
  live::Layout kept = std::move(*a.layout);
  a.layout.reset();
  a.restore_layout(std::move(kept));
  EXPECT_EQ(a.current, 1u);
  EXPECT_EQ(a.slot_on, flags("B"));
  EXPECT_EQ(a.slot_mute, flags("")) << "no slot stays muted or soloed";
  EXPECT_EQ(a.params.values(), b_sound.values());
  EXPECT_EQ(a.undo.size(), 1u);
  EXPECT_FALSE(a.layered);
}

// The first preset fills A and D, the second A and C, which leaves D as a leftover. D goes back to
// the start-up sound if nothing happened in between, but keeps "Pair" once a layer was changed by
// hand. It is turned off either way.
TEST(AppPresets, LayeredAfterLayeredEmptiesStaleSlotsOnlyWhenUntouched) {
  struct Case {
    const char* what;
    bool touched_between;
    const char* want_d_name;
  };
  const Case cases[] = {
      {"straight after", false, "String Section"},
      {"layers changed by hand between", true, "Pair"},
  };
  for (const Case& c : cases) {
    PresetRig rig;
    App& a = rig.a();
    a.load_layers(preset_layers(layered_text({0, 3}, a.params), "x", "default")->layers, "Pair");
    // Copying to B counts as a change by hand, though D itself is not touched.
    if (c.touched_between) a.copy_to_slot(1);
    a.load_layers(preset_layers(layered_text({0, 2}, a.params), "x", "default")->layers, "Trio");
    EXPECT_EQ(a.slot_on, flags("AC")) << c.what;
    EXPECT_EQ(a.slots[3].preset_name, c.want_d_name) << c.what;
  }
}

// Layers are built directly here, since the interest is in slot numbers that are out of range or
// used twice. Slots count from 0, so 2 is C and 9 is brought down to 3, which is D.
TEST(AppPresets, RepeatedTargetsAndTheRoomDefault) {
  PresetRig rig;
  App& a = rig.a();
  std::vector<LayerPreset> layers(2);
  layers[0].slot = 2;
  layers[0].level_db = -1;
  layers[1].slot = 9;  // above D counts as D
  layers[1].level_db = -2;
  a.load_layers(layers, "Stack");
  EXPECT_EQ(a.status, "Loaded Stack: 2 layers (C, D). Undo brings back the slots as they were.");
  EXPECT_EQ(a.room, 2u) << "no layer has the room: the first target";
  EXPECT_EQ(a.slot_on, flags("CD"));

  // Both layers now aim at C. The status still counts and names two layers, while only one slot is
  // turned on.
  layers[1].slot = 2;
  a.load_layers(layers, "Twice");
  EXPECT_EQ(a.status, "Loaded Twice: 2 layers (C, C). Undo brings back the slots as they were.");
  EXPECT_EQ(a.slot_on, flags("C"));
  EXPECT_EQ(a.layer_specs[2].level_db, -2.0f) << "the later layer wins";
}

// A single sound replaces a layered preset as a whole, but leaves alone a second slot the user
// turned on. The layered flag tells the two apart, since A and B are on in both cases.
TEST(AppPresets, SingleSoundAfterALayeredOneTurnsTheOthersOff) {
  struct Case {
    const char* what;
    bool layered_before;
    const char* want_on;
  };
  const Case cases[] = {
      {"after a layered preset", true, "A"},
      {"after a second slot turned on by hand", false, "AB"},
  };
  for (const Case& c : cases) {
    PresetRig rig;
    App& a = rig.a();
    if (c.layered_before) {
      a.load_layers(preset_layers(layered_text({0, 1}, a.params), "x", "default")->layers, "Pair");
      // Gives the cleared solo checked below something to clear.
      a.slot_solo[1] = true;
    } else {
      a.toggle_layer(1);
    }
    a.open_preset("builtin:default");
    EXPECT_EQ(a.slot_on, flags(c.want_on)) << c.what;
    EXPECT_FALSE(a.layered) << c.what;
    EXPECT_EQ(a.preset_name, "Session Player") << c.what;
    if (c.layered_before) {
      EXPECT_EQ(a.slots[1].preset_name, "String Section") << c.what;
      EXPECT_EQ(a.slot_solo, flags("")) << c.what;
      // The preset had set 0x0003 on this slot, so 0xFFFF shows that the layer settings were reset
      // along with the sound.
      EXPECT_EQ(a.layer_specs[1].channels, 0xFFFF) << c.what;
    }
  }
}

// Covers the order that the list and the step buttons share: pianos first, then the built-in
// strings. Row 0 is a heading, so the first piano is row 1.
TEST(AppPresets, ThePianoPresetsLeadTheListAndAreSteppedThrough) {
  PresetRig rig;
  App& a = rig.a();
  a.open_dialog(ActionKind::Presets, 0);
  const ListBox* list = a.dialog ? std::get_if<ListBox>(&*a.dialog) : nullptr;
  ASSERT_TRUE(list);
  ASSERT_GE(list->rows.size(), 2u);
  EXPECT_EQ(list->rows[0], (std::pair<std::string, std::string>{"heading:Piano", "Piano"}));
  EXPECT_EQ(list->rows[1].first, "builtin:default");
  EXPECT_TRUE(list->rows[1].second.starts_with("Session Player\t"));
  // 15 characters are the 14 of "String Section" and the tab after it, so a longer name with the
  // same beginning would not match.
  EXPECT_EQ(list->rows[list->selected].second.substr(0, 15), "String Section\t");

  // Chosen from the list, the piano plays, and the list opens on its row.
  a.preset_row_chosen("builtin:default");
  EXPECT_EQ(a.preset_name, "Session Player");
  EXPECT_DOUBLE_EQ(a.params.value(kEngine), player_preset("default").value().value(kEngine));
  a.open_dialog(ActionKind::Presets, 0);
  // Fetched again because the earlier pointer belonged to the dialog that has since been replaced.
  list = a.dialog ? std::get_if<ListBox>(&*a.dialog) : nullptr;
  ASSERT_TRUE(list);
  EXPECT_EQ(list->selected, 1u);
  a.dialog.reset();

  // ‹ › step through the pianos and on into the strings; nothing lies before the first piano.
  EXPECT_EQ(a.preset_step(a.preset_order(), App::Step::Previous), std::nullopt);
  const std::size_t pianos = params::presets().size();
  // Starts at 1 because piano 0 is already open. The loop ends on the last piano, so the next step
  // crosses into the strings and the one after comes back.
  for (std::size_t i = 1; i < pianos; ++i) {
    a.step_preset(App::Step::Next);
    EXPECT_EQ(a.listed->first, fmt::format("builtin:{}", params::presets()[i].name));
  }
  a.step_preset(App::Step::Next);
  EXPECT_EQ(a.preset_name, built_ins()[0].name);
  a.step_preset(App::Step::Previous);
  EXPECT_EQ(a.listed->first, fmt::format("builtin:{}", params::presets()[pianos - 1].name));
}

// Uses the plain AppRig because the kept preset has to be in the settings before the first start,
// and PresetRig starts an App in its constructor.
TEST(AppPresets, TheDefaultPianoTypedOnTheCommandLineStartsThePianoOverAKeptPreset) {
  AppRig rig;
  rig.builder->finish_at_once = true;
  live::keep_setting(rig.settings(), "preset", "set:Solo Cello");
  LiveArgs args = rig.args();
  args.sound.preset = "default";  // "Session Player" as the preset option turns it
  // Marks "default" as a choice the user made, which lets it win over the kept Solo Cello.
  args.preset_given = true;
  Result<std::unique_ptr<App>> made = rig.start(args);
  ASSERT_TRUE(made) << made.error();
  const App& a = **made;
  EXPECT_EQ(a.preset_name, "Session Player");
  EXPECT_EQ(a.listed, (std::pair<std::string, std::string>{"builtin:default", "Session Player"}));
  EXPECT_DOUBLE_EQ(a.params.value(kEngine), player_preset("default").value().value(kEngine));
}

// A heading leaves the list open, a preset closes it and opens, and a preset chosen over unsaved
// changes only raises a question.
TEST(AppPresets, ListRowsAreChosenByKeyAndAskWhenUnsaved) {
  PresetRig rig;
  App& a = rig.a();
  const std::size_t cello = built_in_index("Solo Cello");
  // A row whose text looks like a heading is still a preset, and a heading is known by its key.
  a.dialog = ListBox{0, "Preset", {{"heading:Strings", "Strings"}, {fmt::format("set:{}", cello), "heading:\tx"}},
                     ListKind::Presets};
  a.preset_row_chosen("heading:Strings");
  EXPECT_TRUE(a.dialog && std::holds_alternative<ListBox>(*a.dialog));
  a.preset_row_chosen(fmt::format("set:{}", cello));
  EXPECT_FALSE(a.dialog);
  EXPECT_EQ(a.preset_name, "Solo Cello");

  // Picks whichever value is far from the present one: above 0.5 it becomes 0.1, otherwise 0.9.
  // The sound therefore moves by at least 0.4 and surely counts as changed.
  a.params = with_hardness(a.params, a.params.get("hardness") > 0.5 ? 0.1 : 0.9);
  a.preset_row_chosen("builtin:default");
  const QuestionBox* box = a.dialog ? std::get_if<QuestionBox>(&*a.dialog) : nullptr;
  ASSERT_TRUE(box);
  EXPECT_EQ(box->question, "Open this preset? The changes you have made are not saved.");
  EXPECT_EQ(box->yes_label, "Open preset");
  const auto* then = std::get_if<live::ThenOpenPreset>(&box->then);
  ASSERT_TRUE(then);
  EXPECT_EQ(then->id, "builtin:default");
  // The question only carries the id to open. Until it is answered, the old preset stays.
  EXPECT_EQ(a.preset_name, "Solo Cello");
}

TEST(AppPresets, UnreadablePresetChangesNothing) {
  PresetRig rig;
  App& a = rig.a();
  const fs::path bad = write_preset(rig.presets(), "Broken", "{ not json");
  const Params before = a.params;
  a.open_preset("file:" + bad.string());
  EXPECT_EQ(a.status,
            "Can't open the preset “Broken”: the file is damaged or was made by another version of Corvane.");
  EXPECT_EQ(a.params.values(), before.values());
  // A failed open must not be kept, or the next start would try the broken file again.
  EXPECT_FALSE(live::setting(rig.settings(), "preset"));
}

// The status must name the setting at fault, with the value and its range where there is one. In
// the last case the empty first layer is accepted, and the message counts from 1, so the second
// entry is "layer 2".
TEST(AppPresets, ARefusedOwnPresetNamesWhatIsWrongInIt) {
  struct Case {
    const char* text;
    const char* said;
  };
  const Case cases[] = {
      {R"({"params": {"str_vibrato": -5}})",
       "Can't open the preset “Mine”: the value of str_vibrato, -5, is outside 0 to 2."},
      {R"({"params": {"str_vibrato": "lots"}})", "Can't open the preset “Mine”: the value of str_vibrato is not a number."},
      {R"({"params": {"wobble": 1}})",
       "Can't open the preset “Mine”: it sets “wobble”, which this version of Corvane does not know."},
      {R"({"layers": [{}, {"params": {"gain": 400}}]})",
       "Can't open the preset “Mine”: in layer 2, the value of gain, 400, is outside -40 to 12."},
  };
  for (const Case& c : cases) {
    PresetRig rig;
    App& a = rig.a();
    const fs::path path = write_preset(rig.presets(), "Mine", c.text);
    a.open_preset("file:" + path.string());
    EXPECT_EQ(a.status, c.said) << c.text;
  }
}

TEST(AppPresets, LayeredPresetFileOnTheCommandLineFillsTheSlotsWithNoWayBack) {
  testing::AppRig rig;
  rig.builder->finish_at_once = true;
  LiveArgs args = rig.args();
  // The folder is not the user's preset folder, so the file can only be reached by the path given.
  const fs::path path =
      write_preset(rig.dir.path() / "given", "Pair", layered_text({0, 2}, Params()));
  args.sound.preset_file = path.string();
  auto started = rig.start(args);
  ASSERT_TRUE(started) << started.error();
  const App& a = **started;
  EXPECT_EQ(a.slot_on, flags("AC"));
  EXPECT_TRUE(a.layered);
  EXPECT_FALSE(a.layout) << "Undo would bring back the start-up sound";
}

// The cases run in order on one App, and the dynamic range carries over from one to the next. That
// decides the build counts, so adding or moving a case changes what the later ones expect.
TEST(AppPresets, HostTextRestoresTheSoundAndLeavesNoWayBack) {
  PresetRig rig;
  App& a = rig.a();
  const std::string layered = layered_text({1, 3}, a.params);
  // with_keys cuts off the last character to add keys inside the object, which only works if that
  // character is the closing brace. The added keys start with a comma for the same reason.
  ASSERT_EQ(layered.back(), '}');
  auto with_keys = [&](const std::string& keys) {
    return layered.substr(0, layered.size() - 1) + keys + "}";
  };
  struct Case {
    const char* what;
    std::string keys;
    float volume;
    double dynamics;
    uint8_t sliders;
    bool rebuilt;  // a new dynamic range builds every slot that is on once more
  };
  // Volume is held within -18 to 18, so 40 gives 18 and -40 gives -18; a dynamics of 3 is raised
  // to 6. Unusable values, including 2.0 for the sliders, give the defaults. The range goes 18, 6,
  // 18, 18, so only the second and third cases change it.
  const Case cases[] = {
      {"no keys", "", 0.0f, 18.0, 3, false},
      {"all keys, clamped", R"(, "volume": 40, "dynamics": 3, "sliders": 2)", 18.0f, 6.0, 2, true},
      {"unusable values", R"(, "volume": "loud", "dynamics": "x", "sliders": 2.0)", 0.0f, 18.0, 3, true},
      {"the same range again", R"(, "volume": -40, "dynamics": 18)", -18.0f, 18.0, 3, false},
  };
  for (const Case& c : cases) {
    const std::size_t builds_before = rig.builder->builds.size();
    // A status left over from before makes sure that the empty one below was set by the restore.
    a.status = "something said before";
    Status restored = a.load_piano_text(with_keys(c.keys));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(a.volume, c.volume) << c.what;
    EXPECT_EQ(a.player->stats->volume.load(), c.volume) << c.what;
    EXPECT_EQ(a.dynamics, c.dynamics) << c.what;
    EXPECT_EQ(a.engine_spec.dynamics, c.dynamics) << c.what;
    EXPECT_EQ(a.sliders, c.sliders) << c.what;
    EXPECT_EQ(a.slot_on, flags("BD")) << c.what;
    EXPECT_EQ(a.preset_name, "the project's") << c.what;
    EXPECT_EQ(a.slots[3].preset_name, "the project's") << c.what;
    EXPECT_EQ(a.status, "") << c.what;
    EXPECT_FALSE(a.layout) << c.what;
    EXPECT_FALSE(a.keep_status) << c.what;
    EXPECT_TRUE(a.pending_builds.empty()) << c.what;
    // Two slots are on, so a restore makes 2 builds, and 4 when the range changed and both are
    // built once more.
    EXPECT_EQ(rig.builder->builds.size() - builds_before, c.rebuilt ? 4u : 2u) << c.what;
  }

  // Neither the default 0 nor the last case's -18, so a refused text that still touched the volume
  // would show.
  a.volume = 3;
  Status refused = a.load_piano_text("{ not a preset");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("piano kept by the host"), std::string::npos) << refused.error();
  EXPECT_EQ(a.volume, 3.0f);
  EXPECT_EQ(a.slot_on, flags("BD"));
}

}  // namespace
}  // namespace melvark
