#include "melvark-core/stream/synth.h"

#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include <ebur128.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "melvark-core/formats/midi.h"
#include "melvark-core/model/model.h"
#include "melvark-core/base/params.h"
#include "melvark-core/model/ping.h"
#include "melvark-core/model/regulate.h"
#include "melvark-core/model/ring.h"
#include "melvark-core/table_fixtures.h"
#include "melvark-core/model/tonematch.h"
#include "melvark-core/model/voicing.h"
#include "melvark-core/stream/dynamics.h"
#include "melvark-core/stream/offline.h"
#include "melvark-core/stream/room.h"
#include "melvark-core/stream/sound_thread.h"

#include "alloc_count.h"

namespace melvark {
namespace {

// Power of b - a relative to a's, in dB over both channels; +inf when a is silent, so that a
// silent reference never passes for a small error.
double relative_error_db(const Stereo64& a, const Stereo64& b) {
  double power = 0, error = 0;
  for (std::size_t i = 0; i < a.left.size(); ++i) {
    power += a.left[i] * a.left[i] + a.right[i] * a.right[i];
    error += (a.left[i] - b.left[i]) * (a.left[i] - b.left[i]) +
             (a.right[i] - b.right[i]) * (a.right[i] - b.right[i]);
  }
  if (!(power > 0)) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(error / power + 1e-300);
}

constexpr double kRate = 48000.0;

uint64_t on(uint8_t key, uint8_t velocity) { return pack(EventKind::NoteOn(key, velocity)); }
uint64_t off(uint8_t key) { return pack(EventKind::NoteOff(key)); }
uint64_t sustain(uint8_t value) { return pack(EventKind::Sustain(value)); }
uint64_t sostenuto(uint8_t value) { return pack(EventKind::Sostenuto(value)); }
uint64_t soft(uint8_t value) { return pack(EventKind::Soft(value)); }

// A dry piano: no reverb, so outputs can be compared frame by frame without a room's tail.
Params dry_params() {
  Params p;
  EXPECT_TRUE(p.set("reverb_amount", 0).ok());
  return p;
}

struct Block {
  std::vector<float> left = std::vector<float>(kBlockFrames);
  std::vector<float> right = std::vector<float>(kBlockFrames);
};

// Renders whole blocks, appending them to one pair of channels.
struct Tape {
  std::vector<float> left, right;
  void block(Engine& e) {
    Block b;
    e.process(b.left, b.right);
    left.insert(left.end(), b.left.begin(), b.left.end());
    right.insert(right.end(), b.right.begin(), b.right.end());
  }
  void piece(Engine& e, std::size_t n) {
    std::vector<float> l(n), r(n);
    e.process_piece(l, r);
    left.insert(left.end(), l.begin(), l.end());
    right.insert(right.end(), r.begin(), r.end());
  }
};

// First frame above -140 dBFS: a block's body convolution leaves FFT rounding (about 1e-9)
// before a note that starts inside the block.
std::size_t first_sound(const std::vector<float>& x) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) > 1e-7f) return i;
  }
  return x.size();
}

bool all_finite(const std::vector<float>& x) {
  for (float v : x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

float peak(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  float m = 0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) m = std::max(m, std::abs(x[i]));
  return m;
}

std::vector<Voice> voices_of(const SynthEngine& e) {
  std::vector<Voice> out;
  e.for_each_voice([&](const Voice& v) { out.push_back(v); });
  return out;
}

// ---- Pedal record ------------------------------------------------------------------------------

TEST(Dampers, FollowsKeysAndPedals) {
  Dampers d;
  d.apply(on(60, 90));
  d.apply(on(60, 90));
  d.apply(off(60));
  EXPECT_EQ(d.held[39], 1u) << "two strikes and one release leave the key held";
  d.apply(off(60));
  EXPECT_EQ(d.held[39], 0u);
  d.apply(off(61));
  EXPECT_EQ(d.held[40], 0u) << "a release of a key never struck stays at 0";

  d.apply(sustain(200));
  EXPECT_EQ(d.sustain_value, 127);
  d.apply(soft(64));
  EXPECT_TRUE(d.soft);
  d.apply(soft(63));
  EXPECT_FALSE(d.soft);

  const Dampers before = d;
  d.apply(pack(EventKind::Control(7, 100)));
  d.apply(pack(EventKind::Volume(-6.0f)));
  EXPECT_EQ(d.held, before.held);
  EXPECT_EQ(d.sustain_value, before.sustain_value);
}

TEST(Dampers, SostenutoCapturesOnlyKeysHeldWhenItGoesDown) {
  Dampers d;
  d.apply(on(60, 90));
  d.apply(on(64, 90));
  d.apply(sostenuto(100));
  d.apply(off(60));
  d.apply(off(64));
  d.apply(on(67, 90));  // struck after the pedal went down
  d.apply(sostenuto(127));  // pressed again while down: captures nothing new
  for (uint8_t key = 21; key <= 108; ++key) {
    const bool expect = key == 60 || key == 64;
    EXPECT_EQ(d.captured[key - 21] != 0, expect) << int(key);
  }
  EXPECT_EQ(d.target(39), 0.0) << "a captured key is free of its damper";
  d.apply(off(67));
  EXPECT_EQ(d.target(46), 1.0);
  d.apply(sostenuto(10));
  EXPECT_FALSE(d.sostenuto);
  EXPECT_EQ(d.target(39), 1.0) << "sostenuto up clears every capture";
}

TEST(Dampers, PedalDampingCurve) {
  struct Case {
    uint8_t value;
    double damping;
  };
  for (const Case& c : {Case{0, 1.0}, Case{127, 0.0}, Case{200, 0.0}, Case{64, 0.0298},
                        Case{32, 0.1746}}) {
    EXPECT_NEAR(synth::pedal_damping(c.value), c.damping, 5e-5) << int(c.value);
  }
}

TEST(SynthSettings, VelocityGainsStretchTheMeasuredRange) {
  std::array<double, 128> levels{};
  for (std::size_t v = 0; v < 128; ++v) levels[v] = -0.5 * (127.0 - v) / 126.0;
  // L[1] = -0.5 dB: R is held at 1; dynamics 3 counts as 6, so s = 5.
  const auto gains = synth::velocity_gains(levels, 3.0);
  EXPECT_FLOAT_EQ(gains[127], 1.0f);
  EXPECT_NEAR(gains[1], std::pow(10.0, -0.5 * 5.0 / 20.0), 1e-6);
}

// ---- Microphone weights -------------------------------------------------------------------------

std::vector<Partial> partials_at(std::initializer_list<double> freqs) {
  std::vector<Partial> out;
  for (double f : freqs) out.push_back({f, 1.0, 1.0, 0.0, 0.0});
  return out;
}

TEST(MicWeights, NoSpreadIsCentred) {
  MicSettings s;
  s.spread = 0;
  const auto parts = partials_at({100, 440, 3000});
  for (auto strands : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 1, 2}}) {
    for (const MicWeight& w : mic_weights(s, 39, parts, strands, {})) {
      EXPECT_EQ(w.left, 1.0f);
      EXPECT_EQ(w.in_phase, 1.0f);
      EXPECT_EQ(w.quadrature, 0.0f);
    }
  }
}

TEST(MicWeights, GroupsShareAPlacementWithinPointEightPercent) {
  MicSettings s;
  s.seed = 7;
  s.spread = 1;
  const auto parts = partials_at({440, 443, 444});
  const std::vector<uint8_t> strands{0, 1, 2};
  const auto w = mic_weights(s, 39, parts, strands, {});
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].left, w[1].left);
  EXPECT_EQ(w[0].in_phase, w[1].in_phase);
  EXPECT_NE(w[0].in_phase, w[2].in_phase) << "444 Hz starts a new group";
  // Weights keep the power of a centred partial: left^2 + right^2 = 2.
  for (const MicWeight& x : w) {
    EXPECT_NEAR(x.left * x.left + x.in_phase * x.in_phase + x.quadrature * x.quadrature, 2.0, 1e-5);
  }
}

TEST(MicWeights, EvenKeysPlaceAFrequencyAlikeOnEveryKey) {
  MicSettings s;
  s.seed = 11;
  s.spread = 0.8;
  const auto parts = partials_at({523.25});
  const std::vector<uint8_t> strands{0};
  s.even_keys = true;
  const auto a = mic_weights(s, 30, parts, strands, {});
  const auto b = mic_weights(s, 50, parts, strands, {});
  EXPECT_EQ(a[0].in_phase, b[0].in_phase);
  EXPECT_EQ(a[0].quadrature, b[0].quadrature);
  s.even_keys = false;
  const auto c = mic_weights(s, 30, parts, strands, {});
  const auto d = mic_weights(s, 50, parts, strands, {});
  EXPECT_NE(c[0].quadrature, d[0].quadrature);
}

