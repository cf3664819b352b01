/*
 * Checks the microphone stage, which mixes seven source signals into a stereo pair, against values
 * worked out independently in the tests. Most tests build a Mics from named settings, a sample
 * rate, a block limit and a seed, pass a Block through run, and compare the resulting Out with a
 * formula or with a second stage. A Mics carries filter and reflection state from one call to the
 * next, so tests of settled or ringing sound call run repeatedly on the same object. The remaining
 * tests work below the stage, on the section designs and on the two forms of the section loop.
 */
#include "melvark-core/stream/mics.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/base/params.h"
#include "melvark-core/rng.h"
#include "melvark-core/stream/sound_thread.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 1024;

// A setting that is refused fails the test under its own name, but the loop goes on and the Params
// are still returned.
Params mic_settings(std::initializer_list<std::pair<const char*, double>> settings) {
  Params p;
  for (const auto& [name, value] : settings) EXPECT_TRUE(p.set(name, value).ok()) << name;
  return p;
}

// The seven sources of one block, filled with seeded noise (or a constant per source).
struct Block {
  // Order matters: direct left and right, body left and right, one knock shared by both sides,
  // then sympathetic left and right. The index arithmetic in plain relies on it.
  std::array<std::vector<float>, 7> src;

  explicit Block(std::size_t n, uint64_t seed) {
    Rng rng(seed);
    for (auto& s : src) {
      s.resize(n);
      for (float& v : s) v = static_cast<float>(rng.uniform() - 0.5);
    }
  }
  Block(std::size_t n, const std::array<float, 7>& constant) {
    for (std::size_t k = 0; k < 7; ++k) src[k].assign(n, constant[k]);
  }
  Mics::Sources sources() const {
    return {src[0], src[1], src[2], src[3], src[4], src[5], src[6]};
  }
  // What the engine sums when it builds no stage.
  float plain(std::size_t side, std::size_t i) const {
    // For side 1 this adds sources 1, 3, 4 and 6; the knock at 4 has no side offset because it
    // goes equally to both.
    return src[side][i] + src[2 + side][i] + src[4][i] + src[5 + side][i];
  }
};

// The fill values are non-zero and differ between the sides, so a frame the stage fails to write
// cannot pass for silence or for mono.
struct Out {
  std::vector<float> left, right;
  explicit Out(std::size_t n) : left(n, 7.0f), right(n, -7.0f) {}  // overwritten by the stage
};

// The output length n sets how many frames are processed, and the sources may be longer: one test
// passes 100 with a block of 1024. State in m carries over to the next call.
Out run(Mics& m, const Block& b, std::size_t n) {
  DenormalsOff ftz;
  Out o(n);
  m.process(b.sources(), o.left, o.right);
  return o;
}

// |H(e^jw)| in dB of a section's stored coefficients.
double response_db(const Biquad& q, double f_hz) {
  // z is a delay of one sample, e^(-jw): it is 1 at DC and -1 at 24000 Hz, half the rate. The
  // denominator starts at 1.0 because the stored coefficients are already divided by a0.
  const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * f_hz / kRate);
  const std::complex<double> h = (double(q.b0) + double(q.b1) * z + double(q.b2) * z * z) /
                                 (1.0 + double(q.a1) * z + double(q.a2) * z * z);
  return 20.0 * std::log10(std::abs(h));
}

TEST(MicsTest, StageIsBuiltOnlyWhenSomethingDiffersFromTheSideAlone) {
  struct Case {
    const char* name;
    Params params;
    bool built;
    std::size_t perspectives;
  };
  // The side microphone is on by default, so setting only mic_inside gives two perspectives. Its
  // level alone builds nothing, as levels are relative. With every level at zero a stage is still
  // built, holding no perspectives, because the result must be silence and not the plain sum.
  const Case cases[] = {
      {"defaults", Params(), false, 0},
      {"side 0.4", mic_settings({{"mic_side", 0.4}}), false, 0},
      {"side with presence", mic_settings({{"presence", 3}}), true, 1},
      {"side narrowed", mic_settings({{"mic_width", 0.5}}), true, 1},
      {"no microphone", mic_settings({{"mic_side", 0}}), true, 0},
      {"inside and side", mic_settings({{"mic_inside", 0.3}}), true, 2},
      {"all four", mic_settings({{"mic_inside", 0.2}, {"mic_player", 0.2}, {"mic_ambient", 0.5}}),
       true, 4},
      {"ambient alone", mic_settings({{"mic_side", 0}, {"mic_ambient", 1}}), true, 1},
  };
  for (const Case& c : cases) {
    const auto m = Mics::from_params(c.params, kRate, kBlock, 1);
    ASSERT_EQ(m.has_value(), c.built) << c.name;
    if (m) {
      EXPECT_EQ(m->perspectives().size(), c.perspectives) << c.name;
    }
  }
}

