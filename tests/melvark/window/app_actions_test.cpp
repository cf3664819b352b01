// The window's commands through `App::run_action`, headless: one table of action → state and
// status line that covers every `Action` member, the commands a plug-in host ignores, and the
// edge cases of the volume, undo, variation and Cancel.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark-core/formats/midi.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/desktop.h"
#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/settings.h"
#include "melvark/live/sliders.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;
using testing::AppRig;

// Put into the status line before a command runs, so finding it afterwards means that the command
// said nothing.
constexpr const char* kBefore = "before.";

// Adds a started App to the general rig and points its home and user folders into the rig's
// temporary folder, so commands that look for user files there do not reach the real ones. A new
// rig means a new App, and the tests build one for each case.
struct ActionRig : AppRig {
  std::unique_ptr<App> app;
  explicit ActionRig(OutputMode mode = OutputMode::Silent) {
    LiveArgs a = args(mode);
    // The host sets the sample rate in this mode, so the arguments have to carry one; the other
    // modes leave it out.
    if (mode == OutputMode::Host) a.host_rate = 48000;
    auto started = start(a);
    // The streamed part of a gtest check is evaluated on failure only, so error() is not asked of
    // a successful start.
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    app->home = dir.path() / "home";
    app->user_dir = dir.path() / "user";
    // Set last, so that it replaces whatever starting the App left in the status line.
    app->status = kBefore;
  }
  App& a() { return *app; }

  // A MIDI file of notes a second apart for 30 s, so that it still plays while a test looks.
  std::string song() {
    // Note i begins at i seconds and ends half a second later, so the last one ends at 29.5 s.
    // That leaves room for the tests that start at 12 s or jump 5 s on.
    std::vector<TimedEvent> events;
    for (int i = 0; i < 30; ++i) {
      events.push_back({static_cast<double>(i), 0, EventKind::NoteOn(60, 90)});
      events.push_back({i + 0.5, 0, EventKind::NoteOff(60)});
    }
    const std::string path = dir.file("song.mid");
    testing::write_file(path, midi::to_smf(events));
    return path;
  }
  // An ASSERT leaves just the function it stands in, so after a failure here the calling setup
  // still goes on, with the failure recorded.
  void open_song(bool play) {
    app->load_file(song(), play);
    ASSERT_TRUE(app->file) << app->status;
  }
};

// Tested from left to right: without an open file or a transport the later parts are not reached,
// so a test may ask this in any state.
bool file_plays(const App& a) { return a.file && a.file->transport && !a.file->transport->stopped(); }

// Gives null both when no box is open and when the open one is of another type, so one ASSERT
// covers the two. The pointer leads into the App's own dialog and must not be used after a command
// that may close or replace it.
template <class Box>
const Box* open_box(const App& a) {
  return a.dialog ? std::get_if<Box>(&*a.dialog) : nullptr;
}

// Many lists share the type ListBox, so the type alone does not show that the right one opened;
// the kind has to match too.
const ListBox* list_of(const App& a, ListKind kind) {
  const ListBox* box = open_box<ListBox>(a);
  return box && box->kind == kind ? box : nullptr;
}

// Works on a copy, so the App's sound changes only when the caller assigns the result. A value
// that set refuses is recorded as a failure here, where the cause is still visible.
Params changed_at(Params sound, std::string_view name, double by) {
  const double v = sound.get(name);
  EXPECT_TRUE(sound.set(name, v + by));
  return sound;
}

// The first slider of the sound's first panel: a sound slider Reset sound restores.
std::string first_sound_slider(const App& a) {
  // The panels differ between piano and strings, so the name is looked up for the engine of the
  // current sound and not written down.
  return std::string(kParamTable[live::sound_knobs(live::plays_strings(a.params)).front().row].name);
}

// One command with the state it starts from and what it must leave behind. said and check are
// independent: a case may have both, one or neither, and with neither the command must leave the
// status line untouched.
struct Case {
  const char* what;
  Action action;
  std::function<void(ActionRig&)> setup;  // none: the App as started
  std::optional<std::string> said;         // none: the status line is left as it was
  std::function<void(const App&)> check;   // none: the status line alone
  // Meant for commands whose wording and effect are tested elsewhere. A changed status line is
  // enough, and a case like this has neither said nor check.
  bool loose = false;  // the operation is another file's: only that it answered is checked
};