TEST(MicWeights, QuietHighGroupsGoToOneSideAndCharacterMixesSeeds) {
  MicSettings s;
  s.seed = 3;
  s.spread = 1;
  auto parts = partials_at({200, 2000});
  parts[1].amp = 0.01;  // below 3 % of the loudest, where the spread is full
  for (auto strands : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 1}}) {
    const auto w = mic_weights(s, 40, parts, strands, {});
    const bool left = w[1].left == std::numbers::sqrt2_v<float> && w[1].in_phase == 0.0f;
    const bool right = w[1].left == 0.0f && w[1].in_phase == std::numbers::sqrt2_v<float>;
    EXPECT_TRUE(left || right);
  }
  // Character 0 draws from the engine seed alone; a character share mixes in the character seed.
  const std::vector<uint8_t> strands{0, 1};
  s.character = 0.0;
  s.character_seed = 99;
  const auto a = mic_weights(s, 40, parts, strands, {});
  s.character_seed = 98;
  const auto b = mic_weights(s, 40, parts, strands, {});
  EXPECT_EQ(a[0].in_phase, b[0].in_phase);
  EXPECT_EQ(a[0].quadrature, b[0].quadrature);
  s.character = 0.5;
  const auto c = mic_weights(s, 40, parts, strands, {});
  EXPECT_NE(a[0].quadrature, c[0].quadrature);
}

// ---- Engine --------------------------------------------------------------------------------------

class SynthEngineTest : public ::testing::Test {
 protected:
  void TearDown() override { set_measuring(false); }
};

TEST_F(SynthEngineTest, BodyResponseAndLevelLawInRegularAndFinalQuality) {
  struct Case {
    QualityLevel quality;
    std::vector<std::pair<const char*, double>> set;
    bool body;
    bool law;
  };
  const std::vector<Case> cases = {
      {QualityLevel::Regular, {}, true, true},
      {QualityLevel::Regular, {{"even_keys", 0}, {"regulation", 0}}, false, false},
      {QualityLevel::Draft, {}, false, false},
      {QualityLevel::Final, {{"even_keys", 0}, {"regulation", 0}}, false, false},
      {QualityLevel::Final, {{"regulation_model", 0}}, true, false},
      {QualityLevel::Final, {}, true, true},
  };
  for (const Case& c : cases) {
    Params p = dry_params();
    for (const auto& [name, value] : c.set) ASSERT_TRUE(p.set(name, value).ok());
    SynthEngine e(p, kRate, c.quality, 1);
    EXPECT_EQ(e.has_body_response(), c.body) << int(c.quality) << " " << c.set.size();
    EXPECT_EQ(e.level_law().has_value(), c.law) << int(c.quality) << " " << c.set.size();
    if (!c.law) continue;
    // Louder strikes measure louder on every key, and the smoothing keeps neighbours close.
    const LevelLaw& law = *e.level_law();
    for (std::size_t k = 0; k < synth::kKeys; ++k) {
      for (std::size_t j = 1; j < 5; ++j) EXPECT_GT(law[k][j], law[k][j - 1]) << k;
      if (k > 0) {
        EXPECT_LT(std::abs(law[k][2] - law[k - 1][2]), 3.0) << k;
      }
    }
    e.event(0, on(60, 90));
    e.event(0, soft(127));
    e.event(10, on(64, 90));  // with the soft pedal: levelled against its unsoftened strike
    Tape t;
    for (int i = 0; i < 4; ++i) t.block(e);
    EXPECT_TRUE(all_finite(t.left) && all_finite(t.right));
    bool fed = false;
    e.for_each_voice([&](const Voice& v) { fed = fed || v.own_feed; });
    EXPECT_TRUE(fed) << "even keys take part of some partials around the body";
  }
}

// The level law is worked out once per setting: an engine built again reads it back (the same
// bits), and another seed gets its own.
TEST_F(SynthEngineTest, AnEngineBuiltAgainReadsItsLawBack) {
  const Params p = dry_params();
  const std::size_t before = dynamics::laws_in_memory();
  const SynthEngine a(p, kRate, QualityLevel::Regular, 424242);
  const SynthEngine b(p, kRate, QualityLevel::Regular, 424242);
  const SynthEngine c(p, kRate, QualityLevel::Regular, 424243);
  ASSERT_TRUE(a.level_law() && b.level_law() && c.level_law());
  EXPECT_EQ(std::memcmp(a.level_law()->data(), b.level_law()->data(), sizeof(LevelLaw)), 0);
  EXPECT_NE(*a.level_law(), *c.level_law());
  if (before + 2 <= dynamics::kMemoryEntries) {
    EXPECT_EQ(dynamics::laws_in_memory(), before + 2);
  }
}

// A held note's partials leave once they fall the floor's distance under the strike, long before
// the absolute silence; those still sounding all stand above it.
TEST_F(SynthEngineTest, PartialsFarUnderTheirStrikeArePruned) {
  SynthEngine e(dry_params(), kRate, QualityLevel::Regular, 1);
  e.event(0, on(40, 120));
  Tape t;
  t.block(e);
  const std::vector<Voice> first = voices_of(e);
  ASSERT_EQ(first.size(), 1u);
  const double floor_power = first[0].floor_power;
  EXPECT_GT(floor_power, kSilentPower) << "a loud strike's floor lies above the silence";
  double energy = 0;
  for (const Osc& o : first[0].oscs) energy += std::norm(o.phasor);
  EXPECT_LT(floor_power, energy * synth::kPartialFloor * 10.0);
  EXPECT_GT(floor_power, energy * synth::kPartialFloor * 0.1);

  for (int i = 0; i < 8 * 47; ++i) t.block(e);  // eight seconds, the key held
  const std::vector<Voice> later = voices_of(e);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_LT(later[0].oscs.size(), first[0].oscs.size());
  for (const Osc& o : later[0].oscs) EXPECT_GE(std::norm(o.phasor), floor_power);
}

// Regular quality makes fewer partials and strings than Final, but evens the keys the same way
// (body feed shares and the level law), so neighbouring keys and each key's two renderings stay
// within a few dB. The pairs are where Regular once stepped by 4 to 9 dB. Loudness by libebur128.
TEST_F(SynthEngineTest, RegularQualityIsAsEvenAlongTheKeyboardAsFinal) {
  constexpr double kHoldS = 1.0;
  const auto lufs_of = [](QualityLevel quality, uint8_t key) {
    SynthEngine e(dry_params(), kRate, quality, 1);
    const std::vector<OfflineEvent> events = {{on(key, 80), 0.0, 0}, {off(key), kHoldS, 0}};
    const Stereo64 out = render_offline_timed(e, events, kRate, 0.0, nullptr);
    const auto frames = std::min(out.left.size(), static_cast<std::size_t>(kHoldS * kRate));
    std::vector<float> interleaved(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      interleaved[2 * i] = static_cast<float>(out.left[i]);
      interleaved[2 * i + 1] = static_cast<float>(out.right[i]);
    }
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_I);
    ebur128_add_frames_float(st, interleaved.data(), frames);
    double lufs = 0;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
  };
  const std::vector<std::pair<uint8_t, uint8_t>> pairs = {
      {47, 48}, {50, 51}, {71, 72}, {82, 83}, {89, 90}};
  for (const auto& [low, high] : pairs) {
    const double regular_low = lufs_of(QualityLevel::Regular, low);
    const double regular_high = lufs_of(QualityLevel::Regular, high);
    const double final_high = lufs_of(QualityLevel::Final, high);
    EXPECT_LT(std::abs(regular_high - regular_low), 3.0) << "keys " << int(low) << "-" << int(high);
    EXPECT_LT(std::abs(regular_high - final_high), 3.0) << "key " << int(high);
  }
}

TEST_F(SynthEngineTest, NotesStartOnTheirExactFrame) {
  struct Case {
    uint32_t offset;
    std::size_t piece;  // 0 = whole blocks
    std::size_t expect;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{700, 0, 700}, Case{5000, 0, 1023},
                        Case{77, 128, 77}, Case{5000, 128, 127}}) {
    SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 1);
    e.event(c.offset, on(60, 100));
    Tape t;
    if (c.piece == 0) {
      t.block(e);
      t.block(e);
    } else {
      for (int i = 0; i < 16; ++i) t.piece(e, c.piece);
    }
    const std::size_t first = first_sound(t.left);
    EXPECT_GE(first, c.expect) << c.offset;
    EXPECT_LT(first, c.expect + 64) << c.offset;
    EXPECT_EQ(first_sound(t.right), first);
  }
}

TEST_F(SynthEngineTest, SameEventsAndSeedRenderTheSameBits) {
  const auto render = [](uint64_t seed) {
    SynthEngine e(Params(), kRate, QualityLevel::Regular, seed);
    Tape t;
    e.event(10, on(48, 90));
    e.event(300, on(64, 70));
    e.event(300, sustain(127));
    t.block(e);
    e.event(5, off(48));
    e.event(900, on(72, 110));
    t.block(e);
    e.event(0, sustain(0));
    for (int i = 0; i < 20; ++i) t.block(e);
    return t;
  };
  const Tape a = render(5), b = render(5), c = render(6);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  EXPECT_NE(a.left, c.left);
  EXPECT_TRUE(all_finite(a.left) && all_finite(a.right));
  EXPECT_GT(peak(a.left), 1e-3f);
}