TEST(MicsTest, SectionDesignsHaveTheirGainsAtTheBandEdgesAndCentre) {
  struct Case {
    const char* name;
    Biquad q;
    double f_hz;
    double want_db;
  };
  // A shelf has half its decibels at its corner, so +4 gives 2 at 3000 Hz and +1.5 gives 0.75 at
  // 150 Hz. A peak has its full gain at its centre and none at DC.
  const Case cases[] = {
      {"high shelf +4, DC", mics::high_shelf(3000, 4, kRate), 0, 0},
      {"high shelf +4, top", mics::high_shelf(3000, 4, kRate), 24000, 4},
      {"high shelf +4, corner", mics::high_shelf(3000, 4, kRate), 3000, 2},
      {"low shelf -3, DC", mics::low_shelf(220, -3, kRate), 0, -3},
      {"low shelf -3, top", mics::low_shelf(220, -3, kRate), 24000, 0},
      {"low shelf +1.5, corner", mics::low_shelf(150, 1.5, kRate), 150, 0.75},
      {"peak +1 at 400", mics::peak(400, 1, 0.8, kRate), 400, 1},
      {"peak +1, DC", mics::peak(400, 1, 0.8, kRate), 0, 0},
      {"presence +3 at 2500", mics::peak(2500, 3, 0.7, kRate), 2500, 3},
      {"presence -6 at 2500", mics::peak(2500, -6, 0.7, kRate), 2500, -6},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(response_db(c.q, c.f_hz), c.want_db, 1e-4) << c.name;
    // A new design must start with clear state, or it would add a click of its own to the first
    // block.
    EXPECT_TRUE(c.q.silent()) << c.name;
  }
}

TEST(MicsTest, SideWithPresenceIsThePlainSumThroughThePresencePeak) {
  auto m = Mics::from_params(mic_settings({{"presence", 3}}), kRate, kBlock, 1);
  ASSERT_TRUE(m);
  const Block b(kBlock, 5);
  const Out o = run(*m, b, kBlock);
  // Oracle: the peak designed and run in 64-bit floats.
  const double w0 = 2 * std::numbers::pi * 2500 / kRate, a = std::pow(10.0, 3.0 / 40);
  // The divisor 1.4 is twice the peak's Q of 0.7.
  const double alpha = std::sin(w0) / 1.4, a0 = 1 + alpha / a;
  const double b0 = (1 + alpha * a) / a0, b1 = -2 * std::cos(w0) / a0, b2 = (1 - alpha * a) / a0;
  // In a peak filter the middle coefficient is the same above and below the fraction line, hence
  // a1 = b1.
  const double a1 = b1, a2 = (1 - alpha / a) / a0;
  for (std::size_t side = 0; side < 2; ++side) {
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double x = b.plain(side, i);
      const double y = b0 * x + s1;
      // s1 has to be updated before s2, since it needs the s2 left by the previous sample; both
      // need the y just computed.
      s1 = b1 * x - a1 * y + s2;
      s2 = b2 * x - a2 * y;
      ASSERT_NEAR((side == 0 ? o.left : o.right)[i], y, 2e-5) << side << " " << i;
    }
  }
}

