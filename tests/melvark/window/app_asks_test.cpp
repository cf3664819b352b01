// The window application's answers to the composing program, asked over real UDP on 127.0.0.1:
// the preset list and choices, channels for the layers, the band's room, part renders (on cheap
// silent engines) and the refused video ask. Answers that replace unsaved edits keep them on the
// Undo lists.
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app_fakes.h"
#include "melvark-core/render/selections.h"
#include "melvark-core/formats/wav.h"
#include "melvark/window/part_render.h"
#include "melvark/live/osc_peer.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using osc::Arg;

// Each test gets a fresh rig, an app that listens on its own port and a peer that plays the asking
// program. A test sends a message through the peer, reads the answer, then looks straight into the
// app's fields to see what the ask changed. Members are destroyed in reverse order, so the app
// goes before the gate pointer and the rig it was started from; keep the rig declared first.
struct Asks : ::testing::Test {
  testing::AppRig rig;
  std::shared_ptr<testing::GatedBuilder> gate = std::make_shared<testing::GatedBuilder>();
  std::unique_ptr<App> app;
  testing::OscPeer peer;

  // A fatal failure here makes the test framework skip the test body, so the tests can use the app
  // without checking it again. The last check matters to the tests that read the port through
  // app->osc.
  void SetUp() override {
    Result<std::unique_ptr<App>> made = rig.start_listening(gate);
    ASSERT_TRUE(made) << made.error();
    app = std::move(made).value();
    ASSERT_TRUE(app->osc) << app->status;
  }

  // The ASSERT macros need a function that returns void, so a missing answer is recorded as a
  // plain failure and an empty message is returned in its place.
  osc::Message ask(const std::string& address, const std::vector<Arg>& args) {
    std::optional<osc::Message> got = peer.ask(*app, address, args);
    EXPECT_TRUE(got) << address << " was not answered";
    return got.value_or(osc::Message{});
  }
};

