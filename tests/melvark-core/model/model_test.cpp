// The piano model and its note model: construction rules with closed forms, edge cases, and
// invariants of the note spec over the whole keyboard. Every test process points the measured
// tables at small synthetic files first, so the measured paths run too; `tone_match` 0 gives
// the rule-only note that the built-in (table-less) program plays.
#include "melvark-core/model/model.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "melvark-core/model/ping.h"
#include "melvark-core/model/residual.h"
#include "melvark-core/model/voicing.h"
#include "test_util.h"

namespace melvark {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Synthetic measured tables, written once per test process before any note loads them.

double partial_freq(int key, int n) {
  return n * 440.0 * std::exp2((key - 69) / 12.0) * std::sqrt(1.0 + 0.0004 * n * n);
}

json voicing_text(int first_key, int last_key, int step, int partials_at_bottom, bool gaps) {
  json notes = json::object();
  for (int key = first_key; key <= last_key; key += step) {
    const int count = std::max(3, partials_at_bottom - (key - first_key) / 2);
    json freq = json::array(), amp = json::array(), decay = json::array();
    for (int n = 1; n <= count; ++n) freq.push_back(partial_freq(key, n));
    for (int layer = 0; layer < 4; ++layer) {
      json a = json::array(), d = json::array();
      for (int n = 1; n <= count; ++n) {
        if (gaps && layer == 0 && n % 7 == 3) {
          a.push_back(nullptr);
          d.push_back(nullptr);
          continue;
        }
        if (gaps && key == 33 && n == 5) {  // the placeholder of an unmeasured partial
          a.push_back(-355.0);
          d.push_back({{"sigma_after", 0.0253}, {"prompt_ratio", 1}, {"after_db", 0}});
          continue;
        }
        a.push_back(-8.0 * std::log2(n) - 12.0 + 3.0 * layer - (n % 4 == 2 ? 9.0 : 0.0));
        d.push_back({{"sigma_after", 0.4 + 0.06 * n + 0.04 * (key - 21) + 0.1 * (n % 3)},
                     {"prompt_ratio", 2.5 + (n % 5)},
                     {"after_db", -10.0 - (n % 6)}});
      }
      amp.push_back(a);
      decay.push_back(d);
    }
    notes[std::to_string(key)] = {{"freq", freq}, {"amp_db", amp}, {"decay", decay}};
  }
  return {{"velocities", {35, 61, 91, 124}}, {"notes", notes}};
}

json key_rows(std::size_t layers, double base) {
  json rows = json::array();
  for (int k = 0; k < 88; ++k) {
    json row = json::array();
    for (std::size_t l = 0; l < layers; ++l) row.push_back(base + 0.05 * (k % 9) - 0.3 * l);
    rows.push_back(row);
  }
  return rows;
}

json tone_text(bool with_level) {
  json db = json::array(), level = json::array();
  const std::vector<int> keys = {21, 45, 69, 93, 108};
  for (std::size_t k = 0; k < keys.size(); ++k) {
    json per_vel = json::array(), lv = json::array();
    for (int v = 0; v < 2; ++v) {
      per_vel.push_back({0.0, -1.0 - k, -3.0 + v, -6.0 - k, -9.0});
      lv.push_back(-2.0 + k + v);
    }
    db.push_back(per_vel);
    level.push_back(lv);
  }
  json out = {{"keys", keys}, {"velocities", {35, 91}}, {"ratios", {1, 2, 4, 8, 16}}, {"db", db}};
  if (with_level) out["level"] = level;
  return out;
}

json ring_text() {
  json late = json::array(), after = json::array();
  for (int k = 0; k < 88; ++k) {
    json layers = json::array();
    for (int l = 0; l < 2; ++l) {
      json row = json::array();
      for (int n = 1; n <= 12; ++n) {
        if (n == 4) {
          row.push_back(nullptr);  // a partial the ring table lacks
        } else {
          row.push_back(-0.5 - 0.3 * n - 0.05 * k - 0.2 * l);
        }
      }
      layers.push_back(row);
    }
    late.push_back(layers);
    after.push_back({-2.0 + 0.02 * k, -1.0});
  }
  return {{"velocities", {50, 91}}, {"late", late}, {"after", after}};
}

json touch_text() {
  json rows = json::array();
  for (int k = 0; k < 88; ++k) {
    json layers = json::array();
    for (int l = 0; l < 4; ++l) {
      json row = json::array();
      for (int n = 1; n <= 10; ++n) row.push_back(-0.5 * (4 - l) - 0.1 * n);
      layers.push_back(row);
    }
    rows.push_back(layers);
  }
  return {{"velocities", {5, 10, 20, 28}}, {"top", 35}, {"db", rows}};
}

json ping_text() {
  json notes = json::object();
  for (int key : {33, 63, 90}) {
    json layers = json::array();
    for (int l = 0; l < 4; ++l) {
      layers.push_back({nullptr, json::array({-30.0 + 3 * l, 0.4}), json::array({-35.0, 0.3}),
                        json::array({-40.0, 0.2}), nullptr});
    }
    notes[std::to_string(key)] = layers;
  }
  return {{"velocities", {35, 61, 91, 124}},
          {"bands", {{1500, 2500}, {2500, 4000}, {4000, 6000}, {6000, 8500}, {8500, 11000}}},
          {"notes", notes}};
}

json ring_tone_text() {
  json rows = json::array();
  for (int k = 0; k < 88; ++k) {
    json row = json::array();
    for (int i = 0; i < 12; ++i) row.push_back(i == 0 ? 0.0 : -0.5 * i + (k % 3));
    rows.push_back(row);
  }
  return {{"partials", rows}};
}

// The tables are the same for every process of this program, and CTest runs each case in a
// process of its own: the first process writes them into a folder named after the program's
// size and modification time, and the others point at it. Each writer fills a folder of its own
// and renames it into place, so a reader never sees a half-written table; a writer that loses the
// race to another drops its copy, which held the same text.
struct SyntheticTables {
  SyntheticTables() {
    struct stat program {};
    if (::stat("/proc/self/exe", &program) != 0) std::abort();
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() /
                         fmt::format("melvark-model-tables-{}-{}.{}", program.st_size,
                                     program.st_mtim.tv_sec, program.st_mtim.tv_nsec);
    const std::pair<const char*, const char*> files[] = {
        {"MELVARK_VOICING", "base.json"},        {"MELVARK_VOICING_TOP", "top.json"},
        {"MELVARK_VOICING_TOP_B", "top_b.json"}, {"MELVARK_VOICING_EVERY", "every.json"},
        {"MELVARK_TOUCH", "touch.json"},         {"MELVARK_STRIKE", "strike.json"},
        {"MELVARK_REGULATION", "regulation.json"}, {"MELVARK_TOP_LEVEL", "top_level.json"},
        {"MELVARK_TONE_MATCH", "tone.json"},     {"MELVARK_TONE_EVEN", "tone_even.json"},
        {"MELVARK_RING", "ring.json"},           {"MELVARK_RING_B", "ring_b.json"},
        {"MELVARK_RING_TONE", "ring_tone.json"}, {"MELVARK_PING", "ping.json"}};
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) write(dir);
    for (const auto& [variable, name] : files) ::setenv(variable, (dir / name).c_str(), 1);
  }

  static void write(const std::filesystem::path& dir) {
    std::string draft = dir.string() + ".XXXXXX";
    if (::mkdtemp(draft.data()) == nullptr) std::abort();
    auto put = [&](const char* name, const json& text) {
      std::ofstream(std::filesystem::path(draft) / name) << text.dump();
    };
    put("base.json", voicing_text(21, 105, 6, 40, true));
    put("top.json", voicing_text(81, 105, 3, 6, false));
    put("top_b.json", voicing_text(81, 105, 3, 5, false));
    put("every.json", voicing_text(21, 80, 1, 30, false));
    put("touch.json", touch_text());
    put("strike.json", {{"velocities", {35, 62, 86, 112}}, {"db", key_rows(4, 2.0)}});
    put("regulation.json", {{"velocities", {35, 62, 86, 112}}, {"db", key_rows(4, 0.5)}});
    put("top_level.json", {{"velocities", {35, 62, 86, 112}}, {"db", key_rows(4, -1.0)}});
    put("tone.json", tone_text(true));
    put("tone_even.json", tone_text(false));
    put("ring.json", ring_text());
    put("ring_b.json", ring_text());
    put("ring_tone.json", ring_tone_text());
    put("ping.json", ping_text());
    std::error_code ec;
    if (::rename(draft.c_str(), dir.c_str()) != 0) std::filesystem::remove_all(draft, ec);
  }
};