// Builds the table for the test below. Each entry gets a new rig, so entries cannot influence one
// another and their order is free, but together they have to name every ActionKind, or the test
// fails at its end.
std::vector<Case> cases() {
  using K = ActionKind;
  std::vector<Case> c;

  // ---- boxes opened ----
  c.push_back({"Presets", K::Presets, {}, std::nullopt, [](const App& a) {
                 const ListBox* box = list_of(a, ListKind::Presets);
                 ASSERT_TRUE(box);
                 EXPECT_EQ(box->title, "Preset");
                 // A row's text is the preset's name, a tab and more. Comparing one character
                 // beyond the name takes in the tab, so a longer name that merely begins the same
                 // way does not pass.
                 EXPECT_EQ(box->rows.at(box->selected).second.substr(0, a.preset_name.size() + 1),
                           a.preset_name + "\t");
               }});
  c.push_back({"SavePreset", K::SavePreset, {}, std::nullopt, [](const App& a) {
                 const TextBox* box = open_box<TextBox>(a);
                 ASSERT_TRUE(box);
                 EXPECT_EQ(box->title, "Save preset");
                 EXPECT_EQ(box->text, a.preset_name);
                 // The cursor stands at the end of the text and counts characters, not bytes,
                 // which differ as soon as a name holds an accented letter.
                 EXPECT_EQ(box->cursor, char_count(a.preset_name));
                 EXPECT_FALSE(box->armed);
               }});
  c.push_back({"MidiIn", K::MidiIn, {}, std::nullopt, [](const App& a) {
                 const ListBox* box = list_of(a, ListKind::MidiInputs);
                 ASSERT_TRUE(box);
                 // A row is a pair of key and shown text. The empty key stands for having no
                 // input; it comes first and is selected in a new App.
                 EXPECT_EQ(box->rows.at(0), (std::pair<std::string, std::string>{"", "(no MIDI input)"}));
                 EXPECT_EQ(box->selected, 0u);
               }});
  c.push_back({"Output", K::Output, {}, std::nullopt, [](const App& a) {
                 const ListBox* box = list_of(a, ListKind::Outputs);
                 ASSERT_TRUE(box);
                 EXPECT_EQ(box->selected, 0u);
               }});
  c.push_back({"OpenFile", K::OpenFile, {}, std::nullopt, [](const App& a) {
                 const ListBox* box = list_of(a, ListKind::MidiFiles);
                 ASSERT_TRUE(box);
                 // The row for browsing comes first, before any files that were found, so it is
                 // there even when the folder holds none.
                 EXPECT_EQ(box->rows.at(0).first, "browse");
               }});
  c.push_back({"Help", K::Help, {}, std::nullopt, [](const App& a) {
                 const ListBox* box = list_of(a, ListKind::Help);
                 ASSERT_TRUE(box);
                 // A fixed count: adding or removing a line of help has to change it here as well.
                 EXPECT_EQ(box->rows.size(), 40u);
               }});
  c.push_back({"ReverbType", K::ReverbType, {}, std::nullopt,
               [](const App& a) { EXPECT_TRUE(list_of(a, ListKind::ReverbTypes)); }});
  c.push_back({"VelocityCurve", K::VelocityCurve, {}, std::nullopt, [](const App& a) {
                 const ListBox* box = list_of(a, ListKind::VelocityCurves);
                 ASSERT_TRUE(box);
                 // The selected row is the number of the curve's shape, so the rows of the list
                 // have to keep the order of that enumeration.
                 EXPECT_EQ(box->selected, static_cast<std::size_t>(a.touch.shape));
               }});
  c.push_back({"Files", K::Files, {}, std::nullopt, [](const App& a) {
                 const ListBox* box = list_of(a, ListKind::Files);
                 ASSERT_TRUE(box);
                 EXPECT_EQ(box->rows.size(), 7u);
                 EXPECT_EQ(box->selected, 0u);
               }});
  c.push_back({"List Space", Action::list(2), {}, std::nullopt, [](const App& a) {
                 const ListBox* box = list_of(a, ListKind::Choices);
                 ASSERT_TRUE(box);
                 // The action's index says which of the selectors was meant, and the box keeps it
                 // for the choice that follows.
                 EXPECT_EQ(box->selector, 2u);
               }});
  c.push_back({"List Piano on strings", Action::list(0),
               [](ActionRig& r) {
                 // An engine value of 1.0 makes the slot play the strings, for which the Piano
                 // list does not apply.
                 ASSERT_TRUE(r.a().params.set("engine", 1.0));
                 // A box is open beforehand to show that the refusal closes it and does not merely
                 // fail to open the list.
                 r.a().dialog = AboutBox{};
               },
               "The Piano list is the piano's: this slot plays the strings, set on their own panels.",
               [](const App& a) { EXPECT_FALSE(a.dialog); }});
  c.push_back({"Compare", K::Compare, {}, std::nullopt,
               [](const App& a) { EXPECT_TRUE(list_of(a, ListKind::CompareWith)); }});

  // ---- single operations ----
  c.push_back({"OscOn", K::OscOn, [](ActionRig& r) { r.a().osc_port = 0; }, std::nullopt,
               [](const App& a) { EXPECT_TRUE(a.status.starts_with("OSC is ")) << a.status; }});
  c.push_back({"KeyTakeRecord", K::KeyTakeRecord, {}, std::nullopt, {}, true});
  c.push_back({"KeyTakePlay", K::KeyTakePlay, {}, std::nullopt, {}, true});
  // A new App plays a built-in preset, so this is the refusal. No check follows, as the message is
  // what matters.
  c.push_back({"DeletePreset built-in", K::DeletePreset, {},
               "A built-in preset can't be deleted. Only your own presets can.", {}});
  // String Section is the preset a new App starts with, so any other name means that the step
  // happened.
  c.push_back({"NextPreset", K::NextPreset, {}, std::nullopt,
               [](const App& a) { EXPECT_NE(a.preset_name, "String Section"); }});
  // Opens the third preset of the order, index 2, so one step back has to land on index 1.
  // Starting away from the front keeps the question of wrapping round out of this case.
  c.push_back({"PreviousPreset", K::PreviousPreset,
               [](ActionRig& r) { r.a().open_preset(r.a().preset_order().at(2).first); }, std::nullopt,
               [](const App& a) { EXPECT_EQ(a.preset_name, a.preset_order().at(1).second); }});
  // 18 is the value a new App starts with. This case and the next compare with it in opposite
  // directions and leave the size of a step open.
  c.push_back({"DynamicsDown", K::DynamicsDown, {}, std::nullopt, [](const App& a) {
                 EXPECT_LT(a.engine_spec.dynamics, 18);
                 EXPECT_TRUE(a.status.starts_with("Dynamic range: ")) << a.status;
               }});
  c.push_back({"DynamicsUp", K::DynamicsUp, {}, std::nullopt, [](const App& a) {
                 EXPECT_GT(a.engine_spec.dynamics, 18);
                 EXPECT_TRUE(a.status.starts_with("Dynamic range: ")) << a.status;
               }});
  c.push_back({"Sliders 3", Action::sliders(3), {}, live::sliders_level_message(3), [](const App& a) {
                 EXPECT_EQ(a.sliders, 3);
                 // The level is also written to the settings, as text, so it is found again later.
                 // Checking the App's own value alone would miss a level that was never stored.
                 EXPECT_EQ(live::setting(*a.settings, "sliders"), "3");
               }});
  // 3 is the last level, so the step goes round to 1 again.
  c.push_back({"SlidersStep 3 -> 1", K::SlidersStep, [](ActionRig& r) { r.a().sliders = 3; },
               live::sliders_level_message(1), [](const App& a) { EXPECT_EQ(a.sliders, 1); }});
  c.push_back({"MidiOutPort without ports", K::MidiOutPort,
               [](ActionRig& r) { r.a().out_ports = [] { return std::vector<std::string>{}; }; },
               "No MIDI port to send to on this computer. Connect an instrument or start a software "
               "synthesizer (or load ALSA's virtual MIDI ports: sudo modprobe snd-virmidi), then try again.",
               {}});
  c.push_back({"Render", K::Render, {}, std::nullopt, {}, true});
  c.push_back({"MakeVideo", K::MakeVideo, {}, std::nullopt, {}, true});
  c.push_back({"Record", K::Record, {}, std::nullopt, {}, true});
  // Slots are counted from 0 and shown as letters, so index 1 is slot B.
  c.push_back({"ToggleLayer", Action::slot(K::ToggleLayer, 1), {}, std::nullopt, [](const App& a) {
                 EXPECT_TRUE(a.slot_on[1]);
                 EXPECT_TRUE(a.status.starts_with("Slot B is on")) << a.status;
               }});
  c.push_back({"LayerEdit octave", Action::layer_edit(LayerEditKind::Octave, 1),
               [](ActionRig& r) {
                 // The action carries a kind of edit and a change but no slot. The slot comes from
                 // the open layer box, here 1, which is B.
                 r.a().dialog = LayerBox{1, 0, 0};
               },
               "Slot B plays 1 octave up.",
               [](const App& a) { EXPECT_EQ(a.layer_specs[1].octave, 1); }});
  // With no layer box there is no slot to edit, so the octave has to stay at 0.
  c.push_back({"LayerEdit without its box",
               Action::layer_edit(LayerEditKind::Octave, 1),
               {},
               std::nullopt,
               [](const App& a) { EXPECT_EQ(a.layer_specs[1].octave, 0); }});
  // Slot A is the one slot that is on in a new App. Solo therefore leaves A to be heard, and
  // muting it in the next case leaves nothing.
  c.push_back({"Solo", Action::slot(K::Solo, 0), {}, "Slot A is solo. Heard now: A.",
               [](const App& a) { EXPECT_TRUE(a.slot_solo[0]); }});
  c.push_back({"MuteSlot", Action::slot(K::MuteSlot, 0), {}, "Slot A is muted. Heard now: nothing.",
               [](const App& a) { EXPECT_TRUE(a.slot_mute[0]); }});
  // Slot C is not on yet, so its room cannot be heard. The message says when the choice takes
  // effect.
  c.push_back({"UseRoom", Action::slot(K::UseRoom, 2), {}, "Slot C's room is used once it is on with another slot.",
               {}});
  c.push_back({"CopyToSlot", Action::slot(K::CopyToSlot, 2), {}, "Slot A copied to C.",
               [](const App& a) { EXPECT_EQ(a.slots[2].params.values(), a.params.values()); }});
  // ask_quit puts up the question by itself, even with nothing unsaved. Ok has to do both things:
  // set quit and close the box.
  c.push_back({"Ok on the quit question", K::Ok, [](ActionRig& r) { r.a().ask_quit(); }, std::nullopt,
               [](const App& a) {
                 EXPECT_TRUE(a.quit);
                 EXPECT_FALSE(a.dialog);
               }});
  c.push_back({"DelayLonger", K::DelayLonger, {}, std::nullopt, [](const App& a) {
                 // A new App has a delay of 0.02 s and one step adds 0.005 s, which gives 25 ms.
                 // The comparison allows the last bits to differ, as these decimals have no exact
                 // binary form.
                 EXPECT_DOUBLE_EQ(a.delay, 0.025);
                 EXPECT_TRUE(a.status.starts_with("Delay 25 ms.")) << a.status;
               }});
  // The starting delay is already the lowest one, so a further step down leaves it at 0.02.
  c.push_back({"DelayShorter at the floor", K::DelayShorter, {}, std::nullopt,
               [](const App& a) { EXPECT_DOUBLE_EQ(a.delay, 0.02); }});

  // ---- sound editing ----
  c.push_back({"ResetSlider", K::ResetSlider,
               [](ActionRig& r) {
                 App& a = r.a();
                 const std::string name(kParamTable[a.selected_slider()->row].name);
                 // Moves the slider towards the middle, so that a value between 0 and 1 stays in
                 // range: 0.6 goes to 0.4 and 0.3 goes to 0.5. Adding a fixed amount could be
                 // refused near an end.
                 a.params = changed_at(a.params, name, a.params.get(name) > 0.5 ? -0.2 : 0.2);
               },
               std::nullopt, [](const App& a) {
                 EXPECT_EQ(a.params.values(), a.preset_params.values());
                 // Resetting one slider differs from the larger resets below, which each leave one
                 // entry in the undo list.
                 EXPECT_TRUE(a.undo.empty()) << "no undo entry";
               }});
  c.push_back({"ResetSound", K::ResetSound,
               [](ActionRig& r) {
                 App& a = r.a();
                 const std::string name = first_sound_slider(a);
                 a.params = changed_at(a.params, name, a.params.get(name) > 0.5 ? -0.2 : 0.2);
                 // The equalizer is moved as well, because Reset sound must leave it alone while
                 // it restores the sound sliders.
                 a.params = changed_at(a.params, "eq_63", 3);
               },
               "The sound sliders are back to the preset String Section. Undo takes them back.",
               [](const App& a) {
                 const std::string name = first_sound_slider(a);
                 EXPECT_EQ(a.params.get(name), a.preset_params.get(name));
                 EXPECT_EQ(a.params.get("eq_63"), a.preset_params.get("eq_63") + 3) << "the EQ stays";
                 EXPECT_EQ(a.undo.size(), 1u);
                 // The rebuild is due at once and not after a pause. Exact equality works because
                 // the App's clock gives the same time to the command and to this check.
                 EXPECT_EQ(a.rebuild_at, a.now());
               }});
  // Uses the same equalizer slider that Reset sound leaves alone, so the two cases together mark
  // the difference between the commands.
  c.push_back({"ResetAll", K::ResetAll,
               [](ActionRig& r) { r.a().params = changed_at(r.a().params, "eq_63", 3); },
               "All sliders are back to the preset String Section. Undo takes them back.",
               [](const App& a) {
                 EXPECT_EQ(a.params.values(), a.preset_params.values());
                 EXPECT_EQ(a.undo.size(), 1u);
               }});
  c.push_back({"EqFlat", K::EqFlat, [](ActionRig& r) { r.a().params = changed_at(r.a().params, "eq_2k", -4); },
               "The equalizer is flat.", [](const App& a) {
                 EXPECT_TRUE(live::eq_is_flat(a.params));
                 EXPECT_EQ(a.undo.size(), 1u);
               }});
  // 1e-10 is not exactly zero, yet it counts as flat. Without such a tolerance a rounding
  // remainder would leave an undo entry for a change nobody can hear.
  c.push_back({"EqFlat already flat", K::EqFlat, [](ActionRig& r) { r.a().params = changed_at(r.a().params, "eq_2k", 1e-10); },
               std::nullopt, [](const App& a) { EXPECT_TRUE(a.undo.empty()); }});
  c.push_back({"CurveFlat", K::CurveFlat,
               [](ActionRig& r) {
                 ASSERT_TRUE(r.a().params.set_curve("knock", CurveBars{0.1, 0.1, 0, 0, 0, 0, 0, -0.1}));
                 // Flattening acts on the slider whose curve box is open, so the box is set up
                 // together with the curve. The case after the next one shows that without a box
                 // nothing happens.
                 r.a().dialog = CurveBox{3, kKnock};
               },
               live::label("knock") + ": no curve. It is the same on every key.",
               [](const App& a) { EXPECT_FALSE(a.params.curve(live::slider_id("knock"))); }});
  c.push_back({"CurveFlat without the curve box", K::CurveFlat, {}, std::nullopt, {}});
  c.push_back({"Vary", K::Vary, {}, "The sound is varied slightly. Undo takes it back.",
               [](const App& a) {
                 // One command leaves one undo entry, however many sliders it moved.
                 EXPECT_EQ(a.undo.size(), 1u);
                 EXPECT_TRUE(a.rebuild_at);
               }});
  c.push_back({"Randomize", K::Randomize, {}, "Randomized around the preset String Section. Undo takes it back.",
               [](const App& a) { EXPECT_EQ(a.undo.size(), 1u); }});
  // The old variation is set to 5 so that its return to 0 can be seen. A variation belongs to one
  // seed and means nothing for a new character.
  c.push_back({"Generate", K::Generate, [](ActionRig& r) { ASSERT_TRUE(r.a().params.set("variation_seed", 5)); },
               std::nullopt, [](const App& a) {
                 const double seed = a.params.get("seed");
                 // The seed is drawn at random, so its range is checked, nine digits, and not its
                 // value.
                 EXPECT_GE(seed, 100000000);
                 EXPECT_LE(seed, 999999999);
                 EXPECT_EQ(a.params.get("variation_seed"), 0);
                 EXPECT_EQ(a.params.get("template"), 0);
                 EXPECT_EQ(a.params.get("seed_knobs"), 0);
                 EXPECT_EQ(a.undo.size(), 1u);
                 // The expected text is built from the seed the App now holds, since it cannot be
                 // known in advance. Both numbers are printed without decimals.
                 EXPECT_EQ(a.status, fmt::format("New character {:.0f} at strength {:.0f}. Save a preset to keep it.",
                                                 seed, std::round(a.params.get("character"))));
               }});
  c.push_back({"Variation at 0", K::Variation,
               [](ActionRig& r) {
                 ASSERT_TRUE(r.a().params.set("variation", 0));
                 // A fixed seed makes the rest of the message predictable: Variation draws a new
                 // variation_seed and leaves the seed itself alone.
                 ASSERT_TRUE(r.a().params.set("seed", 123456789));
               },
               std::nullopt, [](const App& a) {
                 const double v = a.params.get("variation_seed");
                 EXPECT_GE(v, 100000000);
                 EXPECT_LE(v, 999999999);
                 EXPECT_EQ(a.status, fmt::format("Variation {:.0f} of seed 123456789. The Variation slider is "
                                                 "at 0: turn it up to hear it.", v));
               }});
  c.push_back({"Undo with nothing", K::Undo, {}, "Nothing to undo.", {}});
  c.push_back({"Undo", K::Undo,
               [](ActionRig& r) {
                 App& a = r.a();
                 // push_undo saves the sound as it is, so it has to come before each change. The
                 // slider goes from 0 to +2 and +4 above the preset; one Undo returns to +2 and
                 // leaves one entry.
                 a.push_undo();
                 a.params = changed_at(a.params, "eq_63", 2);
                 a.push_undo();
                 a.params = changed_at(a.params, "eq_63", 2);
               },
               "Undone. 1 more can be undone.", [](const App& a) {
                 EXPECT_EQ(a.params.get("eq_63"), a.preset_params.get("eq_63") + 2);
                 EXPECT_EQ(a.rebuild_at, a.now());
               }});

  // ---- playing ----
  c.push_back({"PlayStop without a file", K::PlayStop, {}, std::nullopt,
               [](const App& a) { EXPECT_TRUE(list_of(a, ListKind::MidiFiles)); }});
  c.push_back({"PlayStop on a stopped file", K::PlayStop,
               [](ActionRig& r) {
                 r.open_song(false);
                 // A start point set by the user has to survive Play, so that the next Play begins
                 // there again.
                 r.a().file->start_s = 2.0;
               },
               std::nullopt, [](const App& a) {
                 EXPECT_TRUE(file_plays(a));
                 EXPECT_EQ(a.file->start_s, 2.0) << "the start point stays";
               }});
  // Stopping leaves the file open. file_plays turns false because the transport has stopped, and
  // the message tells where Play will begin.
  c.push_back({"PlayStop on a playing file", K::PlayStop, [](ActionRig& r) { r.open_song(true); },
               "Stopped. Play starts again from the start point, or from the beginning.",
               [](const App& a) { EXPECT_FALSE(file_plays(a)); }});
  // Unlike Play, this command does not offer the list of files when none is open.
  c.push_back({"PlayFromStart without a file", K::PlayFromStart, {}, std::nullopt,
               [](const App& a) { EXPECT_FALSE(a.dialog); }});
  c.push_back({"PlayFromStart on a stopped file", K::PlayFromStart, [](ActionRig& r) { r.open_song(false); },
               std::nullopt, [](const App& a) { EXPECT_TRUE(file_plays(a)); }});
  c.push_back({"PlayFromStart while playing", K::PlayFromStart,
               [](ActionRig& r) {
                 r.open_song(true);
                 r.a().file->start_s = 12.0;
               },
               std::nullopt, [](const App& a) { EXPECT_GE(a.file->transport->position(), 12.0); }});
  c.push_back({"ClearStart", K::ClearStart,
               [](ActionRig& r) {
                 r.open_song(false);
                 // The start point is optional: clearing it leaves no value, which is not the same
                 // as a start point of 0.
                 r.a().file->start_s = 3.0;
               },
               std::nullopt, [](const App& a) { EXPECT_FALSE(a.file->start_s); }});
  // A jump needs a file that is playing. Here the position stays at 0 and the message explains the
  // keys.
  c.push_back({"Jump on a stopped file", Action::jump(5), [](ActionRig& r) { r.open_song(false); },
               "The file is stopped. Play it, then , and . move 5 seconds back or on.",
               [](const App& a) { EXPECT_EQ(a.file->transport->position(), 0.0); }});
  c.push_back({"Jump while playing", Action::jump(5), [](ActionRig& r) { r.open_song(true); }, std::nullopt,
               [](const App& a) { EXPECT_GE(a.file->transport->position(), 5.0); }});
  c.push_back({"AllNotesOff", K::AllNotesOff, {}, "All notes off.", {}});
  // A new App starts with the loop off, so it is switched on first to test the way back. The flag
  // is behind a pointer and is read and written with load and store.
  c.push_back({"KeyTakeLoop off", K::KeyTakeLoop, [](ActionRig& r) { r.a().take_loop->store(true); },
               "Loop off: Play plays the keyboard's take once.",
               [](const App& a) { EXPECT_FALSE(a.take_loop->load()); }});
  c.push_back({"KeyTakeLoop on (off at start)", K::KeyTakeLoop, {},
               "Loop on: Play plays the keyboard's take round and round.",
               [](const App& a) { EXPECT_TRUE(a.take_loop->load()); }});
  c.push_back({"MidiOut without file or OSC", K::MidiOut,
               [](ActionRig& r) {
                 // Either an open file or a running OSC listener gives MIDI out something to send,
                 // so the listener has to go to reach this refusal. The list of ports is empty
                 // too, yet the message is about the source: the source is checked before the
                 // ports.
                 r.a().osc.reset();
                 r.a().out_ports = [] { return std::vector<std::string>{}; };
               },
               "MIDI out sends a file's notes, or what comes in by OSC, to the MIDI port. Open a MIDI "
               "file first, or let Corvane listen for OSC.",
               [](const App& a) { EXPECT_FALSE(a.dialog) << "no port list: it was not asked"; }});
  c.push_back({"MidiOut with a file and a port gone", K::MidiOut,
               [](ActionRig& r) {
                 r.open_song(false);
                 // The App remembers a port by name, and that name is not among the ports offered
                 // now. The command does not silently take the other port but opens the list to
                 // choose from.
                 r.a().midi_out_port = "Gone Synth";
                 r.a().out_ports = [] { return std::vector<std::string>{"Other Synth"}; };
               },
               "The MIDI port “Gone Synth” isn't connected. Choose another.",
               [](const App& a) { EXPECT_TRUE(list_of(a, ListKind::MidiOutPorts)); }});

  // ---- output, slots and view ----
  c.push_back({"VolumeUp", K::VolumeUp, {}, "Volume +1 dB.", [](const App& a) {
                 EXPECT_EQ(a.volume, 1.0f);
                 // The volume is held twice, in the App for display and in the player's stats for
                 // the sound. A change that reached one of them alone would show a level that is
                 // not heard.
                 EXPECT_EQ(a.player->stats->volume.load(), 1.0f);
               }});
  // Zero is shown with a plus sign. Whole decibels are exact as floats, so comparing them directly
  // is fine.
  c.push_back({"VolumeDown to zero", K::VolumeDown, [](ActionRig& r) { r.a().volume = 1.0f; }, "Volume +0 dB.",
               [](const App& a) { EXPECT_EQ(a.volume, 0.0f); }});
  c.push_back({"Mute", K::Mute, {}, "Muted. Corvane is still playing; Mute again unmutes it.", [](const App& a) {
                 EXPECT_TRUE(a.muted);
                 // Mute silences the output without stopping the playing, so the player has to get
                 // the flag as well as the window.
                 EXPECT_TRUE(a.player->stats->mute.load());
               }});
  c.push_back({"Mute again", K::Mute, [](ActionRig& r) { r.a().muted = true; }, "Unmuted.", [](const App& a) {
                 EXPECT_FALSE(a.muted);
                 EXPECT_FALSE(a.player->stats->mute.load());
               }});
  c.push_back({"Fine on", K::Fine, {}, "Fine mode: the wheel and the arrows move one fine step. Fine turns it off.",
               [](const App& a) { EXPECT_TRUE(a.fine); }});
  c.push_back({"Fine off", K::Fine, [](ActionRig& r) { r.a().fine = true; }, "Fine mode is off.",
               [](const App& a) { EXPECT_FALSE(a.fine); }});
  c.push_back({"EditSlot", Action::slot(K::EditSlot, 1), {}, std::nullopt,
               [](const App& a) { EXPECT_EQ(a.current, 1u); }});
  // The command replaces whatever box is open, and the new one starts at the first row and column
  // of the slot asked for.
  c.push_back({"LayerSettings", Action::slot(K::LayerSettings, 2), [](ActionRig& r) { r.a().dialog = AboutBox{}; },
               std::nullopt, [](const App& a) {
                 const LayerBox* box = open_box<LayerBox>(a);
                 ASSERT_TRUE(box);
                 EXPECT_EQ(box->slot, 2u);
                 EXPECT_EQ(box->row, 0u);
                 EXPECT_EQ(box->column, 0u);
               }});
  // The status line still holds the text from before, not the saved video's message, so the
  // command must leave it alone: without said and check the loop requires exactly that.
  c.push_back({"ShowSaved after another message", K::ShowSaved,
               [](ActionRig& r) { r.a().saved = SavedVideo{fs::path("/nowhere/v.mp4"), std::string("Saved v.mp4.")}; },
               std::nullopt, {}});
  c.push_back({"ShowSaved of a video gone", K::ShowSaved,
               [](ActionRig& r) {
                 r.a().saved = SavedVideo{fs::path("/nowhere/v.mp4"), std::string("Saved v.mp4.")};
                 // With the saved message still in the status line the command does go on to the
                 // video. The file does not exist, and that is what it reports.
                 r.a().status = "Saved v.mp4.";
               },
               "/nowhere/v.mp4 isn't there any more. The video is /nowhere/v.mp4.", {}});
  // A new App has nothing unsaved, so it quits without a question.
  c.push_back({"Quit", K::Quit, {}, std::nullopt, [](const App& a) { EXPECT_TRUE(a.quit); }});
  c.push_back({"Quit unsaved", K::Quit, [](ActionRig& r) { r.a().params = changed_at(r.a().params, "eq_63", 1); },
               std::nullopt, [](const App& a) {
                 EXPECT_FALSE(a.quit);
                 // The changed slider makes the sound differ from its preset. quit stays false,
                 // and the question carries what is to follow, here ThenQuit, for Ok to carry out.
                 const QuestionBox* box = open_box<QuestionBox>(a);
                 ASSERT_TRUE(box);
                 EXPECT_TRUE(std::holds_alternative<live::ThenQuit>(box->then));
               }});

  // ---- boxes ----
  c.push_back({"About", K::About, [](ActionRig& r) { r.a().dialog = AboutBox{true, true}; }, std::nullopt,
               [](const App& a) {
                 const AboutBox* box = open_box<AboutBox>(a);
                 ASSERT_TRUE(box);
                 EXPECT_FALSE(box->copied);
                 EXPECT_FALSE(box->credits);
               }});
  c.push_back({"CopyDetails without a clipboard", K::CopyDetails,
               [](ActionRig& r) {
                 // The writer is set for the whole process and not for this App, so the loop below
                 // takes it away again after each case. The error ends in three dots to show that
                 // they are removed before the sentence gets its own full stop.
                 desktop::set_clipboard_writer([](std::string_view) -> Status { return fail("no display..."); });
                 r.a().dialog = LayerBox{};
               },
               "The details could not be copied: no display.",
               [](const App& a) { EXPECT_TRUE(open_box<LayerBox>(a)) << "the open box stays"; }});
  c.push_back({"CopyDetails", K::CopyDetails,
               [](ActionRig&) { desktop::set_clipboard_writer([](std::string_view) { return Status{}; }); },
               std::nullopt, [](const App& a) {
                 const AboutBox* box = open_box<AboutBox>(a);
                 ASSERT_TRUE(box);
                 // Copying opens the About box with its mark set, which is how success is shown;
                 // no message is expected in the status line.
                 EXPECT_TRUE(box->copied);
                 EXPECT_FALSE(box->credits);
               }});
  c.push_back({"Cancel an armed text box", K::Cancel,
               [](ActionRig& r) {
                 TextBox box = live::save_preset_box("Warm");
                 // An armed text box waits for a second confirmation. The first Cancel takes back
                 // just that, so the text typed so far is not lost.
                 box.armed = "Warm";
                 r.a().dialog = box;
               },
               std::nullopt, [](const App& a) {
                 const TextBox* box = open_box<TextBox>(a);
                 ASSERT_TRUE(box) << "the box stays open";
                 EXPECT_FALSE(box->armed);
               }});
  c.push_back({"Cancel a list", K::Cancel, [](ActionRig& r) { r.a().open_dialog(ActionKind::Help, 0); }, std::nullopt,
               [](const App& a) { EXPECT_FALSE(a.dialog); }});
  c.push_back({"Cancel the curve editor", K::Cancel,
               [](ActionRig& r) {
                 App& a = r.a();
                 // Open the editor first and change the curve after: Cancel restores what was
                 // there when the editor opened, which here is no curve. In the other order the
                 // changed curve would be the one to restore.
                 a.open_curve(kKnock);
                 ASSERT_TRUE(a.params.set_curve("knock", CurveBars{0.1, 0.1, 0, 0, 0, 0, 0, -0.1}));
               },
               live::label("knock") + ": its curve is back as it was.", [](const App& a) {
                 EXPECT_FALSE(a.dialog);
                 EXPECT_FALSE(a.params.curve(live::slider_id("knock")));
               }});
  c.push_back({"Cancel with no box", K::Cancel, {}, std::nullopt, [](const App& a) { EXPECT_FALSE(a.dialog); }});
  // With no comparison running there is no other sound to switch to, and the command must not
  // start one.
  c.push_back({"CompareSwitch without a comparison", K::CompareSwitch, {}, std::nullopt,
               [](const App& a) { EXPECT_FALSE(a.compare); }});
  c.push_back({"CompareSwitch", K::CompareSwitch,
               [](ActionRig& r) { r.a().start_compare("builtin:default"); }, "Hearing Session Player. Tab goes back to yours.",
               [](const App& a) { EXPECT_TRUE(a.compare->hearing_other); }});
  return c;
}

