/*
 * Pins how preset JSON becomes a playable set of parameters. One object is read over a base preset
 * by preset_from_json; preset_layers takes raw text and gives back one or more such sounds with
 * their mixer settings; load_preset_layers starts from a path and puts that path in its messages.
 * The texts of the built-in sounds go through preset_layers as well, and the last tests cover name
 * matching and the player's starting preset. Many checks compare whole error strings, so a
 * reworded message fails here even when the behaviour is the same.
 */
#include "melvark/presets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "melvark-core/render/selections.h"
#include "test_util.h"

namespace melvark {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The name must be one that params::preset knows, since value() is taken without a check.
Params base(std::string_view name = "default") { return params::preset(name).value(); }

// Reads a document that is expected to be good. A failure is recorded with EXPECT, because
// GoogleTest's ASSERT macros cannot be used in a function that returns a value; the test then goes
// on with a default Params and its own comparisons.
Params load(const char* json_text, std::string_view fallback = "default") {
  Result<Params> p = preset_from_json(Json::parse(json_text), fallback);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? *p : Params();
}

// The counterpart of load for documents that must be refused. If one is accepted after all, the
// empty string returned makes the caller's comparison fail too, which shows which message was
// expected.
std::string load_error(const char* json_text) {
  Result<Params> p = preset_from_json(Json::parse(json_text), "default");
  EXPECT_FALSE(p.ok());
  return p.ok() ? "" : p.error();
}

// The conversions for complete presets, as the parameter → value a preset saved before that
// parameter existed gets.
const std::vector<std::pair<std::string_view, double>> kCompleteDefaults = {
    {"purity", 0},          {"seed_knobs", 1},      {"treble_motion", 0},  {"treble_fall", 0},
    {"top_balance", 0},     {"build_model", 0},     {"purity_model", 0},   {"key_phases", 0},
    {"even_keys", 0},       {"movement_model", 0},  {"soft_model", 0},     {"ring_even", 0},
    {"top_decay", 0},       {"tuning_model", 0},    {"prompt_model", 0},   {"top_dampers", 0},
    {"between_keys", 0},    {"even_tone", 0},       {"body_low", 1},       {"regulation_model", 0},
    {"reverb_character", 0}, {"impact", 0},         {"measured_strike", 0}, {"strike", 0},
    {"release_cutoff", -50}, {"ping", 0},           {"bell", 0},           {"regulation", 0},
    {"seed_range", 0},      {"resonance_model", 0}, {"stereo_low", 0.35},  {"damper_drop", 0},
    {"beat_model", 0},      {"ring_model", 0},      {"tone_match", 0}};

// 39 parameters plus "damper": complete only through the damper_scale the conversion adds.
Json forty_entries() {
  // Names the conversion fills in or alters are kept out of the document, so that the values
  // checked later can only have come from the conversion. "damper" goes in first, by hand, because
  // its old value 0.81 has to be converted as well.
  std::set<std::string_view> converted;
  for (const auto& [name, v] : kCompleteDefaults) converted.insert(name);
  converted.insert("character");
  converted.insert("damper_scale");
  Json params = Json::object();
  params["damper"] = 0.81;
  for (const ParamSpec& spec : kParamTable) {
    // The size is tested before each insertion, so the loop stops with "damper" and 39 others.
    // Were the table ever too short for that, the loop would end with fewer entries, and the size
    // check in the test that uses them would fail.
    if (params.size() == 40) break;
    if (converted.count(spec.name) || spec.name == "damper") continue;
    params[std::string(spec.name)] = spec.default_value;
  }
  return params;
}

// Anything that is not usable falls back without an error: a document that is no object, a "base"
// that is no string, "params" that is no object. A "base" given as a string wins over the fallback
// argument, and is an error if no preset has that name.
TEST(PresetFromJson, NonObjectAndEmptyParamsGiveTheBasePreset) {
  EXPECT_EQ(load("[1, 2]"), base());
  EXPECT_EQ(load("\"x\"", "warm_grand"), base("warm_grand"));
  EXPECT_EQ(load(R"({"params": {}})"), base());
  EXPECT_EQ(load(R"({"base": "upright", "params": {}})"), base("upright"));
  EXPECT_EQ(load(R"({"base": 7, "params": "no"})", "upright"), base("upright"));
  EXPECT_EQ(load_error(R"({"base": "nothing"})"),
            "unknown preset 'nothing' (see `corvane-cli presets`)");
}

TEST(PresetFromJson, CompletePresetGetsEveryAddedParameterAsItSoundedBefore) {
  Json doc = {{"params", forty_entries()}};
  ASSERT_EQ(doc["params"].size(), 40u);
  // A deep copy to compare with after the call, as the conversion has to add and change entries
  // somewhere and must not do it in the caller's object.
  const Json before = doc;
  Result<Params> p = preset_from_json(doc, "default");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(doc, before);  // the caller's document is untouched
  for (const auto& [name, value] : kCompleteDefaults) EXPECT_DOUBLE_EQ(p->get(name), value) << name;
  // The old strength 0.81 becomes its square root, 0.9, and damper_scale 1 marks the value as
  // converted.
  EXPECT_DOUBLE_EQ(p->get("damper"), 0.9);
  EXPECT_DOUBLE_EQ(p->get("damper_scale"), 1);
  // Guards the next check: if the base had no curves, an empty result would not show that they
  // were dropped.
  ASSERT_FALSE(base().curves().empty());
  EXPECT_TRUE(p->curves().empty());  // the base preset's curves are dropped
}

// With a single parameter named, the document is partial, so the fill-in values of complete
// presets must not be applied: the base's values and its curves both stay.
TEST(PresetFromJson, PartialPresetKeepsTheBaseValuesItDoesNotName) {
  const Params b = base();
  const Params p = load(R"({"params": {"gain": -3}})");
  for (const auto& [name, value] : kCompleteDefaults) {
    if (name != "seed_knobs") {
      EXPECT_EQ(p.get(name), b.get(name)) << name;
    }
  }
  EXPECT_EQ(p.curves(), b.curves());
  EXPECT_EQ(p.get("gain"), -3);
}

// Each conversion depends on what the document names. An impact above 1 gives measured_strike 1, a
// smaller one is taken over as it is (0.4). size_model replaces build_model even where both are
// given, and seed_voice 1.5 wins over seed_range 0.5. A seed_range or attractor switches
// seed_knobs to 1 unless "character" is named too. An explicit damper_scale of 0 keeps damper at
// 0.25; without it damper becomes 0.5. The "pattern" row mainly checks that this name loads
// without an error.
TEST(PresetFromJson, ConditionalConversionsOfPartialPresets) {
  struct Case {
    const char* doc;
    std::string_view name;
    double expected;  // NaN: the base preset's value
  };
  const double kBase = std::nan("");
  const Case cases[] = {
      {R"({"params": {"reverb_amount": 0.2}})", "reverb_character", 0},
      {R"({"params": {"room": 0.2}})", "reverb_character", 0},
      {R"({"params": {"room_size": 0.5}})", "reverb_character", 0},
      {R"({"params": {"gain": 0}})", "reverb_character", kBase},
      {R"({"params": {"impact": 2.5}})", "measured_strike", 1},
      {R"({"params": {"impact": 0.4}})", "measured_strike", 0.4},
      {R"({"params": {"gain": 0}})", "measured_strike", kBase},
      {R"({"params": {"seed_range": 1.5}})", "seed_knobs", 1},
      {R"({"params": {"attractor": 0.5}})", "seed_knobs", 1},
      {R"({"params": {"seed_range": 1.5, "character": 50}})", "seed_knobs", kBase},
      {R"({"params": {"gain": 0}})", "seed_knobs", kBase},
      {R"({"params": {"size_model": 0.25}})", "build_model", 0.25},
      {R"({"params": {"size_model": 0.25, "build_model": 0.75}})", "build_model", 0.25},
      {R"({"params": {"seed_range": 0.5, "seed_voice": 1.5}})", "seed_range", 1.5},
      {R"({"params": {"seed_voice": 1.25}})", "seed_range", 1.25},
      {R"({"params": {"character": 150}})", "character", 100},
      {R"({"params": {"damper": 0.25}})", "damper", 0.5},
      {R"({"params": {"damper": 0.25}})", "damper_scale", 1},
      {R"({"params": {"damper": 0.25, "damper_scale": 0}})", "damper", 0.25},
      {R"({"params": {"damper": 0.25, "damper_scale": 0}})", "damper_scale", 0},
      {R"({"params": {"pattern": 3}})", "gain", kBase},
  };
  const Params b = base();
  for (const Case& c : cases) {
    const Params p = load(c.doc);
    // isnan is needed here because NaN compares unequal even to itself, so a test against kBase
    // with == would never pick the base's value.
    const double expected = std::isnan(c.expected) ? b.get(c.name) : c.expected;
    EXPECT_DOUBLE_EQ(p.get(c.name), expected) << c.doc << " " << c.name;
  }
  // The cases above mean something only where the base differs.
  EXPECT_NE(b.get("reverb_character"), 0);
  EXPECT_NE(b.get("seed_knobs"), 1);
  EXPECT_NE(b.get("measured_strike"), 0.4);
}

// A bar is an offset to the parameter, so it cannot be converted alone: the sum of both is put
// under the root, then the converted parameter is taken off again. With damper 0.25 and a bar of
// 0.1 that is sqrt(0.35) - 0.5, about 0.092. A bar of 0 stays 0. The "x" is skipped, which moves
// -0.05 from the ninth place to the eighth bar: sqrt(0.2) - 0.5, about -0.053.
TEST(PresetFromJson, DamperCurveKeepsEachKeysStrength) {
  const Params p =
      load(R"({"params": {"damper": 0.25}, "curves": {"damper": [0.1, 0, 0, 0, 0, 0, 0, "x", -0.05]}})");
  const std::optional<CurveBars> bars = p.curve("damper");
  ASSERT_TRUE(bars);
  EXPECT_DOUBLE_EQ((*bars)[0], std::sqrt(0.35) - 0.5);
  EXPECT_DOUBLE_EQ((*bars)[1], 0);
  EXPECT_DOUBLE_EQ((*bars)[7], std::sqrt(0.2) - 0.5);
}

// The bars are counted after the non-numbers are skipped: nine entries with one "x" leave exactly
// eight. A curve that is no array gets the same message as one with too few numbers.
TEST(PresetFromJson, CurvesSkipNonNumbersAndNeedEightBars) {
  const Params p = load(R"({"curves": {"aftersound": ["x", 1, 2, 3, 4, 5, 6, 7, 8]}})");
  EXPECT_EQ(p.curve("aftersound"), (CurveBars{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(load_error(R"({"curves": {"damper": [1, 2, 3]}})"),
            "preset file: the curve of 'damper' must be 8 numbers");
  EXPECT_EQ(load_error(R"({"curves": {"sustain": "flat"}})"),
            "preset file: the curve of 'sustain' must be 8 numbers");
  // Eight proper numbers, so the count is right and the refusal comes from the parameter itself.
  EXPECT_THAT(load_error(R"({"curves": {"gain": [0, 0, 0, 0, 0, 0, 0, 1]}})"),
              HasSubstr("takes no curve"));
}

TEST(PresetFromJson, ErrorsComeInStepOrder) {
  EXPECT_EQ(load_error(R"({"params": {"gain": "loud"}})"), "preset file: 'gain' must be a number");
  // Only the upper end of "character" is forgiving: 150 is cut to 100 in the conversions above,
  // while -1 is refused.
  EXPECT_EQ(load_error(R"({"params": {"character": -1}})"),
            "parameter 'character' = -1 out of range [0, 100]");
  EXPECT_THAT(load_error(R"({"params": {"no_such_knob": 1}})"), StartsWith("unknown parameter 'no_such_knob'"));
  // A bad curve is found before a bad value.
  EXPECT_EQ(load_error(R"({"params": {"gain": "loud"}, "curves": {"knock": [1]}})"),
            "preset file: the curve of 'knock' must be 8 numbers");
  // Entries in key order: "aaa" is not a number and comes before the bad "gain".
  EXPECT_EQ(load_error(R"({"params": {"gain": 1000, "aaa": null}})"), "preset file: 'aaa' must be a number");
}

// The document names "default" as its base while the values come from "warm_grand", so the final
// comparison holds only if nothing of the base shows through, neither a value nor the curves
// "default" brings along.
TEST(WithCurves, WritesCurvesSortedAndReadsBackToTheSameSound) {
  Params p = base("warm_grand");
  ASSERT_TRUE(p.set("gain", -4.5).ok());
  ASSERT_TRUE(p.set_curve("sustain", {0.1, 0, 0, 0, 0, 0, 0, -0.2}).ok());
  ASSERT_TRUE(p.set_curve("hardness", {0, 0.05, 0, 0, 0, 0, 0, 0}).ok());

  Json doc = {{"base", "default"}, {"params", Json::object()}};
  for (const ParamValue& v : p.iter()) doc["params"][std::string(v.spec.name)] = v.value;
  with_curves(doc, p.curves());
  ASSERT_TRUE(doc["curves"].is_object());
  // The curves were set as sustain, then hardness; they must come out by name, not in the order of
  // setting.
  std::vector<std::string> names;
  for (const auto& [k, v] : doc["curves"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"hardness", "sustain"}));
  EXPECT_EQ(doc["curves"]["sustain"].dump(), "[0.1,0.0,0.0,0.0,0.0,0.0,0.0,-0.2]");

  // Goes through text rather than handing over the object, so that the printing and parsing of the
  // numbers is covered by the comparison too.
  Result<Params> back = preset_from_json(Json::parse(doc.dump()), "default");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, p);

  // Without curves no key is written at all, not an empty object.
  Json plain_doc = Json::object();
  with_curves(plain_doc, {});
  EXPECT_FALSE(plain_doc.contains("curves"));
  Json nonfinite = Json::object();
  // JSON has no NaN, so the bar must be stored as null. The index 3 in the entry stands for the
  // parameter that comes out as "hardness".
  with_curves(nonfinite, {CurveEntry{3, {std::nan(""), 0, 0, 0, 0, 0, 0, 1}}});
  EXPECT_EQ(nonfinite["curves"]["hardness"][0], nullptr);
}

// A document without "layers" gives one layer with neutral mixer settings: all 16 channel bits
// set, no change of level, delay or octave, and the room switched on.
TEST(PresetLayers, SingleSoundIsOneLayerWithTheRoom) {
  Result<PresetLayers> r = preset_layers(R"({"params": {"gain": -2}})", "test", "default");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->layered);
  ASSERT_EQ(r->layers.size(), 1u);
  const LayerPreset& l = r->layers[0];
  EXPECT_EQ(l.params.get("gain"), -2);
  EXPECT_EQ(l.slot, 0);
  EXPECT_EQ(l.channels, 0xFFFF);
  EXPECT_EQ(l.level_db, 0);
  EXPECT_EQ(l.delay_ms, 0);
  EXPECT_EQ(l.octave, 0);
  EXPECT_TRUE(l.room);

  Result<PresetLayers> array = preset_layers("[1]", "test", "upright");
  ASSERT_TRUE(array.ok());
  EXPECT_FALSE(array->layered);
  EXPECT_EQ(array->layers[0].params, base("upright"));
}

// The flag tells whether the document has a "layers" list, not whether there is more than one
// layer, so callers cannot derive it from the size.
TEST(PresetLayers, OneElementLayersIsStillLayered) {
  Result<PresetLayers> r = preset_layers(R"({"layers": [{"params": {"gain": -1}}]})", "t", "default");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->layered);
  ASSERT_EQ(r->layers.size(), 1u);
  EXPECT_TRUE(r->layers[0].room);
}

