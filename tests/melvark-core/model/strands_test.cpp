/*
 * Checks the model that places a note's 20 strands in a unit disc and lets neighbours trade
 * energy. Layout draws points, clusters and cluster motions from a seed. Strands::build adds an
 * optional variation seed, a key seed and clamped settings, and its point, motion, phase_angle,
 * links and swell answer per key or per strand. Interaction takes the links and swells of one note
 * and turns strand energies at a time t into gains and cents. The tests follow that order, from
 * the raw layout to the combined gains, and mostly loop over many fixed seeds, so a failure can be
 * repeated.
 */
#include "melvark-core/model/strands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include <gtest/gtest.h>

namespace melvark {
namespace {

// Rounding can leave a point on the rim with a computed length a few units in the last place above
// 1, so an exact limit of 1 would be too strict.
constexpr double kDiscSlack = 1 + 1e-15;

double length(Point p) { return std::hypot(p.x, p.y); }

// Compares bit patterns, so 0.0 and -0.0 count as different. It suits plain arrays of numbers; for
// a std::vector it would compare the internal pointers and not the elements, which is why motions
// have their own comparison.
template <typename T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

bool same_motions(const std::vector<Motion>& a, const std::vector<Motion>& b) {
  // The size test has to come first: this form of std::equal reads as many elements from b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const Motion& x, const Motion& y) {
           return x.offset_hz == y.offset_hz && x.offset_cents == y.offset_cents &&
                  x.decay_exp == y.decay_exp;
         });
}

// Compares field by field, so a field added to Strands goes unnoticed by the determinism tests
// until it is listed here.
bool same_strands(const Strands& a, const Strands& b) {
  return a.members == b.members && same_bytes(a.frames, b.frames) &&
         same_bytes(a.key_offsets, b.key_offsets) && same_bytes(a.key_rates, b.key_rates) &&
         same_motions(a.motions, b.motions) && same_bytes(a.key_onsets, b.key_onsets) &&
         a.strength == b.strength && a.key_variation == b.key_variation &&
         a.onsets == b.onsets && a.onset_times == b.onset_times && a.depth == b.depth &&
         a.grains == b.grains;
}

// The usual model call: one seed for layout and keys, no variation.
Strands plain(uint64_t seed, double spread = 1, double key_variation = 1, double attract = 1,
              double depth = 1, double texture = 1) {
  // The two zeros are the variation seed and its amount, and the fourth argument is the key seed.
  // The spread setting is read back as strength, and texture sets the range of grains.
  return Strands::build(seed, 0, 0, seed, spread, key_variation, attract, depth, texture);
}

TEST(StrandLayout, PointsStayInDiscAndClustersAreConsistent) {
  // Indexed directly by the number of clusters, 1 to 4, so slot 0 stays unused. The two ASSERTs on
  // the size below must run before the increment to keep the index in range.
  std::array<int, 5> cluster_counts{};
  int free = 0, strands = 0;
  const int seeds = 3000;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    const Layout l(seed, 1.0);
    ASSERT_GE(l.motions.size(), 1u);
    ASSERT_LE(l.motions.size(), 4u);
    ++cluster_counts[l.motions.size()];
    for (const auto& frame : l.frames)
      for (Point p : frame) ASSERT_LE(length(p), kDiscSlack) << seed;
    for (const auto& m : l.members) {
      ++strands;
      // A member is an optional cluster index, and an empty one marks a free strand.
      if (!m) {
        ++free;
        continue;
      }
      ASSERT_LT(*m, l.motions.size()) << seed;
    }
    for (const Motion& m : l.motions) {
      // The ranges are half open, as drawn: the lower end can occur, the upper end cannot.
      EXPECT_GE(m.offset_hz, 0.2);
      EXPECT_LT(m.offset_hz, 2.0);
      EXPECT_GE(m.offset_cents, -3.0);
      EXPECT_LT(m.offset_cents, 3.0);
      EXPECT_GE(m.decay_exp, -1.0);
      EXPECT_LT(m.decay_exp, 1.0);
    }
  }
  // One to four clusters with chances 0.4, 0.3, 0.2, 0.1; a fifth of the strands are free.
  const double expected[] = {0, 0.4, 0.3, 0.2, 0.1};
  // With 3000 layouts a share of 0.4 has a standard error of about 0.009, so 0.03 leaves more than
  // three of them.
  for (int c = 1; c <= 4; ++c)
    EXPECT_NEAR(static_cast<double>(cluster_counts[c]) / seeds, expected[c], 0.03) << c;
  EXPECT_NEAR(static_cast<double>(free) / strands, 0.2, 0.01);
}