TEST_F(Asks, PresetListNamesTheCurrentPresetAndLeavesLayeredOnesOutForAChannel) {
  const auto own = rig.dir.path() / "home" / "presets";
  std::filesystem::create_directories(own);
  // Mine.json is an empty object, while Band.json below holds two layers. That difference is what
  // the channel 3 list is later expected to filter on.
  testing::write_file((own / "Mine.json").string(), {'{', '}'});
  const std::string band = R"({"layers": [{}, {}]})";
  testing::write_file((own / "Band.json").string(), std::vector<uint8_t>(band.begin(), band.end()));

  osc::Message whole = ask("/mk/presets", {});
  EXPECT_EQ(whole.address, "/mk/presets_list");
  ASSERT_GE(whole.args.size(), 2u);
  EXPECT_EQ(whole.args[0].s, "set:String Section");
  EXPECT_EQ(whole.args[1].i, 0);
  const std::vector<std::string> t = testing::texts(whole);
  // The list is two leading entries, the current id and the changed flag, followed by triples of
  // id, name and group. texts() keeps a place for a number as an empty string, so its indexes
  // match those of args.
  ASSERT_EQ((t.size() - 2) % 3, 0u);
  // The piano presets come first, then the built-ins.
  EXPECT_EQ(t[2], "builtin:default");
  EXPECT_EQ(t[3], "Session Player");
  EXPECT_EQ(t[4], "Piano");
  // Index of the first built-in: with two piano presets, for example, they would fill entries 2 to
  // 7 and this would be 8. The check below makes sure that a whole triple can be read from there.
  const std::size_t strings = 2 + 3 * params::presets().size();
  ASSERT_GT(t.size(), strings + 2);
  EXPECT_EQ(t[strings], "set:" + built_ins()[0].name);
  EXPECT_EQ(t[strings + 1], built_ins()[0].name);
  EXPECT_EQ(t[strings + 2], built_ins()[0].family);
  auto has = [](const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  EXPECT_TRUE(has(t, "file:" + (own / "Band.json").string()));
  EXPECT_TRUE(has(t, "file:" + (own / "Mine.json").string()));
  EXPECT_TRUE(has(t, "Your presets"));

  // Slot A on channel 1 only: a list for channel 3 has no current preset, and no layered file.
  app->layer_specs[0].channels = 0x0001;
  osc::Message layer = ask("/mk/presets", {Arg::integer(3)});
  const std::vector<std::string> lt = testing::texts(layer);
  EXPECT_EQ(lt[0], "");
  EXPECT_FALSE(has(lt, "file:" + (own / "Band.json").string()));
  EXPECT_TRUE(has(lt, "file:" + (own / "Mine.json").string()));

  // An edit shows as changed for the whole program.
  ASSERT_TRUE(app->params.set(kReverbAmount, app->params.value(kReverbAmount) + 0.1));
  EXPECT_EQ(ask("/mk/presets", {}).args[1].i, 1);
}

TEST_F(Asks, PresetChoiceRefusesUnsavedEditsUnlessForcedAndKeepsThemForUndo) {
  // A built-in of one sound, other than the one playing.
  std::string other;
  for (const BuiltIn& b : built_ins()) {
    Result<PresetLayers> read = preset_layers(b.text, b.name, "default");
    // Searching for a usable preset, instead of naming one, keeps the test valid when the built-in
    // list changes. The playing preset is passed over because choosing it again would not show
    // that the name changed.
    if (b.name != app->preset_name && read && !read->layered) {
      other = b.name;
      break;
    }
  }
  ASSERT_FALSE(other.empty());
  // The edited sound is kept in a constant of its own, because the app's params are replaced by
  // the forced choice and the Undo entry has to be compared with what was there before.
  const Params edited = [&] {
    Params p = app->params;
    EXPECT_TRUE(p.set(kReverbAmount, p.value(kReverbAmount) + 0.1));
    return p;
  }();
  app->params = edited;

  // Without the third argument the ask only reports "unsaved", and the playing preset stays.
  EXPECT_EQ(testing::texts(ask("/mk/preset", {Arg::text("set:" + other)})),
            (std::vector<std::string>{"set:" + other, "unsaved"}));
  EXPECT_EQ(app->preset_name, "String Section");

  // The second argument is the channel, with 0 for the whole program, and the third one forces the
  // choice over unsaved edits.
  osc::Message set = ask("/mk/preset", {Arg::text("set:" + other), Arg::integer(0), Arg::integer(1)});
  EXPECT_EQ(set.address, "/mk/preset_set");
  EXPECT_EQ(testing::texts(set), (std::vector<std::string>{"set:" + other, other, ""}));
  EXPECT_EQ(app->preset_name, other);
  EXPECT_FALSE(app->changed());
  // Exactly one entry also shows that the refused ask before it put nothing on the list.
  ASSERT_EQ(app->undo.size(), 1u);
  EXPECT_DOUBLE_EQ(app->undo.back().value(kReverbAmount), edited.value(kReverbAmount));
  EXPECT_EQ(app->status, "Tarquel chose the preset " + other + ". Undo brings back the edits it replaced.");

  struct Refusal {
    std::vector<Arg> args;
    std::string message;
  };
  // With slot A on channel 1 alone, the ask for channel 5 in the last case finds no layer. The
  // first case fails because the piano's id is "builtin:default"; its shown name is not accepted
  // after that prefix.
  app->layer_specs[0].channels = 0x0001;
  for (const Refusal& r : {Refusal{{Arg::text("builtin:Session Player")}, "Corvane has no preset Session Player."},
                           Refusal{{Arg::text("set:No Such Preset")}, "Corvane has no preset No Such Preset."},
                           Refusal{{Arg::text("set:" + other), Arg::integer(5)},
                                   "No layer of Corvane listens on channel 5."}}) {
    osc::Message m = ask("/mk/preset", r.args);
    EXPECT_EQ(m.address, "/mk/preset_error");
    EXPECT_EQ(testing::texts(m)[1], r.message);
  }
}

TEST_F(Asks, ThePianoIsChosenByItsIdAndListedAsCurrent) {
  osc::Message set = ask("/mk/preset", {Arg::text("builtin:default")});
  EXPECT_EQ(set.address, "/mk/preset_set");
  EXPECT_EQ(testing::texts(set), (std::vector<std::string>{"builtin:default", "Session Player", ""}));
  EXPECT_EQ(app->preset_name, "Session Player");
  // Comparing the engine value shows that the sound itself was loaded and not just the name.
  EXPECT_DOUBLE_EQ(app->params.value(kEngine), player_preset("default").value().value(kEngine));
  EXPECT_EQ(ask("/mk/presets", {}).args[0].s, "builtin:default");
}

TEST_F(Asks, ChannelsAddLayersAndTakeBackOnlyTheOnesTheyAdded) {
  osc::Message two = ask("/mk/channels", {Arg::integer(1), Arg::integer(2)});
  EXPECT_EQ(two.address, "/mk/channels_set");
  const std::string added =
      "Layer 1 (slot A, String Section) on channel 1; layer 2 (slot B, added: String Section, as slot A) on "
      "channel 2.";
  EXPECT_EQ(testing::texts(two), std::vector<std::string>{added});
  EXPECT_EQ(app->status, "Tarquel set the channels: " + added);
  EXPECT_TRUE(app->slot_on[1]);
  EXPECT_EQ(app->layer_specs[0].channels, 0x0001);
  EXPECT_EQ(app->layer_specs[1].channels, 0x0002);
  // The app remembers which channels an ask gave to a slot it added. This record is what tells
  // such a slot from one the user turned on.
  EXPECT_EQ(app->osc_channels[1], 0x0002);

  // One channel needs only slot A. Slot B still has the mask the ask gave it, so it is turned off
  // and its record is cleared.
  osc::Message one = ask("/mk/channels", {Arg::integer(3)});
  EXPECT_EQ(testing::texts(one),
            std::vector<std::string>{
                "Layer 1 (slot A, String Section) on channel 3; slot B (added before by Tarquel) turned off."});
  EXPECT_FALSE(app->slot_on[1]);
  EXPECT_FALSE(app->osc_channels[1]);

  // A slot the user moved to another channel meanwhile stays on.
  ask("/mk/channels", {Arg::integer(0), Arg::integer(5)});
  ASSERT_TRUE(app->slot_on[1]);
  EXPECT_EQ(app->layer_specs[0].channels, 0xFFFF);
  // 0x0020 is channel 6, so the mask no longer matches the channel 5 that the ask had set.
  app->layer_specs[1].channels = 0x0020;
  ask("/mk/channels", {Arg::integer(1)});
  EXPECT_TRUE(app->slot_on[1]);

  struct Refusal {
    std::vector<Arg> args;
    std::string text;
  };
  // A refused ask must leave the status line alone as well, so its text is kept for the comparison
  // after the loop.
  const std::string before = app->status;
  for (const Refusal& r : {
           Refusal{{}, "Nothing changed: the channels asked for ([]) are not one to 4 channels, each 1 to 16 (0: all)."},
           Refusal{{Arg::integer(1), Arg::integer(17)},
                   "Nothing changed: the channels asked for ([1, 17]) are not one to 4 channels, each 1 to 16 (0: all)."},
           Refusal{{Arg::integer(-1)},
                   "Nothing changed: the channels asked for ([-1]) are not one to 4 channels, each 1 to 16 (0: all)."},
           Refusal{{Arg::integer(1), Arg::integer(2), Arg::integer(3), Arg::integer(4), Arg::integer(5)},
                   "Nothing changed: Corvane has 4 slots, and 5 channels were asked for."}}) {
    EXPECT_EQ(testing::texts(ask("/mk/channels", r.args)), std::vector<std::string>{r.text});
  }
  EXPECT_EQ(app->status, before);
}

TEST_F(Asks, AddedSlotThatHeldEditsKeepsThemForUndo) {
  // Slot B holds an edited sound of its own while it is off.
  Params edited = app->slots[1].params;
  ASSERT_TRUE(edited.set(kReverbAmount, edited.value(kReverbAmount) + 0.2));
  app->slots[1].params = edited;
  ask("/mk/channels", {Arg::integer(1), Arg::integer(2)});
  // The replaced sound is looked for on slot B's own Undo list, since that is the slot whose sound
  // was overwritten.
  ASSERT_EQ(app->slots[1].undo.size(), 1u);
  EXPECT_DOUBLE_EQ(app->slots[1].undo[0].value(kReverbAmount), edited.value(kReverbAmount));
  EXPECT_TRUE(app->status.ends_with(" Undo brings back the edits it replaced.")) << app->status;
}

TEST_F(Asks, SpaceIsFoundByLooseNameAndSetInEverySlot) {
  osc::Message set = ask("/mk/space", {Arg::text("concert hall")});
  EXPECT_EQ(set.address, "/mk/space_set");
  EXPECT_EQ(testing::texts(set), std::vector<std::string>{"Concert Hall"});
  const Selector& spaces = selections::space();
  const Selection* hall = spaces.find("Concert Hall");
  EXPECT_EQ(spaces.current(app->params), hall);
  // The room also reaches slot C, and there the preset_params, though the ask named no slot.
  EXPECT_EQ(spaces.current(app->slots[2].preset_params), hall);
  // The later checks count from here: the repeated ask must leave the number as it is, and the
  // next room must add one.
  const std::size_t undo_after_first = app->undo.size();
  EXPECT_EQ(app->status, "Tarquel set the band's room: Concert Hall. Undo takes it back.");

  // Asked again it changes nothing and still answers.
  app->status.clear();
  // Capitals and a hyphen in place of the space still find the same room.
  EXPECT_EQ(testing::texts(ask("/mk/space", {Arg::text("CONCERT-HALL")})), std::vector<std::string>{"Concert Hall"});
  EXPECT_EQ(app->status, "");
  EXPECT_EQ(app->undo.size(), undo_after_first);

  // Another room keeps the one before on the Undo list.
  ask("/mk/space", {Arg::text("cathedral")});
  ASSERT_EQ(app->undo.size(), undo_after_first + 1);
  EXPECT_EQ(spaces.current(app->undo.back()), hall);

  osc::Message missing = ask("/mk/space", {Arg::text("Moon Base")});
  EXPECT_EQ(missing.address, "/mk/space_error");
  EXPECT_EQ(testing::texts(missing),
            (std::vector<std::string>{"Moon Base",
                                      "Corvane has no space called \"Moon Base\"; its spaces: Dry, Close, Player "
                                      "Perspective, Living Room, Studio, Pop Plate, Jazz Club, Chamber Hall, Concert "
                                      "Hall, Scoring Stage, Cathedral, Cavern."}));
}

TEST_F(Asks, PartRenderRunsOneAtATimeAndWritesAWavFile) {
  const std::string midi = rig.dir.file("a.mid");
  const std::string out = rig.dir.file("out.wav");
  testing::write_file(midi, testing::one_note_file(0.5));
  // The gate has to be shut before the first ask. It holds that render in progress, so the second
  // ask is sure to meet a busy app; otherwise a quick render could finish first.
  gate->shut();
  peer.send(app->osc->port(), "/mk/render", {Arg::text(midi), Arg::text(out), Arg::integer(7)});
  peer.send(app->osc->port(), "/mk/render", {Arg::text(midi), Arg::text(out), Arg::integer(8)});
  // The first answer to arrive belongs to the second ask. The number sent with each ask comes back
  // as the first argument, which is how the asker tells 8 from 7.
  std::optional<osc::Message> busy = peer.answer(*app);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->address, "/mk/rendered");
  EXPECT_EQ(busy->args[0].i, 8);
  EXPECT_EQ(testing::texts(*busy), (std::vector<std::string>{"", "busy", out, "Corvane is rendering another part."}));
  EXPECT_EQ(app->status, "Rendering a.mid for Tarquel.");

  gate->open();
  std::optional<osc::Message> done = peer.answer(*app);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->args[0].i, 7);
  EXPECT_EQ(testing::texts(*done), (std::vector<std::string>{"", "done", out, "0.5 s, 1 layer"}));
  EXPECT_FALSE(app->part_render_busy->load());

  Result<wav::Decoded> written = wav::read(testing::read_file(out));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->format.channels, 2);
  EXPECT_EQ(written->format.sample_rate, 48000u);
  EXPECT_TRUE(written->format.is_float);
  // Samples of both channels are interleaved, so half a second is 48000 values: divided by 2
  // channels and 48000 frames a second, that gives 0.5.
  EXPECT_NEAR(static_cast<double>(written->samples.size()) / 2 / 48000, 0.5, 0.01);

  // Every layer muted: refused at once, nothing starts.
  app->slot_mute[0] = true;
  osc::Message muted = ask("/mk/render", {Arg::text(midi), Arg::text(out), Arg::integer(9)});
  EXPECT_EQ(testing::texts(muted),
            (std::vector<std::string>{"", "error", out, "Nothing is heard in Corvane: every layer is muted."}));
  EXPECT_FALSE(app->part_render_busy->load());
}

