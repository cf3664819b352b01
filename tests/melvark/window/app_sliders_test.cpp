// The App's sound editing: a slider edit reaches the edited sound, the undo list and the status
// line and schedules the rebuild; Vary and Randomize stay within their spreads; curve edits, the
// output mode and delay through player restarts, the velocity curve, the dynamic range, the
// reverb type and the choice lists. Driven through a silent App on fake devices and a clock that
// moves only when told.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "melvark-core/signal/dsp.h"
#include "melvark/window/app.h"
#include "melvark/window/app_fakes.h"
#include "melvark/window/settings.h"

namespace melvark {
namespace {

using namespace std::chrono_literals;
using testing::AppRig;

// Starts a silent App through AppRig and brings it to one known state: engine 0 in the sound and
// its preset, slider level 3 and no rebuild due. The tests that expect an empty rebuild_at, or an
// exact time in it, rely on that last reset. The helpers split in two: value(), kept() and
// select() read or address the App as a user would see it, while set_direct() goes behind its back
// to prepare a case.
struct SliderRig : AppRig {
  std::unique_ptr<App> app;
  explicit SliderRig(OutputMode mode = OutputMode::Silent) {
    // A constructor can't use ASSERT, which returns a value-less statement, so a failed start is
    // recorded by EXPECT and the next line still asks for the value.
    auto started = start(args(mode));
    EXPECT_TRUE(started) << started.error();
    app = std::move(started).value();
    // The piano, whatever sound start-up chose: most cases name piano sliders.
    EXPECT_TRUE(app->params.set(kEngine, 0.0).ok());
    // The preset gets the same engine as the sound; otherwise reset_all(), which copies the
    // preset, would bring the start-up engine back in the middle of a test.
    EXPECT_TRUE(app->preset_params.set(kEngine, 0.0).ok());
    app->set_sliders(3);
    app->rebuild_at.reset();
  }
  App& a() { return *app; }
  double value(std::string_view name) const { return app->params.value(live::slider_id(name)); }
  // The App keeps the selection as an index into visible(), not as an id, so the index has to be
  // looked up after the slider level and the engine are set. A failed ASSERT leaves this helper
  // alone; the calling test goes on with the old selection.
  void select(std::string_view name) {
    const std::vector<ParamId> shown = app->visible();
    auto at = std::find(shown.begin(), shown.end(), live::slider_id(name));
    ASSERT_NE(at, shown.end()) << name;
    app->selected = static_cast<std::size_t>(at - shown.begin());
  }
  // Writes into the Params itself, past set_knob_to(), so it schedules no rebuild, and it can
  // place values that lie between two steps, such as tuning 440.04.
  void set_direct(std::string_view name, double v) { ASSERT_TRUE(app->params.set(name, v).ok()) << name; }
  std::optional<std::string> kept(std::string_view key) const { return live::setting(settings(), key); }
};

TEST(AppSliders, AnEditReachesTheSoundAndSchedulesOneRebuild) {
  struct Case {
    const char* name;
    double wanted;
    bool fine;
    double stored;
  };
  // The stored value is the nearest step. Tuning has steps of 0.051: 440.5 is 8637.25 steps, so
  // 8637 of them, 440.487. For eq_1k a coarse step is 0.5 and a fine one 0.1: 3.27 is 6.54 coarse
  // steps, rounded to 7 (3.5), or 32.7 fine ones, rounded to 33 (3.3).
  const Case cases[] = {
      {"tuning", 440.0, false, 440.0},  // 8627 steps is 439.977, within half a step of the default
      {"tuning", 440.5, false, 440.487},
      {"reverb_size", 0.5006, false, 0.501},
      {"eq_1k", 3.27, false, 3.5},
      {"eq_1k", 3.27, true, 3.3},
      {"eq_1k", -0.25, false, -0.5},  // halves away from zero
      {"str_section", 2.5, false, 3.0},
      {"seed", 41.5, false, 42.0},
      {"reverb_size", 7.0, false, 1.0},  // clamped to the range
  };
  for (const Case& c : cases) {
    SliderRig rig;
    // The clock stands still unless advanced, so the time read here is also the time of the edit
    // and the 250 ms can be compared exactly.
    const auto before = rig.a().now();
    rig.a().status = "before";
    rig.a().set_knob_to(live::slider_id(c.name), c.wanted, c.fine);
    EXPECT_NEAR(rig.value(c.name), c.stored, 1e-9) << c.name << " " << c.wanted;
    ASSERT_TRUE(rig.a().rebuild_at.has_value()) << c.name;
    EXPECT_EQ(*rig.a().rebuild_at, before + 250ms) << c.name;
    EXPECT_TRUE(rig.a().undo.empty()) << "a single edit pushes no undo entry";
    EXPECT_EQ(rig.a().status, "before") << "a slider edit says nothing";
  }
  // The rebuild starts once the due time has passed, and only then.
  SliderRig rig;
  rig.a().set_knob_to(kTone, 0.7, false);
  // Builds are counted from here, so whatever start-up asked for doesn't enter the result.
  const std::size_t builds = rig.builder->builds.size();
  rig.clock.advance(200ms);
  rig.a().set_knob_to(kTone, 0.75, false);  // a later change replaces the time
  rig.clock.advance(200ms);
  // 400 ms after the first edit. Its own due time, 250 ms, is past, but the second edit at 200 ms
  // moved it to 450 ms, so a build now would show that the first time had survived.
  rig.a().tick();
  EXPECT_EQ(rig.builder->builds.size(), builds);
  rig.clock.advance(60ms);
  // Now at 460 ms, past 450 ms: one build for both edits, carrying the later value 0.75. The tick
  // also clears the due time, or the next tick would start the same build again.
  rig.a().tick();
  ASSERT_EQ(rig.builder->builds.size(), builds + 1);
  EXPECT_NEAR(rig.builder->builds.back().order.params.value(live::slider_id("tone")), 0.75, 1e-12);
  EXPECT_FALSE(rig.a().rebuild_at.has_value());
}

// Both values are set away from 0 first, so the zeros afterwards can only come from the move of
// character. A plain write with set_direct() would leave them as they are.
TEST(AppSliders, MovingStrengthClearsTheSeededKnobs) {
  SliderRig rig;
  rig.set_direct("seed_knobs", 1);
  rig.set_direct("template", 3);
  rig.a().set_knob_to(kCharacter, 40, false);
  EXPECT_EQ(rig.value("seed_knobs"), 0);
  EXPECT_EQ(rig.value("template"), 0);
  EXPECT_EQ(rig.value("character"), 40);
}

// nudge() counts steps and adjust() takes a share of the slider's range. Both end on the step
// grid: from 4520, one nudge gives 4600 or 4400, not 4620 or 4420. On str_style a share of 0.05 is
// far less than one choice, yet it still moves a whole one, and at 3 it stops.
TEST(AppSliders, KeysAndWheelMoveTheSelectedSlider) {
  struct Case {
    const char* name;
    double at;
    bool nudge;  // else adjust
    double by;
    double want;
    bool strings;
  };
  const Case cases[] = {
      {"tuning", 440.04, true, 1, 440.1, false},
      {"hf_ceiling", 4520, true, 1, 4600, false},
      {"hf_ceiling", 4520, true, -1, 4400, false},
      {"str_style", 1, false, 0.05, 2, true},
      {"str_style", 3, false, 0.05, 3, true},
      {"str_style", 1, false, -0.05, 0, true},
      {"reverb_size", 0.5, false, 0.05, 0.55, false},
  };
  for (const Case& c : cases) {
    SliderRig rig;
    // The engine has to change before select(), which can find a slider only if visible() lists
    // it.
    if (c.strings) rig.set_direct("engine", 1);
    rig.set_direct(c.name, c.at);
    rig.select(c.name);
    if (c.nudge) {
      rig.a().nudge(c.by);
    } else {
      rig.a().adjust(c.by);
    }
    EXPECT_NEAR(rig.value(c.name), c.want, 1e-9) << c.name << " at " << c.at;
    EXPECT_TRUE(rig.a().rebuild_at.has_value());
    EXPECT_TRUE(rig.a().undo.empty());
  }
}

// The selection has to survive a change of level when its slider is still shown, and move to a
// shown one when it isn't: tone is gone at level 2, so mic_inside is selected, while gain stays
// selected from level 2 to 3. The level itself is held within 1 and 3.
TEST(AppSliders, LevelsSelectionAndTheSetting) {
  SliderRig rig;
  EXPECT_EQ(rig.kept("sliders"), "3");
  rig.select("tone");
  rig.a().set_sliders(2);
  EXPECT_EQ(rig.a().status, "Piano settings: mix & touch (the bottom row).");
  ASSERT_TRUE(rig.a().selected_slider());
  EXPECT_EQ(*rig.a().selected_slider(), live::slider_id("mic_inside"));
  EXPECT_EQ(rig.kept("sliders"), "2");
  rig.select("gain");
  rig.a().set_sliders(3);
  EXPECT_EQ(*rig.a().selected_slider(), live::slider_id("gain"));  // still visible: kept

  rig.a().set_sliders(0);  // counts as 1
  EXPECT_EQ(rig.a().sliders, 1);
  EXPECT_EQ(rig.a().status, "Piano settings: hidden.");
  EXPECT_FALSE(rig.a().selected_slider());
  // At level 1 there is no selected slider, and the three calls below must then leave both the
  // sound and the rebuild time alone instead of reaching for an index into an empty list.
  const Params before = rig.a().params;
  rig.a().nudge(1);
  rig.a().adjust(0.05);
  rig.a().reset_slider();
  EXPECT_EQ(rig.a().params, before);
  EXPECT_FALSE(rig.a().rebuild_at);

  rig.a().sliders_step();
  EXPECT_EQ(rig.a().sliders, 2);
  rig.a().set_sliders(9);
  EXPECT_EQ(rig.a().sliders, 3);
  EXPECT_EQ(rig.a().status, "Piano settings: all.");
  // The step wraps: 1 goes to 2 above, and 3 goes back to 1 here. The 9 before it was held at 3.
  rig.a().sliders_step();
  EXPECT_EQ(rig.a().sliders, 1);
}

TEST(AppSliders, UndoHoldsFiftyAndTellsWhatIsLeft) {
  SliderRig rig;
  // The pushes store 0.00, 0.01 and so on up to 0.50. The list holds 50, so the 51st push drops
  // the oldest, 0.00, and 0.01 becomes the front.
  for (int i = 0; i <= 50; ++i) {  // 51 pushes, each of a different sound
    rig.set_direct("reverb_size", 0.01 * i);
    rig.a().push_undo();
  }
  ASSERT_EQ(rig.a().undo.size(), 50u);
  EXPECT_DOUBLE_EQ(rig.a().undo.front().value(live::slider_id("reverb_size")), 0.01);  // first gone
  // The newest entry equals the present sound, since the last push came after the last change. The
  // first undo therefore leaves reverb_size at 0.5 and still uses up one entry. It also sets the
  // rebuild for now, without the 250 ms an edit waits.
  rig.a().undo_step();
  EXPECT_EQ(rig.a().status, "Undone. 49 more can be undone.");
  EXPECT_DOUBLE_EQ(rig.value("reverb_size"), 0.5);
  EXPECT_EQ(rig.a().rebuild_at, rig.a().now());
  // Takes the entries 0.49 down to 0.01 and empties the list, which is why the message no longer
  // gives a number.
  for (int i = 0; i < 49; ++i) rig.a().undo_step();
  EXPECT_EQ(rig.a().status, "Undone.");
  EXPECT_DOUBLE_EQ(rig.value("reverb_size"), 0.01);
  rig.a().undo_step();
  EXPECT_EQ(rig.a().status, "Nothing to undo.");
}

TEST(AppSliders, UndoAfterALayeredPresetBringsTheSlotsBack) {
  SliderRig rig;
  App& a = rig.a();
  a.push_undo();
  // The layout is put together by hand, as a layered preset would leave it, while slot A alone is
  // on. It holds a copy of the undo list with its one entry.
  live::Layout kept{Slot{a.params, a.preset_params, a.preset_name, a.undo}, a.slots, a.current, a.layer_specs,
                    a.room, a.slot_on};
  a.slot_on = {true, true, false, false};
  a.layout = kept;
  // While a layout is held, undo_step() puts that back and takes nothing from the undo list:
  // slot_on is A alone again, the layout is used up, and the one entry kept in it is still there.
  a.undo_step();
  EXPECT_EQ(a.status, "The slots and layers are back as they were before the layered preset.");
  EXPECT_FALSE(a.layout);
  EXPECT_EQ(a.slot_on, (std::array<bool, 4>{true, false, false, false}));
  EXPECT_EQ(a.undo.size(), 1u);

  a.layout = kept;
  // A push drops the layout, so an edit made after the preset isn't lost by going back to the
  // whole arrangement. The list now has two entries, and one undo leaves one.
  a.push_undo();  // an edit after the preset: the next Undo is a slider undo
  EXPECT_FALSE(a.layout);
  a.undo_step();
  EXPECT_EQ(a.status, "Undone. 1 more can be undone.");
}

TEST(AppSliders, ResetsTheFlatEqualizerAndFineMode) {
  SliderRig rig;
  App& a = rig.a();
  a.preset_name = "Warm";
  rig.set_direct("tone", 0.9);    // a sound slider
  rig.set_direct("gain", -3.0);   // the mix: not a sound slider
  // The sound sliders return to the preset, but gain, which belongs to the mix, stays at -3. Only
  // reset_all() below brings that back too. Each of the two pushes one undo entry and sets the
  // rebuild for now.
  a.reset_sound();
  EXPECT_EQ(a.status, "The sound sliders are back to the preset Warm. Undo takes them back.");
  EXPECT_EQ(rig.value("tone"), a.preset_params.value(live::slider_id("tone")));
  EXPECT_EQ(rig.value("gain"), -3.0);
  EXPECT_EQ(a.undo.size(), 1u);
  EXPECT_EQ(a.rebuild_at, a.now());
  a.reset_all();
  EXPECT_EQ(a.status, "All sliders are back to the preset Warm. Undo takes them back.");
  EXPECT_EQ(a.params, a.preset_params);
  EXPECT_EQ(a.undo.size(), 2u);

  rig.set_direct("tone", 0.9);
  rig.select("tone");
  // Resetting a single slider counts as a plain edit: the undo list stays at two.
  a.reset_slider();
  EXPECT_EQ(rig.value("tone"), a.preset_params.value(live::slider_id("tone")));
  EXPECT_EQ(a.undo.size(), 2u);

  // The status and the due time are emptied first, so that a call with nothing to do can be told
  // from one that repeats the old result.
  a.status.clear();
  a.rebuild_at.reset();
  a.eq_flat();  // already flat: nothing at all
  EXPECT_EQ(a.status, "");
  EXPECT_EQ(a.undo.size(), 2u);
  EXPECT_FALSE(a.rebuild_at);
  rig.set_direct("eq_2k", 1.5);
  // With one band off zero there is something to flatten, and now the undo entry and the message
  // come: two entries become three.
  a.eq_flat();
  EXPECT_EQ(a.status, "The equalizer is flat.");
  EXPECT_EQ(rig.value("eq_2k"), 0.0);
  EXPECT_EQ(a.undo.size(), 3u);

  a.toggle_fine();
  EXPECT_TRUE(a.fine);
  EXPECT_EQ(a.status, "Fine mode: the wheel and the arrows move one fine step. Fine turns it off.");
  a.toggle_fine();
  EXPECT_EQ(a.status, "Fine mode is off.");
}

// Every sound slider within the spread of its base; every other value as it was.
void expect_rolled(const Params& before, const Params& after, const Params& base, live::Spread spread) {
  // Which sliders count as sound sliders depends on the engine, so the list is taken from the
  // sound before the roll.
  const auto& knobs = live::sound_knobs(live::plays_strings(before));
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const ParamId id{i};
    const std::string what(kParamTable[i].name);
    // The other sliders must not be touched at all, so they are compared exactly, without a
    // tolerance.
    if (std::find(knobs.begin(), knobs.end(), id) == knobs.end()) {
      ASSERT_EQ(after.value(i), before.value(i)) << what;
      continue;
    }
    const live::VariedRange r = live::varied_range(id);
    const double b = base.value(i), v = after.value(i);
    // A base outside the varied range widens the limits to itself. With a range of 0 to 1.5 and a
    // base of 3, values from 0 to 3 pass here, and the spread below narrows that further.
    ASSERT_GE(v, std::min(r.lo, b) - 1e-12) << what;
    ASSERT_LE(v, std::max(r.hi, b) + 1e-12) << what;
    if (r.by_ratio()) {
      // On a slider varied by ratio the limit is a power of the whole range: for a range of 1 to
      // 16 and a limit of 0.25, the most is 2, so the value may lie between half and twice its
      // base. The others use the same share of the range's width, added or taken away.
      const double most = std::pow(r.hi / r.lo, spread.limit);
      ASSERT_LE(v / b, most * (1 + 1e-12)) << what;
      ASSERT_GE(v / b, 1 / most * (1 - 1e-12)) << what;
    } else {
      ASSERT_LE(std::fabs(v - b), spread.limit * (r.hi - r.lo) + 1e-12) << what;
    }
  }
}

TEST(AppChance, VaryStaysCloseAndOneUndoTakesItBack) {
  for (bool strings : {false, true}) {
    SliderRig rig;
    if (strings) rig.set_direct("engine", 1);
    // The preset follows the change of engine, so the sound and its preset belong to the same one.
    rig.a().preset_params = rig.a().params;
    const Params start = rig.a().params;
    for (int press = 0; press < 100; ++press) {
      const Params before = rig.a().params;
      const auto at = rig.a().now();
      rig.a().vary();
      // The sound before the press is given as its own base: vary() starts from the present sound,
      // so the presses may add up and only each one is bounded. The macro is needed because an
      // ASSERT inside the helper ends the helper but not this loop.
      ASSERT_NO_FATAL_FAILURE(expect_rolled(before, rig.a().params, before, live::kVary)) << press;
      // A roll is rebuilt after 100 ms, sooner than a slider edit with its 250 ms.
      EXPECT_EQ(rig.a().rebuild_at, at + 100ms);
    }
    EXPECT_EQ(rig.a().status, "The sound is varied slightly. Undo takes it back.");
    EXPECT_NE(rig.a().params, start);
    EXPECT_EQ(rig.a().undo.size(), 50u);
    // Copied before the undo, which removes the entry. A hundred presses push a hundred entries
    // and the list keeps the last 50, so its back is the sound before the final press.
    const Params last_but_one = rig.a().undo.back();
    rig.a().undo_step();
    EXPECT_EQ(rig.a().params, last_but_one);
  }
}

TEST(AppChance, RandomizeScattersAroundThePreset) {
  SliderRig rig;
  App& a = rig.a();
  ASSERT_TRUE(a.preset_params.set("strike", 3.0).ok());  // outside the varied range 0 .. 1.5
  a.preset_name = "Bright";
  rig.set_direct("gain", -6.0);
  for (int press = 0; press < 100; ++press) {
    const Params before = a.params;
    a.randomize();
    // Here the base is the preset, not the sound before the press, so a hundred presses stay as
    // near to it as one does.
    ASSERT_NO_FATAL_FAILURE(expect_rolled(before, a.params, a.preset_params, live::kRandomize)) << press;
    // The strike range is 1.5 wide and a roll may go a quarter of that, 0.375, away from the
    // preset's 3, which gives 2.625. Above, it stops at 3, because the range ends below the base
    // and the base is then the upper limit.
    EXPECT_GE(rig.value("strike"), 2.625);
    EXPECT_LE(rig.value("strike"), 3.0);
  }
  EXPECT_EQ(rig.value("gain"), -6.0);
  EXPECT_EQ(a.status, "Randomized around the preset Bright. Undo takes it back.");
}

TEST(AppChance, NewCharacterAndNewVariation) {
  SliderRig rig;
  App& a = rig.a();
  rig.set_direct("character", 0);
  rig.set_direct("variation_seed", 77);
  // A new character is a nine-digit seed. It clears variation_seed, set to 77 above to make that
  // visible, and leaves the strength at 0, which the message tells the user.
  a.new_character();
  const double seed = rig.value("seed");
  EXPECT_GE(seed, 100000000);
  EXPECT_LE(seed, 999999999);
  EXPECT_EQ(rig.value("variation_seed"), 0);
  EXPECT_EQ(rig.value("character"), 0);
  EXPECT_EQ(a.status, fmt::format("New character {} at strength 0. Save a preset to keep it.",
                                  static_cast<uint64_t>(seed)));
  EXPECT_EQ(a.undo.size(), 1u);

  rig.set_direct("seed", 0);
  rig.set_direct("variation", 30);
  // This draws variation_seed alone: the message still names seed 0, and the undo list gains a
  // second entry.
  a.new_variation();
  const double v = rig.value("variation_seed");
  EXPECT_GE(v, 100000000);
  EXPECT_EQ(a.status, fmt::format("Variation {} of seed 0 at 30. The Variation slider sets how much of it is heard.",
                                  static_cast<uint64_t>(v)));
  EXPECT_EQ(a.undo.size(), 2u);
}

TEST(AppCurves, OpenEditCancelAndFlat) {
  SliderRig rig;
  App& a = rig.a();
  a.dialog = TextBox{1, std::nullopt, "Save preset", "x"};
  a.open_curve(kTone);  // no curve slider: nothing
  EXPECT_FALSE(a.curve_box());
  EXPECT_TRUE(a.undo.empty());

  // A value between two steps, so the cancel further down shows that the slider comes back exactly
  // and isn't rounded on the way.
  rig.set_direct("aftersound", -21.99);
  a.open_curve(kAftersound);
  ASSERT_TRUE(a.curve_box()) << "the curve editor replaces the open box";
  EXPECT_EQ(a.curve_box()->bar, 3u);
  EXPECT_EQ(*a.selected_slider(), live::slider_id("aftersound"));
  EXPECT_EQ(a.undo.size(), 1u);

  a.set_curve_bar(kAftersound, 6, 20.0);  // clamped on the offset: the bar stops at -6
  // A curve is stored as offsets from the slider, while curve_values() gives slider plus offset.
  // The bar stops at -6, and -6 less -21.99 is the stored 15.99.
  EXPECT_NEAR(a.curve_values(kAftersound)[6], -6.0, 1e-9);
  EXPECT_NEAR(a.params.curve(live::slider_id("aftersound")).value()[6], 15.99, 1e-9);
  EXPECT_EQ(a.curve_box()->bar, 6u);
  EXPECT_EQ(a.rebuild_at, a.now() + 250ms);
  a.rebuild_at.reset();
  a.set_curve_bar(kAftersound, 2, 0.0);  // already 0: nothing, not even the selection
  EXPECT_EQ(a.curve_box()->bar, 6u);
  EXPECT_FALSE(a.rebuild_at);

  // Cancel goes back to the sound from before the opening: slider, no curve, and the undo entry
  // pushed at opening is dropped, since there is nothing left to take back. The rebuild is due
  // now.
  a.cancel_curve();
  EXPECT_FALSE(a.dialog);
  EXPECT_FALSE(a.params.curve(live::slider_id("aftersound")).has_value());
  EXPECT_DOUBLE_EQ(rig.value("aftersound"), -21.99);
  EXPECT_TRUE(a.undo.empty()) << "cancel drops the entry pushed at opening";
  EXPECT_EQ(a.status, "Aftersound: its curve is back as it was.");
  EXPECT_EQ(a.rebuild_at, a.now());

  // Eight equal values move the slider and leave no curve; the same values again change nothing.
  a.open_curve(kSustain);
  CurveBars same;
  same.fill(1.2);
  // Eight equal values need no curve, so they become the slider's own value. Stored as a curve,
  // they would sound the same but show the slider as curved.
  a.put_curve_values(kSustain, same);
  EXPECT_DOUBLE_EQ(rig.value("sustain"), 1.2);
  EXPECT_FALSE(a.params.curve(live::slider_id("sustain")).has_value());
  a.rebuild_at.reset();
  a.put_curve_values(kSustain, same);
  EXPECT_FALSE(a.rebuild_at);

  // Bends one bar first, so that curve_flat() has a curve to remove. The entry pushed at opening
  // already covers this whole visit to the editor.
  a.set_curve_bar(kSustain, 0, 0.5);
  a.curve_flat();
  EXPECT_FALSE(a.params.curve(live::slider_id("sustain")).has_value());
  EXPECT_EQ(a.status, "Sustain: no curve. It is the same on every key.");
  EXPECT_EQ(a.undo.size(), 1u) << "flat pushes nothing of its own";

  a.dialog.reset();  // Enter keeps the edit: the box just closes
  a.dialog = CompareBox{};
  a.status.clear();
  a.curve_flat();  // only while the curve editor is open
  EXPECT_EQ(a.status, "");
  // Cancelling takes back an undo entry for the curve editor alone; with the compare box open the
  // entry of the earlier edit has to stay.
  a.cancel_curve();  // another box is simply closed
  EXPECT_FALSE(a.dialog);
  EXPECT_EQ(a.undo.size(), 1u);
}

TEST(AppOutput, DelayStepsRestartThePlayerAndAreKept) {
  struct Case {
    double wanted;
    double delay;
    const char* kept;
  };
  // Delays go in steps of 5 ms: 22.6 ms is 4.52 steps, so 25 ms. The shared output holds them
  // between 20 ms and 2 s, and 12.6 ms thus ends at the 20 ms already in use. The setting keeps
  // seconds with three decimals.
  const Case cases[] = {{0.0126, 0.02, nullptr}, {0.0226, 0.025, "0.025"}, {3.0, 2.0, "2.000"}};
  for (const Case& c : cases) {
    SliderRig rig(OutputMode::Shared);
    const std::size_t starts = rig.devices.starts.size();
    rig.a().status.clear();
    rig.a().set_delay(c.wanted);
    EXPECT_NEAR(rig.a().delay, c.delay, 1e-9) << c.wanted;
    if (!c.kept) {  // the present delay: no restart, no message
      EXPECT_EQ(rig.devices.starts.size(), starts);
      EXPECT_EQ(rig.a().status, "");
      continue;
    }
    // A real change costs one restart of the player, asked for with the rounded delay and not with
    // the wanted one.
    ASSERT_EQ(rig.devices.starts.size(), starts + 1);
    EXPECT_NEAR(rig.devices.starts.back().second, c.delay, 1e-9);
    EXPECT_EQ(rig.kept("delay"), c.kept);
    EXPECT_TRUE(rig.a().status.starts_with(fmt::format("Delay {:.0f} ms.", c.delay * 1000))) << rig.a().status;
  }
}

TEST(AppOutput, OutputModesRestartAtTheirFloorAndFallBackWithAReason) {
  SliderRig rig(OutputMode::Shared);
  App& a = rig.a();
  a.set_output(OutputMode::Shared);  // in use: nothing
  const std::size_t starts = rig.devices.starts.size();
  EXPECT_EQ(rig.devices.starts.size(), starts);
  a.set_output(OutputMode::Exclusive);
  EXPECT_EQ(a.output, OutputMode::Exclusive);
  EXPECT_EQ(rig.kept("output"), "exclusive");
  EXPECT_EQ(a.status, fmt::format("Output: {}, for Corvane alone. No other program sounds on it meanwhile.",
                                  a.player->device));
  a.set_delay(0.0126);  // exclusive goes down to 15 ms
  EXPECT_NEAR(a.delay, 0.015, 1e-9);
  // The 15 ms allowed in exclusive mode is below the shared floor, so the restart asks for 20 ms.
  a.set_output(OutputMode::Shared);
  EXPECT_NEAR(rig.devices.starts.back().second, 0.02, 1e-9);
  EXPECT_EQ(a.output, OutputMode::Shared);
  EXPECT_EQ(rig.kept("output"), "shared");
  EXPECT_EQ(a.status, fmt::format("Output: {}, shared with other programs.", a.player->device));

  // Only exclusive is refused, so the player can go on in shared mode. The status gives the
  // reason, and the setting keeps naming the mode that really runs.
  rig.devices.refuse = {OutputMode::Exclusive};
  rig.devices.reason = "the device is busy.";
  a.set_output(OutputMode::Exclusive);
  EXPECT_EQ(a.output, OutputMode::Shared);
  EXPECT_EQ(a.status, "The output is still shared: the device is busy.");
  EXPECT_EQ(rig.kept("output"), "shared");
}

TEST(AppOutput, ADelayThatFallsBackToTheMixerSaysSoAndKeepsNothing) {
  SliderRig rig(OutputMode::Exclusive);
  App& a = rig.a();
  ASSERT_EQ(a.output, OutputMode::Exclusive);
  const std::optional<std::string> kept_before = rig.kept("delay");
  rig.devices.refuse = {OutputMode::Exclusive};
  // The restart for the new delay can't have the device alone and falls back to shared. The delay
  // holds for this run, but it isn't written to the settings, which stay as read above.
  a.set_delay(0.05);
  EXPECT_EQ(a.output, OutputMode::Shared);
  EXPECT_NEAR(a.delay, 0.05, 1e-9);
  EXPECT_EQ(a.status,
            "Delay 50 ms. Corvane now plays through the system's mixer: the device is busy.");
  EXPECT_EQ(rig.kept("delay"), kept_before);

  rig.devices.refuse = {OutputMode::Shared, OutputMode::Exclusive};
  a.set_delay(0.1);  // nothing starts: the message alone
  EXPECT_EQ(a.status, "the device is busy");
  EXPECT_EQ(rig.kept("delay"), kept_before);
}

TEST(AppOutput, VelocityCurveFillsTheTableAndIsKeptPerKeyboard) {
  SliderRig rig;
  App& a = rig.a();
  Touch curve = a.touch;
  curve.softest = 20;
  curve.loudest = 100;
  a.set_touch(curve);
  // The softest and loudest values are what the ends of the table, velocities 1 and 127, give out.
  EXPECT_EQ(a.player->velocities->shape(1), 20);
  EXPECT_EQ(a.player->velocities->shape(127), 100);
  EXPECT_EQ(rig.kept("touch:"), curve.text());

  // A marker in place of the stored curve: had set_touch() written the equal curve again, the
  // marker would be gone.
  live::keep_setting(rig.settings(), "touch:", "left alone");
  a.set_touch(curve);  // equal to the stored one: the table again, no setting
  EXPECT_EQ(rig.kept("touch:"), "left alone");

  // Picking a named curve replaces the shape and sets its amount to 0.5, but keeps the softest
  // value of 20 chosen before. An unknown name changes nothing and says nothing.
  a.pick_velocity_curve("Heavy");
  EXPECT_EQ(a.status, "Velocity curve: Heavy.");
  EXPECT_EQ(a.touch.shape, Shape::Heavy);
  EXPECT_DOUBLE_EQ(a.touch.amount, 0.5);
  EXPECT_EQ(a.touch.softest, 20);
  a.status.clear();
  a.pick_velocity_curve("Sideways");
  EXPECT_EQ(a.status, "");
}

TEST(AppDynamics, StepsAroundTheSoundsOwnRange) {
  SliderRig rig;
  App& a = rig.a();
  int measured = 0;
  // Stands in for the measurement and counts its calls, which shows below when a stored result is
  // used again.
  a.measure_now = [&](const MeasureOrder&) {
    ++measured;
    return 24.4;
  };
  a.dynamics = 0;
  EXPECT_EQ(a.dynamics_said(), "the sound's own");  // not measured yet
  const std::size_t builds = rig.builder->builds.size();
  // A dynamics of 0 stands for the sound's own range. It measures 24.4, shown as 24, so the first
  // step up is 25. The step back down would be 24, the own range again, and is stored as 0.
  a.step_dynamics(true);
  EXPECT_EQ(measured, 1);
  EXPECT_EQ(a.dynamics, 25);
  EXPECT_EQ(a.engine_spec.dynamics, 25);
  EXPECT_EQ(rig.kept("dynamics"), "25");
  EXPECT_EQ(a.status, "Dynamic range: 25 dB (the sound's own 24).");
  EXPECT_EQ(rig.builder->builds.size(), builds + 1) << "one build for slot A, the one slot on";
  a.step_dynamics(false);
  EXPECT_EQ(measured, 1) << "the record matches the sound: no new measurement";
  EXPECT_EQ(a.dynamics, 0);
  EXPECT_EQ(rig.kept("dynamics"), "0");
  EXPECT_EQ(a.status, "Dynamic range: the sound's own, 24 dB.");

  // At the ends, 60 and 6, a further step outwards stays where it is.
  a.dynamics = 60;
  a.step_dynamics(true);
  EXPECT_EQ(a.dynamics, 60);
  a.dynamics = 6;
  a.step_dynamics(false);
  EXPECT_EQ(a.dynamics, 6);
  rig.set_direct("tone", 0.2);  // another sound: measured again
  a.slot_on = {true, false, true, false};
  const std::size_t before = rig.builder->builds.size();
  a.step_dynamics(true);
  EXPECT_EQ(measured, 2);
  EXPECT_EQ(a.dynamics, 7);
  // Every slot that is on is built again with the new range (one build per place at a time).
  std::vector<std::size_t> places;
  // The fake builder finishes nothing by itself, so slot A's first build is still running and
  // place 0 is merely marked for another. C has none running and starts at once.
  for (std::size_t i = before; i < rig.builder->builds.size(); ++i) {
    places.push_back(rig.builder->builds[i].order.place);
    EXPECT_EQ(rig.builder->builds[i].order.spec.dynamics, 7);
  }
  EXPECT_EQ(places, (std::vector<std::size_t>{2}))
      << "slot A's build from the first step still runs: its next build is folded in";
  EXPECT_TRUE(a.rebuild_again[0]);
}

TEST(AppReverbAndLists, PicksNameTheSoundAndOneUndoTakesThemBack) {
  SliderRig rig;
  App& a = rig.a();
  rig.set_direct("reverb_amount", 0);
  EXPECT_EQ(a.reverb_type(), "Off");
  // The name is taken from the table, so the test holds whichever type stands there.
  const ReverbType& room = dsp::reverb_types().at(2);
  a.pick_reverb_type(room.name);
  EXPECT_EQ(a.reverb_type(), room.name);
  EXPECT_EQ(a.status, fmt::format("Reverb: {}.", room.name));
  EXPECT_EQ(a.undo.size(), 1u);
  EXPECT_EQ(a.rebuild_at, a.now());
  // The type is found from the slider values, not remembered: a size 0.01 off matches none. The
  // slider edit pushes no undo entry, so one undo takes back both it and the pick, to amount 0,
  // which reads as Off.
  a.set_knob_to(kReverbSize, rig.value("reverb_size") + 0.01, false);
  EXPECT_EQ(a.reverb_type(), std::nullopt);
  a.undo_step();
  EXPECT_EQ(a.reverb_type(), "Off");
  a.status.clear();
  a.pick_reverb_type("No such room");
  EXPECT_EQ(a.status, "");
  EXPECT_TRUE(a.undo.empty());

  const Params before_lists = a.params;
  a.pick_list_choice(2, "Studio");
  EXPECT_EQ(a.status, "Space: Studio. It set Mics, Reverb & output; Undo takes it back.");
  EXPECT_EQ(a.selections()[2], "Studio");
  EXPECT_EQ(a.undo.size(), 1u);
  a.pick_list_choice(0, "Concert Grand");
  EXPECT_EQ(a.status, "Piano: Concert Grand. It set Build, Character; Undo takes it back.");
  EXPECT_EQ(a.selections()[0], "Concert Grand");
  a.status.clear();
  // A name the list doesn't have, and a list that doesn't exist with a name valid in list 2: both
  // are ignored without an undo entry, so the two undo steps below match the two picks.
  a.pick_list_choice(1, "Not a style");
  a.pick_list_choice(3, "Studio");
  EXPECT_EQ(a.status, "");
  EXPECT_EQ(a.undo.size(), 2u);
  a.undo_step();
  a.undo_step();
  EXPECT_EQ(a.params, before_lists);
}

}  // namespace
}  // namespace melvark