// Set before main, so no table can have loaded from the built-in texts.
const SyntheticTables tables;

// ---------------------------------------------------------------------------------------------
// Helpers

Params with(std::initializer_list<std::pair<const char*, double>> settings) {
  Params p;
  for (const auto& [name, value] : settings) {
    const Status s = p.set(name, value);
    EXPECT_TRUE(s.ok()) << name;
  }
  return p;
}

// Bit-for-bit equality, so that -0.0 against 0.0 or two NaNs are told apart as they should be.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

::testing::AssertionResult identical(const NoteSpec& a, const NoteSpec& b) {
  if (a.partials.size() != b.partials.size()) {
    return ::testing::AssertionFailure()
           << "partial counts " << a.partials.size() << " and " << b.partials.size();
  }
  for (std::size_t i = 0; i < a.partials.size(); ++i) {
    const Partial& x = a.partials[i];
    const Partial& y = b.partials[i];
    if (!same_bits(x.freq, y.freq) || !same_bits(x.amp, y.amp) || !same_bits(x.decay, y.decay) ||
        !same_bits(x.damped, y.damped) || !same_bits(x.phase, y.phase)) {
      return ::testing::AssertionFailure() << "partial " << i << " differs";
    }
  }
  if (a.strands != b.strands || a.voices != b.voices) {
    return ::testing::AssertionFailure() << "byte lists differ";
  }
  const double sa[] = {a.rise,    a.onset,       a.knock_level, a.knock_time, a.impact_level,
                       a.contact, a.impact_time, a.pan,         a.damper};
  const double sb[] = {b.rise,    b.onset,       b.knock_level, b.knock_time, b.impact_level,
                       b.contact, b.impact_time, b.pan,         b.damper};
  for (std::size_t i = 0; i < std::size(sa); ++i) {
    if (!same_bits(sa[i], sb[i]))
      return ::testing::AssertionFailure() << "scalar " << i << " differs";
  }
  if (a.noise.has_value() != b.noise.has_value() ||
      (a.noise &&
       (!same_bits(a.noise->level, b.noise->level) || !same_bits(a.noise->band, b.noise->band) ||
        !same_bits(a.noise->time, b.noise->time)))) {
    return ::testing::AssertionFailure() << "noise differs";
  }
  if (a.residual != b.residual) return ::testing::AssertionFailure() << "residual differs";
  return ::testing::AssertionSuccess();
}

constexpr double kRate = 48000;
const NoteQuality kQualities[] = {kDraftNote, kRegularNote, kFinalNote};

// ---------------------------------------------------------------------------------------------
// Construction

TEST(ModelTuning, KeyA4IsExactlyTheConcertPitch) {
  for (double tuning_model : {0.0, 1.0}) {
    for (double tuning : {415.0, 440.0, 466.0}) {
      for (double stretch : {0.0, 1.0, 1.5}) {
        Model m(with({{"tuning_model", tuning_model}, {"tuning", tuning}, {"stretch", stretch}}),
                kRate, 3);
        EXPECT_EQ(m.fundamental(48), tuning) << tuning_model << " " << stretch;
        EXPECT_EQ(m.stretch().empty(), tuning_model < 0.5);
      }
    }
  }
}

TEST(ModelTuning, StretchZeroIsEqualTemperament) {
  for (double tuning_model : {0.0, 1.0}) {
    Model m(with({{"tuning_model", tuning_model}, {"stretch", 0}}), kRate, 3);
    for (std::size_t k = 0; k < kPianoKeys; ++k) {
      EXPECT_DOUBLE_EQ(m.fundamental(k), 440.0 * std::exp2((static_cast<double>(k) - 48.0) / 12.0));
    }
  }
}

TEST(ModelTuning, StretchedOctavesAreWideBothWays) {
  for (double tuning_model : {0.0, 1.0}) {
    Model m(with({{"tuning_model", tuning_model}}), kRate, 3);
    // Each octave is wider than 2:1, toward the bass and toward the treble.
    for (std::size_t k = 0; k + 12 < kPianoKeys; k += 5) {
      EXPECT_GT(m.fundamental(k + 12) / m.fundamental(k), 2.0) << k;
    }
    EXPECT_LT(m.fundamental(0), 27.5);
    EXPECT_GT(m.fundamental(87), 4186.009);
  }
}

TEST(ModelTuning, InharmonicityFollowsThePianoSize) {
  // The size factor h(k) against the full-size piano, at chosen keys.
  struct Case {
    double size;
    std::size_t key;
    double factor;
  };
  const Case cases[] = {
      {1.0, 0, 1.0},
      {1.0, 60, 1.0},
      {0.0, 0, 2.4},
      {0.0, 20, 2.4},
      {0.0, 87, 0.75},
      {0.0, 45, 1.0 - 0.25 * 0.75},
      {1.5, 87, std::pow(0.75, 1.6 * -0.5)},
  };
  Model full(with({{"size", 1}}), kRate, 1);
  for (const Case& c : cases) {
    Model m(with({{"size", c.size}}), kRate, 1);
    EXPECT_NEAR(m.inharmonicity_of(c.key) / full.inharmonicity_of(c.key), c.factor, 1e-12)
        << c.size << " " << c.key;
  }
  EXPECT_NEAR(full.inharmonicity_of(24), std::pow(10.0, -4.06), 1e-18);
}

TEST(ModelUnison, DetuneListsHaveOneEntryPerString) {
  Model m(Params(), kRate, 11);
  for (std::size_t k = 0; k < kPianoKeys; ++k) {
    const std::size_t expected = k < 8 ? 1 : k < 28 ? 2 : 3;
    EXPECT_EQ(m.detunes(k).size(), expected) << k;
    EXPECT_EQ(strings_of_key(k), expected);
  }
}

TEST(ModelUnison, ZeroUnisonIsInTuneUntilThePianoAges) {
  Model still(with({{"unison", 0}, {"age", 0}}), kRate, 11);
  Model aged(with({{"unison", 0}, {"age", 1}, {"seed", 5}}), kRate, 11);
  double aged_spread = 0;
  for (std::size_t k = 0; k < kPianoKeys; ++k) {
    for (double c : still.detunes(k)) EXPECT_EQ(c, 0.0) << k;
    for (double c : aged.detunes(k)) aged_spread = std::max(aged_spread, std::abs(c));
  }
  EXPECT_GT(aged_spread, 0.1);
}

TEST(ModelUnison, OuterStringsSpreadAroundTheMiddle) {
  // With the random part evened away the three strings sit at -w/2, 0, +w/2.
  Model m(with({{"unison", 2}, {"even_keys", 1}, {"unison_register", 0}}), kRate, 11);
  for (std::size_t k : {30u, 60u, 87u}) {
    const auto& c = m.detunes(k);
    EXPECT_NEAR(c[0] + c[2] - 2 * c[1], 0.0, 4 * 3.465 * 2 * 0.25 * 0.15);
    EXPECT_LT(c[0], c[2]);
  }
}

TEST(ModelSoundboard, LowestModeFollowsTheSize) {
  struct Case {
    double size;
    double lowest_hz;
  };
  for (const Case c : {Case{1.0, 50.0}, Case{1.5, 50.0}, Case{0.0, 90.0}, Case{0.5, 70.0}}) {
    Model m(with({{"size", c.size}}), kRate, 21);
    const Soundboard& board = m.soundboard();
    ASSERT_FALSE(board.modes.empty());
    EXPECT_DOUBLE_EQ(board.modes.front().freq_hz, c.lowest_hz);
    EXPECT_LT(board.modes.back().freq_hz, 6000.0);
    for (std::size_t i = 1; i < board.modes.size(); ++i) {
      EXPECT_GT(board.modes[i].freq_hz, board.modes[i - 1].freq_hz);
    }
  }
}