TEST(MicsTest, SteadyInputPassesEachPerspectiveWithItsWeightsFiltersAndWidth) {
  // Constant sources: direct 1 | 0.25, body 0.5 | 0.5, knock 0.2, sympathetic 0.1 | -0.1. At DC
  // a high shelf and a peak pass unchanged and a low shelf gives its gain.
  const std::array<float, 7> src = {1.0f, 0.25f, 0.5f, 0.5f, 0.2f, 0.1f, -0.1f};
  // The microphone levels 0.7, 0.5 and 0.9 are not among the expected values: a lone perspective's
  // level cancels out, leaving only its fixed factor.
  struct Case {
    const char* name;
    Params params;
    double body, knock, sym, width, dc_db, factor;
  };
  const Case cases[] = {
      {"inside", mic_settings({{"mic_side", 0}, {"mic_inside", 0.7}}), 0.4, 2.0, 1.4, 1.4, -3, 1.0},
      {"player", mic_settings({{"mic_side", 0}, {"mic_player", 0.5}}), 0.8, 1.0, 1.1, 0.8, 0,
       1.0715193},
      {"side, wide blend", mic_settings({{"mic_width", 2}}), 1, 1, 1, 2, 0, 1},
      {"ambient", mic_settings({{"mic_side", 0}, {"mic_ambient", 0.9}}), 1.6, 0.5, 1.5, 0.6, 1.5,
       0.78523564},
  };
  constexpr std::size_t kBlocks = 48;  // one second: the shelves have settled
  for (const Case& c : cases) {
    auto m = Mics::from_params(c.params, kRate, kBlock, 3);
    ASSERT_TRUE(m) << c.name;
    const Block b(kBlock, src);
    Out o(kBlock);
    // Only the last block is kept. The earlier ones settle the filters and fill the reflection
    // line, whose longest delay is about 45 ms.
    for (std::size_t k = 0; k < kBlocks; ++k) o = run(*m, b, kBlock);
    // The DC gain of the stored (32-bit) coefficients: near a shelf's pole pair their rounding
    // moves it by about 1e-4.
    const Mic& mic = m->perspectives()[0];
    double dc_db = 0;
    // Sections in series add their decibels. Only the first of each pair is measured and the gain
    // is applied to both sides, so the two sections of a pair must share coefficients.
    for (const auto& pair : mic.filters) dc_db += response_db(pair[0], 0);
    EXPECT_NEAR(dc_db, c.dc_db, 2e-3) << c.name;
    const double g = std::pow(10.0, dc_db / 20);
    double l = g * (src[0] + c.body * src[2] + c.knock * src[4] + c.sym * src[5]);
    double r = g * (src[1] + c.body * src[3] + c.knock * src[4] + c.sym * src[6]);
    // For "inside", before the filter gain, l = 1 + 0.2 + 0.4 + 0.14 = 1.74 and r = 0.25 + 0.2 +
    // 0.4 - 0.14 = 0.71. That makes mid 1.225 and side 0.515 * 1.4 = 0.721, so the pair widens to
    // 1.946 and 0.504.
    const double mid = (l + r) / 2, side = (l - r) / 2 * c.width;
    l = mid + side;
    r = mid - side;
    // The reflections are fed the mono sum taken after the width. With constant input every tap
    // reads the same value, so their effect is that value times the sum of the tap gains.
    if (mic.reflections) {
      double gl = 0, gr = 0;
      for (const auto& tap : mic.reflections->taps) {
        gl += tap.left;
        gr += tap.right;
      }
      const double mono = (l + r) / 2;
      l += gl * mono;
      r += gr * mono;
    }
    // 32-bit state near a pole pair: steady values carry about 1e-4 of rounding.
    EXPECT_NEAR(o.left.back(), c.factor * l, 5e-4) << c.name;
    EXPECT_NEAR(o.right.back(), c.factor * r, 5e-4) << c.name;
  }
}

TEST(MicsTest, LevelsAreRelativeAndAllZeroIsSilent) {
  const Block b(kBlock, 11);
  auto one = Mics::from_params(
      mic_settings(
          {{"mic_inside", 0.2}, {"mic_player", 0.1}, {"mic_side", 0.3}, {"mic_ambient", 0.4}}),
      kRate, kBlock, 9);
  // Every level is twice that of the first stage. The seed must be the same, or the reflection
  // taps would differ and the outputs could not match.
  auto two = Mics::from_params(
      mic_settings(
          {{"mic_inside", 0.4}, {"mic_player", 0.2}, {"mic_side", 0.6}, {"mic_ambient", 0.8}}),
      kRate, kBlock, 9);
  ASSERT_TRUE(one && two);
  // Three blocks are 3072 frames, more than the longest reflection delay of about 2160, so every
  // tap has contributed by the end.
  for (int block = 0; block < 3; ++block) {
    const Out a = run(*one, b, kBlock), c = run(*two, b, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      ASSERT_NEAR(a.left[i], c.left[i], 1e-5f);
      ASSERT_NEAR(a.right[i], c.right[i], 1e-5f);
    }
  }
  auto none = Mics::from_params(mic_settings({{"mic_side", 0}}), kRate, kBlock, 1);
  ASSERT_TRUE(none);
  // The norm is exactly zero here, and the comparison with 0 below would also fail on a NaN from
  // dividing by the zero sum of levels.
  EXPECT_EQ(none->norm(), 0.0f);
  const Out o = run(*none, b, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) ASSERT_TRUE(o.left[i] == 0 && o.right[i] == 0);
}