// Runs each case in its own App: set up, run the action, compare the status line, check the state.
// The traces name the case, since the failing line is shared by all of them.
TEST(AppActions, EveryMemberChangesTheStateAndSaysWhatItShould) {
  std::set<ActionKind> covered;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    ActionRig rig;
    App& a = rig.a();
    if (c.setup) c.setup(rig);
    // Taken after the setup, because a setup may write to the status line itself.
    const std::string before = a.status;
    a.run_action(c.action);
    // Three ways to judge the status line. A loose case needs any change; a case with said needs
    // that exact text; a case with neither said nor check must leave the line as it was. A case
    // with check alone skips the comparison, since its check may look at the line itself.
    if (c.loose) {
      EXPECT_NE(a.status, before) << "the operation answers";
    } else if (c.said) {
      EXPECT_EQ(a.status, *c.said);
    } else if (!c.check) {
      EXPECT_EQ(a.status, before);
    }
    if (c.check) c.check(a);
    covered.insert(c.action.kind);
    // The clipboard writer outlives the App, so one set by a case is removed before the next one
    // runs.
    desktop::set_clipboard_writer(nullptr);
  }
  // A kind added later without a case in the table fails here by its name.
  for (std::size_t k = 0; k < kActionKinds; ++k) {
    EXPECT_TRUE(covered.count(static_cast<ActionKind>(k))) << action_name(static_cast<ActionKind>(k));
  }
}

