/*
 * Checks the voicing tables, which give the level and decay of partials per key and velocity
 * layer, and the touch table beside them. Voicing::parse_with reads one text, or two with the
 * second laid over the first; amp, decay_layer and decay_at answer for one note, partial also for
 * a key between notes, and cleaned and evened make new tables from a parsed one. The shared tables
 * such as c5 are settled by their first call, from a file named in the environment or from
 * built-in text. The loading tests therefore run in fresh processes and return their findings as
 * text.
 */
#include "melvark-core/model/voicing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/table_fixtures.h"
#include "test_util.h"

namespace melvark {
namespace {

// Gathers failed checks as lines of text, for bodies that must return their findings as a string.
// An empty text means that nothing failed, and a failed check does not stop the ones after it.
struct Failures {
  std::string text;
  void expect(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

// A failed parse marks the test as failed but does not end it: the caller goes on with an empty
// Voicing. Without top the base text is read alone.
Voicing parse_ok(std::string_view base, std::optional<std::string_view> top = std::nullopt) {
  Result<Voicing> v = Voicing::parse_with(base, top);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error());
  return v.ok() ? *v : Voicing{};
}

// The reference points into v, so v has to outlive it. A missing key is a test failure, and the
// static empty note is something that still exists after the function returns.
const NoteData& note_of(const Voicing& v, int key) {
  for (const auto& [k, note] : v.notes) {
    if (k == key) return note;
  }
  static const NoteData none;
  ADD_FAILURE() << "no key " << key;
  return none;
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(VoicingParse, ReadsNotesInKeyOrderDroppingUnreadableKeys) {
  const Voicing v = parse_ok(fixture("voicing_base.json"));
  EXPECT_EQ(v.velocities, (std::vector<double>{35, 61, 91, 124}));
  std::vector<int> keys;
  for (const auto& [k, note] : v.notes) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<int>{60, 63, 81, 84, 87}));  // "A0" and "300" dropped
  const NoteData& c4 = note_of(v, 60);
  EXPECT_EQ(c4.freq, (std::vector<double>{261.6, 523.2, 784.8}));
  ASSERT_EQ(c4.amp_db.size(), 4u);
  // The first index is the velocity layer and the second the partial counted from 0, so this is
  // partial 2 at velocity 91, which has neither a level nor a decay.
  EXPECT_EQ(c4.amp_db[2][1], std::nullopt);
  EXPECT_EQ(c4.amp_db[3][2], -30.0);
  EXPECT_EQ(c4.decay[2][0], (Decay{1.5, 4.0, -11}));
  EXPECT_EQ(c4.decay[2][1], std::nullopt);
}

// A repeated note name is settled in favour of the last one, while a repeated field of the table
// or of a note fails the whole parse.
TEST(VoicingParse, LaterNoteOfTheSameNameStandsButOtherRepeatsFail) {
  const char* repeated_note = R"({"velocities": [35], "notes": {
      "60": {"freq": [1], "amp_db": [[-1]], "decay": [[null]]},
      "60": {"freq": [2], "amp_db": [[-2]], "decay": [[null]]}}})";
  const Voicing v = parse_ok(repeated_note);
  ASSERT_EQ(v.notes.size(), 1u);
  EXPECT_EQ(v.notes[0].second.freq, std::vector<double>{2});

  for (const char* text : {
           R"({"velocities": [35], "velocities": [35], "notes": {"60": {"freq": [1], "amp_db": [], "decay": []}}})",
           R"({"velocities": [35], "notes": {"60": {"freq": [1], "freq": [1], "amp_db": [], "decay": []}}})",
       }) {
    EXPECT_FALSE(Voicing::parse_with(text, std::nullopt).ok()) << text;
  }
}