// A bad key in a layer never fails the document: a wrong type gives the neutral value, a number
// out of range is cut to the nearest limit. The limits are -40 to 12 for level, -3 to 3 for octave
// and 0 to 250 for delay. An octave has to be an integer, so even 1.0 is ignored. The huge octave
// is the largest unsigned 64-bit value, which would turn into -1 if it were narrowed to a signed
// type before the cut; it must give 3.
TEST(PresetLayers, LayerKeysAreReadForgivingly) {
  struct Case {
    const char* layer;
    std::size_t position;
    // The capital letters A to D give 0 to 3. Anything else, such as "b", "AB" or "E", falls back
    // to the layer's own position, capped at 3, so the fifth layer shares the last slot with the
    // fourth.
    uint8_t slot;
    // Bit n - 1 stands for channel n: channels 1 and 3 give 0x0005, channel 16 gives 0x8000.
    // Entries outside 1 to 16 and numbers written as fractions or with an exponent (1.0, 2e0) are
    // skipped. If none is left, the layer hears all channels instead of falling silent.
    uint16_t channels;
    float level_db;
    int8_t octave;
    float delay_ms;
  };
  const Case cases[] = {
      {R"({"slot": "E"})", 4, 3, 0xFFFF, 0, 0, 0},  // the fifth layer, the mixer's last
      {R"({"slot": "E"})", 1, 1, 0xFFFF, 0, 0, 0},
      {R"({"slot": "D"})", 0, 3, 0xFFFF, 0, 0, 0},
      {R"({"slot": "b"})", 0, 0, 0xFFFF, 0, 0, 0},
      {R"({"slot": "AB"})", 2, 2, 0xFFFF, 0, 0, 0},
      {R"({"channels": [1, 3, 17, 0, -2, 2.5]})", 0, 0, 0x0005, 0, 0, 0},
      {R"({"channels": [16, 1.0, 2e0]})", 0, 0, 0x8000, 0, 0, 0},
      {R"({"channels": []})", 0, 0, 0xFFFF, 0, 0, 0},
      {R"({"channels": [17]})", 0, 0, 0xFFFF, 0, 0, 0},
      {R"({"channels": "all"})", 0, 0, 0xFFFF, 0, 0, 0},
      {R"({"level": 20})", 0, 0, 0xFFFF, 12, 0, 0},
      {R"({"level": -100})", 0, 0, 0xFFFF, -40, 0, 0},
      {R"({"level": -6.5})", 0, 0, 0xFFFF, -6.5f, 0, 0},
      {R"({"level": "loud"})", 0, 0, 0xFFFF, 0, 0, 0},
      {R"({"octave": 5})", 0, 0, 0xFFFF, 0, 3, 0},
      {R"({"octave": -7})", 0, 0, 0xFFFF, 0, -3, 0},
      {R"({"octave": 18446744073709551615})", 0, 0, 0xFFFF, 0, 3, 0},
      {R"({"octave": -2})", 0, 0, 0xFFFF, 0, -2, 0},
      {R"({"octave": 1.5})", 0, 0, 0xFFFF, 0, 0, 0},
      {R"({"octave": 1.0})", 0, 0, 0xFFFF, 0, 0, 0},
      {R"({"delay": 300})", 0, 0, 0xFFFF, 0, 0, 250},
      {R"({"delay": -5})", 0, 0, 0xFFFF, 0, 0, 0},
      {R"({"delay": 12.5})", 0, 0, 0xFFFF, 0, 0, 12.5f},
      {R"("not an object")", 4, 3, 0xFFFF, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::string layers;
    // Empty layers in front bring the tested one to its position, which the fallback for the slot
    // depends on. The doubled braces in the format string below are literal ones.
    for (std::size_t i = 0; i < c.position; ++i) layers += "{},";
    layers += c.layer;
    Result<PresetLayers> r =
        preset_layers(fmt::format(R"({{"layers": [{}]}})", layers), "t", "default");
    ASSERT_TRUE(r.ok()) << c.layer << r.error();
    const LayerPreset& l = r->layers.at(c.position);
    EXPECT_EQ(l.slot, c.slot) << c.layer;
    EXPECT_EQ(l.channels, c.channels) << c.layer;
    EXPECT_EQ(l.level_db, c.level_db) << c.layer;
    EXPECT_EQ(l.octave, c.octave) << c.layer;
    EXPECT_EQ(l.delay_ms, c.delay_ms) << c.layer;
  }
}

// The slot name must match exactly, so "b" finds nothing and the first layer gets the room, as it
// does when the slot is not in use. If two layers share the named slot, the earlier one gets it.
TEST(PresetLayers, TheRoomGoesToTheNamedSlotElseTheFirstLayer) {
  struct Case {
    const char* doc;
    std::size_t room_layer;
  };
  const Case cases[] = {
      {R"({"room": "B", "layers": [{"slot": "A"}, {"slot": "B"}]})", 1},
      {R"({"room": "C", "layers": [{"slot": "A"}, {"slot": "B"}]})", 0},
      {R"({"room": "b", "layers": [{"slot": "A"}, {"slot": "B"}]})", 0},
      {R"({"layers": [{"slot": "A"}, {"slot": "B"}]})", 0},
      {R"({"room": "D", "layers": [{"slot": "A"}, {"slot": "D"}, {"slot": "D"}]})", 1},
  };
  for (const Case& c : cases) {
    Result<PresetLayers> r = preset_layers(c.doc, "t", "default");
    ASSERT_TRUE(r.ok()) << c.doc;
    // Looks at every layer, not just the expected one, to show that exactly one has the room.
    for (std::size_t i = 0; i < r->layers.size(); ++i)
      EXPECT_EQ(r->layers[i].room, i == c.room_layer) << c.doc << " layer " << i;
  }
}

// The second argument is the label put into the messages. Text that does not parse gives "invalid"
// before the label; a fault in the content gives the label first, with the layer counted from 1.
// One bad layer fails the whole document, even after a good one.
TEST(PresetLayers, Failures) {
  Result<PresetLayers> bad = preset_layers("{", "preset file x.json", "default");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), StartsWith("invalid preset file x.json: "));
  Result<PresetLayers> empty = preset_layers(R"({"layers": []})", "Mine", "default");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Mine: no layers in it");
  Result<PresetLayers> layer = preset_layers(
      R"({"layers": [{"params": {"gain": -1}}, {"params": {"gain": "x"}}]})", "Mine", "default");
  ASSERT_FALSE(layer.ok());
  EXPECT_EQ(layer.error(), "Mine, layer 2: 'gain' must be a number");
}