TEST(ModelSoundboard, ResponseIsALocalRippleOnTheLogGrid) {
  Model m(Params(), kRate, 21);
  const Soundboard& board = m.soundboard();
  ASSERT_EQ(board.response.size(), 1200u);
  EXPECT_DOUBLE_EQ(board.response.front().first, std::log2(25.0));
  EXPECT_NEAR(board.response.back().first, std::log2(20000.0), 1e-12);
  for (const auto& [x, gain] : board.response) {
    EXPECT_TRUE(std::isfinite(gain) && gain > 0) << x;
  }
  // Held at the ends, and exact on the grid.
  EXPECT_EQ(board.at(0.0), board.response.front().second);
  EXPECT_EQ(board.at(20.0), board.response.back().second);
  EXPECT_DOUBLE_EQ(board.at(board.response[600].first), board.response[600].second);
}

TEST(ModelGains, TopKeysAimUpTo13DbLower) {
  Model m(Params(), kRate, 1);
  for (std::size_t k : {0u, 30u, 58u, 70u, 87u}) {
    const double energy = m.rule_energy(k, m.hammer(k, 0.75, false));
    const double db = 20.0 * std::log10(m.gain(k) * std::sqrt(energy));
    const double expected = -13.0 * std::max(0.0, (static_cast<double>(k) - 58.0) / 29.0);
    EXPECT_NEAR(db, expected, 1e-9) << k;
  }
}

TEST(ModelCharacter, SeedZeroGivesANeutralPiano) {
  for (double knobs : {0.0, 1.0}) {
    Model m(with({{"seed", 0}, {"variation_seed", 0}, {"seed_knobs", knobs}}), kRate, 77);
    EXPECT_EQ(m.voice().depth(), 0.0);
    EXPECT_EQ(m.strands().strength, 0.0);
  }
  Model seeded(with({{"seed", 1234}}), kRate, 77);
  EXPECT_GT(seeded.strands().strength + seeded.voice().depth(), 0.0);
}

TEST(ModelParams, ResolvesWhatItIsGiven) {
  const Params p = with({{"tone", 0.9}, {"resonance_mix", 1.5}});
  Model m(p, kRate, 1);
  EXPECT_EQ(m.params(), p.resolved());
  EXPECT_NE(m.params(), p);
}

TEST(ModelParams, PerKeyParametersOnlyWithCurves) {
  Params p;
  Model plain(p, kRate, 1);
  EXPECT_EQ(&plain.key_params(10), &plain.params());
  ASSERT_TRUE(p.set_curve("hardness", {0.2, 0.1, 0, 0, 0, 0, 0, -0.2}).ok());
  Model curved(p, kRate, 1);
  EXPECT_NEAR(curved.key_params(24 - 21).get("hardness"), 0.7, 1e-12);
  EXPECT_NEAR(curved.key_params(108 - 21).get("hardness"), 0.3, 1e-12);
}

TEST(ModelDamper, StrengthByKeyAndSwitches) {
  struct Case {
    double damper, top_dampers, damper_scale;
    std::size_t key;
    double strength;
  };
  const Case cases[] = {
      {0.8, 0, 0, 10, 0.8}, {0.8, 0, 1, 10, 0.64}, {0.8, 0, 0, 67, 0.8}, {0.8, 0, 0, 68, 0.0},
      {0.8, 1, 0, 87, 0.8}, {0.8, 1, 1, 87, 0.64}, {0.0, 1, 1, 40, 0.0},
  };
  for (const Case& c : cases) {
    const Params p = with(
        {{"damper", c.damper}, {"top_dampers", c.top_dampers}, {"damper_scale", c.damper_scale}});
    EXPECT_NEAR(model::damper_strength(p, c.key), c.strength, 1e-15) << c.key;
  }
}

TEST(ModelDamper, SustainRatesRiseWithFrequencyAndVanishWithoutDamper) {
  Model m(Params(), kRate, 1);
  const SustainRates low = m.sustain_rates(40, 200);
  const SustainRates high = m.sustain_rates(40, 3000);
  EXPECT_GT(high.undamped, low.undamped);
  EXPECT_GT(high.damped, low.damped);
  EXPECT_GT(low.undamped, 0);
  Model free(with({{"damper", 0}}), kRate, 1);
  EXPECT_EQ(free.sustain_rates(40, 200).damped, 0.0);
}

TEST(ModelMovement, ShareTableLookups) {
  struct Case {
    std::size_t key;
    unsigned n;
    double share;
  };
  const Case cases[] = {
      {0, 1, 0.6},  {3, 0, 0.6},  {9, 3, 1.4},   {33, 2, 0.725}, {45, 5, 1.05},
      {75, 9, 1.0}, {87, 4, 1.0}, {57, 1, 0.75}, {69, 3, 1.1},   {27, 5, 1.1},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(model::movement_share(c.key, c.n), c.share, 1e-12) << c.key << " " << c.n;
  }
}

TEST(ModelMovement, OverrideNeedsExactly35Numbers) {
  std::string all;
  for (int i = 0; i < 35; ++i) all += (i ? ", " : "") + std::to_string(i);
  const auto rows = model::movement_rows_from(all.c_str());
  EXPECT_EQ(rows[0][0], 0.0);
  EXPECT_EQ(rows[6][4], 34.0);
  EXPECT_EQ(rows[2][1], 11.0);
  const auto builtin = model::movement_rows_from(nullptr);
  EXPECT_EQ(builtin[2][1], 0.65);
  // Pieces that do not read are skipped; a count other than 35 keeps the built-in rows.
  EXPECT_EQ(model::movement_rows_from((all + ", x, , nan").c_str()), rows);
  EXPECT_EQ(model::movement_rows_from((all + ", 35").c_str()), builtin);
  EXPECT_EQ(model::movement_rows_from("1,2,3"), builtin);
  EXPECT_EQ(model::movement_rows_from((all + "\xff").c_str()), builtin);
}

// ---------------------------------------------------------------------------------------------
// Note model

// Every record of every note over the keyboard keeps the record invariants.
void check_invariants(const Model& m, std::uint8_t key, std::uint8_t velocity, bool soft,
                      const NoteQuality& q) {
  const NoteSpec s = m.note(key, velocity, soft, q, 0x1234 + key);
  const std::size_t k = key - 21u;
  const double fmax = std::min(0.45 * m.sample_rate(), 20000.0);
  const unsigned strings = std::min(strings_of_key(k), q.max_strings);
  SCOPED_TRACE(::testing::Message() << "key " << int(key) << " velocity " << int(velocity)
                                    << " soft " << soft << " partials " << q.max_partials);
  ASSERT_EQ(s.strands.size(), s.partials.size());
  ASSERT_EQ(s.voices.size(), s.partials.size());
  bool strings_done = false;
  for (std::size_t i = 0; i < s.partials.size(); ++i) {
    const Partial& p = s.partials[i];
    const std::uint8_t strand = s.strands[i];
    const std::uint8_t voice = s.voices[i];
    ASSERT_TRUE(std::isfinite(p.freq) && std::isfinite(p.amp) && std::isfinite(p.decay) &&
                std::isfinite(p.damped) && std::isfinite(p.phase))
        << "record " << i << " voice " << int(voice) << ": " << p.freq << " Hz, amp " << p.amp
        << ", decay " << p.decay << ", damped " << p.damped << ", phase " << p.phase;
    EXPECT_TRUE(strand < 20 || strand == kNoStrand) << i;
    EXPECT_LE(voice, 2 * strings) << i;
    if (!q.extra_partials && voice != 0) {
      EXPECT_EQ(voice % 2, 1) << i;
    }
    // The strings' records come first, and only they ride on strands.
    if (voice == 0) strings_done = true;
    if (strings_done) {
      EXPECT_EQ(voice, 0) << i;
      EXPECT_EQ(strand, kNoStrand) << i;
      EXPECT_LE(p.freq, fmax) << i;
    } else {
      EXPECT_LE(p.freq, fmax * 1.05) << i;  // detune and beating may lift a string a little
    }
    EXPECT_GT(p.amp, 0.0) << i;
    if (voice % 2 == 1 || voice == 0) {
      EXPECT_GE(p.amp, 1e-9) << i;
    }
    EXPECT_GT(p.freq, 0.0) << i;
    EXPECT_GT(p.decay, 0.0) << i;
    EXPECT_GE(p.damped, 0.0) << i;
    if (s.damper == 0) {
      EXPECT_EQ(p.damped, 0.0) << i;
    }
  }
  const double scalars[] = {s.rise,    s.onset,       s.knock_level, s.knock_time, s.impact_level,
                            s.contact, s.impact_time, s.pan,         s.damper};
  for (double x : scalars) EXPECT_TRUE(std::isfinite(x));
  EXPECT_GE(s.pan, -0.5);
  EXPECT_LE(s.pan, 0.5);
  EXPECT_GE(s.damper, 0.0);
  EXPECT_LE(s.damper, 1.0);
  if (s.noise) {
    EXPECT_GT(s.noise->level, 0.0);
    EXPECT_LE(s.noise->band, 9000.0);
    EXPECT_TRUE(std::isfinite(s.noise->time));
  }
}