TEST(StrandLayout, AttractionIsClampedAndPullsTogether) {
  double spread0 = 0, spread3 = 0;
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    const Layout none(seed, 0), full(seed, 3);
    // Attraction is limited to 0..3, and a value outside must give the very same bytes as the
    // nearest limit: -2 acts as 0 and 7 as 3.
    EXPECT_TRUE(same_bytes(Layout(seed, -2).frames, none.frames));
    EXPECT_TRUE(same_bytes(Layout(seed, 7).frames, full.frames));
    EXPECT_FALSE(same_bytes(Layout(seed, 1).frames, none.frames));
    // Sums the distance over each pair of strands in frame 0, once without attraction and once at
    // its limit. Over the 300 seeds the second sum must be less than three quarters of the first.
    for (std::size_t i = 0; i < kStrandCount; ++i)
      for (std::size_t j = i + 1; j < kStrandCount; ++j) {
        const auto& a = none.frames[0];
        const auto& b = full.frames[0];
        spread0 += length({a[i].x - a[j].x, a[i].y - a[j].y});
        spread3 += length({b[i].x - b[j].x, b[i].y - b[j].y});
      }
  }
  EXPECT_LT(spread3, 0.75 * spread0);
}

TEST(Strands, DeterministicPerSeedAndDistinctAcrossSeeds) {
  EXPECT_TRUE(same_strands(plain(77), plain(77)));
  // Runs with an active variation seed and settings away from 1, so the varied path has to be
  // repeatable as well.
  EXPECT_TRUE(same_strands(Strands::build(5, 9, 1.5, 5, 2, 3, 1, 2, 2),
                           Strands::build(5, 9, 1.5, 5, 2, 3, 1, 2, 2)));
  EXPECT_FALSE(same_bytes(plain(77).frames, plain(78).frames));
  EXPECT_FALSE(same_bytes(plain(77).key_offsets, plain(78).key_offsets));
}

TEST(Strands, InactiveVariationLeavesTheLayoutAlone) {
  const uint64_t seed = 1234;
  const Layout layout(seed, 1.5);
  // The amount is 2.0 here but the variation seed is 0, which alone is enough to switch variation
  // off.
  const Strands reference = Strands::build(seed, 0, 2.0, seed, 1, 1, 1.5, 1, 1);
  EXPECT_TRUE(same_bytes(reference.frames, layout.frames));
  EXPECT_TRUE(same_motions(reference.motions, layout.motions));
  EXPECT_EQ(reference.members, layout.members);
  // No amount, or a variation seed equal to the layout seed, is the same as no variation seed.
  EXPECT_TRUE(same_strands(Strands::build(seed, 99, 0, seed, 1, 1, 1.5, 1, 1), reference));
  EXPECT_TRUE(same_strands(Strands::build(seed, seed, 2.0, seed, 1, 1, 1.5, 1, 1), reference));

  const Strands varied = Strands::build(seed, 99, 2.0, seed, 1, 1, 1.5, 1, 1);
  EXPECT_FALSE(same_bytes(varied.frames, reference.frames));
  // Variation moves points, motions and onsets but must not move a strand to another cluster.
  EXPECT_EQ(varied.members, reference.members);
  EXPECT_FALSE(varied.onsets == reference.onsets);
  for (const auto& frame : varied.frames)
    for (Point p : frame) EXPECT_LE(length(p), kDiscSlack);
  for (std::size_t j = 0; j < kStrandCount; ++j) {
    // Varied values are held to limits and may land exactly on them, so both ends are inclusive.
    // The motion limits below are wider than the layout's own draw, for example 0.1 to 3.0 Hz
    // against 0.2 to 2.0.
    EXPECT_GE(varied.onset_times[j], 0.05);
    EXPECT_LE(varied.onset_times[j], 0.6);
  }
  for (const Motion& m : varied.motions) {
    EXPECT_GE(m.offset_hz, 0.1);
    EXPECT_LE(m.offset_hz, 3.0);
    EXPECT_GE(m.offset_cents, -4.0);
    EXPECT_LE(m.offset_cents, 4.0);
  }
}