TEST(PresetLayers, ARepeatedKeyTakesTheLaterValue) {
  struct Case {
    const char* doc;
    double gain;
  };
  const Case cases[] = {
      {R"({"params": {"gain": 1, "gain": 2}})", 2},
      {R"({"params": {"gain": 1}, "params": {"gain": -3}})", -3},
      {R"({"layers": [{"params": {"gain": 4, "hardness": 0.5, "gain": -4}}]})", -4},
  };
  for (const Case& c : cases) {
    Result<PresetLayers> r = preset_layers(c.doc, "Mine", "default");
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error();
    EXPECT_EQ(r->layers.front().params.get("gain"), c.gain) << c.doc;
  }
  // The later value is the one checked, too.
  Result<PresetLayers> bad = preset_layers(R"({"params": {"gain": 1, "gain": "x"}})", "Mine", "default");
  // The first "gain" is a valid number, so this error can only come from the second.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Mine: 'gain' must be a number");
}

TEST(PresetLayers, RefusesWhatNoPresetHolds) {
  // Gives depth opening brackets and as many closing ones: nested(2) is "[[]]". This is valid JSON
  // at any depth, so a refusal is due to the depth alone.
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  std::string six_layers = R"({"layers": [)";
  for (int i = 0; i < 6; ++i) six_layers += i == 0 ? "{}" : ", {}";
  six_layers += "]}";
  struct Case {
    std::string text;
    std::string error;
  };
  // The byte in the NUL messages counts from 0. The first text is a complete object of 24
  // characters, so its NUL is byte 24; a reader that stopped there would silently lose the "base"
  // behind it. The other text needs its length, 25, spelled out, because a std::string built from
  // a bare pointer would end at the NUL inside the key.
  const Case cases[] = {
      // Deep enough to overflow the stack of a recursive copy, were it built.
      {nested(100000), "invalid Mine: arrays and objects nested more than 64 deep"},
      {R"({"params": {"curves": )" + nested(65) + "}}",
       "invalid Mine: arrays and objects nested more than 64 deep"},
      {six_layers, "Mine: 6 layers, more than the 5 the mixer plays"},
      {std::string(R"({"params": {"gain": -1}})") + '\0' + R"(, "base": "x"})",
       "invalid Mine: a NUL byte at byte 24"},
      {std::string("{\"params\": {\"ga\0in\": -1}}", 25), "invalid Mine: a NUL byte at byte 15"},
  };
  for (const Case& c : cases) {
    Result<PresetLayers> r = preset_layers(c.text, "Mine", "default");
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // At the cap and at the mixer's size, the documents read.
  EXPECT_TRUE(preset_layers(nested(64), "Mine", "default").ok());
  std::string five_layers = R"({"layers": [{}, {}, {}, {}, {}]})";
  Result<PresetLayers> five = preset_layers(five_layers, "Mine", "default");
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(five->layers.size(), 5u);
}

TEST(LoadPresetLayers, NamesTheFileInItsMessages) {
  testing::TempDir dir;
  const std::string missing = dir.file("missing.json");
  Result<PresetLayers> r = load_preset_layers(missing, "default");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot read preset file " + missing + ": No such file or directory");

  const std::string latin1 = dir.file("latin1.json");
  // 0xE9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, which the quote
  // after it breaks. The message says "cannot read", not "invalid" as for broken JSON.
  testing::write_file(latin1, {'{', '"', 'n', 'a', 'm', 'e', '"', ':', '"', 0xE9, '"', '}'});
  r = load_preset_layers(latin1, "default");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("cannot read preset file " + latin1 + ": "));

  r = load_preset_layers(dir.path().string(), "default");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("cannot read preset file " + dir.path().string() + ": "));

  // A device, a FIFO or a file over 16 MB is refused before it is read (/dev/zero would fill
  // memory; a FIFO without a writer would wait for ever).
  const std::string fifo = dir.file("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.file("huge.json");
  testing::write_file(huge, {'{', '}'});
  // Lengthens the file to 16777217 bytes, one more than 16 MB, without writing them; the added
  // part reads as zeros.
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{16} << 20) + 1), 0);
  const std::pair<std::string, std::string> refused[] = {
      {"/dev/zero", "not a regular file"}, {fifo, "not a regular file"}, {huge, "larger than 16 MB"}};
  for (const auto& [path, why] : refused) {
    r = load_preset_layers(path, "default");
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "cannot read preset file " + path + ": " + why);
  }

  const std::string broken = dir.file("broken.json");
  testing::write_file(broken, {'{', '"', 'a', '"'});
  r = load_preset_layers(broken, "default");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("invalid preset file " + broken + ": "));

  // Faults of the content name the file too, and the layer when there are layers.
  struct Content {
    const char* text;
    std::string error;  // after "preset file PATH"
  };
  // Only the start of each message is compared, since some go on, as the one for an unknown preset
  // does with its hint.
  const Content contents[] = {
      {R"({"curves": {"hardness": [1, 2]}})", ": the curve of 'hardness' must be 8 numbers"},
      {R"({"params": {"gain": "loud"}})", ": 'gain' must be a number"},
      {R"({"params": {"gain": 1000}})", ": parameter 'gain' = 1000 out of range [-40, 12]"},
      {R"({"params": {"gain": 1e308}})", ": parameter 'gain' = 1e308 out of range [-40, 12]"},
      {R"({"base": "no_such"})", ": unknown preset 'no_such'"},
      {R"({"layers": [{}, {"curves": {"damper": []}}]})",
       ", layer 2: the curve of 'damper' must be 8 numbers"},
  };
  const std::string faulty = dir.file("faulty.json");
  for (const Content& c : contents) {
    // The length comes from strlen, which leaves out the terminating NUL; written to the file,
    // that byte would get the document refused for another reason.
    testing::write_file(faulty, std::vector<uint8_t>(c.text, c.text + std::strlen(c.text)));
    r = load_preset_layers(faulty, "default");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error(), StartsWith("preset file " + faulty + c.error)) << c.text;
  }

  const std::string good = dir.file("good.json");
  const std::string text = R"({"params": {"gain": -7}})";
  testing::write_file(good, std::vector<uint8_t>(text.begin(), text.end()));
  // The file names no base, so the fallback given here, "upright", has to supply all the rest.
  r = load_preset_layers(good, "upright");
  ASSERT_TRUE(r.ok()) << r.error();
  Params expected = base("upright");
  ASSERT_TRUE(expected.set("gain", -7).ok());
  EXPECT_EQ(r->layers[0].params, expected);
}