class NoteInvariants : public ::testing::TestWithParam<int> {};

Params invariant_params(int which) {
  switch (which) {
    case 0:
      return Params();  // measured paths on
    case 1:
      return with({{"tone_match", 0}});  // the rule alone
    case 2: {  // seed character, ageing, nearest-key voicing, rule purity, curves
      Params p = with({{"seed", 987654},
                       {"variation_seed", 42},
                       {"age", 0.7},
                       {"between_keys", 2},
                       {"purity_model", 0},
                       {"prompt_model", 0.5},
                       {"hf_ceiling", 0},
                       {"key_phases", 0},
                       {"bell", 1.5},
                       {"strike", 3},
                       {"treble_motion", 2}});
      EXPECT_TRUE(p.set_curve("hardness", {0.3, 0.1, 0, 0, 0, -0.1, -0.2, -0.4}).ok());
      EXPECT_TRUE(p.set_curve("sustain", {0.5, 0, 0, 0, 0, 0, 0, 0.2}).ok());
      return p;
    }
    default:  // corners of the switches
      return with({{"seed", 5},
                   {"seed_knobs", 1},
                   {"template", 9},
                   {"hammer_model", 0.5},
                   {"between_keys", 0},
                   {"top_balance", 0},
                   {"even_keys", 0.5},
                   {"treble_fall", 0.4},
                   {"hardness", 1},
                   {"hardness_model", 1},
                   {"size", 0},
                   {"hammer_weight", 2},
                   {"strike_position", 0.2},
                   {"velocity_curve", 1},
                   {"unison_strike", 1},
                   {"sustain", 0},
                   {"hf_sustain", 0.25},
                   {"regulation_model", 0},
                   {"tuning_model", 0},
                   {"prompt_model", 0},
                   {"ring_even", 0},
                   {"soft_model", 0}});
  }
}

TEST_P(NoteInvariants, HoldOverTheKeyboard) {
  // The last set also runs at a low sample rate, where the ceiling cuts the treble short.
  const Model m(invariant_params(GetParam()), GetParam() == 3 ? 22050 : kRate, 0xfeed + GetParam());
  for (int key = 21; key <= 108; ++key) {
    for (std::uint8_t velocity : {1, 64, 127}) {
      for (const NoteQuality& q : kQualities) {
        for (bool soft : {false, true}) {
          // The soft pedal and the middle velocity on every other key keep the run short.
          if ((soft || velocity == 64) && key % 2 == 1) continue;
          check_invariants(m, static_cast<std::uint8_t>(key), velocity, soft, q);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, NoteInvariants, ::testing::Values(0, 1, 2, 3));

// A voicing text of one key whose partials are (level dB, slow rate 1/s), the same at every
// layer; a level of NaN leaves the partial unmeasured.
json one_key_voicing(int key, double f0, const std::vector<std::pair<double, double>>& partials) {
  json freq = json::array(), amps = json::array(), decays = json::array();
  for (std::size_t n = 0; n < partials.size(); ++n) freq.push_back(f0 * double(n + 1));
  for (int layer = 0; layer < 4; ++layer) {
    json a = json::array(), d = json::array();
    for (const auto& [level, sigma] : partials) {
      if (std::isnan(level)) {
        a.push_back(nullptr);
        d.push_back(nullptr);
      } else {
        a.push_back(level);
        d.push_back({{"sigma_after", sigma}, {"prompt_ratio", 4.0}, {"after_db", -20.0}});
      }
    }
    amps.push_back(a);
    decays.push_back(d);
  }
  return {{"velocities", {35, 61, 91, 124}},
          {"notes", {{std::to_string(key), {{"freq", freq}, {"amp_db", amps}, {"decay", decays}}}}}};
}

// The slow rate (second direction) of the first string's partial n, from the note's records.
double slow_rate(const NoteSpec& s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.partials.size(); ++i) {
    if (s.voices[i] == 2 && seen++ == n) return s.partials[i].decay;
  }
  return std::nan("");
}

// A partial's slow rate is held to half its neighbours' median only by neighbours heard within
// 40 dB of the note's strongest partial, three of them at least: a top key's faint third partial,
// its decay fitted to the recording's noise, once held the fundamental's ring at an octave's
// rate above it (A7 rang out in a second), while a partial that rings on far beyond three heard
// neighbours is still held.
TEST(NoteModelMeasured, SlowRatesAreHeldOnlyByHeardNeighbours) {
  struct Case {
    const char* what;
    int key;
    double f0;
    std::vector<std::pair<double, double>> with, without;  // the two tables compared
    std::size_t partial;                                   // whose slow rate must agree
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"a faint partial does not hold the fundamental", 105, 3520.0,
       {{-20, 1.0}, {-40, 2.0}, {-90, 30.0}}, {{-20, 1.0}, {-40, 2.0}, {nan, 0}}, 0},
      {"two heard neighbours do not hold a partial", 105, 3520.0,
       {{-20, 1.0}, {-40, 2.0}, {-50, 30.0}}, {{-20, 1.0}, {-40, 2.0}, {nan, 0}}, 0},
      {"a partial ringing on among heard neighbours is held", 60, 261.6,
       {{-20, 1.0}, {-22, 1.0}, {-24, 0.05}, {-26, 1.0}, {-28, 1.0}},
       {{-20, 1.0}, {-22, 1.0}, {-24, 0.5}, {-26, 1.0}, {-28, 1.0}}, 2},
  };
  // A death test's child is this program run again: it finds the parent's folder by name.
  std::optional<testing::TempDir> own;
  if (std::getenv("MELVARK_TEST_HELD_RATES") == nullptr) {
    own.emplace();
    ::setenv("MELVARK_TEST_HELD_RATES", own->path().c_str(), 1);
  }
  const std::filesystem::path folder = std::getenv("MELVARK_TEST_HELD_RATES");
  const auto file = [&](const std::string& name) { return (folder / name).string(); };
  // A text that does not read leaves its table absent (a missing file would give the built-in).
  const std::string absent = file("absent.json");
  std::ofstream(absent) << "absent";
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.what);
    std::string paths[2];
    for (int t = 0; t < 2; ++t) {
      paths[t] = file("voicing" + std::to_string(ci) + std::to_string(t) + ".json");
      std::ofstream(paths[t]) << one_key_voicing(c.key, c.f0, t == 0 ? c.with : c.without).dump();
    }
    std::string rates[2];
    for (int t = 0; t < 2; ++t) {
      const std::string out = file("rate" + std::to_string(ci) + std::to_string(t));
      // The tables settle once per process: each text is read in a fresh one, with no other
      // measured table than this voicing.
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      EXPECT_EXIT(
          {
            for (const char* name :
                 {"MELVARK_VOICING_TOP", "MELVARK_VOICING_TOP_B", "MELVARK_VOICING_EVERY",
                  "MELVARK_TOUCH", "MELVARK_STRIKE", "MELVARK_REGULATION", "MELVARK_TOP_LEVEL",
                  "MELVARK_TONE_MATCH", "MELVARK_TONE_EVEN", "MELVARK_RING_TONE", "MELVARK_RING",
                  "MELVARK_RING_B", "MELVARK_PING"}) {
              ::setenv(name, absent.c_str(), 1);
            }
            ::setenv("MELVARK_VOICING", paths[t].c_str(), 1);
            const Model m(with({{"purity", 0}, {"bell", 0}}), kRate, 1);
            const NoteSpec s = m.note(static_cast<std::uint8_t>(c.key), 90, false, kFinalNote, 3);
            std::ofstream(out) << fmt::format("{:.9g}", slow_rate(s, c.partial));
            std::exit(0);
          },
          ::testing::ExitedWithCode(0), "");
      std::ifstream in(out);
      std::getline(in, rates[t]);
    }
    ASSERT_FALSE(rates[0].empty());
    ASSERT_FALSE(rates[1].empty());
    // Held or not, the rates differ many times over; the tables' other differences move them
    // by far less than a percent.
    const double a = std::stod(rates[0]), b = std::stod(rates[1]);
    EXPECT_NEAR(a / b, 1.0, 0.01) << a << " against " << b;
  }
}