TEST(VoicingParse, RefusesMalformedTexts) {
  const std::string good = R"({"velocities": [35], "notes": {"60": {"freq": [1], "amp_db": [[-1]], "decay": [[null]]}}})";
  // The unchanged text has to parse, or the refusals of its variants below would prove nothing.
  ASSERT_TRUE(Voicing::parse_with(good, std::nullopt).ok());
  struct Case {
    std::string text;
    std::string message;  // empty: any message
  };
  // Keys "x" and "256" are dropped as unreadable, which leaves no notes and so the same message as
  // an empty "notes". 1e999 overflows a double. A reader that stopped at the zero byte would miss
  // the x behind it, and 100000 nested brackets must end in an error instead of exhausting the
  // stack.
  const Case cases[] = {
      {"\xEF\xBB\xBF" + good, ""},
      {good + " x", ""},
      {R"({"velocities": [35, 61,)", ""},
      {R"({"velocities": [35]})", ""},                                       // no "notes"
      {R"({"velocities": [35], "notes": {"60": {"freq": [1], "amp_db": [[-1]]}}})", ""},
      {R"({"velocities": ["35"], "notes": {}})", ""},                        // not a number
      {R"({"velocities": [35], "notes": {"60": {"freq": [1], "amp_db": [[-1]], "decay": [[{"sigma_after": 1, "prompt_ratio": 1}]]}}})", ""},
      {R"([[35], {}])", ""},                                                 // not an object
      {R"({"velocities": [35], "notes": {}})", "empty voicing table"},
      {R"({"velocities": [35], "notes": {"x": {"freq": [], "amp_db": [], "decay": []}, "256": {"freq": [], "amp_db": [], "decay": []}}})",
       "empty voicing table"},
      {R"({"velocities": [], "notes": {"60": {"freq": [1], "amp_db": [[-1]], "decay": [[null]]}}})",
       "empty voicing table"},
      // Values no measurement gives: beyond any quantity's range, too large for a double, a
      // rate or ratio that is not positive. Each would make notes of infinities.
      {R"({"velocities": [35], "notes": {"60": {"freq": [1], "amp_db": [[1e300]], "decay": [[null]]}}})",
       "invalid value: 1e+300, beyond a measured quantity's range"},
      {R"({"velocities": [35], "notes": {"60": {"freq": [1e999], "amp_db": [[-1]], "decay": [[null]]}}})",
       ""},
      {R"({"velocities": [35], "notes": {"60": {"freq": [1], "amp_db": [[-1]], "decay": [[{"sigma_after": 1, "prompt_ratio": -2, "after_db": 0}]]}}})",
       "invalid decay: sigma_after and prompt_ratio must be above 0"},
      {good + std::string(1, '\0') + "x", ""},
      {std::string(100000, '[') + std::string(100000, ']'), ""},
  };
  for (const Case& c : cases) {
    Result<Voicing> v = Voicing::parse_with(c.text, std::nullopt);
    ASSERT_FALSE(v.ok()) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(v.error(), c.message);
    }
  }
  Result<Voicing> syntax = Voicing::parse_with(R"({"velocities": [35, 61,)", std::nullopt);
  EXPECT_NE(syntax.error().find(" at line 1 column "), std::string::npos) << syntax.error();
}

TEST(VoicingParse, TopTextReplacesAndAddsNotesWhenItsLayersMatch) {
  const std::string base = fixture("voicing_base.json");
  // The layers are compared as numbers, so 124.0 matches 124. Key 90 is not in the base and is
  // added in key order.
  const Voicing top = parse_ok(base, fixture("voicing_top.json"));  // its last velocity is 124.0
  std::vector<int> keys;
  for (const auto& [k, note] : top.notes) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<int>{60, 63, 81, 84, 87, 90}));
  EXPECT_EQ(note_of(top, 81).amp_db[0][0], -1.0);
  EXPECT_EQ(note_of(top, 84).amp_db[0][0], -5.0);

  // The rows of a note belong to velocities by position, so notes measured at other layers cannot
  // be mixed into the base.
  Result<Voicing> three = Voicing::parse_with(base, fixture("voicing_top_three_layers.json"));
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error(), "the two voicing tables have different velocity layers");
  // Either text being broken fails the pair; a bad top does not leave the base alone as the
  // result.
  EXPECT_FALSE(Voicing::parse_with(base, std::string_view("{")).ok());
  EXPECT_FALSE(Voicing::parse_with("{", fixture("voicing_top.json")).ok());
}

