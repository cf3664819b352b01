/*
 * Checks the sound options all the way from command line to engine. CLI11 fills a SoundArgs, whose
 * params() and player_params() combine preset, preset file, lists, overrides and curves into one
 * Params, while SoundSelection::read() keeps what it has read so that an engine can be built from
 * it later. Failures travel as Result values, and the tests compare their texts in whole or in
 * part. Tests that need a preset file write it into a temporary folder of their own.
 */
#include "melvark/sound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>

#include "melvark-core/render/selections.h"
#include "melvark-core/stream/layers.h"
#include "melvark-core/stream/strings.h"
#include "melvark-core/stream/synth.h"
#include "melvark/version.h"
#include "test_util.h"

namespace melvark {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses `args` with the sound options folded into a command; the error is the parser's
// message.
Result<SoundArgs> parse(std::vector<std::string> args) {
  CLI::App app{"test"};
  SoundArgs::augment_args(app);
  // CLI11's vector form of parse() takes the arguments from the back, so the list has to be
  // reversed first.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    return fail("{}", e.what());
  }
  return SoundArgs::from_arg_matches_mut(app);
}

// For tests that expect success. A refused command line marks the test as failed but still hands
// back default options, so the comparisons that follow never read the value of a failed Result.
SoundArgs parsed(std::vector<std::string> args) {
  Result<SoundArgs> r = parse(args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : SoundArgs{};
}

TEST(SoundOptions, DefaultsWithNoOption) {
  const SoundArgs a = parsed({});
  EXPECT_EQ(a.preset, "default");
  EXPECT_FALSE(a.preset_file);
  EXPECT_FALSE(a.piano);
  EXPECT_FALSE(a.style);
  EXPECT_FALSE(a.space);
  EXPECT_TRUE(a.sets.empty());
  EXPECT_TRUE(a.curves.empty());
  EXPECT_EQ(a.quality, Quality::Final);
  EXPECT_EQ(a.seed, 1u);
  EXPECT_FALSE(a.verbose);
}

TEST(SoundOptions, ValuesAreReadAsTheParserLeftThem) {
  struct Case {
    std::vector<std::string> args;
    std::string preset;
    Quality quality;
    uint64_t seed;
  };
  // Different spellings of "session player" end up as "default", while "String Section" is stored
  // as typed. Seeds cover the whole uint64_t range and may carry a plus sign; the last case is the
  // largest value that fits.
  const Case cases[] = {
      {{"--preset", "session player"}, "default", Quality::Final, 1},
      {{"-p", "SessionPlayer"}, "default", Quality::Final, 1},
      {{"-p", "Session-Player!"}, "default", Quality::Final, 1},
      {{"--preset=default"}, "default", Quality::Final, 1},
      {{"-p", "String Section"}, "String Section", Quality::Final, 1},
      {{"-q", "regular"}, "default", Quality::Regular, 1},
      {{"--quality", "draft"}, "default", Quality::Draft, 1},
      {{"--quality=final"}, "default", Quality::Final, 1},
      {{"--seed", "42"}, "default", Quality::Final, 42},
      {{"--seed", "+7"}, "default", Quality::Final, 7},
      {{"--seed", "0"}, "default", Quality::Final, 0},
      {{"--seed", "18446744073709551615"}, "default", Quality::Final, UINT64_MAX},
  };
  for (const Case& c : cases) {
    const SoundArgs a = parsed(c.args);
    EXPECT_EQ(a.preset, c.preset) << c.args[0];
    EXPECT_EQ(a.quality, c.quality) << c.args[0];
    EXPECT_EQ(a.seed, c.seed) << c.args[0];
  }
}

TEST(SoundOptions, RepeatedOptionsKeepTheirOrder) {
  // Two traps are mixed in here. "-knock=1" starts with a dash but must be taken as the value of
  // --curve, not as an option. "no such piano" must pass, because names from the lists are looked
  // up only when the parameters are made.
  const SoundArgs a = parsed({"--set", "gain=-3", "--curve", "sustain=0,0,0,0,0,0,0,0.1", "--set",
                              "hardness=0.6", "--curve", "-knock=1", "--piano", "no such piano",
                              "--style", "Soft", "--space", "Hall", "--preset-file", "my.json", "-v"});
  EXPECT_EQ(a.sets, (std::vector<std::string>{"gain=-3", "hardness=0.6"}));
  EXPECT_EQ(a.curves, (std::vector<std::string>{"sustain=0,0,0,0,0,0,0,0.1", "-knock=1"}));
  EXPECT_EQ(a.piano, "no such piano");
  EXPECT_EQ(a.style, "Soft");
  EXPECT_EQ(a.space, "Hall");
  EXPECT_EQ(a.preset_file, "my.json");
  EXPECT_TRUE(a.verbose);
}

TEST(SoundOptions, RefusedValues) {
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  };
  // Quality names must match in case, and seeds must be plain decimal numbers that fit 64 bits:
  // 18446744073709551616 is one more than UINT64_MAX. The word after -v is left over because the
  // flag takes no value. --preset may be given once, unlike --set and --curve.
  const Case cases[] = {
      {{"-q", "Regular"}, "--quality: Regular not in {draft,regular,final}"},
      {{"-q", "best"}, "not in {draft,regular,final}"},
      {{"--seed", "-1"}, "--seed"},
      {{"--seed", "0x10"}, "--seed"},
      {{"--seed", "1e3"}, "--seed"},
      {{"--seed", "18446744073709551616"}, "--seed"},
      {{"--seed", ""}, "--seed"},
      {{"-p", "\xff\xfe"}, "invalid UTF-8 was detected"},
      {{"-v", "extra"}, "extra"},
      {{"-p", "a", "-p", "b"}, "--preset"},
      {{"--set"}, "--set"},
      {{"--no-such-option"}, "--no-such-option"},
  };
  for (const Case& c : cases) {
    Result<SoundArgs> r = parse(c.args);
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_THAT(r.error(), HasSubstr(c.message_part)) << c.args[0];
  }
}