TEST(MicsTest, BlendWidthZeroIsMonoAndTwoDoublesTheSide) {
  const Block b(kBlock, 21);
  for (double width : {0.0, 2.0}) {
    auto m = Mics::from_params(mic_settings({{"mic_width", width}}), kRate, kBlock, 1);
    ASSERT_TRUE(m);
    const Out o = run(*m, b, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double l = b.plain(0, i), r = b.plain(1, i);
      // With l = 1 and r = 0, width 2 gives 0.5 + 1 = 1.5 and 0.5 - 1 = -0.5.
      const double mid = (l + r) / 2, side = (l - r) / 2 * width;
      ASSERT_NEAR(o.left[i], mid + side, 1e-5) << width;
      ASSERT_NEAR(o.right[i], mid - side, 1e-5) << width;
      if (width == 0) {
        // Exact equality is fair at width 0, because adding or subtracting a zero side leaves the
        // same mid on both outputs.
        ASSERT_EQ(o.left[i], o.right[i]);
      }
    }
  }
}

TEST(MicsTest, ReflectionTapsFillTheirSlotsAndFollowTheSeed) {
  const Params p = mic_settings({{"mic_ambient", 0.5}});
  const auto a = Mics::from_params(p, kRate, kBlock, 42);
  const auto same = Mics::from_params(p, kRate, kBlock, 42);
  const auto other = Mics::from_params(p, kRate, kBlock, 43);
  ASSERT_TRUE(a && same && other);
  // The side microphone is present too; the ambient one comes last in the list.
  const Reflections& r = *a->perspectives().back().reflections;
  uint64_t longest = 0;
  for (std::size_t i = 0; i < r.taps.size(); ++i) {
    // The 38 ms after the first 7 ms are cut into 14 equal slots, one tap in each. Slot 0 runs
    // from 336 to about 466 frames at 48 kHz.
    const double lo = 0.007 + 0.038 / 14 * double(i), hi = lo + 0.038 / 14;
    const auto& tap = r.taps[i];
    EXPECT_GE(double(tap.delay), std::floor(lo * kRate)) << i;
    EXPECT_LE(double(tap.delay), hi * kRate) << i;
    // |gain| = 0.42 e^(-t/0.03) (0.6 + 0.8 u), u in [0, 1)
    const double t = double(tap.delay) / kRate;
    for (float g : {tap.left, tap.right}) {
      // The delay is rounded down to whole frames, so the true time may be almost one frame later
      // and its gain slightly lower; the lower bound allows for that. At 7 ms the magnitude lies
      // between about 0.20 and 0.47, with either sign.
      EXPECT_GE(std::fabs(g), 0.42 * std::exp(-(t + 1 / kRate) / 0.03) * 0.6 - 1e-6) << i;
      EXPECT_LE(std::fabs(g), 0.42 * std::exp(-t / 0.03) * 1.4 + 1e-6) << i;
    }
    longest = std::max(longest, tap.delay);
  }
  // Reading d frames back takes d + 1 places, counting the current frame: a longest delay of 2047
  // fits in 2048, while 2048 needs 4096.
  EXPECT_EQ(r.line.size(), std::bit_ceil(longest + 1));
  // A new line holds no sound and counts as quiet along its full length, in keeping with a new
  // stage not ringing.
  EXPECT_EQ(r.quiet, r.line.size());
  EXPECT_EQ(r.position, 0u);
  const Reflections& s = *same->perspectives().back().reflections;
  const Reflections& o = *other->perspectives().back().reflections;
  bool differs = false;
  for (std::size_t i = 0; i < r.taps.size(); ++i) {
    EXPECT_EQ(r.taps[i].delay, s.taps[i].delay);
    EXPECT_EQ(r.taps[i].left, s.taps[i].left);
    differs |= r.taps[i].left != o.taps[i].left;
  }
  EXPECT_TRUE(differs);
}

TEST(MicsTest, AmbientRingsAfterASoundAndFallsQuiet) {
  auto m = Mics::from_params(mic_settings({{"mic_side", 0}, {"mic_ambient", 1}}), kRate, kBlock, 5);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->ringing());
  std::array<float, 7> loud{};
  loud.fill(0.5f);
  run(*m, Block(kBlock, loud), kBlock);
  EXPECT_TRUE(m->ringing());
  const Block silence(kBlock, std::array<float, 7>{});
  Out o(kBlock);
  // The limit of 100 blocks turns a stage that never falls quiet into a failure below instead of
  // an endless loop.
  for (int k = 0; k < 100 && m->ringing(); ++k) o = run(*m, silence, kBlock);
  EXPECT_FALSE(m->ringing());
  // This is a reference into the stage, so quiet and position show the effect of the later runs;
  // the position is copied into before for that reason.
  const Reflections& r = *m->perspectives()[0].reflections;
  // Once quiet for a whole line, further silent blocks only move the position on.
  for (int k = 0; k < 8; ++k) o = run(*m, silence, kBlock);
  EXPECT_GE(r.quiet, r.line.size());
  const uint64_t before = r.position;
  run(*m, silence, 100);
  EXPECT_EQ(r.position, before + 100);
}