TEST_F(Asks, VideoAskIsRefusedWithAReasonAndACancelSendsNothing) {
  osc::Message news = ask("/mk/make_video", {Arg::text(rig.dir.file("a.mid"))});
  EXPECT_EQ(news.address, "/mk/video");
  ASSERT_EQ(news.args.size(), 3u);
  EXPECT_EQ(news.args[0].s, "failed");
  EXPECT_EQ(news.args[1].i, 0);
  EXPECT_FALSE(news.args[2].s.empty());
  peer.send(app->osc->port(), "/mk/cancel_video", {});
  // No answer is the expected result, so this line waits out its full 300 ms when all is well.
  EXPECT_FALSE(peer.answer(*app, 300ms));
}

// The file a remote ask names is held to what a part render of ours makes.
TEST(PartRender, WritesOnlyWavFilesOfItsOwnAndNeverThroughALink) {
  testing::TempDir dir;
  const std::string midi = dir.file("a.mid");
  testing::write_file(midi, testing::one_note_file(0.25));
  const std::vector<uint8_t> text = {'k', 'e', 'e', 'p'};
  testing::write_file(dir.file("notes.wav"), text);
  testing::write_file(dir.file("target.wav"), text);
  std::filesystem::create_symlink(dir.file("target.wav"), dir.file("link.wav"));
  // This order is rendered first to leave an old.wav that render_part made itself, which a later
  // case may then replace. It is also the template that the other orders copy.
  PartOrder earlier{};
  earlier.ask.output = dir.file("old.wav");
  earlier.ask.midi = midi;
  earlier.heard.layers.push_back(LayerPreset{});
  const LayerBuild quiet = [](const Params&, const EngineSpec&, double) -> Result<std::unique_ptr<Engine>> {
    return std::unique_ptr<Engine>(std::make_unique<testing::QuietEngine>());
  };
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(render_part(earlier, quiet, cancel));

  struct Case {
    std::string output;
    bool written;
  };
  // Refused are a wrong extension, a link, an existing file with foreign content and a missing
  // folder. Accepted are a file from an earlier render and a new one, whose extension may be in
  // capitals.
  for (const Case& c : {Case{dir.file("part.txt"), false}, Case{dir.file("link.wav"), false},
                        Case{dir.file("notes.wav"), false}, Case{dir.file("missing/part.wav"), false},
                        Case{dir.file("old.wav"), true}, Case{dir.file("new.WAV"), true}}) {
    PartOrder order = earlier;
    order.ask.output = c.output;
    Result<std::string> made = render_part(order, quiet, cancel);
    EXPECT_EQ(made.ok(), c.written) << c.output;
  }
  EXPECT_EQ(testing::read_file(dir.file("notes.wav")), text);
  EXPECT_EQ(testing::read_file(dir.file("target.wav")), text);
  // The link must still be a link: its target being unchanged would not show that the link itself
  // had not been replaced.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.wav")));
  // No working file may be left behind, neither by the refused orders nor by the finished ones.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  }

  // A band level limits as the live player would, keeping the length.
  PartOrder level = earlier;
  // A level of 0 dB is still a level: it changes no loudness, yet the limiter runs and the answer
  // gains its two extra parts. The 0.25 s note is reported as 0.3 s.
  level.ask.level_db = 0.0f;
  Result<std::string> limited = render_part(level, quiet, cancel);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(*limited, "0.3 s, 1 layer, band level +0.0 dB, limited 0.0 dB at most");

  // Unreadable MIDI: the reason goes back to the asker.
  PartOrder unreadable = earlier;
  unreadable.ask.midi = dir.file("nothing.mid");
  Result<std::string> failed = render_part(unreadable, quiet, cancel);
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the reason free.
  EXPECT_EQ(failed.error().rfind("the MIDI file could not be read: ", 0), 0u) << failed.error();
}

TEST(PartRender, SecondsAreRoundedToOneDecimalInTheirShortestForm) {
  struct Case {
    double seconds;
    std::string text;
  };
  // 0.25 lies exactly halfway and goes up to 0.3. 59.96 rounds to 60.0 and 0.04 to 0.0, and both
  // lose the trailing zero.
  for (const Case& c : {Case{12.34, "12.3"}, Case{12.0, "12"}, Case{0.25, "0.3"}, Case{0.04, "0"}, Case{59.96, "60"}}) {
    EXPECT_EQ(part_seconds(c.seconds), c.text) << c.seconds;
  }
}

}  // namespace
}  // namespace melvark