TEST(SoundOptions, HelpShowsTheTextsAndDefaults) {
  CLI::App app{"Render a MIDI file to FLAC or WAV"};
  SoundArgs::augment_args(app);
  const std::string help = app.help();
  // The preset description is matched as one unbroken string, so a line break added by the help
  // formatter would fail the test.
  for (const char* text : {
           "Render a MIDI file to FLAC or WAV",
           "-p,--preset PRESET=default",
           "Built-in preset (\"String Section\", or another of `corvane-cli presets`; `default`, "
           "every preset's base, is the grand piano \"Session Player\"; the window starts on "
           "String Section when no preset is given)",
           "--preset-file PRESET_FILE",
           "--piano PIANO",
           "--set KEY=VALUE",
           "--curve KNOB=B1,...,B8",
           "-q,--quality QUALITY",
           "draft: quickest, for checking notes and timing; a plainer tone",
           "regular: about a third of final's time; no strings ringing in sympathy",
           "final: the whole piano, body and sympathetic strings (the default)",
           "--seed SEED=1",
           "Seed for randomized variation (tuning scatter, body modes)",
           "-v,--verbose",
       })
    EXPECT_THAT(help, HasSubstr(text));
}

TEST(SoundOptions, FoldIntoASubcommand) {
  CLI::App app{"corvane-cli"};
  CLI::App* render = app.add_subcommand("render", "Render a MIDI file to FLAC or WAV");
  SoundArgs::augment_args(*render);
  // Reversed below for the same reason as in parse(): "render" has to be at the back to be taken
  // first.
  std::vector<std::string> args = {"render", "-p", "Cellos", "-q", "draft"};
  std::reverse(args.begin(), args.end());
  app.parse(args);
  // The options belong to the subcommand, so their values are read from `render`, not from the app
  // that did the parsing.
  Result<SoundArgs> a = SoundArgs::from_arg_matches_mut(*render);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->preset, "Cellos");
  EXPECT_EQ(a->quality, Quality::Draft);
}