TEST(BuiltIns, TwentyTwoTextsOfTheDocumentedSizes) {
  const std::span<const BuiltIn> list = built_ins();
  ASSERT_EQ(list.size(), 22u);
  std::size_t total = 0;
  for (const BuiltIn& b : list) {
    total += b.text.size();
    EXPECT_GE(b.text.size(), 3292u) << b.name;
    EXPECT_LE(b.text.size(), 3384u) << b.name;
    EXPECT_EQ(b.family, "Strings");
    // CRLF line ends only, one space of indent per level.
    for (std::size_t i = b.text.find('\n'); i != std::string::npos; i = b.text.find('\n', i + 1))
      ASSERT_EQ(b.text[i - 1], '\r') << b.name;
    EXPECT_THAT(b.text, StartsWith("{\r\n \"name\": "));
    EXPECT_THAT(b.text, HasSubstr("\r\n  \"str_players\": "));
    EXPECT_THAT(b.text, HasSubstr("\r\n \"curves\": {}\r\n}"));
  }
  // The bounds above allow each text some play; the sum also catches a change of a few bytes
  // within them.
  EXPECT_EQ(total, 73318u);
  // The order of the list matters, not just its content: the tests below pick sounds by index.
  EXPECT_EQ(list.front().name, "String Section");
  EXPECT_EQ(list[12].name, "Solo Violin");
  EXPECT_EQ(list.back().name, "Slow Strings");
  EXPECT_EQ(list[15].description, "One double bassist in front, in a small hall: deep and woody");
}

