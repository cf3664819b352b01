#include "melvark-core/model/sympathetic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace melvark {
namespace {

constexpr double kFourCents = 1.0023131618421728;
constexpr double kQuarterOctave = 1.189207115002721;

// Equal temperament with A4 (key index 48) at 440 Hz and harmonic strings; decay rates that
// depend on the partial so that each entry's rates can be checked.
StringSource tempered(double inharmonicity = 0.0) {
  return {[](std::size_t k) { return 440.0 * std::pow(2.0, (static_cast<double>(k) - 48.0) / 12.0); },
          [=](std::size_t) { return inharmonicity; },
          [](std::size_t k, double f) {
            return std::pair<double, double>(0.5 + f / 1000.0, static_cast<double>(k) / 10.0);
          }};
}

// One string per key, its single partial at `freqs[k]` (keys beyond the list sit above 8 kHz).
StringSource singles(std::vector<double> freqs) {
  return {[freqs](std::size_t k) { return k < freqs.size() ? freqs[k] : 9000.0; },
          [](std::size_t) { return 0.0; },
          [](std::size_t, double) { return std::pair<double, double>(1.0, 20.0); }};
}

const StringPartial* entry_of(const StringTable& t, uint32_t string, double freq) {
  for (const StringPartial& e : t.entries())
    if (e.string == string && e.freq == freq) return &e;
  return nullptr;
}

TEST(StringTable, ListsPartialsUpTo8kHzSortedByFrequency) {
  const StringTable t = StringTable::build(tempered());
  std::map<uint32_t, int> per_string;
  for (const StringPartial& e : t.entries()) {
    ++per_string[e.string];
    EXPECT_LE(e.freq, 8000.0);
    EXPECT_GE(e.damped_rate, kMinDampedRate);
    EXPECT_EQ(e.free_rate, 0.5 + e.freq / 1000.0);
  }
  EXPECT_TRUE(std::is_sorted(t.entries().begin(), t.entries().end(),
                             [](const StringPartial& a, const StringPartial& b) { return a.freq < b.freq; }));
  // Key 0 (27.5 Hz) has all 24; the top key (4186 Hz) only its fundamental; key 60 (880 Hz) 9.
  EXPECT_EQ(per_string[0], 24);
  EXPECT_EQ(per_string[60], 9);
  EXPECT_EQ(per_string[87], 1);
  // Damped rates below the floor are raised to it; those above are kept.
  const StringSource source = tempered();
  EXPECT_EQ(entry_of(t, 10, source.fundamental(10))->damped_rate, kMinDampedRate);
  EXPECT_EQ(entry_of(t, 80, source.fundamental(80))->damped_rate, 8.0);

  // Stiff strings spread their partials: f_k = k f0 sqrt(1 + B k^2).
  const StringTable stiff = StringTable::build(tempered(1e-3));
  const double f0 = 440.0;
  EXPECT_NE(entry_of(stiff, 48, 3 * f0 * std::sqrt(9 * 1e-3 + 1)), nullptr);
}

TEST(StringTable, FromModelReadsThreePerKeyValues) {
  struct FakeModel {
    double fundamental(std::size_t k) const { return 8000.0 + static_cast<double>(k); }
    double inharmonicity_of(std::size_t) const { return 0.0; }
    std::pair<double, double> sustain_rates(std::size_t, double) const { return {1.0, 2.0}; }
  };
  // Every fundamental above 8 kHz except key 0's 8000 Hz exactly.
  const StringTable t = StringTable::from_model(FakeModel{});
  ASSERT_EQ(t.entries().size(), 1u);
  EXPECT_EQ(t.entries()[0].string, 0u);
}

TEST(Excite, RingsOtherStringsWithin4Cents) {
  const StringTable t = StringTable::build(tempered());
  // A4 played: its 440 Hz meets A3's 2nd, A2's 4th, A1's 8th and A0's 16th partials (all with
  // dampers), never A4's own string; 3520 Hz meets the fundamental of key 84 and the 2nd partial
  // of key 72, both above the dampers.
  const std::vector<FreqAmp> note = {{440.0, 1.0}, {3520.0, 0.5}};
  const auto out = t.excite(48, note, 0.5, 2.0);
  std::set<uint32_t> dampered_strings;
  for (std::size_t i = 0; i < out.with_dampers.size(); i += 2) {
    const Partial& a = out.with_dampers[i];
    const Partial& b = out.with_dampers[i + 1];
    EXPECT_EQ(b.freq, a.freq);
    EXPECT_EQ(b.amp, -a.amp);
    EXPECT_EQ(b.decay, 8.333333333333334);
    EXPECT_EQ(b.damped, a.damped);
    EXPECT_EQ(b.phase, a.phase);
    EXPECT_GE(a.damped, kMinDampedRate);
    // Same phase for every excitation of a string partial: from the frequency alone.
    double turns = a.freq * 0.6180339;
    EXPECT_DOUBLE_EQ(a.phase, 2 * std::numbers::pi * (turns - std::floor(turns)));
    if (a.freq == 440.0) {
      EXPECT_DOUBLE_EQ(a.amp, 1.0 * 0.5 * 0.12);
    }
  }
  int at_440 = 0;
  for (const Partial& p : out.with_dampers) at_440 += p.freq == 440.0 && p.amp > 0;
  EXPECT_EQ(at_440, 4);  // keys 36, 24, 12, 0
  // Key 84 (3520 Hz, no damper) rings with weight 2 and no damped rate; key 72 (1760 Hz, 2nd
  // partial 3520) has a damper but 72 > 67, so it is a free string too.
  ASSERT_FALSE(out.without_dampers.empty());
  for (const Partial& p : out.without_dampers) {
    EXPECT_EQ(p.damped, 0.0);
    EXPECT_EQ(p.freq, 3520.0);
    EXPECT_DOUBLE_EQ(std::fabs(p.amp), 0.5 * 2.0 * 0.12);
  }
  EXPECT_EQ(out.without_dampers.size(), 4u);
}

TEST(Excite, StrengthFallsToNothingAt4Cents) {
  // Strings at 0, 2 and exactly 4 cents (and 4 cents below) from a 1000 Hz drive.
  const StringTable t =
      StringTable::build(singles({1000.0, 1000.0 * std::pow(2.0, 2.0 / 1200.0),
                                  1000.0 * kFourCents, 1000.0 / kFourCents}));
  const std::vector<FreqAmp> note = {{1000.0, 2.0}};
  const auto out = t.excite(87, note, 1.0, 1.0);
  ASSERT_EQ(out.with_dampers.size(), 4u);
  EXPECT_DOUBLE_EQ(out.with_dampers[0].amp, 2.0 * 0.12);
  EXPECT_NEAR(out.with_dampers[2].amp, 2.0 * 0.12 * 0.5, 1e-12);
  EXPECT_EQ(out.with_dampers[2].freq, t.entries()[2].freq);
  EXPECT_TRUE(out.without_dampers.empty());
  // Zero weight: nothing.
  EXPECT_TRUE(t.excite(87, note, 0.0, 1.0).with_dampers.empty());
}

TEST(Excite, MergesDrivesWithin3CentsKeepingTheLouder) {
  const std::vector<FreqAmp> pairs = {{1001.0, 0.2}, {1000.0, 0.5}, {1001.5, 0.9},
                                      {1002.0, 0.0}, {2000.0, -1.0}, {1003.0, 0.3}};
  const auto merged = sympathetic::merge(pairs);
  // 1000, 1001 (1.7 cents), 1001.5 (2.6 cents) fold into 1000; 1003 is 5.2 cents from 1000.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].freq, 1000.0);
  EXPECT_EQ(merged[0].amp, 0.9);
  EXPECT_EQ(merged[1].freq, 1003.0);
  EXPECT_EQ(merged[1].amp, 0.3);
}

TEST(Excite, KeepsAtMost80PairsPerList) {
  // 68 strings with dampers: 2 partials each (fundamentals near 2.8 kHz and their octaves),
  // every partial 5 cents from its neighbours so a drive on it meets it alone.
  std::vector<double> freqs;
  for (int k = 0; k < 88; ++k) freqs.push_back(2700.0 * std::pow(2.0, 5.0 * k / 1200.0));
  const StringSource source{[freqs](std::size_t k) { return freqs[k]; },
                            [](std::size_t) { return 0.0; },
                            [](std::size_t, double) { return std::pair<double, double>(1.0, 20.0); }};
  const StringTable t = StringTable::build(source);
  std::vector<StringPartial> dampered;
  for (const StringPartial& e : t.entries())
    if (e.string <= kLastDamperedString) dampered.push_back(e);
  ASSERT_EQ(dampered.size(), 136u);

  for (std::size_t candidates : {std::size_t{85}, std::size_t{75}}) {
    std::vector<FreqAmp> note;
    for (std::size_t i = 0; i < candidates; ++i)
      note.push_back({dampered[i].freq, 0.01 + static_cast<double>((i * 37) % candidates)});
    const auto out = t.excite(87, note, 1.0, 1.0);
    if (candidates == 75) {
      ASSERT_EQ(out.with_dampers.size(), 150u);
      for (std::size_t i = 0; i < 75; ++i) EXPECT_EQ(out.with_dampers[2 * i].freq, dampered[i].freq);
      continue;
    }
    ASSERT_EQ(out.with_dampers.size(), 160u);
    // The 80 loudest, loudest first, pairs intact.
    std::vector<double> amps;
    for (const FreqAmp& n : note) amps.push_back(n.amp * 0.12);
    std::sort(amps.rbegin(), amps.rend());
    for (std::size_t i = 0; i < 80; ++i) {
      EXPECT_DOUBLE_EQ(out.with_dampers[2 * i].amp, amps[i]);
      EXPECT_EQ(out.with_dampers[2 * i + 1].amp, -out.with_dampers[2 * i].amp);
      EXPECT_EQ(out.with_dampers[2 * i + 1].freq, out.with_dampers[2 * i].freq);
    }
  }
}

TEST(Wash, RingsStringsUpTo3kHzWithinAQuarterOctave) {
  const StringTable t = StringTable::build(tempered());
  const std::vector<FreqAmp> note = {{440.0, 1.0}, {5000.0, 1.0}};
  const auto a = t.wash(48, note, 0.2, 0.1, 42);
  const auto b = t.wash(48, note, 0.2, 0.1, 42);
  const auto c = t.wash(48, note, 0.2, 0.1, 43);
  ASSERT_FALSE(a.with_dampers.empty());
  ASSERT_EQ(a.with_dampers.size(), b.with_dampers.size());
  ASSERT_EQ(a.with_dampers.size(), c.with_dampers.size());
  bool phases_differ = false;
  for (std::size_t i = 0; i < a.with_dampers.size(); ++i) {
    const Partial& p = a.with_dampers[i];
    EXPECT_EQ(p.phase, b.with_dampers[i].phase);
    phases_differ |= p.phase != c.with_dampers[i].phase;
    EXPECT_GT(p.freq, 440.0 / kQuarterOctave);
    EXPECT_LT(p.freq, 440.0 * kQuarterOctave);
    EXPECT_GE(p.damped, kMinDampedRate);
    // Closeness 1 - 4 |log2(f / 440)| times the drive's amplitude and the weight.
    EXPECT_NEAR(p.amp, 0.2 * (1 - 4 * std::fabs(std::log2(440.0 / p.freq))), 1e-12);
  }
  EXPECT_TRUE(phases_differ);
  // The played key's string (440 Hz itself) is skipped; A3's 2nd partial is not.
  int at_440 = 0;
  for (const Partial& p : a.with_dampers) at_440 += p.freq == 440.0;
  EXPECT_EQ(at_440, 4);
  // The 5 kHz drive lies beyond the 3 kHz walk, and no string near 440 Hz lacks a damper.
  EXPECT_TRUE(a.without_dampers.empty());

  EXPECT_TRUE(t.wash(48, {}, 1.0, 1.0, 1).with_dampers.empty());
  EXPECT_TRUE(t.wash(48, note, 0.0, -1.0, 1).with_dampers.empty());
}

TEST(Wash, NothingAtExactlyAQuarterOctaveOrAbove3kHz) {
  const StringTable t = StringTable::build(
      singles({1000.0 * kQuarterOctave, 1000.0 / kQuarterOctave, 1100.0, 2990.0, 3001.0}));
  const std::vector<FreqAmp> note = {{1000.0, 1.0}, {3000.0, 1.0}};
  const auto out = t.wash(87, note, 1.0, 1.0, 7);
  std::vector<double> freqs;
  for (const Partial& p : out.with_dampers) freqs.push_back(p.freq);
  EXPECT_EQ(freqs, (std::vector<double>{1100.0, 2990.0}));
}

TEST(Drives, CondenseNearbyPartialsIntoTwoComponents) {
  const std::vector<Partial> ps = {
      {500.0, 0.5, 2.0, 0.0, 0.1},
      {500.5, 0.8, 2.0, 0.0, 0.2},   // same decay: the first component takes the louder
      {499.8, 0.3, 6.0, 0.0, 0.3},   // another decay: the second component
      {500.2, 0.9, 6.0000001, 0.0, 0.4},  // same as the second within 1e-6: louder, then swapped
      {500.1, 0.7, 30.0, 0.0, 0.5},  // decays too fast to drive
      {500.1, 0.0, 1.0, 0.0, 0.6},   // silent
      {510.0, 0.1, 1.0, 0.0, 0.7},   // 34 cents away: a drive of its own
  };
  const auto d = sympathetic::drives(ps);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].freq, 499.8);
  EXPECT_EQ(d[0].first.amp, 0.9);
  EXPECT_EQ(d[0].first.decay, 6.0);
  EXPECT_EQ(d[0].first.phase, 0.4);
  EXPECT_EQ(d[0].second.amp, 0.8);
  EXPECT_EQ(d[0].second.decay, 2.0);
  EXPECT_EQ(d[0].second.phase, 0.2);
  EXPECT_EQ(d[1].freq, 510.0);
  EXPECT_EQ(d[1].second.amp, 0.0);
  EXPECT_TRUE(sympathetic::drives({}).empty());
}