TEST(VoicingParse, KeyTexts) {
  struct Case {
    const char* text;
    int key;  // -1: refused
    const char* message;
  };
  // A leading + and leading zeros are accepted; a minus, a space or a letter is not. Keys must fit
  // 0 to 255, and the digits are judged from left to right: 300x is already too large at its third
  // digit, before the x is reached.
  const Case cases[] = {
      {"21", 21, ""},          {"+7", 7, ""},
      {"007", 7, ""},          {"255", 255, ""},
      {"0", 0, ""},            {"", -1, "cannot parse integer from empty string"},
      {"+", -1, "invalid digit found in string"},
      {"-1", -1, "invalid digit found in string"},
      {"A0", -1, "invalid digit found in string"},
      {" 5", -1, "invalid digit found in string"},
      {"256", -1, "number too large to fit in target type"},
      {"300x", -1, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    Result<std::uint8_t> k = measured::key_number(c.text);
    if (c.key >= 0) {
      ASSERT_TRUE(k.ok()) << c.text;
      EXPECT_EQ(*k, c.key) << c.text;
    } else {
      ASSERT_FALSE(k.ok()) << c.text;
      EXPECT_EQ(k.error(), c.message) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Lookups

TEST(VoicingLookup, UpperBoundSearchCountsEntriesNotAbove) {
  // The count is also the index of the first entry above x, so count - 1 and count are the layers
  // on either side: 100 gives 3, between 91 and 124. A NaN compares false with each entry and
  // counts 0.
  const std::vector<double> list = {35, 61, 91, 124};
  const std::pair<double, std::size_t> cases[] = {
      {0, 0}, {35, 1}, {60.9, 1}, {61, 2}, {100, 3}, {124, 4}, {500, 4}, {NAN, 0}};
  for (const auto& [x, count] : cases) EXPECT_EQ(measured::upper_bound_count(list, x), count) << x;
  EXPECT_EQ(measured::upper_bound_count(std::span<const double>(), 3.0), 0u);
}

TEST(VoicingLookup, AmpInterpolatesLayersAndHoldsTheEnds) {
  const std::vector<double> vel = {35, 61, 91, 124};
  // Partial 1 at every layer; partial 2 at 61 only; partial 3 at 91 only.
  const LayerLevels layers = {{-10.0, std::nullopt},
                              {-8.0, -20.0},
                              {-6.0, std::nullopt, -20.0},
                              {-4.0}};
  struct Case {
    double velocity;
    std::uint32_t n;
    std::optional<double> db;
  };
  // Velocity 48 is half-way from 35 to 61, so -10 and -8 give -9. At 76 partial 2 is known at 61
  // only, and -35 is what a level 30 dB under the known -20 would give for the missing layer: (-20
  // - 50) / 2. Outside the layers the end one decides alone, so a partial it lacks has no level.
  // Partials count from 1, so n = 0 has none.
  const Case cases[] = {
      {20, 1, -10.0},   {35, 1, -10.0},  {127, 1, -4.0},  {124, 1, -4.0},
      {48, 1, -9.0},    {76, 2, -35.0},  {76, 3, -35.0},  {20, 2, std::nullopt},
      {0, 0, std::nullopt}, {76, 4, std::nullopt}, {127, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = Voicing::amp(layers, vel, c.velocity, c.n);
    ASSERT_EQ(got.has_value(), c.db.has_value()) << c.velocity << " n=" << c.n;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.db) << c.velocity << " n=" << c.n;
    }
  }
  EXPECT_EQ(Voicing::amp(layers, {}, 80, 1), -10.0);  // no velocities: the first layer
}

TEST(VoicingLookup, DecayLayerFollowsTheLogOfFrequency) {
  const Voicing v = parse_ok(fixture("voicing_base.json"));
  const NoteData& c4 = note_of(v, 60);
  // 100 Hz lies under partial 1 and takes its decay; 5000 Hz lies above the last partial and takes
  // the highest measured one. A layer index past the end has no decay.
  EXPECT_EQ(Voicing::decay_layer(c4, 0, 100.0), (Decay{1.0, 4.0, -10}));
  EXPECT_EQ(Voicing::decay_layer(c4, 1, 5000.0), (Decay{4.0, 2.0, -14}));
  EXPECT_EQ(Voicing::decay_layer(c4, 4, 300.0), std::nullopt);
  // Half-way in log frequency between partials 1 and 2.
  const std::optional<Decay> mid = Voicing::decay_layer(c4, 1, std::sqrt(261.6 * 523.2));
  ASSERT_TRUE(mid);
  // Rates and ratios are blended by their logarithms and after_db directly, so half-way gives a
  // geometric mean for the first two and an arithmetic one for the last.
  EXPECT_NEAR(mid->sigma_after, std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(mid->prompt_ratio, std::sqrt(12.0), 1e-12);
  EXPECT_NEAR(mid->after_db, -11.0, 1e-12);
  // Layer 2 skips its unmeasured partial 2: between partials 1 and 3.
  const std::optional<Decay> skip = Voicing::decay_layer(c4, 2, 523.2);
  ASSERT_TRUE(skip);
  // t = ln 2 / ln 3 = 0.631, since the gap runs from 261.6 to 784.8 Hz. That gives a sigma_after
  // of 1.5 * 4^0.631 = 3.60 and an after_db of -11 - 3.15 = -14.15.
  const double t = std::log(523.2 / 261.6) / std::log(784.8 / 261.6);
  EXPECT_NEAR(skip->sigma_after, 1.5 * std::pow(4.0, t), 1e-12);
  EXPECT_NEAR(skip->after_db, -11.0 - 5.0 * t, 1e-12);
}

TEST(VoicingLookup, DecayAtTakesTheLayerThatHasOne) {
  NoteData note;
  note.freq = {100.0};
  // The first layer has no decay. Velocity 48 takes the second layer's unchanged, unlike amp,
  // which lowers a level known on one side only. At 20 the first layer alone is asked, so there is
  // none. At 76, half-way from 61 to 91, sqrt(2 * 8) = 4 and (-4 - 8) / 2 = -6.
  note.decay = {{}, {Decay{2.0, 2.0, -4.0}}, {Decay{8.0, 8.0, -8.0}}};
  const std::vector<double> vel = {35, 61, 91};
  EXPECT_EQ(Voicing::decay_at(note, vel, 48, 100), (Decay{2.0, 2.0, -4.0}));  // lower missing
  EXPECT_EQ(Voicing::decay_at(note, vel, 20, 100), std::nullopt);             // first layer alone
  EXPECT_EQ(Voicing::decay_at(note, vel, 200, 100), (Decay{8.0, 8.0, -8.0}));
  const std::optional<Decay> mid = Voicing::decay_at(note, vel, 76, 100);
  ASSERT_TRUE(mid);
  EXPECT_NEAR(mid->sigma_after, 4.0, 1e-12);
  EXPECT_NEAR(mid->prompt_ratio, 4.0, 1e-12);
  EXPECT_NEAR(mid->after_db, -6.0, 1e-12);
}

TEST(VoicingLookup, PartialBlendsNeighbouringKeys) {
  const Voicing v = parse_ok(fixture("voicing_base.json"));
  struct Case {
    int key;
    double velocity;
    std::uint32_t n;
    std::optional<double> amp_db;
  };
  // Key 61 lies a third of the way from 60 to 63, so -10 and -12 give -10.667. A partial missing
  // in one neighbour leaves the other's level as it is; one that neither has, or n = 0, gives no
  // result.
  const Case cases[] = {
      {21, 35, 1, -10.0},           // below the first key: key 60
      {108, 35, 1, -5.0},           // above the last key: key 87
      {60, 61, 2, -20.0},           // a measured key: its own value
      {61, 35, 1, -10.0 - 2.0 / 3}, // a third of the way to key 63
      {61, 61, 2, -20.0},           // key 63 lacks partial 2: key 60 unchanged
      {61, 35, 0, std::nullopt},
      {61, 35, 9, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto m = v.partial(static_cast<std::uint8_t>(c.key), c.velocity, c.n, 300.0);
    ASSERT_EQ(m.has_value(), c.amp_db.has_value()) << c.key << " n=" << c.n;
    if (m) {
      EXPECT_NEAR(m->amp_db, *c.amp_db, 1e-12) << c.key << " n=" << c.n;
    }
  }
  // Decay of key 61 between key 60 (layer 0 at 100 Hz: 1, 4, -10) and key 63 (1.2, 2, -9).
  const auto m = v.partial(61, 35, 1, 100.0);
  ASSERT_TRUE(m);
  // A third of the way, sigma_after has gone from 1 to 1.063, prompt_ratio from 4 to 3.175 and
  // after_db from -10 to -9.667.
  EXPECT_NEAR(m->sigma_after, std::pow(1.2, 1.0 / 3), 1e-12);
  EXPECT_NEAR(m->prompt_ratio, 4.0 * std::pow(0.5, 1.0 / 3), 1e-12);
  EXPECT_NEAR(m->after_db, -10.0 + 1.0 / 3, 1e-12);
  const auto own = v.partial(63, 35, 1, 311.1);
  ASSERT_TRUE(own);
  EXPECT_NEAR(own->sigma_after, 1.2, 1e-14);
  EXPECT_NEAR(own->prompt_ratio, 2.0, 1e-14);
  EXPECT_EQ(own->amp_db, -12.0);
}

// ---------------------------------------------------------------------------------------------
// Derived tables

TEST(VoicingDerived, CleanedRemovesOnlyPlaceholders) {
  const Voicing v = parse_ok(fixture("voicing_base.json"));
  // A placeholder level takes its decay with it, at the same layer and partial. The whole tables
  // are compared, so a change anywhere else would show.
  const Voicing c = Voicing::cleaned(v);
  Voicing expected = v;
  expected.notes[0].second.amp_db[0][2].reset();  // key 60, layer 35, partial 3 at -355 dB
  expected.notes[0].second.decay[0][2].reset();
  EXPECT_EQ(c, expected);
}

TEST(VoicingDerived, EvenedAveragesTopKeyDecaysWithTheirNeighbours) {
  const Voicing v = parse_ok(fixture("voicing_base.json"));
  const Voicing e = Voicing::evened(v);
  // Only the high notes are averaged: 63 stays as it is, though it still counts as a neighbour of
  // 81. Neighbours are adjacent notes of the table, whatever the gap between their keys.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(e.notes[i], v.notes[i]);  // keys 60 and 63
  EXPECT_EQ(e.velocities, v.velocities);
  struct Case {
    int key;
    // prompt_rate is sigma_after * prompt_ratio, and the averaging is done on that product, not on
    // the ratio. after_db is a plain weighted mean: for 81 it is -6 / 2 - 9 / 4 - 2 / 4 = -5.75.
    double sigma, prompt_rate, after_db;
  };
  // Weights 1/2 for the key, 1/4 for each neighbour present; rates as geometric means.
  const Case cases[] = {
      // 81: itself (2, rate 4, -6), 63 (1.2, rate 2.4, -9), 84 (8, rate 64, -2)
      {81, std::pow(2.0, 0.5) * std::pow(1.2, 0.25) * std::pow(8.0, 0.25),
       std::pow(4.0, 0.5) * std::pow(2.4, 0.25) * std::pow(64.0, 0.25), -5.75},
      // 84 reads its neighbours from the source, not from the evened 81.
      {84, 8.0, 32.0, -5.0},
      // 87: itself (32, rate 64, -10) and 84 (8, rate 64, -2), weights 2/3 and 1/3.
      {87, std::pow(32.0, 2.0 / 3) * std::pow(8.0, 1.0 / 3), 64.0, -22.0 / 3},
  };
  // From the source, the after_db of 84 is -1 - 1.5 - 2.5 = -5; reading the already evened 81
  // would give -4.94. Key 87 has one neighbour, so the weights 1/2 and 1/4 are scaled up to 2/3
  // and 1/3.
  for (const Case& c : cases) {
    const Decay& d = *note_of(e, c.key).decay[0][0];
    EXPECT_NEAR(d.sigma_after, c.sigma, 1e-9 * c.sigma) << c.key;
    EXPECT_NEAR(d.sigma_after * d.prompt_ratio, c.prompt_rate, 1e-9 * c.prompt_rate) << c.key;
    EXPECT_NEAR(d.after_db, c.after_db, 1e-12) << c.key;
    EXPECT_EQ(note_of(e, c.key).amp_db, note_of(v, c.key).amp_db);
  }
}

// The averages are limited. Key 81 has only 82 beside it, so weights 2/3 and 1/3 give a prompt
// ratio of 0.25^(1/3) = 0.63 and an after_db of 4 / 3; they are held at 1 and 0. A zero rate has
// no finite logarithm to average, so the decay of key 83 passes through unchanged.
TEST(VoicingDerived, EvenedHoldsPromptRatioAndTakeoverLevel) {
  Voicing v;
  v.velocities = {35};
  NoteData own, next;
  own.freq = next.freq = {1000};
  own.decay = {{Decay{1.0, 1.0, 0.0}}};
  next.decay = {{Decay{1.0, 0.25, 4.0}}};
  NoteData zero = own;
  zero.decay = {{Decay{0.0, 1.0, -3.0}}};  // a zero rate is left as it is
  v.notes = {{81, own}, {82, next}, {83, zero}};
  const Voicing e = Voicing::evened(v);
  EXPECT_EQ(*e.notes[0].second.decay[0][0], (Decay{1.0, 1.0, 0.0}));
  EXPECT_EQ(*e.notes[2].second.decay[0][0], (Decay{0.0, 1.0, -3.0}));
}

// ---------------------------------------------------------------------------------------------
// Touch table

TEST(TouchTable, OffsetsFollowStrengthAndFadeAtTheTop) {
  Result<voicing::Touch> t = voicing::Touch::parse(fixture("touch.json"));
  ASSERT_TRUE(t.ok()) << t.error();
  struct Case {
    int key;
    double strength;
    std::uint32_t n;
    double db;
  };
  // The offset is gone at strength 35 and stays 0 above it; -0.65 at 31.5 is on the way there.
  // Strength 24 reads the mean of two entries, (-4.8 - 1.3) / 2 = -3.05. Keys outside 21 to 108
  // and partial 0 give 0 instead of an end value.
  const Case cases[] = {
      {60, 15, 3, -6.35},  {60, 31.5, 3, -0.65}, {60, 35, 3, 0.0},   {60, 100, 3, 0.0},
      {60, 3, 3, -11.1},   {60, 5, 45, -28.4},   {60, 5, 1, 0.8},    {60, 28, 6, -4.5},
      {21, 5, 40, -40.1},  {21, 15, 1, -1.0},     {20, 5, 1, 0.0},    {109, 5, 1, 0.0},
      {60, 5, 0, 0.0},     {60, 24, 3, (-4.8 + -1.3) / 2},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(t->db(static_cast<std::uint8_t>(c.key), c.strength, c.n), c.db, 1e-12)
        << c.key << " at " << c.strength << " n=" << c.n;
  }
}

TEST(TouchTable, NeedsEightyEightRowsAndVelocities) {
  // One row per key from 21 to 108 makes 88, so with 87 a key would have no offsets.
  EXPECT_FALSE(voicing::Touch::parse(fixture("touch_87_rows.json")).ok());
  EXPECT_FALSE(voicing::Touch::parse(fixture("touch_no_velocities.json")).ok());
  EXPECT_FALSE(voicing::Touch::parse(R"({"velocities": [5], "db": []})").ok());
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(TableText, OverrideFileElseBuiltIn) {
  const char* var = "MELVARK_TEST_TABLE_TEXT";
  const std::string ping_text(*builtin_table_text(BuiltinTable::Ping));
  // table_text reads the variable anew on each call, so this test can change it within one
  // process. A value inherited from the environment is cleared first.
  unsetenv(var);
  EXPECT_EQ(measured::table_text(var, BuiltinTable::VoicingBase),
            std::string(*builtin_table_text(BuiltinTable::VoicingBase)));
  EXPECT_EQ(measured::table_text(nullptr, BuiltinTable::Residual),
            std::string(*builtin_table_text(BuiltinTable::Residual)));
  // A table the program does not carry has no text without a file.
  EXPECT_EQ(measured::table_text(var, BuiltinTable::VoicingEvery), std::nullopt);
  // The text is handed on without asking which table it holds: the ping file also serves the
  // every-key table.
  setenv(var, fixture_path("ping.json").c_str(), 1);
  EXPECT_EQ(measured::table_text(var, BuiltinTable::Ping), fixture("ping.json"));
  EXPECT_EQ(measured::table_text(var, BuiltinTable::VoicingEvery), fixture("ping.json"));
  // An empty value, a missing file and a directory count as unreadable. Each falls back to the
  // built-in text, or to no text for the table that has none.
  for (const std::string& unreadable :
       {std::string(), fixture_path("no_such_file.json"), std::string(MELVARK_TEST_DATA_DIR)}) {
    setenv(var, unreadable.c_str(), 1);
    EXPECT_EQ(measured::table_text(var, BuiltinTable::Ping), ping_text) << unreadable;
    EXPECT_EQ(measured::table_text(var, BuiltinTable::VoicingEvery), std::nullopt) << unreadable;
  }
  // A file that is not UTF-8, and a value that is not, count as unreadable and unset.
  const testing::TempDir dir;
  const std::string latin1 = dir.file("latin1.json");
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before it
  // is read. 0xE9 followed by a quote is not valid UTF-8.
  std::ofstream(latin1, std::ios::binary) << "{\"a\": \"\xE9\"}";
  setenv(var, latin1.c_str(), 1);
  EXPECT_EQ(measured::table_text(var, BuiltinTable::Ping), ping_text);
  EXPECT_EQ(measured::table_text(var, BuiltinTable::VoicingEvery), std::nullopt);
  setenv(var, "\xFF\xFE", 1);
  EXPECT_EQ(measured::table_text(var, BuiltinTable::Ping), ping_text);
  EXPECT_EQ(measured::table_text(var, BuiltinTable::VoicingEvery), std::nullopt);
  unsetenv(var);
}

TEST(TableText, OnlyRegularFilesOfAtMost64MegabytesAreRead) {
  // A device or a FIFO would never end or never start; a huge file is no table. Each is taken
  // as unreadable, at once (the every-key table has no built-in text to fall back on).
  const char* var = "MELVARK_TEST_TABLE_TEXT";
  testing::TempDir dir;
  const std::string fifo = dir.file("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.file("huge.json");
  {
    std::ofstream out(huge, std::ios::binary);
    out << "[]";
  }
  // truncate lengthens the file to 67108865 bytes, one over the limit, without writing them out;
  // the added bytes read as zeros.
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{64} << 20) + 1), 0);
  const std::string largest = dir.file("largest.json");
  {
    std::ofstream out(largest, std::ios::binary);
    out << "[]";
  }
  ASSERT_EQ(::truncate(largest.c_str(), off_t{64} << 20), 0);
  for (const std::string& unreadable : {std::string("/dev/zero"), fifo, huge}) {
    setenv(var, unreadable.c_str(), 1);
    EXPECT_EQ(measured::table_text(var, BuiltinTable::VoicingEvery), std::nullopt) << unreadable;
  }
  // Exactly 64 MB is still read (it does not parse as a table, but that is its reader's call).
  setenv(var, largest.c_str(), 1);
  const std::optional<std::string> text = measured::table_text(var, BuiltinTable::VoicingEvery);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), std::size_t{64} << 20);
  unsetenv(var);
}

TEST(VoicingLoading, WithoutVariablesEveryTableIsTheBuiltInText) {
  // The program carries every voicing text but the every-key one.
  expect_in_fresh_process({}, [] {
    Failures f;
    const std::string_view base = *builtin_table_text(BuiltinTable::VoicingBase);
    const Voicing* c5 = Voicing::c5();
    // The null test short-circuits the comparison, so an absent table is reported by name instead
    // of being dereferenced.
    f.expect(c5 != nullptr && *c5 == *Voicing::parse_with(base, std::nullopt), "c5");
    const Voicing* top = Voicing::c5_top_b();
    f.expect(top != nullptr &&
                 *top == *Voicing::parse_with(base, builtin_table_text(BuiltinTable::VoicingTopB)),
             "c5_top_b");
    // These tables need only exist here; the override test compares their content against tables
    // made from the fixtures.
    for (auto get : {&Voicing::c5_top, &Voicing::c5_clean, &Voicing::c5_evened,
                     &Voicing::c5_top_clean, &Voicing::c5_top_evened, &Voicing::c5_clean_evened,
                     &Voicing::c5_top_b_evened, &Voicing::c5_top_clean_evened}) {
      f.expect(get() != nullptr, "a voicing table is absent");
    }
    f.expect(Voicing::every_key() == nullptr, "every_key present");
    const voicing::Touch* touch = voicing::Touch::table();
    f.expect(touch != nullptr &&
                 *touch == *voicing::Touch::parse(*builtin_table_text(BuiltinTable::Touch)),
             "touch");
    return f.text;
  });
}

TEST(VoicingLoading, OverrideFilesMakeEveryTable) {
  expect_in_fresh_process(
      {{"MELVARK_VOICING", fixture_path("voicing_base.json")},
       {"MELVARK_VOICING_TOP", fixture_path("voicing_top.json")},
       {"MELVARK_VOICING_TOP_B", fixture_path("voicing_top_b.json")},
       {"MELVARK_VOICING_EVERY", fixture_path("voicing_every.json")},
       {"MELVARK_TOUCH", fixture_path("touch.json")}},
      [] {
        Failures f;
        const std::string base = fixture("voicing_base.json");
        // The expected tables are parsed straight from the same files, without the variables, and
        // the derived ones are made by applying cleaned and evened to them.
        const Voicing c5 = *Voicing::parse_with(base, std::nullopt);
        const Voicing top = *Voicing::parse_with(base, fixture("voicing_top.json"));
        const Voicing top_b = *Voicing::parse_with(base, fixture("voicing_top_b.json"));
        auto same = [&](const Voicing* got, const Voicing& want, const char* name) {
          f.expect(got != nullptr && *got == want, name);
        };
        same(Voicing::c5(), c5, "c5");
        same(Voicing::c5_top(), top, "c5_top");
        same(Voicing::c5_top_b(), top_b, "c5_top_b");
        same(Voicing::every_key(), *Voicing::parse_with(fixture("voicing_every.json"), std::nullopt),
             "every_key");
        same(Voicing::c5_clean(), Voicing::cleaned(c5), "c5_clean");
        same(Voicing::c5_evened(), Voicing::evened(c5), "c5_evened");
        same(Voicing::c5_top_clean(), Voicing::cleaned(top), "c5_top_clean");
        same(Voicing::c5_top_evened(), Voicing::evened(top), "c5_top_evened");
        // Cleaning comes first, so that the decays of placeholder partials are gone before evened
        // averages neighbouring keys.
        same(Voicing::c5_clean_evened(), Voicing::evened(Voicing::cleaned(c5)), "c5_clean_evened");
        same(Voicing::c5_top_b_evened(), Voicing::evened(top_b), "c5_top_b_evened");
        same(Voicing::c5_top_clean_evened(), Voicing::evened(Voicing::cleaned(top)),
             "c5_top_clean_evened");
        // The address must be the same, not just the content: callers share one table.
        f.expect(Voicing::c5() == Voicing::c5(), "c5 is one table");
        const voicing::Touch* touch = voicing::Touch::table();
        f.expect(touch != nullptr && *touch == *voicing::Touch::parse(fixture("touch.json")), "touch");
        return f.text;
      });
}

TEST(VoicingLoading, BrokenBaseFileLeavesEveryBaseTableAbsent) {
  expect_in_fresh_process(
      {{"MELVARK_VOICING", fixture_path("broken.json")},
       {"MELVARK_VOICING_TOP", fixture_path("voicing_top.json")},
       {"MELVARK_VOICING_TOP_B", fixture_path("voicing_top_b.json")},
       {"MELVARK_VOICING_EVERY", fixture_path("voicing_every.json")},
       {"MELVARK_TOUCH", fixture_path("touch_87_rows.json")}},
      [] {
        Failures f;
        // A file that can be read but not parsed does not fall back to the built-in text. The tops
        // are laid over the base, and the cleaned and evened tables derive from it, so all ten go
        // with it; every_key has its own file and stays.
        for (auto get : {&Voicing::c5, &Voicing::c5_top, &Voicing::c5_top_b, &Voicing::c5_clean,
                         &Voicing::c5_evened, &Voicing::c5_top_clean, &Voicing::c5_top_evened,
                         &Voicing::c5_clean_evened, &Voicing::c5_top_b_evened,
                         &Voicing::c5_top_clean_evened}) {
          f.expect(get() == nullptr, "a base voicing table is present");
        }
        f.expect(Voicing::every_key() != nullptr, "every_key absent");
        f.expect(voicing::Touch::table() == nullptr, "touch with 87 rows present");
        return f.text;
      });
}

TEST(VoicingLoading, TopFileWithOtherLayersLeavesOnlyItsTablesAbsent) {
  expect_in_fresh_process(
      {{"MELVARK_VOICING", fixture_path("voicing_base.json")},
       {"MELVARK_VOICING_TOP", fixture_path("voicing_top_three_layers.json")},
       {"MELVARK_VOICING_TOP_B", fixture_path("voicing_top_b.json")}},
      [] {
        Failures f;
        // The absence spreads only along the derivation: the three tables made from c5_top fall
        // with it, while c5 and the top_b tables do not depend on it.
        f.expect(Voicing::c5_top() == nullptr, "c5_top present");
        f.expect(Voicing::c5_top_clean() == nullptr, "c5_top_clean present");
        f.expect(Voicing::c5_top_evened() == nullptr, "c5_top_evened present");
        f.expect(Voicing::c5_top_clean_evened() == nullptr, "c5_top_clean_evened present");
        f.expect(Voicing::c5() != nullptr, "c5 absent");
        f.expect(Voicing::c5_top_b() != nullptr, "c5_top_b absent");
        f.expect(Voicing::c5_top_b_evened() != nullptr, "c5_top_b_evened absent");
        return f.text;
      });
}

TEST(VoicingLoading, SettledTablesIgnoreLaterChangesOfTheVariables) {
  expect_in_fresh_process({{"MELVARK_VOICING", fixture_path("voicing_base.json")}}, [] {
    Failures f;
    const Voicing* first = Voicing::c5();
    // The variable now names a file that does not parse, so a second read would give null; the
    // same pointer shows that the first result is kept.
    setenv("MELVARK_VOICING", fixture_path("broken.json").c_str(), 1);
    f.expect(first != nullptr && Voicing::c5() == first, "c5 changed");
    // A derived table first asked for now still derives from the settled source.
    f.expect(Voicing::c5_evened() != nullptr, "c5_evened absent");
    return f.text;
  });
}

TEST(VoicingLoading, ConcurrentFirstCallsShareOneTable) {
  expect_in_fresh_process({{"MELVARK_VOICING", fixture_path("voicing_base.json")}}, [] {
    Failures f;
    // The slots exist before a thread starts and each thread writes its own, so the vector does
    // not grow under them and no lock is needed.
    std::vector<const Voicing*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] {
        // Even threads first ask for a derived table, which needs c5 while other threads may be
        // making it. That result is then replaced, as only the address of c5 is compared.
        seen[i] = i % 2 == 0 ? Voicing::c5_clean_evened() : Voicing::c5();
        if (i % 2 == 0) seen[i] = Voicing::c5();
      });
    }
    for (std::thread& t : threads) t.join();
    for (const Voicing* s : seen) f.expect(s != nullptr && s == seen[0], "threads saw different tables");
    return f.text;
  });
}

}  // namespace
}  // namespace melvark