// The body's response is built on oneTBB's workers, but on the building thread alone under
// ThreadSanitizer: the sound must not depend on how many threads built it.
TEST_F(SynthEngineTest, OneThreadBuildsTheSameBodyAsMany) {
  const auto render = [] {
    SynthEngine e(Params(), kRate, QualityLevel::Draft, 7);
    Tape t;
    e.event(0, on(40, 100));
    e.event(200, on(76, 80));
    for (int i = 0; i < 8; ++i) t.block(e);
    return t;
  };
  const Tape many = render();
  const Tape one = tbb::task_arena(1).execute(render);
  EXPECT_EQ(many.left, one.left);
  EXPECT_EQ(many.right, one.right);
  EXPECT_GT(peak(many.left), 1e-3f);
}

TEST_F(SynthEngineTest, EventsAtOneFrameApplyInArrivalOrder) {
  SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 1);
  e.event(5, on(60, 80));
  e.event(5, off(60));
  e.event(9, off(62));
  e.event(9, on(62, 80));
  Block b;
  e.process(b.left, b.right);
  EXPECT_EQ(e.dampers().held[39], 0u);
  EXPECT_EQ(e.dampers().held[41], 1u);
  EXPECT_EQ(e.active_voices(), 2u);
}

TEST_F(SynthEngineTest, ManyEventsSortStablyByFrame) {
  // Forty events, latest first: each key's note-off is queued right after its note-on at the
  // same frame, so every key ends released only if equal frames keep their arrival order.
  SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 1);
  for (uint8_t i = 0; i < 20; ++i) {
    const auto key = static_cast<uint8_t>(40 + i);
    const uint32_t frame = 950 - 40u * i;
    e.event(frame, on(key, 70));
    e.event(frame, off(key));
  }
  Block b;
  e.process(b.left, b.right);
  for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(e.dampers().held[40 + i - 21], 0u) << int(i);
  const auto v = voices_of(e);
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v.front().key, 59u - 21u) << "voices start in frame order";
  EXPECT_EQ(v.back().key, 40u - 21u);
}

TEST_F(SynthEngineTest, SustainKeepsReleasedNotesRinging) {
  // Key 60 released with the pedal down keeps its gain; key 64 released with the pedal up loses
  // damper_drop x its damper strength at once and glides there.
  SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 2);
  e.event(0, on(64, 90));
  e.event(10, off(64));
  e.event(20, sustain(127));
  e.event(30, on(60, 90));
  e.event(40, off(60));
  Tape t;
  for (int i = 0; i < 40; ++i) t.block(e);
  const auto v = voices_of(e);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].key, 43u);
  EXPECT_LT(v[0].gain_target, 0.5f) << "11 dB drop times the damper strength";
  EXPECT_EQ(v[0].gain, v[0].gain_target) << "landed within 0.85 s";
  EXPECT_EQ(v[1].key, 39u);
  EXPECT_EQ(v[1].gain_target, 1.0f);

  // Lifting the pedal now drops key 60 once; pressing and lifting again takes nothing more.
  e.event(0, sustain(0));
  t.block(e);
  const float dropped = voices_of(e)[1].gain_target;
  EXPECT_LT(dropped, 1.0f);
  e.event(0, sustain(127));
  t.block(e);
  e.event(0, sustain(0));
  t.block(e);
  EXPECT_EQ(voices_of(e)[1].gain_target, dropped);
}

TEST_F(SynthEngineTest, SostenutoHoldsOnlyTheCapturedKeys) {
  SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 3);
  e.event(0, on(48, 90));
  e.event(0, on(52, 90));
  e.event(100, sostenuto(127));
  e.event(200, off(48));
  e.event(200, off(52));
  e.event(300, on(55, 90));
  e.event(400, off(55));
  Tape t;
  for (int i = 0; i < 4; ++i) t.block(e);
  for (const Voice& v : voices_of(e)) {
    if (v.key == 34) EXPECT_LT(v.gain_target, 1.0f) << "struck after the pedal: damped";
    else EXPECT_EQ(v.gain_target, 1.0f) << v.key;
  }
  e.event(0, sostenuto(0));
  t.block(e);
  for (const Voice& v : voices_of(e)) EXPECT_LT(v.gain_target, 1.0f) << v.key;
}

TEST_F(SynthEngineTest, RestrikeLowersEarlierStrikesOfTheKey) {
  Params p = dry_params();
  ASSERT_TRUE(p.set("restrike", 0.5).ok());
  SynthEngine e(p, kRate, QualityLevel::Draft, 4);
  e.event(0, on(60, 90));
  e.event(100, on(60, 90));
  e.event(200, on(60, 90));
  Block b;
  e.process(b.left, b.right);
  const auto v = voices_of(e);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_FLOAT_EQ(v[0].level_target, 0.25f);
  EXPECT_FLOAT_EQ(v[1].level_target, 0.5f);
  EXPECT_FLOAT_EQ(v[2].level_target, 1.0f);
}

TEST_F(SynthEngineTest, PiecesMatchWholeBlocks) {
  // The same events rendered in 128-frame pieces: the same frames sound, and the samples agree up
  // to the rounding of restarted oscillator lanes and the convolver's piece mode.
  const auto render = [](bool pieces) {
    SynthEngine e(dry_params(), kRate, QualityLevel::Regular, 9);
    Tape t;
    for (int block = 0; block < 12; ++block) {
      if (block == 0) {
        e.event(0, on(60, 100));  // pieces: offsets count from the start of the next piece
        e.event(0, sustain(127));
      }
      if (pieces) {
        for (int i = 0; i < 8; ++i) t.piece(e, 128);
      } else {
        t.block(e);
      }
    }
    return t;
  };
  const Tape whole = render(false), parts = render(true);
  ASSERT_EQ(whole.left.size(), parts.left.size());
  const float top = peak(whole.left);
  ASSERT_GT(top, 1e-3f);
  float worst = 0;
  for (std::size_t i = 0; i < whole.left.size(); ++i) {
    worst = std::max(worst, std::abs(whole.left[i] - parts.left[i]));
    worst = std::max(worst, std::abs(whole.right[i] - parts.right[i]));
  }
  EXPECT_LT(worst, top * 1e-4f);
}

TEST_F(SynthEngineTest, AnEmptyPieceKeepsItsEvents) {
  SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 1);
  e.event(0, on(60, 90));
  std::vector<float> none;
  e.process_piece(none, none);
  EXPECT_EQ(e.active_voices(), 0u);
  Tape t;
  t.piece(e, 128);
  EXPECT_EQ(e.active_voices(), 1u);
  EXPECT_LT(first_sound(t.left), 64u);
  e.event(0, off(60));
  e.process_piece(none, none);
  t.piece(e, 128);
  EXPECT_EQ(e.dampers().held[39], 0u) << "the note-off survived the empty piece";
}

TEST_F(SynthEngineTest, TheBlockLoopFlushesDenormalsAndRestoresTheMode) {
  SynthEngine e(Params(), kRate, QualityLevel::Draft, 1);
  const unsigned before = _mm_getcsr();
  _mm_setcsr(before & ~0x8040u);
  e.event(0, on(40, 120));
  e.event(3, on(52, 0));  // a silent strike still makes a voice
  e.event(2000, off(40));
  Tape t;
  for (int i = 0; i < 400; ++i) t.block(e);
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u);
  _mm_setcsr(before);
  for (float x : t.left) ASSERT_FALSE(std::fpclassify(x) == FP_SUBNORMAL);
  for (float x : t.right) ASSERT_FALSE(std::fpclassify(x) == FP_SUBNORMAL);
  EXPECT_TRUE(all_finite(t.left) && all_finite(t.right));
}