TEST(SoundOptions, QualityAndFormatNames) {
  EXPECT_EQ(quality_name(Quality::Regular), "regular");
  EXPECT_EQ(quality_named("final"), Quality::Final);
  // Looking up a name is case-sensitive, and an unknown name gives an empty answer instead of a
  // default.
  EXPECT_FALSE(quality_named("Final"));
  EXPECT_EQ(quality_level(Quality::Draft), QualityLevel::Draft);
  EXPECT_EQ(quality_level(Quality::Regular), QualityLevel::Regular);
  EXPECT_EQ(quality_level(Quality::Final), QualityLevel::Final);
  EXPECT_EQ(format_name(Format::S24), "s24");
  EXPECT_EQ(format_named("s16"), Format::S16);
  EXPECT_FALSE(format_named("S16"));
}

TEST(WindowCommand, DescriptionAndVersion) {
  // The description starts out empty, so the sentence found in the help must come from
  // augment_args().
  CLI::App app{"", "melvark"};
  WindowCli::augment_args(app);
  EXPECT_THAT(app.help(), HasSubstr("Corvane: the player in a window of its own"));
  for (const char* flag : {"--version", "-V"}) {
    std::vector<std::string> args = {flag};
    try {
      app.parse(args);
      // Reached only if parse() returns normally. CLI11 reports a version flag by throwing
      // CallForVersion, with the version text as its message.
      ADD_FAILURE() << flag;
    } catch (const CLI::CallForVersion& e) {
      // The one version text every program reports.
      EXPECT_EQ(std::string(e.what()), fmt::format("Corvane {}", kVersion));
    }
  }
}

// --- sound selection ---

Params preset(std::string_view name) { return params::preset(name).value(); }

// Reads the built-in's text through preset_layers(), as a preset document on the base "default",
// and takes the parameters of the first layer. `name` must be one that built_in_named() finds.
Params built_in_sound(std::string_view name) {
  const BuiltIn* b = built_in_named(name);
  return preset_layers(b->text, b->name, "default").value().layers[0].params;
}

TEST(SoundSelection, CorePianoPresetIsNotChosenButMadeByName) {
  SoundArgs a;
  // The answer has two levels: the Result says whether reading failed, and the optional inside
  // says whether there is a preset document. A core piano preset has none, so params() makes the
  // sound from the preset's name.
  Result<std::optional<PresetLayers>> c = a.chosen();
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(a.params().value(), preset("default"));
  // For the default piano, player_params() also applies the "Studio" space, which params() leaves
  // out. The upright below gets no such addition.
  Params studio = preset("default");
  selections::space().apply(*selections::space().find("Studio"), studio);
  EXPECT_EQ(a.player_params().value(), studio);

  a.preset = "upright";
  EXPECT_EQ(a.params().value(), preset("upright"));
  EXPECT_EQ(a.player_params().value(), preset("upright"));
  a.preset = "no such preset";
  EXPECT_EQ(a.params().error(), "unknown preset 'no such preset' (see `corvane-cli presets`)");
}

TEST(SoundSelection, BuiltInPresetIsASingleSoundWithTheOptionsApplied) {
  SoundArgs a;
  // Lower case on purpose: the built-in called "String Section" must still be found.
  a.preset = "string section";
  a.sets = {"gain=-3"};
  Result<std::optional<PresetLayers>> c = a.chosen();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->has_value());
  EXPECT_FALSE((*c)->layered);
  Params expected = built_in_sound("String Section");
  ASSERT_TRUE(expected.set("gain", -3).ok());
  EXPECT_EQ(a.params().value(), expected);
  // Nothing is added for the player here, in contrast to the default piano with its Studio space.
  EXPECT_EQ(a.player_params().value(), expected);
}