// A note's numbers as text, every bit of them, to be compared across processes.
std::string note_bits(const NoteSpec& s) {
  std::string out;
  for (const Partial& x : s.partials) {
    out += fmt::format("{:a} {:a} {:a} {:a} {:a};", x.freq, x.amp, x.decay, x.damped, x.phase);
  }
  for (double v : {s.rise, s.onset, s.knock_level, s.knock_time, s.impact_level, s.contact,
                   s.impact_time, s.pan, s.damper}) {
    out += fmt::format("{:a} ", v);
  }
  if (s.noise) out += fmt::format("{:a} {:a} {:a}", s.noise->level, s.noise->band, s.noise->time);
  for (std::uint8_t b : s.strands) out += fmt::format(" {}", b);
  for (std::uint8_t b : s.voices) out += fmt::format(" {}", b);
  if (s.residual) {
    for (float v : s.residual->first) out += fmt::format(" {:a}", v);
    if (s.residual->second) {
      for (float v : *s.residual->second) out += fmt::format(" {:a}", v);
    }
  }
  return out;
}

// A tone-match table may carry a column under its 35 one (the softest recorded layer). Without
// it the 35 column holds for every softer note, so an override file a user wrote with four
// columns keeps its meaning: that column written out again changes no note by a bit, and a
// column of its own changes only the notes under 35.
TEST(NoteModel, ASofterToneMatchColumnMovesOnlyTheNotesUnderIt) {
  const json four = tone_text(true);
  auto with_soft = [&](double level_shift, double db_shift) {
    json out = four;
    out["about"] = "velocities: first the softest layer's";
    out["velocities"].insert(out["velocities"].begin(), 20);
    for (std::size_t k = 0; k < out["db"].size(); ++k) {
      json column = out["db"][k][0];
      for (auto& v : column) v = v.get<double>() + db_shift;
      out["db"][k].insert(out["db"][k].begin(), column);
      out["level"][k].insert(out["level"][k].begin(), out["level"][k][0].get<double>() + level_shift);
    }
    return out;
  };
  const json texts[] = {four, with_soft(0.0, 0.0), with_soft(6.0, -2.0)};
  // MIDI velocities and whether the default curve plays them under the table's 35 column.
  const std::vector<std::pair<int, bool>> velocities = {
      {10, true}, {30, true}, {45, true}, {64, false}, {100, false}, {127, false}};
  const std::vector<int> keys = {21, 45, 60, 93, 108};

  std::optional<testing::TempDir> own;
  if (std::getenv("MELVARK_TEST_SOFT_COLUMN") == nullptr) {
    own.emplace();
    ::setenv("MELVARK_TEST_SOFT_COLUMN", own->path().c_str(), 1);
  }
  const std::filesystem::path folder = std::getenv("MELVARK_TEST_SOFT_COLUMN");
  const auto file = [&](const std::string& name) { return (folder / name).string(); };
  std::vector<std::string> notes[std::size(texts)];
  for (std::size_t t = 0; t < std::size(texts); ++t) {
    const std::string path = file("tone" + std::to_string(t) + ".json");
    const std::string out = file("notes" + std::to_string(t));
    std::ofstream(path) << texts[t].dump();
    // The tables settle once per process: each text is read in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          ::setenv("MELVARK_TONE_MATCH", path.c_str(), 1);
          const Model m(Params{}, kRate, 1);
          std::ofstream o(out);
          for (int key : keys) {
            for (const auto& v : velocities) {
              for (const NoteQuality& q : kQualities) {
                o << note_bits(m.note(static_cast<std::uint8_t>(key),
                                      static_cast<std::uint8_t>(v.first), false, q, 5))
                  << "\n";
              }
            }
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) notes[t].push_back(line);
  }
  const std::size_t n = keys.size() * velocities.size() * std::size(kQualities);
  ASSERT_EQ(notes[0].size(), n);
  ASSERT_EQ(notes[1].size(), n);
  ASSERT_EQ(notes[2].size(), n);
  std::size_t i = 0;
  for (int key : keys) {
    for (const auto& [velocity, under] : velocities) {
      for (std::size_t q = 0; q < std::size(kQualities); ++q) {
        SCOPED_TRACE(fmt::format("key {} velocity {} quality {}", key, velocity, q));
        EXPECT_EQ(notes[0][i], notes[1][i]) << "the held column written out";
        if (under) {
          EXPECT_NE(notes[0][i], notes[2][i]) << "a column of its own";
        } else {
          EXPECT_EQ(notes[0][i], notes[2][i]) << "a column of its own";
        }
        ++i;
      }
    }
  }
}

TEST(NoteModelDeathTest, KeysOutsideThePianoStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Model m(Params(), kRate, 1);
  EXPECT_DEATH(m.note(20, 64, false, kDraftNote, 1), "key index");
  EXPECT_DEATH(m.note(109, 64, false, kDraftNote, 1), "key index");
  EXPECT_DEATH(m.fundamental(88), "key index");
}

TEST(NoteModel, LowSampleRateLeavesTopKeysWithoutStringPartials) {
  // At 8 kHz the ceiling is 3.6 kHz, below C8's fundamental.
  Model m(with({{"transient", 0}}), 8000, 1);
  const NoteSpec s = m.note(108, 100, false, kFinalNote, 1);
  for (std::uint8_t v : s.voices) EXPECT_EQ(v, 0);
  EXPECT_EQ(s.strands.size(), s.partials.size());
  EXPECT_EQ(s.voices.size(), s.partials.size());
  check_invariants(m, 108, 100, false, kFinalNote);
}

TEST(NoteModel, StringsAndDirectionsByQuality) {
  struct Case {
    std::uint8_t key;
    NoteQuality quality;
    std::set<std::uint8_t> voices;
  };
  const Case cases[] = {
      {21, kDraftNote, {1}},
      {28, kFinalNote, {1, 2}},
      {29, kDraftNote, {1, 3}},
      {60, kDraftNote, {1, 3}},
      {60, kRegularNote, {1, 2, 3, 4}},
      {60, kFinalNote, {1, 2, 3, 4, 5, 6}},
  };
  Model m(with({{"transient", 0}, {"phantom", 0}, {"ping", 0}}), kRate, 5);
  for (const Case& c : cases) {
    const NoteSpec s = m.note(c.key, 90, false, c.quality, 8);
    EXPECT_EQ(std::set<std::uint8_t>(s.voices.begin(), s.voices.end()), c.voices) << int(c.key);
  }
}

TEST(NoteModel, VelocityCurveActsAsALighterTouch) {
  // The default curve maps 54 to 35, 64 to 45, 100 to 88, 127 to 127 and 1, 2 to 1: the curved
  // note is the uncurved note at the mapped velocity.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {{54, 35},   {64, 45}, {100, 88},
                                                         {127, 127}, {1, 1},   {2, 1}};
  Model curved(with({{"velocity_curve", -0.6}}), kRate, 9);
  Model straight(with({{"velocity_curve", 0}}), kRate, 9);
  for (const auto& [played, heard] : cases) {
    for (const NoteQuality& q : {kDraftNote, kFinalNote}) {
      EXPECT_TRUE(
          identical(curved.note(60, played, false, q, 3), straight.note(60, heard, false, q, 3)))
          << int(played);
    }
  }
}

