// The sound slots as layers: which slots are heard, where the room is, switching, turning on and
// off, solo and mute, the layer settings box and its limits, and the background builds those
// operations start, driven through the App with a builder that finishes when told.
#include <array>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"

namespace melvark {
namespace {

using testing::AppRig;
using testing::flags;
using testing::with_hardness;

// Starts the App and keeps the fake builder's requests open until a test finishes them, so the
// tests can look at the time between asking for a build and installing it. finish_builds() carries
// this one round at a time, which the folding of repeated builds depends on.
struct SoundRig : AppRig {
  std::unique_ptr<App> app;
  SoundRig() {
    auto started = start(args());
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
  }
  App& a() { return *app; }
  // Every build asked for so far finishes with an engine, and the tick installs them.
  void finish_builds() {
    // Builds already finished are skipped, as they have no reply left. The tick comes after the
    // loop, so a repeat that it starts stays open until the next call.
    for (std::size_t i = 0; i < builder->builds.size(); ++i) {
      if (builder->builds[i].reply) builder->finish(i);
    }
    app->tick();
  }
};

// Bit 0 stands for channel 1. 0x0237 has bits 0, 1, 2, 4, 5 and 9 set, that is channels 1, 2, 3,
// 5, 6 and 10: the first three join to 1-3, while the pair 5,6 stays a list.
TEST(ChannelsLabel, RunsOfThreeOrMoreBecomeRanges) {
  struct Case {
    uint16_t mask;
    const char* want;
  };
  const Case cases[] = {
      {0x0000, ""},
      {0x0001, "1"},
      {0x0003, "1,2"},
      {0x0007, "1-3"},
      {0x0237, "1-3,5,6,10"},
      {0xFFFF, "1-16"},
      {0x8000, "16"},
      {0xC000, "15,16"},
      {0xE001, "1,14-16"},
      {0x5555, "1,3,5,7,9,11,13,15"},
  };
  for (const Case& c : cases) EXPECT_EQ(live::channels_label(c.mask), c.want) << std::hex << c.mask;
}

// A solo on a slot that is on leaves just the soloed ones; without one, each slot that is on and
// not muted is heard; while the compared sound is heard, no slot is. With several slots on, the
// room slot is listed even when it is silent, because the others still play in its room.
TEST(AppSound, AudibilityRuleAndHeardLayers) {
  struct Case {
    const char* on;
    const char* mute;
    const char* solo;
    bool hearing_compared;
    const char* heard;
    bool room_only;  // the room slot is listed only for its room
  };
  const Case cases[] = {
      {"A", "", "", false, "A", false},
      {"AB", "", "", false, "AB", false},
      {"AB", "A", "", false, "B", true},
      {"ABC", "", "B", false, "B", true},
      {"ABC", "", "BC", false, "BC", true},
      // A solo on a slot that is off does not silence the others.
      {"AB", "", "C", false, "AB", false},
      {"AB", "AB", "", false, "", true},
      {"ABCD", "", "", true, "", true},
      {"A", "", "", true, "", false},
  };
  SoundRig rig;
  App& a = rig.a();
  for (const Case& c : cases) {
    a.slot_on = flags(c.on);
    a.slot_mute = flags(c.mute);
    a.slot_solo = flags(c.solo);
    // Slot A is the room slot in each row, so room_only is true where several are on and A isn't
    // heard. In the last row A is the one slot on, and no silent entry is added.
    a.room = 0;
    a.compare.reset();
    if (c.hearing_compared) a.compare = Compare{a.params, "Other", true};
    const HeardLayers heard = a.heard_layers();
    std::string letters;
    for (std::size_t i = 0; i < heard.layers.size(); ++i) {
      // The entry that is there for its room comes last, and it must not count as a heard layer.
      if (heard.room_only && i + 1 == heard.layers.size()) break;
      letters += static_cast<char>('A' + heard.layers[i].slot);
    }
    EXPECT_EQ(letters, c.heard) << c.on << " mute " << c.mute << " solo " << c.solo;
    EXPECT_EQ(heard.room_only, c.room_only) << c.on << " mute " << c.mute << " solo " << c.solo;
    // heard() answers for one slot what heard_layers() answers for all, and the two have to agree,
    // for slots that are off as well.
    for (std::size_t s = 0; s < 4; ++s) {
      EXPECT_EQ(a.heard(s), std::string(c.heard).find(static_cast<char>('A' + s)) != std::string::npos)
          << c.on << " slot " << s;
    }
  }
}

TEST(AppSound, HeardLayersCarryTheEditedSoundAndEachSlotsSettings) {
  SoundRig rig;
  App& a = rig.a();
  // A is the slot being edited, so its sound is taken from the App's own params, not from
  // slots[0]. C isn't edited and is read from its slot.
  a.params = with_hardness(a.params, 0.2);
  a.slots[2].params = with_hardness(a.slots[2].params, 0.7);
  a.slot_on = flags("AC");
  a.layer_specs[2] = LayerSpec{-6.0f, 20.0f, 0x0002, -1};
  a.room = 2;
  const HeardLayers heard = a.heard_layers();
  // The list counts heard layers, not slots: entry 1 is slot C. The room is named by slot number,
  // 2, and the mask has one bit per slot, so A and C together give 0b0101.
  ASSERT_EQ(heard.layers.size(), 2u);
  EXPECT_EQ(heard.layers[0].params.get("hardness"), 0.2);
  EXPECT_EQ(heard.layers[1].params.get("hardness"), 0.7);
  EXPECT_EQ(heard.layers[1].level_db, -6.0f);
  EXPECT_EQ(heard.layers[1].delay_ms, 20.0f);
  EXPECT_EQ(heard.layers[1].channels, 0x0002);
  EXPECT_EQ(heard.layers[1].octave, -1);
  EXPECT_EQ(heard.room_slot, 2u);
  EXPECT_EQ(heard.room_mask, 0b0101);
  EXPECT_FALSE(heard.room_only);
}

TEST(AppSound, RoomFollowsTheEditedSlotUntilChosenAndStaysWhileOn) {
  // Each step from the state the previous one left.
  struct Step {
    const char* what;
    const char* on;
    std::size_t edited;
    std::optional<std::size_t> use_room;  // `use_room` instead of a plain push
    std::size_t want_room;
  };
  // The choice depends on the push before. With B and C on, room B is on in the last row, yet C is
  // chosen, because just one slot was on at the push before. In the fourth row two were on
  // already, so the room chosen by hand stays although C is edited.
  const Step steps[] = {
      {"one slot on: the room stays", "A", 0, std::nullopt, 0},
      {"a second slot: the edited one while on", "AC", 2, std::nullopt, 2},
      {"chosen by hand", "AC", 2, 0, 0},
      {"still two on and the room on: it stays", "ACD", 2, std::nullopt, 0},
      {"its slot goes: the edited slot again", "CD", 3, std::nullopt, 3},
      {"edited slot off: the first on", "BC", 0, std::nullopt, 1},
      {"down to one: no change", "C", 2, std::nullopt, 1},
      {"two again after one: chosen afresh", "BC", 2, std::nullopt, 2},
  };
  SoundRig rig;
  App& a = rig.a();
  for (const Step& s : steps) {
    a.slot_on = flags(s.on);
    a.current = s.edited;
    if (s.use_room) {
      a.use_room(*s.use_room);
    } else {
      a.push_room();
    }
    EXPECT_EQ(a.room, s.want_room) << s.what;
    // The flags stored by this push are what the next one compares with, so they have to be
    // updated even when the room stays the same.
    EXPECT_EQ(a.room_flags, flags(s.on)) << s.what;
  }
}

// A slot that is off, or on alone, has no layers to lend its room to, so the call is refused with
// a reason. Turning B on doesn't carry out the earlier wish: the room is still A's until it is
// asked for again.
TEST(AppSound, UseRoomNeedsTheSlotOnWithAnother) {
  SoundRig rig;
  App& a = rig.a();
  a.use_room(1);
  EXPECT_EQ(a.status, "Slot B's room is used once it is on with another slot.");
  EXPECT_EQ(a.room, 0u);
  a.toggle_layer(1);
  EXPECT_EQ(a.room, 0u) << "the edited slot's room when the second slot comes on";
  a.use_room(1);
  EXPECT_EQ(a.status, "The layers play in slot B's room.");
  EXPECT_EQ(a.room, 1u);
}

// With one slot on, the switch moves the sound along with the edit: A goes off, B comes on. A's
// engine can serve B if the sound and the layer settings are equal and A has no build running;
// otherwise B is built.
TEST(AppSound, SwitchingMovesTheOnlySoundingSlotAndRebuildsOnlyWhenItDiffers) {
  struct Case {
    const char* what;
    bool other_sound;
    bool other_spec;
    bool build_pending;
    bool muted;
    bool want_build;
    const char* want_status;
  };
  const Case cases[] = {
      {"same sound and settings: the engine moves", false, false, false, false, false, "Slot B."},
      {"another sound", true, false, false, false, true, "Slot B."},
      {"other layer settings", false, true, false, false, true, "Slot B."},
      {"A still building", false, false, true, false, true, "Slot B."},
      {"B muted", false, false, false, true, false, "Slot B (muted)."},
  };
  for (const Case& c : cases) {
    SoundRig rig;
    App& a = rig.a();
    if (c.build_pending) a.start_build_slot(0);
    // Counted after A's pending build was started, so only builds caused by the switch itself are
    // seen.
    const std::size_t builds_before = rig.builder->builds.size();
    if (c.other_sound) a.slots[1].params = with_hardness(a.slots[1].params, 0.123);
    if (c.other_spec) a.layer_specs[1].octave = 1;
    a.slot_mute[1] = c.muted;
    // Lists of different lengths, one entry and two, show afterwards which slot each of them went
    // to.
    a.undo = {with_hardness(a.params, 0.9)};
    a.slots[1].undo = {with_hardness(a.params, 0.1), with_hardness(a.params, 0.2)};
    // A due time meant for A. If it outlived the switch, it would later rebuild B for an edit made
    // in A.
    a.rebuild_at = a.now();
    EXPECT_TRUE(a.switch_slot(1)) << c.what;
    EXPECT_EQ(a.slot_on, flags("B")) << c.what;
    EXPECT_EQ(a.current, 1u);
    EXPECT_EQ(a.status, c.want_status) << c.what;
    EXPECT_FALSE(a.rebuild_at) << "a due rebuild goes with the slot left";
    EXPECT_EQ(a.undo.size(), 2u) << "B's undo list comes along";
    EXPECT_EQ(a.slots[0].undo.size(), 1u) << "A keeps its own";
    const bool built = rig.builder->builds.size() > builds_before;
    EXPECT_EQ(built, c.want_build) << c.what;
    if (built) {
      EXPECT_EQ(rig.builder->builds.back().order.place, 1u) << c.what;
    }
  }
}

// The return value tells whether the sounding slot moved. With A and B on it stays false: just the
// edit moves, D can be edited while it is off, and since each place keeps its sound, no build is
// started.
TEST(AppSound, SwitchingWithSeveralOnOnlyMovesTheEdit) {
  SoundRig rig;
  App& a = rig.a();
  EXPECT_FALSE(a.switch_slot(0));
  EXPECT_EQ(a.status, "") << "switching to the slot already edited says nothing";
  SoundRig two;
  App& b = two.a();
  b.slot_on = flags("AB");
  b.slots[3].preset_name = "Harp";
  EXPECT_FALSE(b.switch_slot(3));
  EXPECT_EQ(b.status, "Editing slot D. It is off: On in its box turns it on.");
  EXPECT_EQ(b.preset_name, "Harp");
  EXPECT_EQ(b.slot_on, flags("AB"));
  EXPECT_FALSE(b.switch_slot(1));
  EXPECT_EQ(b.status, "Editing slot B.");
  EXPECT_TRUE(two.builder->builds.empty());
}

// At least one slot has to stay on, so turning off the last is refused. Turning B on builds place
// 1 alone, as A's engine is still right.
TEST(AppSound, TogglingLayersAndTheirMessages) {
  SoundRig rig;
  App& a = rig.a();
  a.slots[1].preset_name = "Warm";
  a.layered = true;

  a.toggle_layer(0);
  EXPECT_EQ(a.status, "Slot A is the only one sounding, so it stays on. Turn another on first.");
  EXPECT_EQ(a.slot_on, flags("A"));
  EXPECT_FALSE(a.layered) << "cleared even when refused";

  a.toggle_layer(1);
  EXPECT_EQ(a.status, "Slot B is on (Warm). Sounding now: A + B.");
  EXPECT_EQ(rig.builder->places(), (std::vector<std::size_t>{1}));
  // Without this flag the status would be replaced once the build is installed, and the user would
  // lose the line that says what is sounding.
  EXPECT_TRUE(a.keep_status);
  rig.finish_builds();
  EXPECT_EQ(a.status, "Slot B is on (Warm). Sounding now: A + B.") << "the message outlives the build";

  a.toggle_layer(2);
  // The edit moves to B, so the next two steps differ: A goes off without touching the edit, but
  // when B itself goes off the edit passes to C, the slot left sounding.
  a.switch_slot(1);  // edit B; A, B and C on
  a.toggle_layer(0);
  EXPECT_EQ(a.status, "Slot A is off.");
  EXPECT_EQ(a.current, 1u);
  a.toggle_layer(1);
  EXPECT_EQ(a.status, "Slot B is off. Editing slot C, the one that sounds.");
  EXPECT_EQ(a.current, 2u);
  EXPECT_EQ(a.slot_on, flags("C"));
}

// Each step starts from the state the last one left. Muting B while it is solo takes the solo
// away, so A is heard and not silence; the same button pressed twice goes back. On D, which is
// off, both are stored but change nothing in what is heard.
TEST(AppSound, SoloAndMuteClearEachOtherAndSayWhoIsHeard) {
  struct Step {
    std::size_t slot;
    bool solo;
    const char* want;
  };
  const Step steps[] = {
      {1, true, "Slot B is solo. Heard now: B."},
      {1, false, "Slot B is muted. Heard now: A."},
      {1, true, "Slot B is solo. Heard now: B."},
      {1, true, "Slot B is no longer solo. Heard now: A + B."},
      {0, false, "Slot A is muted. Heard now: B."},
      {0, false, "Slot A is no longer muted. Heard now: A + B."},
      {3, true, "Slot D is solo (it is off). Heard now: A + B."},
      {3, false, "Slot D is muted (it is off). Heard now: A + B."},
  };
  SoundRig rig;
  App& a = rig.a();
  a.slot_on = flags("AB");
  for (const Step& s : steps) {
    a.solo_or_mute(s.slot, s.solo);
    EXPECT_EQ(a.status, s.want);
    EXPECT_FALSE(a.slot_solo[s.slot] && a.slot_mute[s.slot]);
  }
  // While the compared sound is heard the slots are silent, and the message has to say so even
  // though A was just made solo.
  a.compare = Compare{a.params, "Other", true};
  a.solo_or_mute(0, true);
  EXPECT_EQ(a.status, "Slot A is solo. Heard now: nothing.");
}

TEST(AppSound, LayerEditsStopAtTheirLimitsAndSayTheNewSetting) {
  struct Step {
    LayerEditKind kind;
    int8_t change;
    const char* want;
  };
  // Changes add to the value already held to its limits: 5 plus 10 stops at 12, and 12 less 60
  // stops at -40, so 40 up gives 0. Delay counts in steps of 5 ms: 2 is 10 ms, 100 more stops at
  // 250, and 100 back ends at 0. Octaves stop at 3 either way.
  const Step steps[] = {
      {LayerEditKind::Level, 5, "Slot B is at +5 dB in the mix."},
      {LayerEditKind::Level, 10, "Slot B is at +12 dB in the mix."},
      {LayerEditKind::Level, -60, "Slot B is at -40 dB in the mix."},
      {LayerEditKind::Level, 40, "Slot B is at +0 dB in the mix."},
      {LayerEditKind::Octave, 1, "Slot B plays 1 octave up."},
      {LayerEditKind::Octave, 5, "Slot B plays 3 octaves up."},
      {LayerEditKind::Octave, -8, "Slot B plays 3 octaves down."},
      {LayerEditKind::Octave, 3, "Slot B plays at pitch."},
      {LayerEditKind::Delay, 2, "Slot B plays everything 10 ms later."},
      {LayerEditKind::Delay, 100, "Slot B plays everything 250 ms later."},
      {LayerEditKind::Delay, -100, "Slot B plays without delay."},
      {LayerEditKind::Channel, 9, "Slot B listens to channel 10."},  // from all: only that one
      {LayerEditKind::Channel, 0, "Slot B listens to channels 1,10."},
      {LayerEditKind::Channel, 1, "Slot B listens to channels 1,2,10."},
      {LayerEditKind::Channel, 2, "Slot B listens to channels 1-3,10."},
      {LayerEditKind::Channel, 9, "Slot B listens to channels 1-3."},
      {LayerEditKind::Channel, 0x12,
       "Slot B listens to channels 1,2."},  // only the low four bits count: channel 3
      {LayerEditKind::AllChannels, 0, "Slot B listens to all channels."},
      {LayerEditKind::Channel, 4, "Slot B listens to channel 5."},
      {LayerEditKind::Channel, 4,
       "Slot B listens to all channels."},  // the only one: back to all, never none
  };
  SoundRig rig;
  App& a = rig.a();
  a.slot_on = flags("AB");
  a.layer_edit(LayerEditKind::Level, 3);
  EXPECT_EQ(a.layer_specs[1].level_db, 0.0f) << "nothing happens without the box";
  // The box names the slot to change, here B, while A is the slot being edited. Without an open
  // box there is no slot to change, as the call above shows.
  a.dialog = LayerBox{1, 0, 0};
  for (const Step& s : steps) {
    a.layered = true;
    a.layer_edit(s.kind, s.change);
    // Both are stored in one byte and would be printed as characters without the casts.
    EXPECT_EQ(a.status, s.want) << int(static_cast<uint8_t>(s.kind)) << " " << int(s.change);
    EXPECT_FALSE(a.layered);
    // An empty mask would make the slot deaf to each channel, so removing the last one turns all
    // of them on again.
    EXPECT_NE(a.layer_specs[1].channels, 0);
  }
  EXPECT_EQ(a.layer_specs[1].level_db, 0.0f);
  EXPECT_EQ(a.layer_specs[1].octave, 0);
  EXPECT_EQ(a.layer_specs[1].delay_ms, 0.0f);
  // Turns B off through the box, which stays open until Close empties the dialog.
  a.layer_edit(LayerEditKind::Toggle, 0);
  EXPECT_EQ(a.slot_on, flags("A"));
  a.layer_edit(LayerEditKind::Close, 0);
  EXPECT_FALSE(a.dialog);
}

TEST(AppSound, CopyGivesTheEditedSoundWithoutItsUndoAndBuildsOnlyWhenOn) {
  SoundRig rig;
  App& a = rig.a();
  a.params = with_hardness(a.params, 0.31);
  a.preset_name = "Mine";
  // The edited slot has something to undo, so the empty list in C shows that the history isn't
  // copied along. C's octave, set next, has to outlive the copy as well.
  a.undo = {a.preset_params};
  a.layer_specs[2].octave = 2;
  a.copy_to_slot(0);
  EXPECT_EQ(a.status, "") << "copying onto the edited slot does nothing";
  a.layered = true;
  a.copy_to_slot(2);
  EXPECT_EQ(a.status, "Slot A copied to C.");
  EXPECT_EQ(a.slots[2].params.get("hardness"), 0.31);
  EXPECT_EQ(a.slots[2].preset_name, "Mine");
  EXPECT_TRUE(a.slots[2].undo.empty());
  EXPECT_EQ(a.layer_specs[2].octave, 2) << "the target keeps its settings";
  EXPECT_FALSE(a.layered);
  EXPECT_TRUE(rig.builder->builds.empty());
  // C was off and got no build. D is on, so its new sound has to be built at once, in its own
  // place.
  a.slot_on[3] = true;
  a.copy_to_slot(3);
  EXPECT_EQ(rig.builder->places(), (std::vector<std::size_t>{3}));
}

// Compares the slot's sliders with its own preset, with a small tolerance, so a value that differs
// by 1e-12 after being saved or computed doesn't mark the slot as changed. A curve alone doesn't
// count.
TEST(AppSound, SlotChangedIgnoresRoundingAndCurves) {
  SoundRig rig;
  App& a = rig.a();
  a.slot_on = flags("AB");
  const Params base = a.slots[1].preset_params;
  struct Case {
    const char* what;
    Params sound;
    bool want;
  };
  Params curved = base;
  ASSERT_TRUE(curved.set_curve("hardness", CurveBars{0.1, 0, 0, 0, 0, 0, 0, 0}));
  const Case cases[] = {
      {"same", base, false},
      {"within rounding", with_hardness(base, base.get("hardness") + 1e-12), false},
      {"a slider moved", with_hardness(base, base.get("hardness") > 0.5 ? 0.1 : 0.9), true},
      {"a curve only", curved, false},
  };
  for (const Case& c : cases) {
    a.slots[1].params = c.sound;
    EXPECT_EQ(a.slot_changed(1), c.want) << c.what;
  }
}

TEST(AppSound, BuildsRunOnePerPlaceAndFoldRepeatsIntoOneMore) {
  SoundRig rig;
  App& a = rig.a();
  a.slot_on = flags("ABCD");
  a.compare = Compare{a.params, "Other", false};
  // Places 0 to 3 are the slots and 4 is the compared sound. The first round starts five builds;
  // the ten requests of the next two rounds become one mark per place.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t p = 0; p < 5; ++p) a.start_build_slot(p);
  }
  EXPECT_EQ(rig.builder->places(), (std::vector<std::size_t>{0, 1, 2, 3, 4})) << "at most five at once";
  EXPECT_EQ(a.rebuild_again, (std::array<bool, 5>{true, true, true, true, true}));