TEST(SoundSelection, ListsThenOverridesThenCurves) {
  const Selector& piano = selections::piano();
  const Selection& choice = piano.choices.back();
  // A knob the choice sets, other than the level.
  const ParamSetting owned = piano.values(choice).at(1);
  const ParamSpec& spec = kParamTable[*Params::index(owned.first)];
  // Takes whichever end of the range differs from the value the choice sets, so an override that
  // had no effect could not pass by luck.
  const double other = owned.second == spec.min ? spec.max : spec.min;

  SoundArgs a;
  // Spaces around the name and punctuation after it must not keep the choice from being found.
  a.piano = "  " + selections::plain(choice.name) + "!!";
  Params listed = preset("default");
  piano.apply(choice, listed);
  EXPECT_EQ(a.params().value(), listed);

  // The same knob is now set by both the list and --set, and the override has to win because it is
  // applied later.
  a.sets = {fmt::format("{}={}", owned.first, other)};
  EXPECT_EQ(a.params()->get(owned.first), other);

  a.sets = {"sustain=0.5"};
  // A knob can have a single value and a curve of eight bars at once. Setting the curve must leave
  // the value alone, so get() still gives 0.5 while curve() gives the bars.
  a.curves = {"sustain=0.1,0,0,0,0,0,0,0"};
  Result<Params> p = a.params();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->get("sustain"), 0.5);
  EXPECT_EQ(p->curve("sustain"), (CurveBars{0.1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SoundSelection, FirstFailureIsTheResult) {
  struct Case {
    SoundArgs args;
    std::string error;
  };
  auto with = [](auto change) {
    SoundArgs a;
    change(a);
    return a;
  };
  // Messages quote the name as it was typed, so "Nope!" keeps its mark. With two --set entries,
  // the good first one does not hide the bad second one. A curve with two bars is refused and not
  // filled up to eight.
  const Case cases[] = {
      {with([](SoundArgs& a) { a.piano = "Nope!"; }),
       "no piano called 'Nope!' (see `corvane-cli selections`)"},
      {with([](SoundArgs& a) { a.style = "nope"; }),
       "no style called 'nope' (see `corvane-cli selections`)"},
      {with([](SoundArgs& a) { a.space = "x"; }),
       "no space called 'x' (see `corvane-cli selections`)"},
      {with([](SoundArgs& a) { a.sets = {"gain=-3", "gain=loud"}; }),
       "invalid number in 'gain=loud'"},
      {with([](SoundArgs& a) { a.sets = {"gain"}; }), "expected key=value, got 'gain'"},
      {with([](SoundArgs& a) { a.curves = {"sustain=1,2"}; }),
       "a curve has 8 bars (C1 to C8): 'sustain=1,2'"},
  };
  for (const Case& c : cases) {
    Result<Params> p = c.args.params();
    ASSERT_FALSE(p.ok()) << c.error;
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(SoundSelection, PresetFileBaseDependsOnThePresetValue) {
  testing::TempDir dir;
  const std::string file = dir.file("mine.json");
  const std::string text = R"({"params": {"gain": -5}})";
  testing::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));

  struct Case {
    std::string preset;
    std::string base;
  };
  // The file sets nothing but gain, so the other values reveal which base it was laid on.
  // "upright" is a core preset and serves as the base itself; "String Section" is a built-in, and
  // the file is then laid on "default".
  for (const Case& c : {Case{"String Section", "default"}, Case{"upright", "upright"},
                        Case{"default", "default"}}) {
    SoundArgs a;
    a.preset = c.preset;
    a.preset_file = file;
    Params expected = preset(c.base);
    ASSERT_TRUE(expected.set("gain", -5).ok());
    EXPECT_EQ(a.params().value(), expected) << c.preset;
  }

  SoundArgs missing;
  missing.preset_file = dir.file("gone.json");
  // The system's own reason is appended to the message, after the path.
  EXPECT_EQ(missing.params().error(),
            "cannot read preset file " + dir.file("gone.json") + ": No such file or directory");
}

TEST(SoundSelection, ThePresetFileIsReadOnce) {
  testing::TempDir dir;
  const std::string file = dir.file("mine.json");
  auto write = [&](const std::string& text) {
    testing::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));
  };
  write(R"({"params": {"gain": -5}})");
  SoundArgs a;
  a.preset_file = file;
  Result<SoundSelection> s = SoundSelection::read(a);
  ASSERT_TRUE(s.ok());
  // From here on the file cannot be parsed. The selection read earlier still answers from what it
  // holds, while a.params() goes back to the file and fails.
  write("not json");
  EXPECT_EQ(s->params()->get("gain"), -5);
  EXPECT_FALSE(a.params().ok());
}