TEST(PedalSegments, SplitTheNoteWhereThePedalChanges) {
  using sympathetic::PedalChange;
  using sympathetic::Segment;
  struct Case {
    const char* what;
    std::vector<PedalChange> changes;
    double start, length;
    std::vector<Segment> segments;
  };
  const Case cases[] = {
      {"no changes: pedal up throughout", {}, 1.0, 3.0, {{0, 3, true}}},
      {"a change at the start sets the state without a split", {{1.0, true}}, 1.0, 3.0,
       {{0, 3, false}}},
      {"a change at start + length is ignored", {{4.0, true}}, 1.0, 3.0, {{0, 3, true}}},
      {"before the first change the pedal is up", {{2.0, true}}, 0.0, 5.0,
       {{0, 2, true}, {2, 5, false}}},
      {"repeats are skipped, later changes end the walk",
       {{0.5, true}, {1.5, false}, {2.0, false}, {2.5, true}, {10.0, false}},
       1.0,
       3.0,
       {{0, 0.5, false}, {0.5, 1.5, true}, {1.5, 3, false}}},
  };
  for (const Case& c : cases) {
    const auto got = sympathetic::pedal_segments(c.changes, c.start, c.length);
    ASSERT_EQ(got.size(), c.segments.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.segments[i].start) << c.what;
      EXPECT_EQ(got[i].end, c.segments[i].end) << c.what;
      EXPECT_EQ(got[i].damped, c.segments[i].damped) << c.what;
    }
  }
}

}  // namespace
}  // namespace melvark