TEST(NoteModel, SameArgumentsGiveTheSameSpecFromOneOrEightThreads) {
  struct Job {
    std::uint8_t key, velocity;
    bool soft;
    NoteQuality quality;
    std::uint64_t seed;
  };
  std::vector<Job> jobs;
  for (int key = 21; key <= 108; key += 7) {
    for (std::uint8_t velocity : {20, 90}) {
      jobs.push_back({static_cast<std::uint8_t>(key), velocity, key % 3 == 0, kQualities[key % 3],
                      static_cast<std::uint64_t>(key) * 77});
    }
  }
  const Params p = with({{"seed", 31337}});
  Model serial_model(p, kRate, 99);
  std::vector<NoteSpec> serial;
  for (const Job& j : jobs)
    serial.push_back(serial_model.note(j.key, j.velocity, j.soft, j.quality, j.seed));

  // Eight threads race for the same cache entries of a fresh model, each over every job.
  Model shared(p, kRate, 99);
  std::vector<std::vector<NoteSpec>> results(8, std::vector<NoteSpec>(jobs.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::size_t at = (i + static_cast<std::size_t>(t) * 3) % jobs.size();
        const Job& j = jobs[at];
        results[t][at] = shared.note(j.key, j.velocity, j.soft, j.quality, j.seed);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_TRUE(identical(results[t][i], serial[i])) << "thread " << t << " job " << i;
    }
  }
  // And a warm cache gives what a cold one gave.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    EXPECT_TRUE(
        identical(serial_model.note(j.key, j.velocity, j.soft, j.quality, j.seed), serial[i]));
  }
}

TEST(NoteModel, KeptStrikeFiguresDoNotDependOnWhichNoteCameFirst) {
  // A model keeps per-strike figures (the hammer's modes, the hardness make-up of measured
  // notes) by key, velocity and soft pedal: two models asked the same notes in opposite orders,
  // and for every note of one key and velocity with and without the pedal, must agree.
  Params p = with({{"hardness_model", 1}, {"hardness", 0.8}, {"velocity_curve", 0.5}});
  ASSERT_TRUE(p.set_curve("hardness", {0.2, 0.1, 0, 0, 0, -0.1, -0.2, -0.3}).ok());
  struct Strike {
    std::uint8_t key, velocity;
    bool soft;
  };
  std::vector<Strike> strikes;
  for (std::uint8_t key : {30, 31, 60, 61, 90}) {
    for (std::uint8_t velocity : {1, 40, 41, 127}) {
      for (bool soft : {false, true}) strikes.push_back({key, velocity, soft});
    }
  }
  Model forward(p, kRate, 4);
  Model backward(p, kRate, 4);
  std::vector<NoteSpec> first;
  for (const Strike& s : strikes) {
    first.push_back(forward.note(s.key, s.velocity, s.soft, kRegularNote, 9));
  }
  for (std::size_t i = strikes.size(); i-- > 0;) {
    const Strike& s = strikes[i];
    SCOPED_TRACE(::testing::Message() << int(s.key) << " " << int(s.velocity) << " " << s.soft);
    EXPECT_TRUE(identical(backward.note(s.key, s.velocity, s.soft, kRegularNote, 9), first[i]));
  }
}

TEST(NoteModel, KeptMeasuredListsStayBoundedAndNotesUnchanged) {
  // More keys and velocities than the model keeps measured lists for: the count stays at the
  // bound, and a note whose list was dropped is built again to the same bits.
  Model model(Params{}, kRate, 2);
  Model fresh(Params{}, kRate, 2);
  const NoteSpec before = fresh.note_without_residual(60, 64, false, kDraftNote, 3);
  // Every third velocity: the velocity curve may join neighbours, but not this many.
  for (int velocity = 1; velocity <= 127; velocity += 3) {
    for (int key = 21; key <= 108; ++key) {
      (void)model.note_without_residual(static_cast<std::uint8_t>(key),
                                        static_cast<std::uint8_t>(velocity), false, kDraftNote, 1);
    }
  }
  EXPECT_EQ(model.measured_cache_size(), Model::kMaxMeasuredLists);
  EXPECT_TRUE(identical(model.note_without_residual(60, 64, false, kDraftNote, 3), before));
}

TEST(NoteModel, NotesAfterAStrikeOfTheSameKindAreTheNotesBuiltAfresh) {
  // What a key works out once is kept with the key: a later strike of the same kind, with
  // another seed, must be the very note a model that never saw the first builds.
  Params hard = with({{"hardness_model", 1}, {"hardness", 0.8}, {"velocity_curve", 0.5}});
  ASSERT_TRUE(hard.set_curve("hardness", {0.2, 0.1, 0, 0, 0, -0.1, -0.2, -0.3}).ok());
  const struct {
    const char* name;
    Params params;
  } sets[] = {{"default", Params{}}, {"hard felt, curved", hard},
              {"rule only", with({{"tone_match", 0}})}};
  const struct {
    std::uint8_t key, velocity;
    bool soft;
    NoteQuality quality;
  } strikes[] = {{21, 30, false, kFinalNote},
                 {45, 64, true, kRegularNote},
                 {72, 100, false, kRegularNote},
                 {72, 100, true, kDraftNote},
                 {108, 127, false, kFinalNote}};
  for (const auto& set : sets) {
    for (const auto& s : strikes) {
      SCOPED_TRACE(::testing::Message() << set.name << " " << int(s.key) << " " << s.soft);
      Model kept(set.params, kRate, 6);
      (void)kept.note(s.key, s.velocity, s.soft, s.quality, 1);
      Model fresh(set.params, kRate, 6);
      EXPECT_TRUE(identical(kept.note(s.key, s.velocity, s.soft, s.quality, 2),
                            fresh.note(s.key, s.velocity, s.soft, s.quality, 2)));
    }
  }
}

TEST(NoteModel, NotesKeepTheirBits) {
  // Digests of whole notes (every partial's five numbers, the byte lists and the strike's
  // figures; the residual's noise aside, as its transform is the FFT library's) over this
  // program's tables, as the model builds them: work kept between notes, or any rearranged
  // arithmetic, must leave every bit.
  // Each strike is asked twice, the second time over what the first one left kept.
  const auto digest = [](const NoteSpec& s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&](std::uint64_t x) { h = (h ^ x) * 0x100000001b3ULL; };
    for (const Partial& p : s.partials) {
      for (double x : {p.freq, p.amp, p.decay, p.damped, p.phase}) {
        mix(std::bit_cast<std::uint64_t>(x));
      }
    }
    for (std::uint8_t b : s.strands) mix(b);
    for (std::uint8_t b : s.voices) mix(b);
    for (double x : {s.rise, s.onset, s.knock_level, s.knock_time, s.impact_level, s.contact,
                     s.impact_time, s.pan, s.damper}) {
      mix(std::bit_cast<std::uint64_t>(x));
    }
    return h;
  };
  const struct {
    std::uint8_t key, velocity;
    bool soft;
    NoteQuality quality;
    std::uint64_t digest;
  } cases[] = {{21, 50, false, kFinalNote, 0x0d689964580c9a80ull},
               {40, 90, true, kFinalNote, 0x25e428ce7e88e023ull},
               {64, 100, false, kFinalNote, 0x00233b628ec71934ull},
               {64, 100, false, kRegularNote, 0x908ad6b8bd6fa5a0ull},
               {64, 30, true, kRegularNote, 0x2c2fe9d6f14f35d9ull},
               {88, 127, false, kDraftNote, 0x99e9dc2110efdbfdull},
               {108, 70, false, kFinalNote, 0x877f3fefbae3e961ull}};
  Model model(Params{}, kRate, 3);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << int(c.key) << " " << int(c.velocity) << " round "
                                        << round);
      EXPECT_EQ(digest(model.note_without_residual(c.key, c.velocity, c.soft, c.quality, 5)),
                c.digest);
    }
  }
}