TEST(SoundSelection, LayeredPresetsShareTheRoomOfTheirSlots) {
  struct Case {
    const char* doc;
    uint8_t mask;
    uint8_t slot;
  };
  // The mask has one bit per slot, with A as bit 0. Slots A and C give 1 + 4 = 0x5, and B, D and A
  // give 2 + 8 + 1 = 0xB. "room" names the slot whose room is shared; the documents without it get
  // slot 0. Five layers without slot letters fill the four slots, and the extra one is no error.
  const Case cases[] = {
      {R"({"layers": [{"slot": "A"}, {"slot": "C"}]})", 0x5, 0},
      {R"({"room": "C", "layers": [{"slot": "A"}, {"slot": "C"}]})", 0x5, 2},
      {R"({"room": "D", "layers": [{"slot": "B"}, {"slot": "D"}, {"slot": "A"}]})", 0xB, 3},
      {R"({"layers": [{}, {}, {}, {}, {}]})", 0xF, 0},
  };
  for (const Case& c : cases) {
    Result<PresetLayers> layers = preset_layers(c.doc, "t", "default");
    ASSERT_TRUE(layers.ok());
    const RoomSharing sharing = room_sharing(layers->layers);
    EXPECT_EQ(sharing.room_mask, c.mask) << c.doc;
    EXPECT_EQ(sharing.room_slot, c.slot) << c.doc;
  }
}

TEST(SoundSelection, LayeredPresetAdjustsEveryLayerBeforeBuilding) {
  testing::TempDir dir;
  const std::string file = dir.file("layers.json");
  const std::string text = R"({"layers": [{"slot": "A"}, {"slot": "B", "params": {"gain": -2}}]})";
  testing::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));
  SoundArgs a;
  a.preset_file = file;
  // The override has to reach the layers of the file too, not just sounds made from a preset name.
  a.sets = {"gain=-30"};
  Result<SoundSelection> s = SoundSelection::read(a);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->chosen()->layered);
  // The first layer is the sound for batch rendering.
  EXPECT_EQ(s->params()->get("gain"), -30);

  // 1000 is a well-formed number, so read() succeeds; the range is checked only when the engine is
  // built. The Params passed to engine() are plain defaults, so the error must come from the
  // adjusted layers.
  a.sets = {"gain=1000"};
  Result<SoundSelection> bad = SoundSelection::read(a);
  ASSERT_TRUE(bad.ok());
  Result<std::unique_ptr<Engine>> e = bad->engine(Params(), 48000);
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.error(), StartsWith("parameter 'gain' = 1000 out of range"));
}

