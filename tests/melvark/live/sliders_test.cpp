/*
 * Checks the rules behind the sound sliders: how a requested value becomes a stored one, how it is
 * written as text, which sliders a level shows, and how undo, resets and labels behave. A slider
 * name goes through slider_id to a ParamId whose row indexes kParamTable, and the tests then act
 * on a Params value and read it back. The tests share no state, as each builds its own Params or
 * lists. Many expectations are tied to the parameter table and the group lists, so a changed
 * range, default or slider order there calls for new numbers here.
 */
#include "melvark/live/sliders.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace melvark::live {
namespace {

// Turns ids into table names, keeping their order, so that the tests can check the first and last
// entries and failures print readable names.
std::vector<std::string> names_of(const std::vector<ParamId>& ids) {
  std::vector<std::string> out;
  for (ParamId id : ids) out.emplace_back(kParamTable[id.row].name);
  return out;
}

// Uses EXPECT_TRUE because the fatal ASSERT macros return without a value and so compile only in
// functions returning void.
Params strings_sound() {
  Params p;
  EXPECT_TRUE(p.set(kEngine, 1.0).ok());
  return p;
}

// What a slider operation leaves in the sound and the text shown beside it. `Text` only
// formats `start` (values a slider never holds, as a choosing slider below its first name).
enum class Op { Set, SetFine, Nudge, Adjust, Text };

// One row of the table test. The meaning of arg depends on op: the requested value for Set and
// SetFine, a number of steps for Nudge, a share of the range for Adjust, and unused for Text. The
// field want is the stored result, and text is what is shown for that result, not for the request.
struct KnobCase {
  const char* name;
  Op op;
  double start;
  double arg;
  double want;
  const char* text;
};

// Runs each row on a fresh Params, so no row depends on the one before. Stored value and text are
// checked separately because they differ: tuning set to 440.5 is stored as 440.487 but still reads
// 440.5.
TEST(Sliders, SettingNudgingAdjustingAndTheirValueTexts) {
  // The odd-looking results are whole steps counted from zero. For tuning, 440.487 is 8637 steps
  // of 0.051, the nearest to 440.5; the adjusted 437.427 is 8577 such steps. Gain's -39.988 is 769
  // steps of 0.052, as one more would pass -40. Nudges land on the fine grid even from between its
  // points: 3.27 is nearest to 33 tenths, and one down gives 3.2.
  const KnobCase cases[] = {
      // A thousandth of the range from zero, then snapped within half a step of the default.
      {"tuning", Op::Set, 430, 440, 440, "440.0"},
      {"tuning", Op::Set, 430, 440.5, 440.487, "440.5"},
      {"aftersound", Op::Set, -30, -22.0, -21.99, "-22.0"},
      {"reverb_size", Op::Set, 0.2, 0.5006, 0.501, "0.50"},
      {"reverb_size", Op::Set, 0.2, 0.5, 0.5, "0.50"},
      {"reverb_size", Op::Set, 0.2, 1.7, 1.0, "1.00"},
      // The steps count from zero, so an end that is no multiple of the step is not reached.
      {"gain", Op::Set, 0, -55, -39.988, "-40.0"},
      {"gain", Op::Set, 0, 0.7, 0.7, "0.70"},
      {"strike_position", Op::Set, 0.1, 0.12, 0.12, "0.120"},
      {"hf_ceiling", Op::Set, 100, 4494, 4500, "4500"},
      {"character", Op::Set, 50, 25.02, 25, "25"},
      {"velocity_curve", Op::Set, 0, -0.6, -0.6, "-0.60"},
      {"dynamic_range", Op::Set, 40, 25, 25, "25.0"},
      // The equalizer in half decibels, or tenths with the fine flag; halves away from zero.
      {"eq_1k", Op::Set, 0, 3.27, 3.5, "3.50"},
      {"eq_1k", Op::SetFine, 0, 3.27, 3.3, "3.30"},
      {"eq_1k", Op::Set, 0, -0.25, -0.5, "-0.50"},
      {"eq_1k", Op::Set, 0, -3.5, -3.5, "-3.50"},
      {"eq_63", Op::SetFine, 2, -0.04, 0, "0.00"},
      // Whole numbers; the seeds are never snapped to their default.
      {"str_section", Op::Set, 0, 2.5, 3, "Cellos"},
      {"str_style", Op::Set, 0, 1.4, 1, "Pizzicato"},
      {"str_solo", Op::Set, 0, 0.5, 1, "Soloist"},
      {"seed", Op::Set, 0, 41.5, 42, "42"},
      {"template", Op::Set, 0, 2.5, 3, "3.00"},
      {"variation_seed", Op::Set, 5, 0.4, 0, "0.00"},
      // Whole fine steps from the current value, clamped, without quantisation.
      {"tuning", Op::Nudge, 440.04, 1, 440.1, "440.1"},
      {"hf_ceiling", Op::Nudge, 4520, 1, 4600, "4600"},
      {"eq_1k", Op::Nudge, 3.27, -1, 3.2, "3.20"},
      {"reverb_size", Op::Nudge, 0.995, 1, 1.0, "1.00"},
      {"str_solo", Op::Nudge, 0, 1, 1, "Soloist"},
      {"str_section", Op::Nudge, 6, 1, 6, "High strings"},
      // A share of the range; the choosing sliders by one name.
      {"reverb_size", Op::Adjust, 0.5, 0.05, 0.55, "0.55"},
      {"tuning", Op::Adjust, 440, -0.05, 437.427, "437.4"},
      {"str_style", Op::Adjust, 1, 0.05, 2, "Tremolo"},
      {"str_style", Op::Adjust, 3, 0.05, 3, "Spiccato"},
      {"str_section", Op::Adjust, 2, -0.02, 1, "Violins"},
      // Texts of values beyond what the sliders take.
      {"str_section", Op::Text, 5.5, 0, 5.5, "High strings"},
      {"str_section", Op::Text, -1, 0, -1, "Orchestra"},
      {"str_section", Op::Text, 9, 0, 9, "High strings"},
      {"str_style", Op::Text, 0, 0, 0, "Bowed"},
      {"seed", Op::Text, 123456789, 0, 123456789, "123456789"},
      {"gain", Op::Text, -40, 0, -40, "-40.0"},
      {"tuning", Op::Text, 440, 0, 440, "440.0"},
      {"eq_250", Op::Text, -0.001, 0, -0.001, "0.00"},
      {"mic_width", Op::Text, 0.005, 0, 0.005, "0.01"},
  };
  for (const KnobCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.start));
    const ParamId id = slider_id(c.name);
    const ParamSpec& row = kParamTable[id.row];
    Params sound;
    double got = c.start;
    // Text rows bypass the Params, so values outside the slider's range reach knob_text unchanged.
    if (c.op != Op::Text) {
      ASSERT_TRUE(sound.set(id, c.start).ok());
      // Starts false so that an op added to the enum without a case here fails the check below.
      bool ok = false;
      switch (c.op) {
        case Op::Set:
          ok = set_knob_to(sound, id, c.arg, false);
          break;
        case Op::SetFine:
          ok = set_knob_to(sound, id, c.arg, true);
          break;
        case Op::Nudge:
          ok = nudge(sound, id, c.arg);
          break;
        case Op::Adjust:
          ok = adjust(sound, id, c.arg);
          break;
        // Not reached, since the enclosing condition excludes Text; it keeps the switch covering
        // the whole enum.
        case Op::Text:
          break;
      }
      EXPECT_TRUE(ok);
      // Read back from the sound, so the text check below also works on what was really stored.
      got = sound.value(id);
      // A snapped value is the default itself, not a near neighbour.
      if (c.want == row.default_value) {
        EXPECT_EQ(got, row.default_value);
      }
      // The tolerance absorbs floating-point error in products such as 8637 times 0.051, and is
      // far smaller than a slider step.
      EXPECT_NEAR(got, c.want, 1e-9);
    }
    EXPECT_EQ(knob_text(got, row), c.text);
  }
}

