/*
 * Checks the seeded random character of the model: curves made of cosines, the voices built from
 * them, the amounts drawn per seed, and the starting angles and share of unison strings. A voice
 * holds one or two weighted sets of curves; ring, bloom_db and level_db read them at the octaves
 * above 27.5 Hz or at the key's place on the keyboard, scaled by the depth. In the unison tests
 * unison_start supplies angles that unison_share scales to meet a target coherence.
 */
#include "melvark-core/model/voice.h"

#include <cmath>

#include <gtest/gtest.h>

#include "melvark-core/base/portable_math.h"

namespace melvark {
namespace {

// Two generators start from one seed and count is moved on by 15 draws, so equal states mean that
// the curve took exactly 15. Another number would shift whatever is drawn next from the same
// generator.
TEST(VoiceCurve, TakesFifteenDrawsAndHasUnitMeanSquare) {
  for (uint64_t seed : {1ULL, 2ULL, 99ULL, 0xdeadbeefULL}) {
    Rng rng(seed), count(seed);
    const voice::Curve c(rng, 0.1, 0.6);
    for (int i = 0; i < 15; ++i) count.next();
    EXPECT_EQ(rng.state(), count.state());
    for (const auto& comp : c.components()) {
      EXPECT_GE(comp.freq, 0.1);
      EXPECT_LT(comp.freq, 0.6);
    }
    // Mean square over a long stretch: the cosines' cross terms average out.
    double sum = 0;
    const int n = 400000;
    for (int i = 0; i < n; ++i) {
      const double v = c.at(i * 0.01);
      sum += v * v;
    }
    EXPECT_NEAR(sum / n, 1.0, 0.03) << seed;
  }
}

// Seed 0 switches the voice off whatever depth is asked for, and a variation seed of 7 does not
// bring it back: the depth reads 0, the ring ratio 1 and the dB values 0.
TEST(Voice, SeedZeroIsNeutral) {
  const voice::Voice v(0, 5, 0);
  const voice::Voice w = voice::Voice::character(0, 7, 0.5, 9);
  for (const voice::Voice* x : {&v, &w}) {
    EXPECT_EQ(x->depth(), 0);
    for (double f : {20.0, 100.0, 1000.0, 12000.0}) {
      EXPECT_EQ(x->ring(f), 1);
      EXPECT_EQ(x->bloom_db(f), 0);
      for (unsigned n : {1u, 2u, 7u}) EXPECT_EQ(x->level_db(40, n, f), 0);
    }
  }
}

// Depth 16 is the largest a voice takes. The exponent of ring is there 8 times its curve, so a
// curve value above 0.75 would pass 2^6 = 64 if there were no limit.
TEST(Voice, ReadingsStayInTheirRanges) {
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    const voice::Voice v(seed, 16, 0);
    for (double f = 20; f < 20000; f *= 1.3) {
      const double r = v.ring(f);
      ASSERT_GE(r, 1.0 / 64);
      ASSERT_LE(r, 64.0);
      ASSERT_LE(std::abs(v.bloom_db(f)), 96.0);
      for (std::size_t key : {0u, 50u, 87u})
        for (unsigned n : {1u, 2u, 40u}) ASSERT_LE(std::abs(v.level_db(key, n, f)), 120.0);
    }
  }
}

TEST(Voice, FrequenciesAtOrBelowA0ReadTheCurvesAtZero) {
  const voice::Voice v(12345, 1.5, 0);
  for (double f : {1.0, 10.0, 27.0}) {
    EXPECT_EQ(v.ring(f), v.ring(27.5));
    EXPECT_EQ(v.bloom_db(f), v.bloom_db(27.5));
    EXPECT_EQ(v.level_db(10, 3, f), v.level_db(10, 3, 27.5));
  }
  EXPECT_NE(v.ring(55), v.ring(27.5));
}

TEST(Voice, ReadingsMatchTheirCurves) {
  const voice::Voice v(4242, 0.5, 0);
  ASSERT_EQ(v.sets().size(), 1u);
  const auto& c = v.sets()[0].curves;
  // 880 / 27.5 = 32, so the curves over frequency are read at 5 octaves. Curve 0 enters the level,
  // 1 the ring and 2 the bloom; curves 3 and 4 are read at the key's position from 0 to 1.
  const double f = 880, o = std::log2(880 / 27.5);
  EXPECT_DOUBLE_EQ(v.ring(f), std::exp2(0.5 * 0.5 * c[1].at(o)));
  EXPECT_DOUBLE_EQ(v.bloom_db(f), 0.5 * 3.5 * c[2].at(o));
  // Odd partials lean one way along the keyboard, even ones the other.
  const double k = 30.0 / 87;
  EXPECT_DOUBLE_EQ(v.level_db(30, 3, f),
                   0.5 * (4 * c[0].at(o) + std::log2(3.0) * c[3].at(k) + 1.25 * c[4].at(k)));
  EXPECT_DOUBLE_EQ(v.level_db(30, 4, f),
                   0.5 * (4 * c[0].at(o) + 2 * c[3].at(k) - 1.25 * c[4].at(k)));
}

TEST(Voice, TemplateAndVariationBlendTwoSets) {
  const voice::Voice alone(10, 1, 0);
  ASSERT_EQ(alone.sets().size(), 1u);
  EXPECT_EQ(alone.sets()[0].weight, 1);

  // A template equal to the seed, a variation equal to the seed or an amount of 0: one set.
  for (const voice::Voice& v : {voice::Voice(10, 1, 10), voice::Voice::character(10, 10, 0.7, 1),
                                voice::Voice::character(10, 11, 0, 1),
                                voice::Voice::character(10, 0, 0.7, 1)}) {
    // A variation of seed 0 also counts as none, as the last of these four voices shows.
    ASSERT_EQ(v.sets().size(), 1u);
    for (double f : {60.0, 700.0, 5000.0}) {
      EXPECT_EQ(v.ring(f), alone.ring(f));
      EXPECT_EQ(v.level_db(20, 2, f), alone.level_db(20, 2, f));
    }
  }

  const voice::Voice templ(10, 1, 20);
  // The squares of the weights add up to 1 (0.3^2 + 0.9539^2), which keeps the mean square of two
  // unrelated unit curves at 1. The voice's own set is second here but first in character below,
  // where an amount of 0.6 gives 0.8 and 0.6.
  ASSERT_EQ(templ.sets().size(), 2u);
  EXPECT_EQ(templ.sets()[0].weight, 0.9539392014169457);
  EXPECT_EQ(templ.sets()[1].weight, 0.3);
  // The template's set comes first: it is the seed-20 voice's own set.
  const voice::Voice twenty(20, 1, 0);
  EXPECT_EQ(templ.sets()[0].curves[1].at(1.7), twenty.sets()[0].curves[1].at(1.7));
  EXPECT_EQ(templ.sets()[1].curves[1].at(1.7), alone.sets()[0].curves[1].at(1.7));

  const voice::Voice varied = voice::Voice::character(10, 20, 0.6, 1);
  ASSERT_EQ(varied.sets().size(), 2u);
  EXPECT_DOUBLE_EQ(varied.sets()[0].weight, 0.8);
  EXPECT_EQ(varied.sets()[1].weight, 0.6);
  EXPECT_EQ(varied.sets()[0].curves[1].at(0.4), alone.sets()[0].curves[1].at(0.4));

  // Amounts above 1 act as 1: the variation alone.
  const voice::Voice full = voice::Voice::character(10, 20, 3, 1);
  EXPECT_EQ(full.sets()[0].weight, 0);
  EXPECT_EQ(full.sets()[1].weight, 1);
}

// Depth is held to 0..16. The dB readings grow in proportion to it; ring is a ratio, so it is its
// logarithm that triples.
TEST(Voice, DepthScalesReadingsLinearly) {
  const voice::Voice one(77, 1, 0), three(77, 3, 0), many(77, 40, 0);
  EXPECT_EQ(many.depth(), 16);
  EXPECT_EQ(voice::Voice(77, -3, 0).depth(), 0);
  for (double f : {50.0, 400.0, 3000.0}) {
    EXPECT_NEAR(three.bloom_db(f), 3 * one.bloom_db(f), 1e-12);
    EXPECT_NEAR(std::log2(three.ring(f)), 3 * std::log2(one.ring(f)), 1e-12);
    EXPECT_NEAR(three.level_db(60, 5, f), 3 * one.level_db(60, 5, f), 1e-12);
  }
}

TEST(Character, NeutralAtStrengthZeroAndBoundedAtFull) {
  for (uint64_t seed : {0ULL, 1ULL, 555ULL}) {
    const model::Character c = model::Character::of(seed, 0);
    EXPECT_EQ(c.range, 0);
    EXPECT_EQ(c.spread, 0);
    EXPECT_EQ(c.depth, 0);
    EXPECT_EQ(c.texture, 0);
    EXPECT_EQ(c.key_variation, 1);
    EXPECT_EQ(c.attractor, 1);
  }
  // Each field is 1.2 + 1.6 u cut off at 2, so draws of u from 0.5 up land on the cap: about 1000
  // of the 2000 values, well clear of the 500 asked for.
  int capped = 0;
  double lowest_kv = 4, highest_kv = 0;
  for (uint64_t seed = 1; seed <= 500; ++seed) {
    const model::Character c = model::Character::of(seed, 100);
    for (double v : {c.range, c.spread, c.depth, c.texture}) {
      EXPECT_GE(v, 1.2);  // (0.6 + 0.8 u) times a share of 2
      EXPECT_LE(v, 2.0);
      capped += v == 2.0;
    }
    EXPECT_GE(c.key_variation, 0);
    EXPECT_LE(c.key_variation, 4);
    EXPECT_GE(c.attractor, 0);
    EXPECT_LE(c.attractor, 2);
    lowest_kv = std::min(lowest_kv, c.key_variation);
    highest_kv = std::max(highest_kv, c.key_variation);
  }
  EXPECT_GT(capped, 500);  // half the draws reach the cap
  EXPECT_LT(lowest_kv, 0.1);
  EXPECT_GT(highest_kv, 3.8);

  // The share follows its breakpoints: strength 10 gives 0.1, 37.5 gives 0.625.
  const model::Character ten = model::Character::of(3, 10), mid = model::Character::of(3, 37.5);
  // Both come from seed 3, so the drawn factor cancels and 0.625 / 0.1 = 6.25 remains. Strengths
  // above 100 act as 100.
  EXPECT_NEAR(mid.range / ten.range, 6.25, 1e-9);
  EXPECT_EQ(model::Character::of(3, 250).range, model::Character::of(3, 100).range);
}

TEST(Character, ShareOfAParameterSet) {
  struct Case {
    double seed, character, share;
    uint64_t seed_out;
  };
  // The seed is cut to a whole number, so 0.9 becomes 0 and has no share. From 25 to 50 the share
  // climbs from 0.25 to 1, which puts 37.5 at 0.25 + 0.5 * 0.75 = 0.625; here it is still 1 at
  // 100.
  for (const Case& c : {Case{5, 75, 1, 5}, Case{5, 10, 0.1, 5}, Case{5, 25, 0.25, 5},
                        Case{5, 37.5, 0.625, 5}, Case{5, 100, 1, 5}, Case{5, 0, 0, 5},
                        Case{5, -20, 0, 5}, Case{0, 75, 0, 0}, Case{0.9, 75, 0, 0},
                        Case{7.8, 50, 1, 7}}) {
    const model::CharacterShare s = model::character_share(c.seed, c.character);
    EXPECT_EQ(s.seed, c.seed_out) << c.seed << " " << c.character;
    EXPECT_DOUBLE_EQ(s.share, c.share) << c.seed << " " << c.character;
  }
}

TEST(Unison, StartAnglesBalanceTheStrings) {
  const auto two = model::unison_start(2, 0.4);
  EXPECT_EQ(two[0], 0);
  EXPECT_EQ(two[1], kPi / 2);
  EXPECT_EQ(two[2], 0);
  for (unsigned n : {0u, 1u, 4u}) {
    const auto none = model::unison_start(n, 0.5);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(none[1], 0);
    EXPECT_EQ(none[2], 0);
  }

  const auto full = model::unison_start(3, 1);
  EXPECT_NEAR(full[1], -2 * kPi / 3, 1e-12);
  EXPECT_NEAR(full[2], 0, 1e-12);

  // Each result solves the balance equations, and stays near the guess it started from.
  for (double x : {0.05, 0.08, 0.1, 0.2, 0.3, 0.36, 0.45, 0.6, 0.7, 0.85, 1.0}) {
    const auto a = model::unison_start(3, x);
    EXPECT_EQ(a[0], 0);
    // At x = 1 the angles -2 pi / 3 and 0 give -0.5 + 1 - 0.5 = 0 and -0.866 + 0 + 0.866 = 0.
    // Negating both angles solves the equations too, so the bounds on a[1] are needed to rule out
    // the mirror image.
    const double r1 = std::cos(a[1]) + std::cos(a[2]) + x * std::cos(a[2] - a[1]);
    const double r2 = std::sin(a[1]) + 2 * std::sin(a[2]) + x * std::sin(a[2] - a[1]);
    EXPECT_NEAR(r1, 0, 1e-9) << x;
    EXPECT_NEAR(r2, 0, 1e-9) << x;
    EXPECT_LT(a[1], -2.0) << x;
    EXPECT_GT(a[1], -2.9) << x;
  }
  // Shares below the table act as its first row.
  const auto low = model::unison_start(3, 0), first = model::unison_start(3, 0.05);
  EXPECT_EQ(low[1], first[1]);
  EXPECT_EQ(low[2], first[2]);
}

TEST(Unison, ShareMeetsTheTargetCoherence) {
  // A target of 1 or more, or fewer than two strings, needs no spread and gives a share of 0.
  EXPECT_EQ(model::unison_share(1, 2, 3, 1, 1.0), 0);
  EXPECT_EQ(model::unison_share(1, 2, 3, 1, 1.5), 0);
  EXPECT_EQ(model::unison_share(1, 2, 1, 1, 0.5), 0);
  EXPECT_EQ(model::unison_share(1, 2, 0, 1, 0.5), 0);

  const double tolerance = 1.0 / (1 << 16);
  for (double c : {0.0, 0.3, 0.6, 0.9, 0.99}) {
    // Two strings: cos(a s) = c, with a = pi/2 monotone over the whole interval.
    const double a = kPi / 2;
    const double s2 = model::unison_share(a, 0, 2, 1, c);
    EXPECT_NEAR(s2, std::acos(c) / a, tolerance) << c;

    const auto angles = model::unison_start(3, 0.5);
    const double s3 = model::unison_share(angles[1], angles[2], 3, 0.5, c);
    // Coherence of three strings at share s, with pair weights 1, 1 and 0.5 over their sum 2.5. It
    // is 1 at s = 0 and 0 at s = 1, where the sum is the first balance equation; the two checks
    // below show that k crosses c within the tolerance around s3.
    const auto k = [&](double s) {
      return (std::cos(angles[1] * s) + std::cos(angles[2] * s) +
              0.5 * std::cos((angles[2] - angles[1]) * s)) / 2.5;
    };
    EXPECT_GE(k(s3 - tolerance), c - 1e-12) << c;
    EXPECT_LE(k(s3 + tolerance), c + 1e-12) << c;
  }
  // A target below what the interval can reach pins the share at its top end.
  EXPECT_NEAR(model::unison_share(0.5, 0, 2, 1, 0.2), 1.0, tolerance);
}

}  // namespace
}  // namespace melvark