// Every measured table a note may read is loaded while the engine is built: with the override
// files named only until then, every table is there afterwards, none left for a first note-on.
TEST_F(SynthEngineTest, BuildingLoadsEveryTableANoteReads) {
  static const std::pair<const char*, const char*> kFiles[] = {
      {"MELVARK_VOICING", "voicing_base.json"},   {"MELVARK_VOICING_TOP", "voicing_top.json"},
      {"MELVARK_VOICING_TOP_B", "voicing_top_b.json"},
      {"MELVARK_VOICING_EVERY", "voicing_every.json"}, {"MELVARK_TOUCH", "touch.json"},
      {"MELVARK_STRIKE", "strike.json"},          {"MELVARK_REGULATION", "regulation.json"},
      {"MELVARK_TOP_LEVEL", "top_level.json"},    {"MELVARK_TONE_MATCH", "tonematch.json"},
      {"MELVARK_TONE_EVEN", "tonematch_even.json"}, {"MELVARK_RING_TONE", "ring_tone.json"},
      {"MELVARK_RING", "ring.json"},              {"MELVARK_RING_B", "ring_b.json"},
      {"MELVARK_PING", "ping.json"}};
  expect_in_fresh_process({}, [] {
    for (const auto& [variable, file] : kFiles) setenv(variable, fixture_path(file).c_str(), 1);
    { const SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 1); }
    for (const auto& [variable, file] : kFiles) unsetenv(variable);
    const std::pair<const char*, bool> present[] = {
        {"voicing", Voicing::c5() != nullptr},
        {"voicing top", Voicing::c5_top() != nullptr},
        {"voicing top b", Voicing::c5_top_b() != nullptr},
        {"voicing every key", Voicing::every_key() != nullptr},
        {"voicing clean", Voicing::c5_clean() != nullptr},
        {"voicing evened", Voicing::c5_evened() != nullptr},
        {"voicing top clean", Voicing::c5_top_clean() != nullptr},
        {"voicing top evened", Voicing::c5_top_evened() != nullptr},
        {"voicing clean evened", Voicing::c5_clean_evened() != nullptr},
        {"voicing top b evened", Voicing::c5_top_b_evened() != nullptr},
        {"voicing top clean evened", Voicing::c5_top_clean_evened() != nullptr},
        {"touch", voicing::Touch::table() != nullptr},
        {"strike", Regulation::strike() != nullptr},
        {"strike evened", Regulation::strike_evened() != nullptr},
        {"regulation", Regulation::built_in() != nullptr},
        {"top level", Regulation::top_level() != nullptr},
        {"tone match", ToneMatch::c5() != nullptr},
        {"tone even", ToneMatch::even() != nullptr},
        {"ring tone", RingTone::table() != nullptr},
        {"ring", RingTable::grands() != nullptr},
        {"ring b", RingTable::grands_b() != nullptr},
        {"ping", Ping::c5() != nullptr}};
    std::string failures;
    for (const auto& [name, loaded] : present)
      if (!loaded) failures += std::string(name) + " was left for the first note\n";
    return failures;
  });
}

TEST_F(SynthEngineTest, ProcessAllocatesNothingInTheSteadyState) {
  // Live, and set for an offline render (the string bank at its rates).
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline" : "live");
    SynthEngine e(Params(), kRate, QualityLevel::Final, 1);
    if (offline) e.use_threads(1);
    EXPECT_EQ(e.latency() > 0, offline);
    Block b;
    // Warm up: voices sounding, pedals moving, pieces and blocks, notes ending.
    e.event(0, sustain(127));
    for (uint8_t k = 36; k < 96; k += 5) e.event(k * 3, on(k, 80));
    for (int i = 0; i < 4; ++i) e.process(b.left, b.right);
    e.event(0, sostenuto(127));
    for (int i = 0; i < 4; ++i) e.process(b.left, b.right);

    // Counted on this thread only: the look-ahead workers allocate freely on their own.
    uint64_t during = 0;
    const auto watched = [&](auto&& call) {
      ThreadAllocationCount allocations;
      call();
      during += allocations.count();
    };
    for (int round = 0; round < 30; ++round) {
      const uint8_t key = static_cast<uint8_t>(36 + 5 * (round % 12));
      e.event(static_cast<uint32_t>(round * 31 % 1024), off(key));
      e.event(100, sustain(round % 2 == 0 ? 0 : 127));
      e.event(200, soft(round % 3 == 0 ? 100 : 0));
      e.event(300, sostenuto(round % 5 == 0 ? 0 : 127));
      e.event(400, pack(EventKind::Control(1, 10)));
      watched([&] { e.process(b.left, b.right); });
      std::span<float> l(b.left), r(b.right);
      watched([&] { e.process_piece(l.first(0), r.first(0)); });
      watched([&] { e.process_piece(l.first(128), r.first(128)); });
    }
    EXPECT_EQ(during, 0u);
    EXPECT_TRUE(all_finite(b.left));
  }
}

// Waits until `count` announced notes are prepared (a guard against a hang, not a timing test).
void wait_prepared(const SynthEngine& e, std::size_t count) {
  for (int i = 0; i < 600000 && e.prepared_ahead() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_GE(e.prepared_ahead(), count);
}

// A voice slot kept its last strike's residual (some 150 KB) for as long as it lived, sounding
// or not: twelve notes held by the pedal held twelve residuals, though each plays only for its
// first 0.4 s. Note starts now hand back what no voice reads, prepared ahead or built at once.
TEST_F(SynthEngineTest, VoicesHoldOnlyTheResidualsStillPlaying) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "prepared ahead" : "built at the note-on");
    SynthEngine e(dry_params(), kRate, QualityLevel::Final, 1);
    Block b;
    e.event(0, sustain(127));
    std::size_t one_strike = 0;
    for (int n = 0; n < 12; ++n) {
      const uint8_t key = static_cast<uint8_t>(66 + 2 * n);  // keys with a residual
      if (ahead) {
        e.prefetch(key, 90);
        wait_prepared(e, 1);
      }
      e.event(0, on(key, 90));
      for (int block = 0; block < 22; ++block) e.process(b.left, b.right);  // 0.47 s
      if (n == 0) one_strike = e.residual_bytes();
    }
    ASSERT_GT(one_strike, 0u) << "the strike has a residual";
    EXPECT_EQ(voices_of(e).size(), 12u);
    EXPECT_LE(e.residual_bytes(), 2 * one_strike);
    if (ahead) {
      EXPECT_EQ(e.notes_ahead(), 12u);
    }
  }
}

TEST_F(SynthEngineTest, PreparedNoteOnsAllocateNothing) {
  Params p = dry_params();
  ASSERT_TRUE(p.set("resonance_model", 1).ok());
  ASSERT_TRUE(p.set("rattle", 0.5).ok());
  SynthEngine e(p, kRate, QualityLevel::Final, 3);
  Block b;
  uint64_t during = 0;
  for (int round = 0; round < 16; ++round) {
    const uint8_t key = static_cast<uint8_t>(40 + 7 * (round % 6));
    e.prefetch(key, 90);
    e.prefetch(static_cast<uint8_t>(key + 4), 70);
    wait_prepared(e, 2);
    e.event(10, on(key, 90));
    e.event(20, on(static_cast<uint8_t>(key + 4), 70));
    e.event(500, sustain(round % 2 == 0 ? 127 : 0));  // each press swells the strings
    e.event(900, off(key));
    ThreadAllocationCount allocations;
    e.process(b.left, b.right);
    // Pieces too: the voices' oscillator groups are rebuilt within the room their notes brought.
    std::span<float> l(b.left), r(b.right);
    for (int piece = 0; piece < 4; ++piece) e.process_piece(l.first(64), r.first(64));
    // The first rounds may still grow the bank's lists to their working size.
    if (round >= 8) during += allocations.count();
  }
  EXPECT_EQ(during, 0u);
  EXPECT_EQ(e.take_parts().not_ready, 0u);
  EXPECT_EQ(e.notes_ahead(), 32u);
  ASSERT_NE(e.bank(), nullptr);
  EXPECT_GT(e.bank()->size(), 0u);
}

// A strike's attack fields reach its voice as the note model means them: the knock window is the
// hammer's contact time, the knock's time constant the impact time, its pulse the knock time.
TEST_F(SynthEngineTest, AVoiceTakesItsKnockFromTheStrikesAttackFields) {
  struct Case {
    uint8_t key, velocity;
    double rate;
  };
  const Case cases[] = {{30, 40, 48000.0}, {60, 100, 48000.0}, {96, 127, 44100.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.key) << " " << int(c.velocity) << " " << c.rate);
    Params p = dry_params();
    ASSERT_TRUE(p.set("impact", 1.0).ok());
    SynthEngine e(p, c.rate, QualityLevel::Draft, 3);
    PreparedNote note;
    prepare_note(e.note_context(), c.key, c.velocity, false, 0, note);
    const NoteSpec& spec = note.spec;
    ASSERT_GT(spec.contact, 0.0);
    ASSERT_NE(spec.contact, spec.impact_time);
    e.event(0, on(c.key, c.velocity));
    Block b;
    e.process_piece(std::span<float>(b.left).first(1), std::span<float>(b.right).first(1));
    const std::vector<Voice> voices = voices_of(e);
    ASSERT_EQ(voices.size(), 1u);
    const Voice& v = voices[0];
    EXPECT_EQ(v.knock_len, std::max<uint64_t>(
                               static_cast<uint64_t>(std::llround(spec.contact * c.rate)), 1));
    EXPECT_DOUBLE_EQ(v.knock_tau, std::max(spec.impact_time * c.rate, 1.0));
    EXPECT_EQ(v.knock_amount, static_cast<float>(spec.impact_level));
    EXPECT_EQ(v.pulse_len, std::max<uint64_t>(
                               static_cast<uint64_t>(std::llround(spec.knock_time * c.rate)), 2));
  }
}