TEST(Sliders, ValueTextsWidenToTheDecimalsOfTheRange) {
  // These counts are a lower bound on the decimals shown, not the exact number: eq_1k has 1 here,
  // yet its value 3.5 reads 3.50 in the table test.
  const std::pair<const char*, int> cases[] = {
      {"reverb_size", 2}, {"eq_1k", 1},       {"strike_position", 3},
      {"stereo_low", 3},  {"hf_ceiling", 0},  {"character", 0},
      {"str_section", 0}, {"str_players", 2}, {"tuning", 1},
      {"aftersound", 1},  {"seed", 0},
  };
  for (const auto& [name, decimals] : cases) {
    EXPECT_EQ(knob_decimals(kParamTable[slider_id(name).row]), decimals) << name;
  }
  // Every other slider's text is the plain number text, the three choosing ones name a value.
  const ParamSpec& players = kParamTable[kStrPlayers.row];
  EXPECT_EQ(knob_text(3.25, players), fmt_knob(3.25, players));
  // The plain formatter knows nothing of choices, so it gives a number even for a choosing slider;
  // the names are added by knob_text.
  EXPECT_EQ(fmt_knob(2.0, kParamTable[kStrSection.row]), "2.00");
}

// With kSeedKnobs on, moving kCharacter must also set kSeedKnobs and kTemplate back to 0. With it
// off, the same move must leave kTemplate alone.
TEST(Sliders, MovingStrengthClearsASeededKnobSet) {
  Params seeded;
  ASSERT_TRUE(seeded.set(kSeedKnobs, 1.0).ok());
  ASSERT_TRUE(seeded.set(kTemplate, 77.0).ok());
  EXPECT_TRUE(set_knob_to(seeded, kCharacter, 40, false));
  EXPECT_EQ(seeded.value(kCharacter), 40);
  EXPECT_EQ(seeded.value(kSeedKnobs), 0);
  EXPECT_EQ(seeded.value(kTemplate), 0);

  Params plain;
  ASSERT_TRUE(plain.set(kTemplate, 77.0).ok());
  EXPECT_TRUE(set_knob_to(plain, kCharacter, 40, false));
  EXPECT_EQ(plain.value(kTemplate), 77);

  // Another slider leaves the seeded set alone; a value that is no number moves nothing.
  EXPECT_TRUE(set_knob_to(seeded = Params(), kVariation, 40, false));
  ASSERT_TRUE(seeded.set(kSeedKnobs, 1.0).ok());
  // Taken with kSeedKnobs on, so the comparison also catches a refused move that had already
  // cleared the seeded set: the NaN check has to come before any change.
  const Params before = seeded;
  EXPECT_FALSE(set_knob_to(seeded, kCharacter, std::nan(""), false));
  EXPECT_EQ(seeded, before);
}