TEST(Strands, NoKeySeedMeansNoCoupling) {
  // The fourth argument, the key seed, is 0. That overrides the settings 5, 3 and 4 passed for
  // strength, depth and texture, which all read back as 0.
  const Strands s = Strands::build(42, 0, 0, 0, 5, 2, 1, 3, 4);
  EXPECT_EQ(s.strength, 0);
  EXPECT_EQ(s.depth, 0);
  for (double g : s.grains) EXPECT_EQ(g, 0);
  for (std::size_t key : {0u, 40u, 87u}) {
    EXPECT_TRUE(s.links(key, 200, 0.3).empty());
    for (const Swell& w : s.swell(key, 200)) {
      EXPECT_EQ(w.depth, 0);
      // The time stays above zero even without a swell, because it is the divisor in exp(-t /
      // time_s).
      EXPECT_EQ(w.time_s, 0.1);
    }
    for (std::size_t j = 0; j < kStrandCount; ++j) {
      EXPECT_EQ(s.phase_angle(key, j), 0);
      const Motion m = s.motion(j);
      EXPECT_EQ(m.offset_hz, 0);
      EXPECT_EQ(m.offset_cents, 0);
      EXPECT_EQ(m.decay_exp, 0);
    }
  }
}

TEST(Strands, SettingsAreClamped) {
  // Passes values above each limit: strength 40 becomes 16, key variation 20 becomes 8 and depth
  // 30 becomes 16. Negative settings, tried further down, become 0.
  const Strands s = plain(8, 40, 20, 1, 30, 25);
  EXPECT_EQ(s.strength, 16);
  EXPECT_EQ(s.key_variation, 8);
  EXPECT_EQ(s.depth, 16);
  for (double g : s.grains) {
    EXPECT_GE(g, 0);
    EXPECT_LE(g, 16);
  }
  const Strands low = plain(8, -1, -1, 1, -1, -1);
  EXPECT_EQ(low.strength, 0);
  EXPECT_EQ(low.key_variation, 0);
}

TEST(Strands, PointGlidesBetweenOctaveFrames) {
  const Strands fixed = plain(31, 1, 0);  // no per-key departures
  for (std::size_t j = 0; j < kStrandCount; ++j) {
    for (std::size_t f = 0; f < 8; ++f) {
      // Frame f belongs to key 12 f, so the blend fraction is 0 there and the frame's point must
      // come back exactly.
      EXPECT_EQ(fixed.point(12 * f, j).x, fixed.frames[f][j].x);
      EXPECT_EQ(fixed.point(12 * f, j).y, fixed.frames[f][j].y);
    }
    // The top key lies a quarter of the way from frame 7 to frame 8.
    const Point lo = fixed.frames[7][j], hi = fixed.frames[8][j];
    // Key 87 is 3 keys above frame 7's key 84, and 3 / 12 = 0.25.
    EXPECT_NEAR(fixed.point(87, j).x, lo.x + 0.25 * (hi.x - lo.x), 1e-15);
    EXPECT_NEAR(fixed.point(87, j).y, lo.y + 0.25 * (hi.y - lo.y), 1e-15);
  }
  const Strands varied = plain(31, 1, 8);
  // Goes past the top key 87 with the largest key variation, since point must keep to the disc for
  // such keys too.
  for (std::size_t key = 0; key < 120; ++key)
    for (std::size_t j = 0; j < kStrandCount; ++j)
      ASSERT_LE(length(varied.point(key, j)), kDiscSlack);
}