TEST_F(SynthEngineTest, DynamicsStretchTheMeasuredVelocityLevels) {
  Params p = dry_params();
  ASSERT_TRUE(p.set("dynamics", 40).ok());
  SynthEngine e(p, kRate, QualityLevel::Draft, 1);
  ASSERT_TRUE(e.has_velocity_gains());
  const auto levels = dynamics::levels(p, kRate, QualityLevel::Draft, 1);
  EXPECT_EQ(e.velocity_gains(), synth::velocity_gains(*levels, 40));
  EXPECT_EQ(e.velocity_gains()[127], 1.0f);
  EXPECT_NEAR(20 * std::log10(e.velocity_gains()[1]) + (*levels)[1], -40.0, 1e-3)
      << "velocity 1 ends 40 dB below velocity 127";
  EXPECT_FALSE(SynthEngine(dry_params(), kRate, QualityLevel::Draft, 1).has_velocity_gains());
}

TEST_F(SynthEngineTest, TheMicrophonesShapeTheOutput) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, double>> set;
    bool mics;
    bool mono;
  };
  const std::vector<Case> cases = {
      {"the side perspective alone: the plain sum", {}, false, false},
      {"no width", {{"mic_width", 0}}, true, true},
      {"inside and ambient", {{"mic_inside", 0.5}, {"mic_ambient", 0.7}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Params p = dry_params();
    ASSERT_TRUE(p.set("presence", 0).ok());
    for (const auto& [name, value] : c.set) ASSERT_TRUE(p.set(name, value).ok());
    SynthEngine e(p, kRate, QualityLevel::Regular, 1);
    EXPECT_EQ(e.has_mics(), c.mics);
    e.event(0, on(60, 100));
    e.event(0, on(67, 80));
    Tape t;
    for (int i = 0; i < 3; ++i) t.block(e);
    EXPECT_GT(peak(t.left), 1e-3f);
    EXPECT_EQ(t.left == t.right, c.mono);
  }
}

TEST_F(SynthEngineTest, WithoutALevelLawTheBodyBalanceLevelsTheNote) {
  // The note's gain is r^regulation: r from the body response, the same on every engine.
  const auto first_partial = [](double regulation) {
    Params p = dry_params();
    EXPECT_TRUE(p.set("regulation_model", 0).ok());
    EXPECT_TRUE(p.set("even_keys", 1).ok());
    EXPECT_TRUE(p.set("regulation", regulation).ok());
    SynthEngine e(p, kRate, QualityLevel::Final, 1);
    EXPECT_TRUE(e.has_body_response() && !e.level_law());
    e.event(0, on(40, 90));
    Block b;
    e.process(b.left, b.right);
    double amp = 0;
    e.for_each_voice([&](const Voice& v) { amp = std::abs(v.oscs[0].phasor); });
    return amp;
  };
  const double plain = first_partial(0), half = first_partial(0.5), full = first_partial(1);
  const double r = full / plain;
  EXPECT_NE(r, 1.0);
  EXPECT_GE(r, 0.4);
  EXPECT_LE(r, 2.5);
  EXPECT_NEAR(half / plain, std::sqrt(r), 1e-9);
}

TEST(BodyBalance, IsAPropertyOfThePartialsNotTheirLevel) {
  Params p = dry_params();
  ASSERT_TRUE(p.set("even_keys", 1).ok());
  SynthEngine e(p, kRate, QualityLevel::Final, 1);
  const BodyResponse& body = *e.note_context().body_response;
  std::vector<Partial> partials = {{180, 1, 1, 0, 0}, {361, 0.5, 2, 0, 1}, {2300, 0.2, 4, 0, 2}};
  const std::vector<MicWeight> weights(3, MicWeight{1, 1, 0});
  const double r = body_balance(body, partials, weights);
  EXPECT_NE(r, 1.0);
  for (Partial& q : partials) q.amp *= 3;
  EXPECT_NEAR(body_balance(body, partials, weights), r, 1e-12);
  EXPECT_EQ(body_balance(body, {}, {}), 1.0) << "no partials";
  const std::vector<Partial> beyond = {{kRate, 1, 1, 0, 0}};
  EXPECT_EQ(body_balance(body, beyond, weights), 1.0) << "above the last bin";
}

// ---- Look-ahead -----------------------------------------------------------------------------------

// A performance in blocks: dense chords, the soft pedal, the sustain pedal going up and down.
std::vector<std::vector<std::pair<uint32_t, uint64_t>>> dense_performance() {
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> blocks(14);
  blocks[0].push_back({0, sustain(127)});
  for (int chord = 0; chord < 6; ++chord) {
    auto& block = blocks[1 + 2 * chord];
    for (int n = 0; n < 10; ++n) {
      const auto key = static_cast<uint8_t>(30 + ((chord * 11 + n * 7) % 70));
      const auto velocity = static_cast<uint8_t>(30 + (chord * 17 + n * 13) % 95);
      block.push_back({static_cast<uint32_t>(n * 37 % 1024), on(key, velocity)});
    }
  }
  blocks[4].push_back({0, soft(100)});  // the chords of blocks 5 and 7 are soft
  blocks[8].push_back({0, soft(0)});
  blocks[9].push_back({300, sustain(0)});
  blocks[10].push_back({100, sustain(127)});
  for (int n = 0; n < 10; ++n) {
    blocks[12].push_back({static_cast<uint32_t>(n * 50), off(static_cast<uint8_t>(30 + n * 7))});
  }
  return blocks;
}

// Renders the performance, announcing every note-on one block ahead when asked and waiting
// until the announced notes are ready.
Tape render_performance(SynthEngine& e, bool announce) {
  Tape t;
  for (const auto& block : dense_performance()) {
    if (announce) {
      std::size_t count = 0;
      for (const auto& [offset, event] : block) {
        const PackedEvent note = decode(event);
        if (note.kind != EventKind::Kind::NoteOn) continue;
        e.prefetch(note.key(), note.velocity());
        ++count;
      }
      wait_prepared(e, count);
    }
    for (const auto& [offset, event] : block) e.event(offset, event);
    t.block(e);
  }
  return t;
}

TEST_F(SynthEngineTest, LookAheadChangesNoBit) {
  struct Case {
    const char* what;
    QualityLevel quality;
    std::vector<std::pair<const char*, double>> set;
  };
  const std::vector<Case> cases = {
      {"final: level law, excite model, strands", QualityLevel::Final, {}},
      {"final: drive model, movement, body balance",
       QualityLevel::Final,
       {{"resonance_model", 1}, {"rattle", 0.8}, {"regulation_model", 0}, {"regulation", 1}}},
      {"regular, mono", QualityLevel::Regular, {{"stereo_spread", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Params p = dry_params();
    for (const auto& [name, value] : c.set) ASSERT_TRUE(p.set(name, value).ok());
    SynthEngine ahead(p, kRate, c.quality, 5);
    SynthEngine here(p, kRate, c.quality, 5);
    const Tape a = render_performance(ahead, true);
    const Tape b = render_performance(here, false);
    ASSERT_EQ(a.left.size(), b.left.size());
    EXPECT_GT(peak(a.left), 1e-3f);
    EXPECT_TRUE(a.left == b.left && a.right == b.right) << "look-ahead changed the sound";
    EXPECT_EQ(ahead.notes_ahead(), 60u);
    EXPECT_EQ(ahead.take_parts().not_ready, 0u);
    EXPECT_EQ(here.notes_ahead(), 0u);
    EXPECT_EQ(here.take_parts().not_ready, 60u);
  }
}

TEST_F(SynthEngineTest, OnlyNoteOnsThatMatchTheirAnnouncementTakeAPreparedNote) {
  struct Case {
    const char* what;
    std::vector<uint8_t> announced;
    std::vector<uint64_t> before;  // events applied between the announcements and the note-ons
    std::vector<uint8_t> played;
    bool forget;
    uint64_t served;
  };
  const std::vector<Case> cases = {
      {"in order", {60, 64, 67}, {}, {60, 64, 67}, false, 3},
      {"another key first", {60, 64}, {}, {62, 60, 64}, false, 0},
      {"the announced key after a foreign one", {60}, {}, {62, 60}, false, 0},
      {"soft pedal pressed in between", {60, 64}, {soft(127)}, {60, 64}, false, 0},
      {"forgotten", {60, 64}, {}, {60, 64}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 2);
    for (uint8_t key : c.announced) e.prefetch(key, 80);
    wait_prepared(e, c.announced.size());
    if (c.forget) e.forget_announced();
    for (uint64_t ev : c.before) e.event(0, ev);
    Block b;
    e.process(b.left, b.right);
    for (uint8_t key : c.played) e.event(0, on(key, 80));
    e.process(b.left, b.right);
    EXPECT_EQ(e.notes_ahead(), c.served);
    EXPECT_EQ(e.take_parts().not_ready, c.played.size() - c.served);
  }
}

TEST_F(SynthEngineTest, AnnouncementsBeyondTheRingAreIgnored) {
  SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 2);
  for (int i = 0; i < 129; ++i) e.prefetch(static_cast<uint8_t>(21 + i % 88), 70);
  wait_prepared(e, synth::kMaxAnnounced);
  EXPECT_EQ(e.prepared_ahead(), synth::kMaxAnnounced);
  for (int i = 0; i < 129; ++i) e.event(0, on(static_cast<uint8_t>(21 + i % 88), 70));
  Block b;
  e.process(b.left, b.right);
  EXPECT_EQ(e.notes_ahead(), 128u);
  EXPECT_EQ(e.take_parts().not_ready, 1u);
}

// The ignored announcement's note-on is still coming: the announcements after it keep the
// numbers of their own note-ons, though the ring never empties in between.
TEST_F(SynthEngineTest, AnnouncementsAfterAnIgnoredOneKeepTheirNumbers) {
  SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 2);
  const auto key = [](int i) { return static_cast<uint8_t>(21 + i * 5 % 88); };
  for (int i = 0; i < 129; ++i) e.prefetch(key(i), 70);
  wait_prepared(e, synth::kMaxAnnounced);
  Block b;
  for (int i = 0; i < 64; ++i) e.event(0, on(key(i), 70));
  e.process(b.left, b.right);
  for (int i = 129; i < 139; ++i) e.prefetch(key(i), 70);
  wait_prepared(e, 64 + 10);
  for (int i = 64; i < 139; ++i) e.event(0, on(key(i), 70));
  e.process(b.left, b.right);
  EXPECT_EQ(e.notes_ahead(), 138u);
  EXPECT_EQ(e.take_parts().not_ready, 1u);
}

TEST_F(SynthEngineTest, ANumberReusedAfterForgettingGetsItsOwnNote) {
  // The first announcement's note is forgotten; the next one reuses its number with another key.
  const auto render = [](bool announce) {
    SynthEngine e(dry_params(), kRate, QualityLevel::Regular, 4);
    if (announce) {
      e.prefetch(60, 100);
      wait_prepared(e, 1);
      e.forget_announced();
      e.prefetch(72, 50);
      wait_prepared(e, 1);
    }
    e.event(0, on(72, 50));
    Tape t;
    for (int i = 0; i < 3; ++i) t.block(e);
    EXPECT_EQ(e.notes_ahead(), announce ? 1u : 0u);
    return t;
  };
  const Tape a = render(true), b = render(false);
  EXPECT_TRUE(a.left == b.left && a.right == b.right);
}

// Announcements, forgetting and note-ons that do not wait for the workers: notes are taken while
// queued, being prepared or ready, dropped while a worker fills them and announced again into
// entries whose old request a worker still holds. Whatever the race, the sound is that of an
// engine without look-ahead.
TEST_F(SynthEngineTest, RacingAnnouncementsChangeNoBit) {
  const auto render = [](bool announce) {
    SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 9);
    Tape t;
    for (int round = 0; round < 40; ++round) {
      const auto key = [round](int i) { return static_cast<uint8_t>(30 + (round * 7 + i * 5) % 70); };
      if (announce) {
        for (int i = 0; i < 6; ++i) e.prefetch(key(i), static_cast<uint8_t>(40 + i * 10));
        if (round % 5 == 4) e.forget_announced();
        if (round % 7 == 3) e.prefetch(key(9), 90);  // announced, never played
      }
      for (int i = 0; i < 6; ++i)
        e.event(static_cast<uint32_t>(i * 150), on(key(i), static_cast<uint8_t>(40 + i * 10)));
      for (int i = 0; i < 6; ++i) e.event(1000, off(key(i)));
      t.block(e);
    }
    return t;
  };
  const Tape a = render(true), b = render(false);
  ASSERT_EQ(a.left.size(), b.left.size());
  EXPECT_GT(peak(a.left), 1e-3f);
  EXPECT_TRUE(a.left == b.left && a.right == b.right) << "look-ahead changed the sound";
}

// The engine with its announcements dropped: it builds every note at its note-on.
class Unannounced final : public Engine {
 public:
  explicit Unannounced(Engine& inner) : inner_(inner) {}
  void event(uint32_t offset, uint64_t packed) override { inner_.event(offset, packed); }
  void process(std::span<float> left, std::span<float> right) override {
    inner_.process(left, right);
  }
  bool idle() const override { return inner_.idle(); }
  uint32_t active_voices() const override { return inner_.active_voices(); }
  std::size_t latency() const override { return inner_.latency(); }

 private:
  Engine& inner_;
};

// Two seconds of runs at about 25 notes a second over held chords, with the sustain pedal
// changed every half second and the soft pedal down for a while.
std::vector<OfflineEvent> dense_piece() {
  std::vector<OfflineEvent> events;
  for (int i = 0; i < 50; ++i) {
    const double t = i * 0.04;
    const auto key = static_cast<uint8_t>(36 + (i * 7) % 60);
    if (i % 12 == 0) {
      events.push_back({sustain(0), t, 0});
      events.push_back({sustain(127), t + 0.01, 0});
    }
    if (i == 20) events.push_back({soft(127), t, 0});
    if (i == 32) events.push_back({soft(0), t, 0});
    events.push_back({on(key, static_cast<uint8_t>(30 + (i * 37) % 97)), t, 0});
    if (i % 8 == 0) events.push_back({on(static_cast<uint8_t>(key - 12), 60), t, 0});
    events.push_back({off(key), t + 0.1, 0});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const OfflineEvent& a, const OfflineEvent& b) { return a.time_s < b.time_s; });
  return events;
}