TEST(NoteModel, AKeysKeptUnisonServesOnlyNotesThatAskTheSame) {
  // A key keeps the unison it worked out last (string angles, movement records): a note of the
  // key at another quality (other string and partial counts) must not take it, and one at
  // another velocity or pedal that asks the same must build the note a fresh model builds.
  const struct {
    std::uint8_t velocity;
    bool soft;
    NoteQuality quality;
  } sequence[] = {{90, false, kFinalNote},   {40, false, kFinalNote}, {90, false, kRegularNote},
                  {40, true, kRegularNote},  {90, false, kFinalNote}, {127, true, kDraftNote}};
  for (std::uint8_t key : {30, 64, 100}) {
    Model model(Params{}, kRate, 8);
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
      const auto& s = sequence[i];
      SCOPED_TRACE(::testing::Message() << int(key) << " step " << i);
      Model fresh(Params{}, kRate, 8);
      EXPECT_TRUE(identical(model.note(key, s.velocity, s.soft, s.quality, 20 + i),
                            fresh.note(key, s.velocity, s.soft, s.quality, 20 + i)));
    }
  }
}

TEST(NoteModel, PortableAndAvx2StrikesGiveTheSameNotes) {
  if (!hammer::avx2_supported()) GTEST_SKIP() << "no AVX2 on this processor";
  const Params p = with({{"seed", 4242}});
  Model portable(p, kRate, 5, hammer::ModeKernel::Portable);
  Model avx2(p, kRate, 5, hammer::ModeKernel::Avx2);
  for (int key : {21, 40, 64, 88, 108}) {
    for (const NoteQuality& q : {kRegularNote, kFinalNote}) {
      const auto k = static_cast<std::uint8_t>(key);
      EXPECT_TRUE(identical(portable.note(k, 100, false, q, 1), avx2.note(k, 100, false, q, 1)))
          << key;
      EXPECT_TRUE(identical(portable.note(k, 30, true, q, 2), avx2.note(k, 30, true, q, 2))) << key;
    }
  }
}

TEST(NoteModel, HammerCacheKeysOnKeyVelocitySoftAndPartials) {
  Model m(Params(), kRate, 1);
  EXPECT_EQ(m.hammer_cache_size(), 0u);
  m.note(60, 80, false, kDraftNote, 1);
  m.note(60, 80, false, kRegularNote, 2);  // same partial count as Draft
  EXPECT_EQ(m.hammer_cache_size(), 1u);
  m.note(60, 80, true, kDraftNote, 3);
  m.note(60, 80, false, kFinalNote, 4);
  m.note(61, 80, false, kDraftNote, 5);
  EXPECT_EQ(m.hammer_cache_size(), 4u);
  m.note(60, 1, false, kDraftNote, 6);
  m.note(60, 2, false, kDraftNote, 7);  // curves to the same velocity as 1
  EXPECT_EQ(m.hammer_cache_size(), 5u);

  Model rule(with({{"hammer_model", 0}}), kRate, 1);
  rule.note(60, 80, false, kFinalNote, 1);
  EXPECT_EQ(rule.hammer_cache_size(), 0u);
}

TEST(NoteModel, RuleOnlyNoteIgnoresTheMeasuredKnobs) {
  // With tone_match 0 no table is read and the strike, bell, ring and tone knobs do nothing.
  const Params plain = with({{"tone_match", 0}});
  const Params knobs = with({{"tone_match", 0},
                             {"strike", 4},
                             {"bell", 2},
                             {"ring_model", 0},
                             {"treble_fall", 0},
                             {"even_tone", 0},
                             {"ring_tone", 0},
                             {"purity", 1},
                             {"regulation", 0}});
  Model a(plain, kRate, 3);
  Model b(knobs, kRate, 3);
  for (std::uint8_t key : {21, 50, 90}) {
    EXPECT_TRUE(
        identical(a.note(key, 70, false, kFinalNote, 5), b.note(key, 70, false, kFinalNote, 5)));
  }
}

TEST(NoteModel, NeutralBuildKnobsChangeNothing) {
  // size 1, strike point 0.12 and hammer weight 1 leave the measured piano as it is.
  const Params base = with({{"size", 1}, {"strike_position", 0.12}, {"hammer_weight", 1}});
  Params off = base;
  ASSERT_TRUE(off.set("build_model", 0).ok());
  Model on_model(base, kRate, 4);
  Model off_model(off, kRate, 4);
  for (std::uint8_t key : {33, 60, 84}) {
    EXPECT_TRUE(identical(on_model.note(key, 90, false, kFinalNote, 2),
                          off_model.note(key, 90, false, kFinalNote, 2)));
  }
  // Moving one of them does change the measured note.
  Params moved = base;
  ASSERT_TRUE(moved.set("strike_position", 0.16).ok());
  Model moved_model(moved, kRate, 4);
  EXPECT_FALSE(identical(on_model.note(60, 90, false, kFinalNote, 2),
                         moved_model.note(60, 90, false, kFinalNote, 2)));
}

TEST(NoteModel, NoPurityWithoutPurityOrBell) {
  const Params a = with({{"purity", 0}, {"bell", 0}, {"purity_model", 1}});
  const Params b = with({{"purity", 0}, {"bell", 0}, {"purity_model", 0}});
  Model ma(a, kRate, 4), mb(b, kRate, 4);
  for (std::uint8_t key : {33, 60, 84}) {
    EXPECT_TRUE(
        identical(ma.note(key, 90, false, kFinalNote, 2), mb.note(key, 90, false, kFinalNote, 2)));
  }
}

TEST(NoteStrings, WithoutBeatingEachStringSitsAtItsDetune) {
  // No strands (seed 0), no measured data, one record per string partial.
  const Params base = with({{"tone_match", 0}, {"transient", 0}, {"unison", 3}, {"beat_model", 0}});
  Model m(base, kRate, 17);
  const std::size_t k = 60 - 21;
  const NoteSpec s = m.note(60, 90, false, kDraftNote, 1);
  const double f0 = m.fundamental(k), b = m.inharmonicity_of(k);
  std::size_t j[3] = {0, 0, 0};
  for (std::size_t i = 0; i < s.partials.size(); ++i) {
    const std::size_t string = s.voices[i] / 2;
    const double n = static_cast<double>(++j[string]);
    const double expected =
        n * f0 * std::sqrt(1.0 + b * n * n) * std::exp2(m.detunes(k)[string] / 1200.0);
    EXPECT_NEAR(s.partials[i].freq, expected, expected * 1e-12) << i;
  }
  EXPECT_EQ(j[0], j[1]);

  // With beating on, the second string's partials move to beat against the first's.
  Params beating = base;
  ASSERT_TRUE(beating.set("beat_model", 1).ok());
  const NoteSpec t = Model(beating, kRate, 17).note(60, 90, false, kDraftNote, 1);
  ASSERT_EQ(t.partials.size(), s.partials.size());
  std::size_t moved = 0;
  for (std::size_t i = 0; i < s.partials.size(); ++i) {
    if (s.voices[i] == 1) {
      EXPECT_EQ(t.partials[i].freq, s.partials[i].freq);
    } else if (t.partials[i].freq != s.partials[i].freq) {
      ++moved;
    }
  }
  EXPECT_GT(moved, 0u);
}

TEST(NoteStrings, TopDecayHastensHighTrebleRecords) {
  // From G#5 up, records above 5 kHz fall at least 6.6/s at first and 3/s later, the slow part
  // 25 dB or more under the prompt part.
  Model m(with({{"top_decay", 1}, {"strike_level", 0}, {"treble_fall", 0}}), kRate, 3);
  for (std::uint8_t key : {86, 92, 104}) {
    const NoteSpec s = m.note(key, 100, false, kFinalNote, 1);
    std::size_t checked = 0;
    for (std::size_t i = 0; i + 1 < s.partials.size(); ++i) {
      if (s.voices[i] == 0 || s.voices[i] % 2 == 0 || s.partials[i].freq <= 5000) continue;
      const Partial& prompt = s.partials[i];
      const Partial& slow = s.partials[i + 1];
      ASSERT_EQ(s.voices[i + 1], s.voices[i] + 1);
      EXPECT_GE(prompt.decay, 6.6);
      EXPECT_GE(slow.decay, 3.0);
      EXPECT_LE(slow.amp / prompt.amp, std::pow(10.0, -25.0 / 20.0) * (1 + 1e-12));
      ++checked;
    }
    EXPECT_GT(checked, 0u) << int(key);
  }
}