// Compares the whole table rather than the visible sliders, so a side effect on a parameter
// without a slider is caught too.
TEST(Sliders, ChangingOneSliderLeavesTheRestOfTheSound) {
  Params sound;
  const Params before = sound;
  ASSERT_TRUE(set_knob_to(sound, kReverbSize, 0.8, false));
  ASSERT_TRUE(nudge(sound, kTuning, 3));
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (i == kReverbSize.row || i == kTuning.row) continue;
    EXPECT_EQ(sound.value(i), before.value(i)) << kParamTable[i].name;
  }
}

// Pins group names, their order and the slider counts for both engines. Adding or moving a slider
// means updating the counts here and, where it applies, those of the mix level and the sound
// sliders below.
TEST(SliderGroups, PianoAndStringSectionLists) {
  struct Expect {
    bool strings;
    std::vector<std::string> groups;
    std::size_t sliders;
  };
  const Expect cases[] = {
      {false,
       {"Build", "Character", "Hammer", "Strike", "Strings", "Sustain", "Body & ring", "Mics",
        "Reverb & output", "EQ", "Touch & pedals"},
       79},
      {true,
       {"Section", "Ensemble", "Playing", "Bow", "Tone", "Vibrato", "Start & end", "Mics",
        "Reverb & output", "EQ", "Touch & pedals"},
       46},
  };
  for (const Expect& e : cases) {
    std::vector<std::string> names;
    std::vector<ParamId> all;
    for (const SliderGroup& g : groups(e.strings)) {
      names.emplace_back(g.name);
      all.insert(all.end(), g.sliders.begin(), g.sliders.end());
    }
    EXPECT_EQ(names, e.groups);
    EXPECT_EQ(all.size(), e.sliders);
    std::set<std::size_t> rows;
    for (ParamId id : all) rows.insert(id.row);
    // A set drops repeats, so equal sizes prove that no row occurs twice within one engine's list.
    EXPECT_EQ(rows.size(), all.size()) << "a slider shown twice";
    // Compares order as well as content: the full level must be the groups joined one after
    // another.
    EXPECT_EQ(visible(kSlidersAll, e.strings), all);
  }
  // Together the two lists show 95 sliders.
  std::set<std::size_t> both;
  for (bool strings : {false, true}) {
    for (const SliderGroup& g : groups(strings)) {
      for (ParamId id : g.sliders) both.insert(id.row);
    }
  }
  // 79 and 46 make 125, so 30 sliders are on both lists, as many as the mix level shows for either
  // engine.
  EXPECT_EQ(both.size(), 95u);
}