TEST(Strands, MotionAndPhaseFollowClusters) {
  int free_seen = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    // The strength of 2.5 multiplies both the cluster motion and the phase angle, so it appears as
    // a factor in the checks below.
    const Strands s = plain(seed, 2.5);
    for (std::size_t j = 0; j < kStrandCount; ++j) {
      const Motion m = s.motion(j);
      if (!s.members[j]) {
        ++free_seen;
        EXPECT_EQ(m.offset_hz, 0);
        EXPECT_EQ(m.offset_cents, 0);
        EXPECT_EQ(m.decay_exp, 0);
        EXPECT_NE(s.phase_angle(30, j), 0) << "free strands keep their phase";
      } else {
        const Motion& c = s.motions[*s.members[j]];
        EXPECT_DOUBLE_EQ(m.offset_hz, 2.5 * c.offset_hz);
        EXPECT_DOUBLE_EQ(m.offset_cents, 2.5 * c.offset_cents);
        EXPECT_DOUBLE_EQ(m.decay_exp, 2.5 * c.decay_exp);
      }
      const Point p = s.point(30, j);
      // The angle is scaled after atan2 and not wrapped, so it can reach 2.5 pi in size.
      EXPECT_DOUBLE_EQ(s.phase_angle(30, j), 2.5 * std::atan2(p.y, p.x));
    }
    // Index 20 is one past the last strand and must read as zero.
    EXPECT_EQ(s.motion(20).offset_hz, 0);
    EXPECT_EQ(s.phase_angle(30, 20), 0);
  }
  // Makes sure that the branch for free strands has run at least once.
  EXPECT_GT(free_seen, 0);
}

TEST(Strands, SwellStaysPositiveAndScalesWithPitch) {
  // Key variation 0 leaves just depth times onset. With depth 16 the onsets set below give -14.4,
  // held to -0.9, then 16, held to 2.0, then 0.8 and -0.72.
  Strands s = plain(12, 1, 0, 1, 16);
  s.onsets[0] = -1;
  s.onsets[1] = 1;
  s.onsets[2] = 0.05;
  s.onsets[3] = -0.05;
  const StrandSwells at_c4 = s.swell(39, 261.6);
  EXPECT_EQ(at_c4[0].depth, -0.9);
  EXPECT_EQ(at_c4[1].depth, 2.0);
  EXPECT_DOUBLE_EQ(at_c4[2].depth, 16 * 0.05);
  EXPECT_DOUBLE_EQ(at_c4[3].depth, 16 * 0.9 * -0.05);  // blooms are softened
  // The pitch factor is exactly 1 at 261.6 Hz, so the times come through unchanged.
  for (std::size_t j = 0; j < kStrandCount; ++j) EXPECT_EQ(at_c4[j].time_s, s.onset_times[j]);

  for (uint64_t seed = 1; seed <= 30; ++seed) {
    const Strands t = plain(seed, 1, 4, 1, 16);
    for (std::size_t key : {0u, 44u, 87u, 95u}) {
      const double f0 = 27.5 * std::pow(2.0, key / 12.0);
      for (const Swell& w : t.swell(key, f0)) {
        // The gain at the onset is 1 + depth, so a limit of -0.9 keeps it at 0.1 or more.
        EXPECT_GE(w.depth, -0.9);
        EXPECT_LE(w.depth, 2.0);
        EXPECT_GT(w.time_s, 0.0);
      }
    }
    // Low notes bloom slower, high notes faster, within the pitch factor's limits.
    const auto low = t.swell(10, 10.0), high = t.swell(10, 8000.0);
    for (std::size_t j = 0; j < kStrandCount; ++j) {
      EXPECT_DOUBLE_EQ(low[j].time_s, t.onset_times[j] * 2.5);
      EXPECT_DOUBLE_EQ(high[j].time_s, t.onset_times[j] * 0.4);
    }
  }
}