// Inside a plug-in host the commands the host owns change nothing at all, not even the status
// line; the others still work.
TEST(AppActions, AHostIgnoresWhatItOwns) {
  std::vector<Action> ignored;
  for (std::size_t k = 0; k < kActionKinds; ++k) {
    if (ignored_in_host(static_cast<ActionKind>(k))) ignored.push_back(static_cast<ActionKind>(k));
  }
  // The same number of kinds that the test of the names lists. Checked first, so that an empty
  // list could not let the loop below pass without testing anything.
  ASSERT_EQ(ignored.size(), 18u);
  // The loop above made its Jump without seconds. This one carries a real distance, so it would
  // move if the host's rule did not stop it.
  ignored.push_back(Action::jump(-5));

  ActionRig rig(OutputMode::Host);
  App& a = rig.a();
  ASSERT_EQ(a.output, OutputMode::Host);
  a.params = changed_at(a.params, "eq_63", 1);  // unsaved: Quit would ask
  // An open box serves as a marker: a command that opened or closed anything would replace or
  // remove the Help list.
  a.open_dialog(ActionKind::Help, 0);
  const double delay = a.delay;
  // The rig's devices note each start, so an equal count at the end shows that no command
  // restarted the audio.
  const std::size_t starts = rig.devices.starts.size();
  for (const Action& action : ignored) {
    a.run_action(action);
    EXPECT_EQ(a.status, kBefore) << action_name(action.kind);
    EXPECT_TRUE(list_of(a, ListKind::Help)) << action_name(action.kind);
    EXPECT_FALSE(a.quit) << action_name(action.kind);
    EXPECT_FALSE(a.file) << action_name(action.kind);
    EXPECT_FALSE(a.midi_out_on) << action_name(action.kind);
    EXPECT_EQ(a.delay, delay) << action_name(action.kind);
  }
  EXPECT_EQ(rig.devices.starts.size(), starts) << "no restart";

  // Also shows that the ignored commands left no entry in the undo list.
  a.run_action(ActionKind::Undo);
  EXPECT_EQ(a.status, "Nothing to undo.");
  a.run_action(ActionKind::EqFlat);
  EXPECT_EQ(a.status, "The equalizer is flat.");
  a.run_action(ActionKind::Help);
  EXPECT_TRUE(list_of(a, ListKind::Help));
  a.run_action(ActionKind::Undo);
  // No number follows here, unlike "1 more can be undone", because Equalizer flat had left the
  // only entry.
  EXPECT_EQ(a.status, "Undone.");
}