TEST(BuiltIns, EachReadsAsACompleteStringSound) {
  struct Expect {
    std::size_t index;
    std::string_view name;
    double value;
  };
  const Expect checks[] = {
      {0, "gain", -18.9},         {2, "reverb_decay", 3.4},   {3, "str_position", 1.35},
      {7, "str_mute", 1},         {11, "str_section", 4},     {16, "str_bright", 0.8},
      {19, "str_style", 1},       {21, "str_release", 0.6},   {12, "str_solo", 1},
      {1, "reverb_predelay", 14},
  };
  // Stands for the parameters' own defaults, to compare str_noise with.
  const Params defaults;
  for (const BuiltIn& b : built_ins()) {
    Result<PresetLayers> r = preset_layers(b.text, b.name, "default");
    ASSERT_TRUE(r.ok()) << b.name << ": " << r.error();
    ASSERT_FALSE(r->layered);
    const Params& p = r->layers[0].params;
    EXPECT_EQ(p.get("engine"), 1) << b.name;
    EXPECT_EQ(p.get("velocity_curve"), -0.03) << b.name;
    EXPECT_EQ(p.get("space_level"), -0.2) << b.name;
    EXPECT_EQ(p.get("str_noise"), defaults.get("str_noise")) << b.name;
    // The fallback "default" has curves of its own, so an empty set shows that none of them leaked
    // into the built-in sound.
    EXPECT_TRUE(p.curves().empty()) << b.name;
  }
  for (const Expect& e : checks) {
    const BuiltIn& b = built_ins()[e.index];
    Result<PresetLayers> r = preset_layers(b.text, b.name, "default");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->layers[0].params.get(e.name), e.value) << b.name << " " << e.name;
  }
}