// An offline render announces its note-ons ahead to the look-ahead workers; the sound is the same
// bit for bit whether the notes were announced or not, and whatever the number of workers.
TEST_F(SynthEngineTest, OfflineAnnouncementsChangeNoBitWhateverTheWorkers) {
  const std::vector<OfflineEvent> events = dense_piece();
  for (QualityLevel quality : {QualityLevel::Regular, QualityLevel::Final}) {
    SCOPED_TRACE(quality == QualityLevel::Final ? "final" : "regular");
    SynthEngine plain(dry_params(), kRate, quality, 3);
    Unannounced unannounced(plain);
    const Stereo64 reference = render_offline_timed(unannounced, events, kRate, 0.5, nullptr);
    EXPECT_EQ(plain.notes_ahead(), 0u);
    ASSERT_GT(reference.left.size(), 2 * static_cast<std::size_t>(kRate));
    for (std::size_t workers : {1u, 4u, 7u}) {
      SCOPED_TRACE(workers);
      SynthEngine e(dry_params(), kRate, quality, 3);
      e.set_ahead_workers(workers);
      const Stereo64 out = render_offline_timed(e, events, kRate, 0.5, nullptr);
      EXPECT_GT(e.notes_ahead(), 0u);
      EXPECT_TRUE(out.left == reference.left && out.right == reference.right)
          << "announcing changed the sound";
    }
  }
}

// An offline render hands the parts of each segment (groups of voices, the string bank, with the
// pedal swelling the strings while voices sound) to threads of the engine's own: the samples are
// the same bit for bit whatever the count, and differ from a render on the sound thread alone by
// the rounding of the group sums only.
TEST_F(SynthEngineTest, OfflineRenderIsTheSameBitsWhateverItsThreads) {
  const std::vector<OfflineEvent> events = dense_piece();
  for (QualityLevel quality : {QualityLevel::Regular, QualityLevel::Final}) {
    SCOPED_TRACE(quality == QualityLevel::Final ? "final" : "regular");
    SynthEngine alone(dry_params(), kRate, quality, 5);
    const Stereo64 plain = render_offline_timed(alone, events, kRate, 0.5, nullptr);
    EXPECT_EQ(alone.bank() != nullptr, quality == QualityLevel::Final);
    SynthEngine one(dry_params(), kRate, quality, 5);
    one.use_threads(1);
    const Stereo64 reference = render_offline_timed(one, events, kRate, 0.5, nullptr);
    ASSERT_GT(reference.left.size(), 2 * static_cast<std::size_t>(kRate));
    ASSERT_EQ(reference.left.size(), plain.left.size());
    double power = 0, error = 0;
    for (std::size_t i = 0; i < plain.left.size(); ++i) {
      for (const auto& [a, b] : {std::pair{plain.left[i], reference.left[i]},
                                 std::pair{plain.right[i], reference.right[i]}}) {
        power += a * a;
        error += (a - b) * (a - b);
      }
    }
    ASSERT_GT(power, 0.0);
    // Sums of many voices in 32-bit floats round at about -105 dB of the sound; a voice lost or
    // rendered twice is far louder.
    EXPECT_LT(10 * std::log10(error / power + 1e-300), -100.0) << "the groups changed the sound";
    for (std::size_t threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      SynthEngine e(dry_params(), kRate, quality, 5);
      e.use_threads(threads);
      const Stereo64 out = render_offline_timed(e, events, kRate, 0.5, nullptr);
      EXPECT_TRUE(out.left == reference.left && out.right == reference.right)
          << "the thread count changed the sound";
    }
  }
}