TEST(AppActions, VolumeStopsAtEighteenDecibelsAndSaysItsSign) {
  ActionRig rig;
  App& a = rig.a();
  // Starting from 0, 18 presses reach the top and the nineteenth has to stay there.
  for (int i = 0; i < 19; ++i) a.run_action(ActionKind::VolumeUp);
  EXPECT_EQ(a.volume, 18.0f);
  EXPECT_EQ(a.status, "Volume +18 dB.");
  // From +18 down to -18 takes 36 presses; the other four push against the lower limit.
  for (int i = 0; i < 40; ++i) a.run_action(ActionKind::VolumeDown);
  EXPECT_EQ(a.volume, -18.0f);
  EXPECT_EQ(a.player->stats->volume.load(), -18.0f);
  EXPECT_EQ(a.status, "Volume -18 dB.");
}

TEST(AppActions, UndoBringsBackTheSlotsBeforeTheUndoList) {
  ActionRig rig;
  App& a = rig.a();
  // Leaves one ordinary undo entry from before the layered preset, so that the two kinds of undo
  // can be told apart by their order.
  a.push_undo();
  const Params before = a.params;
  std::vector<LayerPreset> layers(2);
  layers[0].params = changed_at(a.params, "eq_63", 1);
  // The second layer goes to slot B. Both layers differ from the sound before, so a return to it
  // can be recognised.
  layers[1].slot = 1;
  layers[1].params = changed_at(a.params, "eq_63", 2);
  a.load_layers(std::move(layers), "Duo");
  ASSERT_TRUE(a.layout);
  ASSERT_TRUE(a.slot_on[1]);

  // Loading a layered preset changes several slots at once, which the undo list of a single sound
  // cannot hold. The slots saved for it come back first, and the list is left for the next press.
  a.run_action(ActionKind::Undo);
  EXPECT_EQ(a.status, "The slots and layers are back as they were before the layered preset.");
  EXPECT_FALSE(a.layout);
  EXPECT_FALSE(a.slot_on[1]);
  EXPECT_EQ(a.undo.size(), 1u) << "the undo list waits for the next Undo";
  a.run_action(ActionKind::Undo);
  EXPECT_EQ(a.status, "Undone.");
  // Equal again because push_undo saved the very sound that was copied here.
  EXPECT_EQ(a.params.values(), before.values());
}