TEST(Strands, LinksPairEachStrandWithItsNearestNeighbours) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    const Strands s = plain(seed, 3, 2);
    for (std::size_t key : {0u, 33u, 87u}) {
      const std::vector<Link> links = s.links(key, 100.0 * (key + 1), 0.4);
      // Oracle: every strand's two nearest others (ties to the lower index) within 0.5.
      std::set<std::pair<std::size_t, std::size_t>> expected;
      for (std::size_t i = 0; i < kStrandCount; ++i) {
        // Distance comes first in the pair and index second, so the plain sort also settles ties
        // by the lower index.
        std::vector<std::pair<double, std::size_t>> d;
        for (std::size_t j = 0; j < kStrandCount; ++j) {
          if (j == i) continue;
          const Point a = s.point(key, i), b = s.point(key, j);
          // The ranking and the 0.5 limit compare exact values, and std::hypot may round
          // differently from this formula, so swapping in length() could change a borderline pair.
          d.push_back({std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y)), j});
        }
        std::sort(d.begin(), d.end());
        // The limit is applied after the choice of two, so a third neighbour within 0.5 does not
        // count. Storing the lower index first merges mutual choices: 3 choosing 7 and 7 choosing
        // 3 give one pair.
        for (int r = 0; r < 2; ++r)
          if (d[r].first <= 0.5) expected.insert({std::min(i, d[r].second), std::max(i, d[r].second)});
      }
      std::set<std::pair<std::size_t, std::size_t>> got;
      for (const Link& l : links) {
        ASSERT_LT(l.a, l.b);
        ASSERT_LT(l.b, 20);
        // insert reports false in second when the pair is already in the set.
        EXPECT_TRUE(got.insert({static_cast<std::size_t>(l.a), static_cast<std::size_t>(l.b)}).second)
            << "pair listed twice";
        EXPECT_LE(l.exchange, 0.85);
        EXPECT_LE(l.tremolo, 0.5);
        EXPECT_GT(l.rate, 0);
        EXPECT_GT(l.wobble_rate, l.rate);
        EXPECT_GT(l.cents, 0);
      }
      EXPECT_EQ(got, expected) << "seed " << seed << " key " << key;
    }
  }
}

TEST(Strands, LinksFollowTheNoteSeedOnlyThroughItsChance) {
  const Strands s = plain(2024, 2, 1.5);
  const auto a = s.links(40, 440, 0.25), b = s.links(40, 440, 0.25), c = s.links(40, 440, 0.75);
  ASSERT_FALSE(a.empty());
  // Which strands are linked depends on their points and not on the chance, so the lists can be
  // compared entry by entry.
  ASSERT_EQ(a.size(), c.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(same_bytes(a[i], b[i]));
    EXPECT_NE(a[i].phase, c[i].phase);
    EXPECT_EQ(a[i].exchange, c[i].exchange);
  }
  // Without per-key variation the chance does not move the phases.
  const Strands even = plain(2024, 2, 0);
  const auto d = even.links(40, 440, 0.1), e = even.links(40, 440, 0.9);
  ASSERT_EQ(d.size(), e.size());
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i].phase, e[i].phase);
}

TEST(Interaction, StartsAtTheOnsetFactors) {
  const Strands s = plain(555, 4, 2, 1, 2);
  Interaction in{s.links(50, 500, 0.5), s.swell(50, 500)};
  ASSERT_FALSE(in.links.empty());
  std::array<double, kStrandCount> energies;
  // Uneven energies from 0.1 to 1.05, with one strand silenced, show that the starting gains do
  // not depend on them.
  for (std::size_t j = 0; j < kStrandCount; ++j) energies[j] = 0.1 + 0.05 * j;
  energies[3] = 0;
  const StrandGains g = in.at(0, energies);
  for (std::size_t j = 0; j < kStrandCount; ++j) {
    // Exact equality: at time 0 the links must contribute nothing, whatever their phase, so a note
    // starts without a jump.
    EXPECT_EQ(g.gains[j], 1 + in.onsets[j].depth) << j;
    EXPECT_EQ(g.cents[j], 0) << j;
  }
}