// The engine behind an offline loop that never says how long the quiet lasts: blocks only.
class NoQuiet final : public Engine {
 public:
  explicit NoQuiet(Engine& inner) : inner_(inner) {}
  void event(uint32_t offset, uint64_t packed) override { inner_.event(offset, packed); }
  void process(std::span<float> left, std::span<float> right) override {
    inner_.process(left, right);
  }
  bool idle() const override { return inner_.idle(); }
  uint32_t active_voices() const override { return inner_.active_voices(); }
  std::size_t latency() const override { return inner_.latency(); }
  void prefetch(uint8_t key, uint8_t velocity) override { inner_.prefetch(key, velocity); }

 private:
  Engine& inner_;
};

// Offline, the string bank's steps render ahead through the quiet between events: the render
// lies within -100 dB of the one in blocks (only rounding, and when a landing ends or a silent
// string leaves inside a block, differ), and not on the same bits, which shows the stretches ran.
TEST_F(SynthEngineTest, AnOfflineRenderAheadOfItsBlocksKeepsTheirSound) {
  const std::vector<OfflineEvent> events = dense_piece();
  SynthEngine stretched(dry_params(), kRate, QualityLevel::Final, 5);
  stretched.use_threads(1);
  const Stereo64 a = render_offline_timed(stretched, events, kRate, 2.0, nullptr);
  SynthEngine in_blocks(dry_params(), kRate, QualityLevel::Final, 5);
  in_blocks.use_threads(1);
  NoQuiet blocks(in_blocks);
  const Stereo64 b = render_offline_timed(blocks, events, kRate, 2.0, nullptr);
  ASSERT_GT(b.left.size(), 2 * static_cast<std::size_t>(kRate));
  double power = 0, error = 0;
  for (std::size_t i = 0; i < std::max(a.left.size(), b.left.size()); ++i) {
    const auto at = [&](const std::vector<double>& x) { return i < x.size() ? x[i] : 0.0; };
    for (const auto& [x, y] :
         {std::pair{at(b.left), at(a.left)}, std::pair{at(b.right), at(a.right)}}) {
      power += x * x;
      error += (x - y) * (x - y);
    }
  }
  ASSERT_GT(power, 0.0);
  EXPECT_LT(10 * std::log10(error / power + 1e-300), -100.0);
  EXPECT_GT(error, 0.0) << "no stretch rendered ahead";
}

// Through a rate ladder with nothing at a low rate the engine's sound is its sound without one,
// `latency()` frames late, and the offline loop puts it back on its events' frames: the onset is
// the same frame and only the body's and the room's transform rounding, now on other frames of
// their blocks, differs. The ladder's tail keeps the engine from idling until it has come out.
TEST_F(SynthEngineTest, ARateLadderWithNothingLowOnlyDelaysTheSound) {
  const std::vector<OfflineEvent> events = {{on(60, 100), 0.3, 0}, {sustain(127), 0.35, 0},
                                            {on(40, 80), 0.5, 0},  {off(60), 0.9, 0},
                                            {sustain(0), 1.2, 0},  {off(40), 1.3, 0}};
  SynthEngine plain(Params(), kRate, QualityLevel::Regular, 4);
  plain.use_rates(false);
  SynthEngine laddered(Params(), kRate, QualityLevel::Regular, 4);
  laddered.use_rates(true);
  EXPECT_EQ(plain.latency(), 0u);
  EXPECT_EQ(laddered.latency(), RateLadder(1, kBlockFrames).latency());
  const Stereo64 a = render_offline_timed(plain, events, kRate, 3.0, nullptr);
  const Stereo64 b = render_offline_timed(laddered, events, kRate, 3.0, nullptr);
  ASSERT_EQ(a.left.size(), b.left.size());
  const auto onset = [](const std::vector<double>& x) {
    return std::find_if(x.begin(), x.end(), [](double v) { return std::abs(v) > 1e-6; }) -
           x.begin();
  };
  EXPECT_EQ(onset(a.left), onset(b.left));
  EXPECT_NEAR(static_cast<double>(onset(a.left)), 0.3 * kRate, 64.0);
  EXPECT_LT(relative_error_db(a, b), -120.0);
}

// Set for an offline render, an engine with a string bank in the drive model renders its low
// strings at their rates, through the ladder: the render keeps its events' frames and length and
// lies under -100 dB of the sound from the render with every string at the full rate (the
// strings' landings, which the lower rates do not carry whole, and the rounding of other sums).
// The excite model, whose strings start whole at the strike, an engine without a bank and a live
// engine keep the full rate, unlate.
TEST_F(SynthEngineTest, TheStringBankAtItsRatesSoundsAsAtTheFullRate) {
  EXPECT_EQ(SynthEngine(dry_params(), kRate, QualityLevel::Regular, 1).latency(), 0u);
  const std::vector<OfflineEvent> events = dense_piece();
  for (const bool drive : {false, true}) {
    SCOPED_TRACE(drive ? "drive model" : "excite model");
    Params params = dry_params();
    ASSERT_TRUE(params.set("resonance_model", drive ? 1 : 0).ok());
    SynthEngine rates(params, kRate, QualityLevel::Final, 6);
    ASSERT_NE(rates.bank(), nullptr);
    EXPECT_EQ(rates.latency(), 0u) << "a live engine";
    rates.use_threads(1);
    EXPECT_EQ(rates.latency(), drive ? RateLadder(1, kBlockFrames).latency() : 0u);
    SynthEngine full(params, kRate, QualityLevel::Final, 6);
    full.use_threads(1);
    full.use_rates(false);
    EXPECT_EQ(full.latency(), 0u);
    const Stereo64 a = render_offline_timed(full, events, kRate, 1.0, nullptr);
    const Stereo64 b = render_offline_timed(rates, events, kRate, 1.0, nullptr);
    ASSERT_EQ(a.left.size(), b.left.size());
    if (!drive) {
      EXPECT_TRUE(a.left == b.left && a.right == b.right);
      continue;
    }
    EXPECT_LT(relative_error_db(a, b), -100.0);
  }
}

TEST_F(SynthEngineTest, WorkerTimeIsReportedOnlyWhileMeasuring) {
  for (bool measure : {false, true}) {
    set_measuring(measure);
    SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 2);
    e.prefetch(60, 80);
    wait_prepared(e, 1);
    e.event(0, on(60, 80));
    Block b;
    e.process(b.left, b.right);
    const Parts parts = e.take_parts();
    EXPECT_EQ(parts.helpers_ns > 0, measure);
    EXPECT_EQ(parts.not_ready, 0u);
    EXPECT_EQ(e.take_parts().helpers_ns, 0u) << "taken once";
  }
}

TEST_F(SynthEngineTest, VoicesBeyondTheLimitStealTheQuietestReleasedVoice) {
  Params p = dry_params();
  ASSERT_TRUE(p.set("restrike", 1).ok());  // a restruck key keeps its earlier voices
  SynthEngine e(p, 16000.0, QualityLevel::Draft, 1);
  Block b;
  e.event(0, sustain(127));
  const std::size_t notes = synth::kMaxVoices + 40;
  std::size_t struck = 0;
  while (struck < notes) {
    for (uint32_t j = 0; j < 20 && struck < notes; ++j, ++struck) {
      const uint8_t key = static_cast<uint8_t>(21 + struck % 88);
      e.event(j * 50, on(key, static_cast<uint8_t>(30 + struck % 90)));
      e.event(j * 50 + 10, off(key));
    }
    e.process(b.left, b.right);
    std::size_t sounding = 0;
    e.for_each_voice([&](const Voice& v) { sounding += v.stolen ? 0 : 1; });
    ASSERT_LE(sounding, synth::kMaxVoices);
    ASSERT_LE(e.active_voices(), synth::kMaxVoices + synth::kFadingSlots);
  }
  EXPECT_GE(e.stolen_voices(), 1u);
  EXPECT_LE(e.stolen_voices(), 40u);
  for (int i = 0; i < 4; ++i) e.process(b.left, b.right);
  std::size_t stolen_left = 0;
  e.for_each_voice([&](const Voice& v) { stolen_left += v.stolen ? 1 : 0; });
  EXPECT_EQ(stolen_left, 0u) << "stolen voices fade out within a few blocks";
  EXPECT_TRUE(all_finite(b.left));
}