// The sound sliders are what a sound reset copies, so a name wrongly let in here would make that
// reset overwrite a setting the player expects to keep.
TEST(SliderGroups, SoundSlidersLeaveOutTheMixTouchAndCharacter) {
  const std::vector<ParamId>& piano = sound_knobs(false);
  const std::vector<ParamId>& section = sound_knobs(true);
  EXPECT_EQ(piano.size(), 41u);
  EXPECT_EQ(section.size(), 13u);
  const std::vector<std::string> piano_names = names_of(piano);
  EXPECT_EQ(piano_names.front(), "size");
  EXPECT_EQ(piano_names.back(), "resonance_tone");
  for (const char* out :
       {"age", "tuning", "residual", "hammer_model", "resonance_mix", "resonance_model",
        "character", "variation", "gain", "eq_1k", "velocity_curve", "mic_side", "reverb_amount"}) {
    EXPECT_EQ(std::count(piano_names.begin(), piano_names.end(), out), 0) << out;
  }
  const std::vector<std::string> section_names = names_of(section);
  for (const char* out : {"str_solo", "str_style", "str_section", "gain", "damper"}) {
    EXPECT_EQ(std::count(section_names.begin(), section_names.end(), out), 0) << out;
  }
  EXPECT_EQ(section_names.front(), "str_players");
}