TEST(NoteAttack, OnsetSplitsTheAttackBetweenRiseAndOnset) {
  Model full(with({{"onset", 1}}), kRate, 1);
  Model none(with({{"onset", 0}}), kRate, 1);
  const NoteSpec a = full.note(60, 90, false, kDraftNote, 1);
  const NoteSpec b = none.note(60, 90, false, kDraftNote, 1);
  EXPECT_EQ(a.rise, 0.0);
  EXPECT_GT(a.onset, 0.0);
  EXPECT_EQ(b.onset, 0.0);
  EXPECT_GT(b.rise, 0.0);
}

TEST(NoteAttack, ImpactOnlyFromMiddleC) {
  Model m(with({{"impact", 3}}), kRate, 1);
  for (int key = 21; key <= 108; ++key) {
    const NoteSpec s = m.note(static_cast<std::uint8_t>(key), 100, false, kDraftNote, 1);
    if (key <= 60) {
      EXPECT_EQ(s.impact_level, 0.0) << key;
    } else {
      EXPECT_GT(s.impact_level, 0.0) << key;
    }
  }
}

TEST(NoteAttack, NoiseBandTopsOutAt9kHz) {
  // Without the measured residual, which would take the contact noise's place on the top key.
  Model m(with({{"hardness", 1}, {"hammer_noise", 1}, {"residual", 0}}), kRate, 1);
  const NoteSpec top = m.note(108, 127, false, kDraftNote, 1);
  ASSERT_TRUE(top.noise.has_value());
  EXPECT_EQ(top.noise->band, 9000.0);
  EXPECT_FALSE(
      Model(with({{"hammer_noise", 0}}), kRate, 1).note(60, 127, false, kDraftNote, 1).noise);
}

TEST(NoteAttack, ContactNoiseGivesWayToTheMeasuredResidual) {
  // The program carries the residual table (no variable replaces it): from key index 40 the
  // residual takes the contact noise's place in proportion, in full from key index 52; below,
  // the contact noise keeps its level and no residual sounds.
  ASSERT_NE(Residual::c5(), nullptr);
  Model with_share(with({{"residual", 1}}), kRate, 1);
  Model without(with({{"residual", 0}}), kRate, 1);
  const struct {
    std::uint8_t key;
    double noise_share;  // 1 - (key index - 40) / 12, held to 0..1
  } cases[] = {{50, 1.0}, {70, 0.25}, {100, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.key));
    const NoteSpec a = with_share.note(c.key, 100, false, kDraftNote, 1);
    const NoteSpec b = without.note(c.key, 100, false, kDraftNote, 1);
    EXPECT_FALSE(b.residual.has_value());
    EXPECT_EQ(a.residual.has_value(), c.noise_share < 1.0);
    ASSERT_TRUE(b.noise.has_value());
    if (c.noise_share == 0.0) {
      EXPECT_FALSE(a.noise.has_value());
    } else {
      ASSERT_TRUE(a.noise.has_value());
      EXPECT_DOUBLE_EQ(a.noise->level, b.noise->level * c.noise_share);
    }
  }
}

TEST(NoteAttack, WithoutResidualIsTheSameNoteLackingOnlyItsNoise) {
  // Level measurements ask for notes without the residual's noise: everything else, the
  // contact noise's reduced share included, must be what the full note holds.
  ASSERT_NE(Residual::c5(), nullptr);
  Model model(with({{"residual", 1}, {"stereo_spread", 1}}), kRate, 5);
  const struct {
    std::uint8_t key, velocity;
    bool soft;
    NoteQuality quality;
  } cases[] = {{40, 60, false, kRegularNote},  // below the residual's keys: nothing to leave out
               {70, 100, false, kRegularNote},
               {70, 100, true, kFinalNote},
               {100, 20, false, kDraftNote}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.key));
    NoteSpec full = model.note(c.key, c.velocity, c.soft, c.quality, 77);
    const NoteSpec bare = model.note_without_residual(c.key, c.velocity, c.soft, c.quality, 77);
    EXPECT_FALSE(bare.residual.has_value());
    EXPECT_EQ(full.residual.has_value(), c.key > 61);
    full.residual.reset();
    EXPECT_TRUE(identical(full, bare));
  }
}

TEST(NoteAttack, ReusedResidualBuffersGiveTheSameNote) {
  // A preparing thread hands back the buffers of an earlier strike: whatever they hold, and
  // whether the earlier strike was stereo or not, the note is the one built from nothing.
  ASSERT_NE(Residual::c5(), nullptr);
  const struct {
    const char* name;
    double spread;
    std::uint8_t key;
  } cases[] = {{"stereo", 1.0, 80}, {"mono", 0.0, 80}, {"no residual", 1.0, 40}};
  AttackResidual longer{std::vector<float>(30000, 0.5f), std::vector<float>(30000, -0.5f)};
  AttackResidual shorter{std::vector<float>(100, 0.25f), std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model(with({{"residual", 1}, {"stereo_spread", c.spread}}), kRate, 5);
    const NoteSpec fresh = model.note(c.key, 90, false, kRegularNote, 11);
    for (const AttackResidual& earlier : {longer, shorter}) {
      EXPECT_TRUE(identical(model.note(c.key, 90, false, kRegularNote, 11, earlier), fresh));
    }
  }
}

TEST(NoteAttack, TransientPartialsDecayFastAndIgnoreTheDamper) {
  Model m(with({{"transient", 1}, {"phantom", 0}, {"ping", 0}}), kRate, 1);
  // (Between key indices 33 and 51 a loss ceiling leaves no transient at all.)
  for (std::uint8_t key : {21, 80, 108}) {
    const NoteSpec s = m.note(key, 110, false, kFinalNote, 1);
    const double rate = 6.9078 / (0.12 - 0.08 * (key - 21) / 87.0);
    std::size_t transients = 0;
    for (std::size_t i = 0; i < s.partials.size(); ++i) {
      if (s.voices[i] != 0) continue;
      ++transients;
      EXPECT_EQ(s.partials[i].damped, 0.0);
      EXPECT_DOUBLE_EQ(s.partials[i].decay, rate);
    }
    EXPECT_GT(transients, 0u) << int(key);
  }
}

TEST(NoteAttack, PingPartialsOnlyOnMeasuredNotes) {
  auto pings = [](const Params& p, std::uint8_t key) {
    Model m(p, kRate, 1);
    const NoteSpec s = m.note(key, 100, false, kFinalNote, 1);
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.partials.size(); ++i) {
      // The synthetic ping table rings 0.2, 0.3 or 0.4 s.
      const double t = 6.9078 / s.partials[i].decay;
      if (s.voices[i] == 0 &&
          (std::abs(t - 0.2) < 1e-9 || std::abs(t - 0.3) < 1e-9 || std::abs(t - 0.4) < 1e-9))
        ++count;
    }
    return count;
  };
  ASSERT_NE(Ping::c5(), nullptr);
  const Params base = with({{"ping", 2}, {"transient", 0}, {"phantom", 0}});
  EXPECT_GT(pings(base, 63), 0u);
  Params rule = base;
  ASSERT_TRUE(rule.set("tone_match", 0).ok());
  EXPECT_EQ(pings(rule, 63), 0u);
}

TEST(NoteModel, DraftRecordsAreOnePerStringPartialOnItsStrand) {
  Model m(with({{"transient", 0}, {"tone_match", 0}, {"seed", 77}}), kRate, 2);
  const NoteSpec s = m.note(60, 90, false, kDraftNote, 1);
  ASSERT_EQ(s.partials.size(), 48u);  // two strings of 24 partials
  for (std::size_t i = 0; i < s.partials.size(); ++i) {
    EXPECT_EQ(s.voices[i], i < 24 ? 1 : 3) << i;
    EXPECT_EQ(s.strands[i], i % 24 < 20 ? i % 24 : kNoStrand) << i;
  }
}

}  // namespace
}  // namespace melvark