TEST(SoundSelection, ASingleSoundIsBuiltFromTheGivenParamsAlone) {
  SoundArgs a;
  a.preset = "String Section";
  a.quality = Quality::Draft;
  Result<SoundSelection> s = SoundSelection::read(a);
  ASSERT_TRUE(s.ok());
  Result<std::unique_ptr<Engine>> strings = s->engine(s->params().value(), 48000);
  ASSERT_TRUE(strings.ok()) << strings.error();
  EXPECT_NE(dynamic_cast<StringsEngine*>(strings->get()), nullptr);
  // Never wrapped in a mixer, and the caller's params win over the preset's.
  Result<std::unique_ptr<Engine>> piano = s->engine(Params(), 48000);
  ASSERT_TRUE(piano.ok()) << piano.error();
  EXPECT_NE(dynamic_cast<SynthEngine*>(piano->get()), nullptr);
  EXPECT_EQ((*piano)->layers(), nullptr);

  a.preset = "default";
  Result<SoundSelection> d = SoundSelection::read(a);
  ASSERT_TRUE(d.ok());
  // Nothing is chosen for a core piano preset, yet engine() still works, because it builds from
  // the Params it is given.
  EXPECT_FALSE(d->chosen());
  Result<std::unique_ptr<Engine>> e = d->engine(d->player_params().value(), 44100);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_NE(dynamic_cast<SynthEngine*>(e->get()), nullptr);
}

TEST(SoundSelection, LayeredPresetBuildsAMixOfItsLayers) {
  testing::TempDir dir;
  const std::string file = dir.file("layers.json");
  // Slot B is left out so that the second layer must land in slot 2 by its letter, not in slot 1
  // by its position in the list.
  const std::string text = R"({"room": "C", "layers": [
      {"slot": "A", "channels": [1, 2], "level": -6, "octave": -1, "delay": 20},
      {"slot": "C", "params": {"engine": 1}, "channels": "all", "level": 3}]})";
  testing::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));
  SoundArgs a;
  a.preset_file = file;
  a.quality = Quality::Draft;
  Result<SoundSelection> s = SoundSelection::read(a);
  ASSERT_TRUE(s.ok()) << s.error();
  // A layered preset ignores the caller's params.
  Result<std::unique_ptr<Engine>> e = s->engine(Params(), 48000);
  ASSERT_TRUE(e.ok()) << e.error();
  LayerMix* mix = (*e)->layers();
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(mix->room_mask, 0x5);
  EXPECT_EQ(mix->room_slot, 2u);
  ASSERT_NE(mix->slot(0), nullptr);
  ASSERT_NE(mix->slot(2), nullptr);
  EXPECT_EQ(mix->slot(1), nullptr);
  // The first layer sets no "engine" and so becomes a piano; the other sets it to 1 and becomes
  // the string section.
  EXPECT_NE(dynamic_cast<SynthEngine*>(mix->slot(0)->engine.get()), nullptr);
  EXPECT_NE(dynamic_cast<StringsEngine*>(mix->slot(2)->engine.get()), nullptr);
  const LayerSpec& first = mix->slot(0)->spec;
  EXPECT_EQ(first.level_db, -6);
  EXPECT_EQ(first.delay_ms, 20);
  // Channels are a bit mask with channel 1 as bit 0: [1, 2] gives 1 + 2 = 0x3, and "all" sets
  // sixteen bits.
  EXPECT_EQ(first.channels, 0x3);
  EXPECT_EQ(first.octave, -1);
  EXPECT_EQ(mix->slot(2)->spec.channels, 0xFFFF);
  EXPECT_EQ(mix->slot(2)->spec.level_db, 3);
}

TEST(SoundSelection, EngineSpecFromTheOptions) {
  SoundArgs a;
  a.seed = 99;
  a.quality = Quality::Regular;
  const EngineSpec spec = a.engine_spec();
  EXPECT_EQ(spec.seed, 99u);
  // Zero leaves the "dynamics" parameter in force when the spec builds an engine.
  EXPECT_EQ(spec.dynamics, 0);
  EXPECT_EQ(spec.quality, QualityLevel::Regular);
}

}  // namespace
}  // namespace melvark