// The selection is an index into the visible list, and that list changes with the level. Switching
// therefore takes two steps: selected turns the old index into an id using the old list, then
// reselect finds that id in the new one. Reusing the index directly would point at an unrelated
// slider.
TEST(SliderGroups, LevelsAndTheSelectionFollowingThem) {
  EXPECT_TRUE(visible(kSlidersHidden, false).empty());
  const std::vector<ParamId> mix = visible(kSlidersMix, false);
  EXPECT_EQ(mix.size(), 7u + 6u + 8u + 9u);
  EXPECT_EQ(visible(kSlidersMix, true), mix);  // the bottom row is the same for both engines

  // `tone`, selected at level 3, is not on the bottom row: the first visible slider takes over.
  const std::vector<ParamId> all = visible(kSlidersAll, false);
  const std::size_t tone_at = reselect(kTone, all);
  EXPECT_EQ(selected(all, tone_at), kTone);
  const std::size_t now = reselect(selected(all, tone_at), mix);
  EXPECT_EQ(selected(mix, now), kMicInside);
  // A slider on both lists stays selected; an index past a shorter list means its last slider.
  EXPECT_EQ(selected(mix, reselect(kGain, mix)), kGain);
  EXPECT_EQ(selected(mix, 1000), kUnaCorda);
  // With an empty list there is no last slider to fall back on, so callers must handle the empty
  // optional.
  EXPECT_EQ(selected({}, 0), std::nullopt);

  // Out-of-range levels are clamped, not refused: 0 becomes 1, and 4 or 255 becomes 3.
  const std::pair<int, uint8_t> levels[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {255, 3}};
  for (const auto& [wanted, level] : levels) EXPECT_EQ(sliders_level(wanted), level) << wanted;
  EXPECT_EQ(next_sliders_level(1), 2);
  EXPECT_EQ(next_sliders_level(2), 3);
  // Stepping on from the last level wraps round to hidden.
  EXPECT_EQ(next_sliders_level(3), 1);
  EXPECT_EQ(sliders_level_message(1), "Piano settings: hidden.");
  EXPECT_EQ(sliders_level_message(2), "Piano settings: mix & touch (the bottom row).");
  EXPECT_EQ(sliders_level_message(3), "Piano settings: all.");
}

// The engine value is a number, not a flag: 0.5 and 1.0 select strings, 0.49 still the piano, and
// so does the default.
TEST(SliderGroups, StringSectionEngineFromTheEngineValue) {
  Params p;
  EXPECT_FALSE(plays_strings(p));
  ASSERT_TRUE(p.set(kEngine, 0.49).ok());
  EXPECT_FALSE(plays_strings(p));
  ASSERT_TRUE(p.set(kEngine, 0.5).ok());
  EXPECT_TRUE(plays_strings(p));
}

// Pushes one sound more than the limit, with seeds 0 to 50 as markers. The oldest entry has to go,
// leaving 1 at the front and 50 at the back.
TEST(Undo, HoldsTheNewestFiftySounds) {
  std::vector<Params> undo;
  for (int i = 0; i < 51; ++i) {
    Params p;
    ASSERT_TRUE(p.set(kSeed, i).ok());
    push_undo(undo, p);
  }
  ASSERT_EQ(undo.size(), kUndoLimit);
  EXPECT_EQ(undo.front().value(kSeed), 1);  // the first push is gone
  EXPECT_EQ(undo.back().value(kSeed), 50);
  std::vector<std::string> said;
  while (!undo.empty()) {
    undo.pop_back();
    // The message takes the number left after the pop: the first of 50 undos reports 49, and the
    // last, with 0 left, drops the count.
    said.push_back(undo_message(undo.size()));
  }
  EXPECT_EQ(said.size(), 50u);
  EXPECT_EQ(said.front(), "Undone. 49 more can be undone.");
  EXPECT_EQ(said.back(), "Undone.");
}

// The curve is changed in p after the push, so the entry must hold its own copy, curves included
// and not just the slider values.
TEST(Undo, KeepsTheCurvesOfEachEntry) {
  std::vector<Params> undo;
  Params p;
  ASSERT_TRUE(p.set_curve(kSustain, CurveBars{0.1, 0, 0, 0, 0, 0, 0, -0.1}).ok());
  push_undo(undo, p);
  ASSERT_TRUE(p.set_curve(kSustain, CurveBars{}).ok());
  EXPECT_TRUE(undo.back().curve(kSustain).has_value());
}