TEST(Interaction, ExchangeTradesEnergyWithoutLosingIt) {
  // One pair, no level waver, no onset: the two gains carry the same total energy.
  Link l;
  l.a = 2;
  l.b = 5;
  l.exchange = 0.6;
  l.rate = 0.7;
  l.phase = 0.3;
  l.cents = 4;
  l.wobble_rate = 3;
  Interaction in{{l}, {}};
  std::array<double, kStrandCount> e{};
  e[2] = 1.0;
  e[5] = 0.25;
  e[7] = 0.5;  // not linked
  double largest_swing = 0;
  for (double t = 0.05; t < 4; t += 0.05) {
    const StrandGains g = in.at(t, e);
    // Energy goes with the square of the gain, so the sum to preserve is 1.0 + 0.25 = 1.25.
    const double total = g.gains[2] * g.gains[2] * e[2] + g.gains[5] * g.gains[5] * e[5];
    EXPECT_NEAR(total, 1.25, 1e-12) << t;
    EXPECT_EQ(g.gains[7], 1);
    EXPECT_EQ(g.cents[7], 0);
    // The pitch shift is limited by the partner's share of the pair's energy: 4 * sqrt(0.25 /
    // 1.25) is about 1.79 cents for the louder strand.
    EXPECT_LE(std::abs(g.cents[2]), 4 * std::sqrt(0.25 / 1.25) + 1e-12);
    // Tracks the weaker strand, where a transfer shows most. If 0.6 * 0.25 = 0.15 moves to it, its
    // energy is 0.40 and its gain sqrt(0.40 / 0.25), about 1.26.
    largest_swing = std::max(largest_swing, std::abs(g.gains[5] - 1));
  }
  EXPECT_GT(largest_swing, 0.2);  // up to 0.6 of the smaller energy moves

  // With many links the floor can only add energy, never lose it.
  const Strands s = plain(909, 16, 2, 1, 0);
  Interaction busy{s.links(40, 440, 0.5), {}};
  // Level waver would change the total by itself, so it is switched off to leave just the
  // exchange.
  for (auto& link : busy.links) link.tremolo = 0;
  std::array<double, kStrandCount> energies;
  energies.fill(1.0);
  for (double t = 0.1; t < 3; t += 0.1) {
    const StrandGains g = busy.at(t, energies);
    double total = 0;
    for (double gain : g.gains) {
      // A strand keeps at least 0.05 of its energy, hence a gain of at least about 0.224.
      EXPECT_GE(gain, std::sqrt(0.05) - 1e-12);
      total += gain * gain;
    }
    // Twenty strands of energy 1 start at 20, and raising a drained strand to the floor can push
    // the sum above that.
    EXPECT_GE(total, 20 - 1e-9);
  }
}

TEST(Interaction, SilentStrandTakesNoPart) {
  const Strands s = plain(31337, 8, 1, 2, 1);
  Interaction in{s.links(20, 100, 0.5), s.swell(20, 100)};
  ASSERT_FALSE(in.links.empty());
  // Taken from a link, so this strand would be part of an exchange if it had energy.
  const std::size_t quiet = static_cast<std::size_t>(in.links[0].a);
  std::array<double, kStrandCount> e;
  e.fill(1.0);
  e[quiet] = 0;
  for (double t : {0.01, 0.3, 2.0}) {
    const StrandGains g = in.at(t, e);
    // What remains is the strand's own swell, which fades with time: with depth -0.9 the gain is
    // 0.1 at the start and about 0.67 once t equals time_s.
    EXPECT_EQ(g.gains[quiet], 1 + in.onsets[quiet].depth * std::exp(-t / in.onsets[quiet].time_s));
    EXPECT_EQ(g.cents[quiet], 0);
  }
}

}  // namespace
}  // namespace melvark