TEST(MicsTest, VectorLanesEqualThePortableSectionsBitForBit) {
  if (!mics::has_avx2()) GTEST_SKIP() << "no AVX2";
  // The designs all differ, so mixed-up lanes would show. There are eight, which is also the
  // largest count the loop below may use.
  const Biquad designs[] = {mics::high_shelf(3000, 4, kRate), mics::low_shelf(220, -3, kRate),
                            mics::peak(400, 1, 0.8, kRate), mics::high_shelf(2500, -6, kRate),
                            mics::low_shelf(150, 1.5, kRate), mics::peak(2500, 12, 0.7, kRate),
                            mics::high_shelf(4000, -1.5, kRate), mics::peak(2500, -6, 0.7, 44100)};
  Rng rng(99);
  for (std::size_t count : {1u, 3u, 6u, 8u}) {
    // The lengths cover no frames at all, fewer than eight, exactly eight, an odd length and a
    // full block.
    for (std::size_t length : {0u, 5u, 8u, 129u, 1024u}) {
      std::vector<Biquad> a, b;
      std::vector<std::vector<float>> bufa, bufb;
      for (std::size_t j = 0; j < count; ++j) {
        Biquad q = designs[j];
        // Starting from non-zero state checks that each lane loads and stores its own state, even
        // when no frames are run.
        q.s1 = static_cast<float>(rng.uniform() - 0.5);
        q.s2 = static_cast<float>(rng.uniform() - 0.5);
        a.push_back(q);
        b.push_back(q);
        // The last job is longer: both forms stop at the shortest.
        std::vector<float> buf(length + (j + 1 == count ? 9 : 0));
        for (float& v : buf) v = static_cast<float>(rng.normal());
        bufa.push_back(buf);
        bufb.push_back(buf);
      }
      std::vector<mics::Job> ja, jb;
      // The jobs hold pointers into a and b, so they are made only after those vectors have
      // stopped growing; a later push_back could move the sections.
      for (std::size_t j = 0; j < count; ++j) {
        ja.push_back({&a[j], bufa[j].data(), bufa[j].size()});
        jb.push_back({&b[j], bufb[j].data(), bufb[j].size()});
      }
      mics::run_lanes_avx2(ja);
      mics::run_lanes_portable(jb);
      for (std::size_t j = 0; j < count; ++j) {
        EXPECT_EQ(bufa[j], bufb[j]) << count << " jobs, length " << length << ", job " << j;
        EXPECT_EQ(a[j].s1, b[j].s1);
        EXPECT_EQ(a[j].s2, b[j].s2);
      }
      // Past the shortest length the longer job is untouched.
      if (count > 0) {
        EXPECT_EQ(bufa.back()[length], bufb.back()[length]);
      }
    }
  }
}

TEST(MicsTest, SilentSectionsOnSilentInputStaySilent) {
  auto m = Mics::from_params(
      mic_settings({{"mic_inside", 1}, {"mic_player", 1}, {"mic_ambient", 1}, {"presence", 6}}),
      kRate, kBlock, 2);
  ASSERT_TRUE(m);
  const Out o = run(*m, Block(kBlock, std::array<float, 7>{}), kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) ASSERT_TRUE(o.left[i] == 0 && o.right[i] == 0);
  for (const Mic& mic : m->perspectives()) {
    for (const auto& pair : mic.filters) EXPECT_TRUE(pair[0].silent() && pair[1].silent());
  }
  // A NaN is sound: it reaches the sections rather than being skipped as silence.
  std::array<float, 7> nan{};
  // The knock is the source that goes to both sides.
  nan[4] = std::nanf("");
  const Out bad = run(*m, Block(8, nan), 8);
  EXPECT_TRUE(std::isnan(bad.left[0]));
}

TEST(MicsDeathTest, MoreFramesThanTheBlockStopTheProgram) {
  // The stage is built for at most 64 frames, and the block and output below are one frame over
  // that.
  auto m = Mics::from_params(mic_settings({{"presence", 1}}), kRate, 64, 1);
  ASSERT_TRUE(m);
  const Block b(65, 1);
  Out o(65);
  // The call runs in a child process, so the test program itself survives the stop.
  EXPECT_DEATH(m->process(b.sources(), o.left, o.right), "");
}

}  // namespace
}  // namespace melvark