// Sliders of both engines are moved, not just those of the engine in use, so a reset that touched
// the other engine's sliders would show. Run once with a piano preset and once with a strings
// preset.
TEST(Resets, ResetSoundCopiesOnlyTheSoundSliders) {
  for (bool strings : {false, true}) {
    const Params preset = strings ? strings_sound() : Params();
    Params sound = preset;
    // Move every slider of both engines (and the engine's own sliders) away from the preset.
    for (bool s : {false, true}) {
      for (const SliderGroup& g : groups(s)) {
        for (ParamId id : g.sliders) {
          const ParamSpec& row = kParamTable[id.row];
          const double mid = (row.min + row.max) / 2;
          // The middle of the range serves unless the preset already sits there, in which case the
          // maximum does. For a range of 0 to 1 and a preset of 0.5, the slider goes to 1. Without
          // this, a slider could stay at its preset value and hide a missed or unwanted reset.
          ASSERT_TRUE(sound.set(id, mid != preset.value(id) ? mid : row.max).ok());
        }
      }
    }
    // Kept from before the reset, as the expected value for the parameters that the reset must not
    // touch.
    const Params moved = sound;
    reset_sound_knobs(sound, preset);
    const std::vector<ParamId>& knobs = sound_knobs(strings);
    for (std::size_t i = 0; i < kParamCount; ++i) {
      const bool is_knob = std::find(knobs.begin(), knobs.end(), ParamId{i}) != knobs.end();
      EXPECT_EQ(sound.value(i), is_knob ? preset.value(i) : moved.value(i))
          << kParamTable[i].name << (strings ? " (strings)" : " (piano)");
    }
  }
}

TEST(Resets, FlatEqualizerOnlyWhenABandIsOff) {
  Params p;
  EXPECT_TRUE(eq_is_flat(p));
  // Flatness has a tolerance: a band off by 1e-10 still counts as flat.
  ASSERT_TRUE(p.set(kEq8k, 1e-10).ok());
  EXPECT_TRUE(eq_is_flat(p));
  ASSERT_TRUE(p.set(kEq8k, 1e-8).ok());
  ASSERT_TRUE(p.set(kEq63, -3).ok());
  EXPECT_FALSE(eq_is_flat(p));
  ASSERT_TRUE(p.set(kGain, 3).ok());
  flatten_eq(p);
  EXPECT_TRUE(eq_is_flat(p));
  // Exact zero is asked for, which is stricter than eq_is_flat, so the tiny value left in kEq8k
  // has to be cleared as well.
  for (ParamId id : kEqBands) EXPECT_EQ(p.value(id), 0.0);
  EXPECT_EQ(p.value(kGain), 3);
}

// The general rule drops a leading str_, turns underscores into spaces and capitalises the first
// letter: str_vibrato_rate becomes Vibrato rate. Names such as character or str_force have labels
// of their own instead. The last two rows leave no letter to capitalise and must give an empty
// text.
TEST(Labels, OwnLabelsAndTheGeneralRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"str_players", "Players"},
      {"str_section", "Section"},
      {"str_solo", "Soloist"},
      {"character", "Strength"},
      {"reverb_amount", "Reverb amount"},
      {"str_vibrato_rate", "Vibrato rate"},
      {"una_corda", "Una corda"},
      {"mic_inside", "Mic inside"},
      {"eq_63", "EQ 63 Hz"},
      {"eq_8k", "EQ 8 kHz"},
      {"velocity_curve", "Velocity response"},
      {"reverb_predelay", "Reverb pre-delay"},
      {"hf_register", "HF register"},
      {"str_force", "Bow pressure"},
      {"str_bright", "Brightness"},
      {"str_noise", "Bow noise"},
      {"", ""},
      {"str_", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(label(name), text) << name;
  EXPECT_EQ(label(kStrPosition), "Bow position");
}

// EXPECT_DEATH runs the statement in a child process and matches its error output, so the test
// program itself survives. The suite name ends in DeathTest so that GoogleTest runs it ahead of
// other suites, before they may have started threads. A misspelt name in the tables above ends the
// run in the same way, not as an ordinary failure.
TEST(SliderNamesDeathTest, ANameOutsideTheTableStopsTheProgram) {
  EXPECT_DEATH((void)slider_id("no_such_slider"), "known parameter");
}

}  // namespace
}  // namespace melvark::live