TEST_F(SynthEngineTest, AReleasedVoiceIsStolenBeforeAHeldOne) {
  Params p = dry_params();
  ASSERT_TRUE(p.set("restrike", 1).ok());
  SynthEngine e(p, 16000.0, QualityLevel::Draft, 1);
  Block b;
  // Key 21 is struck loudly and released with the pedal down; every other voice's key stays held.
  e.event(0, sustain(127));
  e.event(0, on(21, 127));
  e.event(1, off(21));
  for (std::size_t i = 1; i < synth::kMaxVoices; ++i) {
    e.event(static_cast<uint32_t>(2 + i), on(static_cast<uint8_t>(22 + i % 87), 20));
  }
  e.process(b.left, b.right);
  ASSERT_EQ(e.active_voices(), synth::kMaxVoices);
  EXPECT_EQ(e.stolen_voices(), 0u);
  e.event(0, on(108, 60));
  e.process(b.left, b.right);
  EXPECT_EQ(e.stolen_voices(), 1u);
  for (const Voice& v : voices_of(e)) EXPECT_EQ(v.stolen, v.key == 0) << v.key;
}

TEST_F(SynthEngineTest, ANoteStruckInTheBlockIsNotStolenForTheNextOne) {
  // Every voice held and heard; a two-note chord struck at once. A voice that has not rendered yet
  // has no measured loudness: it must not pass for the quietest and fall to its own chord.
  Params p = dry_params();
  ASSERT_TRUE(p.set("restrike", 1).ok());
  SynthEngine e(p, 16000.0, QualityLevel::Draft, 1);
  Block b;
  for (std::size_t i = 0; i < synth::kMaxVoices; ++i) {
    e.event(static_cast<uint32_t>(i), on(static_cast<uint8_t>(22 + i % 80), 20));
  }
  e.process(b.left, b.right);
  ASSERT_EQ(e.active_voices(), synth::kMaxVoices);
  e.event(0, on(105, 90));
  e.event(0, on(108, 90));
  e.process(b.left, b.right);
  EXPECT_EQ(e.stolen_voices(), 2u);
  for (const Voice& v : voices_of(e)) {
    if (v.key == 105 - 21 || v.key == 108 - 21) {
      EXPECT_FALSE(v.stolen) << "key index " << v.key;
    }
  }
}

TEST_F(SynthEngineTest, AVoiceAtItsLifeLimitFadesInsteadOfClicking) {
  // A held bass note with the longest sustain at a low rate, so 60 s render quickly.
  Params p = dry_params();
  ASSERT_TRUE(p.set("sustain", 2.5).ok());
  ASSERT_TRUE(p.set("stereo_spread", 0).ok());
  const double rate = 8000;
  SynthEngine e(p, rate, QualityLevel::Draft, 1);
  e.event(0, on(33, 127));
  Tape t;
  std::size_t end = 0;
  for (int i = 0; i < 600 && end == 0; ++i) {
    t.block(e);
    if (e.active_voices() == 0) end = t.left.size();
  }
  ASSERT_GT(end, 0u);
  const std::size_t life = static_cast<std::size_t>(synth::kMaxLifeS * rate);
  if (end < life) GTEST_SKIP() << "the note died away before its life limit";
  ASSERT_LE(end, life + kBlockFrames);
  // The largest step between neighbouring samples in the last block the voice sounded is no
  // larger than the note's own steps a second earlier.
  const auto steepest = [&](std::size_t from, std::size_t to) {
    float m = 0;
    for (std::size_t i = from + 1; i < to; ++i) m = std::max(m, std::abs(t.left[i] - t.left[i - 1]));
    return m;
  };
  const float before = steepest(end - 9 * kBlockFrames, end - 8 * kBlockFrames);
  ASSERT_GT(before, 0.0f);
  EXPECT_LT(steepest(end - kBlockFrames, end), 3.0f * before);
  // Without the fade the voice would stop with its full level: its last samples are quiet.
  EXPECT_LT(peak(t.left, end - 64, end), 0.5f * peak(t.left, end - 9 * kBlockFrames, end - 8 * kBlockFrames));
}

TEST_F(SynthEngineTest, TakenRoomLeavesTheGainToTheCaller) {
  const auto render = [](bool take) {
    SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 1);
    std::optional<TakenRoom> taken;
    if (take) taken = e.take_room();
    e.event(0, on(60, 100));
    Tape t;
    t.block(e);
    return std::make_pair(t, taken);
  };
  const auto [own, none] = render(false);
  const auto [raw, taken] = render(true);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->key, "off");
  EXPECT_EQ(taken->room, nullptr);
  for (std::size_t i = 0; i < own.left.size(); ++i) {
    ASSERT_FLOAT_EQ(own.left[i], raw.left[i] * taken->gain);
  }
}

TEST_F(SynthEngineTest, ARoomIsRunByTheEngineUntilTaken) {
  Params p;
  ASSERT_TRUE(p.set("reverb_amount", 0.4).ok());
  SynthEngine wet(p, kRate, QualityLevel::Draft, 1);
  ASSERT_TRUE(wet.has_room());
  EXPECT_NE(wet.room_key(), "off");
  SynthEngine taken_from(p, kRate, QualityLevel::Draft, 1);
  const auto taken = taken_from.take_room();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->key, wet.room_key());
  ASSERT_NE(taken->room, nullptr);
  EXPECT_FALSE(taken_from.has_room());
  EXPECT_FALSE(taken_from.take_room()->room) << "a second take finds no room";

  Tape a, b;
  for (SynthEngine* e : {&wet, &taken_from}) e->event(0, on(60, 100));
  for (int i = 0; i < 30; ++i) {
    a.block(wet);
    b.block(taken_from);
  }
  // The caller's room and gain make the taken engine's output equal the engine's own.
  std::span<float> l(b.left), r(b.right);
  for (std::size_t at = 0; at < l.size(); at += kBlockFrames) {
    taken->room->run(l.subspan(at, kBlockFrames), r.subspan(at, kBlockFrames), false);
  }
  for (float& x : b.left) x *= taken->gain;
  for (std::size_t i = 0; i < a.left.size(); ++i) ASSERT_FLOAT_EQ(a.left[i], b.left[i]) << i;
}

TEST_F(SynthEngineTest, StatisticsCountOnlyWhileMeasuring) {
  SynthEngine e(dry_params(), kRate, QualityLevel::Draft, 1);
  Block b;
  e.event(0, on(60, 100));
  e.event(10, on(62, 0));  // a silent strike still makes a voice, but is no note start
  e.process(b.left, b.right);
  Parts quiet = e.take_parts();
  EXPECT_EQ(quiet.not_ready, 2u);
  EXPECT_EQ(quiet.note_starts, 0u);
  EXPECT_EQ(quiet.pieces, 0u);
  EXPECT_EQ(quiet.body_tail, 1u);
  EXPECT_EQ(e.active_voices(), 2u);

  set_measuring(true);
  e.event(0, on(64, 100));
  e.event(500, off(64));
  e.process(b.left, b.right);
  std::span<float> l(b.left), r(b.right);
  e.process_piece(l.first(128), r.first(128));
  const Parts last = e.last_piece();
  EXPECT_EQ(last.pieces, 1u);
  EXPECT_EQ(last.segments, 1u);
  const Parts total = e.take_parts();
  EXPECT_EQ(total.note_starts, 1u);
  EXPECT_EQ(total.segments, 3u);  // [0, 500), [500, 1024), then one piece
  EXPECT_EQ(total.pieces, 2u);
  EXPECT_EQ(total.voices, 3u);
  EXPECT_GT(total.partials, 0u);
  EXPECT_EQ(total.engines, 1u);
  EXPECT_EQ(e.take_parts().pieces, 0u);
}

TEST_F(SynthEngineTest, IdleOnlyOnceEverythingHasRungOut) {
  SynthEngine e(Params(), kRate, QualityLevel::Draft, 1);
  EXPECT_TRUE(e.idle() || e.has_room());
  e.event(0, on(90, 60));
  e.event(100, off(90));
  Block b;
  e.process(b.left, b.right);
  EXPECT_FALSE(e.idle());
  int blocks = 0;
  while (!e.idle() && blocks < 2000) {
    e.process(b.left, b.right);
    ++blocks;
  }
  EXPECT_TRUE(e.idle());
  EXPECT_EQ(e.active_voices(), 0u);
}

TEST_F(SynthEngineTest, RendersTheExampleSong) {
  std::ifstream in(std::string(MELVARK_SOURCE_DIR) + "/examples/scale.mid", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto performance = midi::parse(bytes);
  ASSERT_TRUE(performance.ok()) << performance.error();
  SynthEngine e(Params(), kRate, QualityLevel::Draft, 1);
  const auto events = offline_events(*performance);
  const Stereo64 out = render_offline_timed(e, events, kRate, 1.0, nullptr);
  ASSERT_GT(out.left.size(), static_cast<std::size_t>(events.back().time_s * kRate));
  double top = 0;
  for (std::size_t i = 0; i < out.left.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]));
    top = std::max({top, std::abs(out.left[i]), std::abs(out.right[i])});
  }
  EXPECT_GT(top, 0.01);
  EXPECT_LT(top, 4.0);
}

}  // namespace
}  // namespace melvark