// Case, spaces and hyphens do not count, but the name has to be whole: "Strings" is the family of
// these sounds and finds none. The result is compared by address, so it must point into the list
// itself, not to a copy.
TEST(BuiltIns, FoundByTheirPlainNames) {
  const std::span<const BuiltIn> list = built_ins();
  struct Case {
    const char* name;
    const BuiltIn* expected;
  };
  const Case cases[] = {
      {"String Section", &list[0]}, {"string section", &list[0]}, {"STRING-SECTION", &list[0]},
      {"String  Section", &list[0]}, {"solo-violin", &list[12]},  {"SOLOVIOLIN", &list[12]},
      {"", nullptr},                 {"Strings", nullptr},        {"default", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(built_in_named(c.name), c.expected) << c.name;
}

TEST(BuiltIns, FirstUseFromManyThreadsSeesOneList) {
  // Sized before the threads start, so the elements stay in place, and each thread writes only its
  // own. That needs no lock, as the results are read after all joins. The index is captured by
  // value because the loop changes it while the threads run.
  std::vector<const BuiltIn*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = built_in_named("Cellos"); });
  for (std::thread& t : threads) t.join();
  for (const BuiltIn* b : seen) EXPECT_EQ(b, &built_ins()[10]);
}

// plain drops everything but letters and digits and lowers the case, beyond ASCII too. preset_id
// maps any spelling of "Session Player" to "default" but hands the other names back as they came,
// not in their plain form.
TEST(PresetNames, PlainAndPresetId) {
  EXPECT_EQ(plain("Solo-Violin!"), "soloviolin");
  EXPECT_EQ(plain("Ä b_C 9"), "äbc9");
  for (const char* name : {"Session Player", "session player", "Session-Player!", "SESSIONPLAYER"})
    EXPECT_EQ(preset_id(name), "default") << name;
  EXPECT_EQ(preset_id("String Section"), "String Section");
  EXPECT_EQ(preset_id("warm_grand"), "warm_grand");
}

TEST(PlayerPreset, DefaultComesInTheStudioSpace) {
  Params studio = base();
  const Selector& space = selections::space();
  space.apply(*space.find("Studio"), studio);
  // Makes sure that the Studio space changes something; otherwise the next check would also pass
  // with the bare preset.
  ASSERT_NE(studio, base());
  EXPECT_EQ(player_preset("default").value(), studio);
  EXPECT_EQ(player_preset("warm_grand").value(), base("warm_grand"));
  Result<Params> unknown = player_preset("nothing");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown preset 'nothing' (see `corvane-cli presets`)");
}

}  // namespace
}  // namespace melvark