TEST(AppActions, VariationMessagesFollowTheSliders) {
  // Hides the outer Case within this test. All four sliders are set in each row, so the result
  // does not hang on the preset's own values.
  struct Case {
    double variation, character, seed_knobs, seed;
    const char* pattern;
  };
  // The first row has the strength at 0 as well, yet it is the Variation slider that is named, so
  // that warning comes first. The second turns Variation up and the strength warning appears. The
  // third has seed 0 and gets the ordinary message although character is 0 there too.
  const Case cases[] = {
      {0, 0, 0, 42, R"(Variation \d{9} of seed 42\. The Variation slider is at 0: turn it up to hear it\.)"},
      {0.5, 0, 0, 42,
       R"(Variation \d{9} of seed 42\. Strength is at 0, so neither the character nor its variation sounds: turn it up\.)"},
      {0.4, 0, 0, 0, R"(Variation \d{9} of seed 0 at 0\. The Variation slider sets how much of it is heard\.)"},
  };
  for (const Case& c : cases) {
    ActionRig rig;
    App& a = rig.a();
    ASSERT_TRUE(a.params.set("variation", c.variation));
    ASSERT_TRUE(a.params.set("character", c.character));
    ASSERT_TRUE(a.params.set("seed_knobs", c.seed_knobs));
    ASSERT_TRUE(a.params.set("seed", c.seed));
    a.run_action(ActionKind::Variation);
    // regex_match needs the whole text to fit, so extra words before or after would fail. The
    // \d{9} stands where the random number appears.
    EXPECT_TRUE(std::regex_match(a.status, std::regex(c.pattern))) << a.status;
  }
}

TEST(AppActions, CancelClosesAnArmedTextBoxOnTheSecondPress) {
  ActionRig rig;
  App& a = rig.a();
  a.run_action(ActionKind::SavePreset);
  ASSERT_TRUE(open_box<TextBox>(a));
  // Arms the open box in place. std::get throws for any other type of box, which the ASSERT above
  // rules out.
  std::get<TextBox>(*a.dialog).armed = "String Section";
  // The first press only disarms the box; the second, with nothing left to take back, closes it.
  a.run_action(ActionKind::Cancel);
  ASSERT_TRUE(open_box<TextBox>(a));
  a.run_action(ActionKind::Cancel);
  EXPECT_FALSE(a.dialog);
}

}  // namespace
}  // namespace melvark