  // The sound changes while C builds: the next build takes the sound of that moment.
  a.slots[2].params = with_hardness(a.slots[2].params, 0.42);
  a.slot_on[3] = false;  // D is turned off meanwhile: its repeat is dropped
  rig.finish_builds();
  // Four repeats follow the first five, without D. Entry 7 is therefore C's second build, and it
  // carries 0.42, the sound set after the repeat was asked for.
  EXPECT_EQ(rig.builder->places(), (std::vector<std::size_t>{0, 1, 2, 3, 4, 0, 1, 2, 4}));
  EXPECT_EQ(rig.builder->builds[7].order.params.get("hardness"), 0.42);
  EXPECT_EQ(a.rebuild_again, (std::array<bool, 5>{}));
  // The marks were cleared when the repeats started, so finishing these starts nothing more: five
  // and four make nine.
  rig.finish_builds();
  EXPECT_EQ(rig.builder->builds.size(), 9u) << "exactly one more build each";
  EXPECT_TRUE(a.pending_builds.empty());
}

TEST(AppSound, BuildFailuresAreSaidWithOneFullStopAndTheRepeatStillRuns) {
  SoundRig rig;
  App& a = rig.a();
  a.start_build_slot(0);
  a.start_build_slot(0);
  // The reason ends in three full stops and the status in one. The failure must not swallow the
  // second request: place 0 is built again all the same.
  rig.builder->finish(0, "the dynamics cannot be set...");
  a.tick();
  EXPECT_EQ(a.status, "The sound could not be updated: the dynamics cannot be set.");
  EXPECT_EQ(rig.builder->places(), (std::vector<std::size_t>{0, 0}));
}

TEST(AppSound, ComparingCountsDifferingSlidersAndTakesThemBackWithOneUndo) {
  SoundRig rig;
  App& a = rig.a();
  const Params mine = a.params;
  a.start_compare("builtin:default");
  ASSERT_TRUE(a.compare) << a.status;
  // Differences in sliders that aren't shown count as one together, however many there are, so the
  // number can be one above the length of the list.
  const std::size_t n = a.compare->differing.size() + (a.compare->hidden_differ ? 1 : 0);
  EXPECT_EQ(a.status,
            fmt::format("Comparing with Session Player: {} slider{} differ{}. Tab switches between the two.",
                        n, n == 1 ? "" : "s", n == 1 ? "s" : ""));
  EXPECT_TRUE(a.dialog && std::holds_alternative<CompareBox>(*a.dialog));
  EXPECT_EQ(rig.builder->places(), (std::vector<std::size_t>{4}));

  a.compare_hear(true);
  EXPECT_EQ(a.status, "Hearing Session Player. Tab goes back to yours.");
  EXPECT_FALSE(a.heard(0));
  a.compare_hear(false);
  EXPECT_EQ(a.status, "Hearing yours. Tab switches to Session Player.");

  ASSERT_FALSE(a.compare->differing.empty());
  const std::string slider = a.compare->differing.front().second;
  const double theirs = a.compare->params.get(slider);
  // The second argument says how far to go from one's own value to the other sound's: 1 takes
  // theirs, 0 gives back the own one. That works after a take because the own values are kept
  // apart from the edited sound.
  a.compare_set(slider, 1.0);
  EXPECT_EQ(a.params.get(slider), theirs);
  a.compare_set(slider, 0.0);
  EXPECT_EQ(a.params.get(slider), mine.get(slider));
  a.compare_set(slider, 7.0);  // held within 0 and 1
  EXPECT_EQ(a.params.get(slider), theirs);
  // Three changes, one entry: it holds the sound from before the first take, so a single undo
  // takes back all that was taken, as the closing message promises.
  EXPECT_EQ(a.undo.size(), 1u) << "only the first take is pushed";
  EXPECT_TRUE(a.rebuild_at);

  a.end_compare();
  EXPECT_EQ(a.status, "The sliders taken from Session Player are kept. Undo takes them back.");
  EXPECT_FALSE(a.compare);
  EXPECT_FALSE(a.dialog);
  EXPECT_EQ(a.undo.back().values(), mine.values());

  a.end_compare();
  a.compare_hear(true);
  EXPECT_EQ(a.status, "The sliders taken from Session Player are kept. Undo takes them back.")
      << "nothing happens without a comparison";
}

// The message names the preset by its file name without the ending, adds the system's reason, and
// no comparison is set up.
TEST(AppSound, ComparingWithAnUnreadablePresetKeepsTheOpenComparison) {
  SoundRig rig;
  App& a = rig.a();
  a.start_compare("file:/nowhere/at/all.json");
  EXPECT_EQ(a.status,
            "Can't open the preset “all”: the file cannot be read (No such file or directory).");
  EXPECT_FALSE(a.compare);
}

// Two sounds of the same engine show 11 groups. With different engines the piano's 11 come first
// and seven more follow from index 11, beginning with Section, so each differing slider has a
// group to appear in.
TEST(ComparePanels, MixedEnginesShowEveryGroup) {
  Params piano;
  Params strings;
  ASSERT_TRUE(strings.set("engine", 1.0));
  EXPECT_EQ(live::compare_panels(piano, piano).size(), 11u);
  const auto mixed = live::compare_panels(piano, strings);
  ASSERT_EQ(mixed.size(), 18u);
  EXPECT_EQ(mixed.front().name, "Build");
  EXPECT_EQ(mixed[11].name, "Section");
  EXPECT_EQ(mixed.back().name, "Start & end");
}

}  // namespace
}  // namespace melvark
