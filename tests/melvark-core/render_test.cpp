/*
 * Checks render::finish on tiny sounds worked by hand, for the tail cut, the shortest length, the
 * gain and the peak, and then the texts of the quality levels.
 */
#include "melvark-core/render.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace melvark {
namespace {

TEST(RenderFinish, CutsTailBelowMinus90DbButNeverBelowShortest) {
  struct Case {
    const char* name;
    std::vector<double> left, right;
    double gain, shortest_s;
    std::size_t expected_frames;
  };
  // The limit is 10^(-4.5), about 3.162e-5, and lies between these two values.
  const double quiet = 3.0e-5, loud = 3.2e-5;  // either side of -90 dBFS
  const Case cases[] = {
      {"all silent, no shortest", {0, 0, 0, 0}, {0, 0, 0, 0}, 1.0, 0.0, 0},
      {"quiet tail is cut", {0.5, 0.1, quiet, quiet}, {0, 0, 0, 0}, 1.0, 0.0, 2},
      {"one loud frame in right keeps all before it", {0.5, 0, 0, 0}, {0, 0, loud, 0}, 1.0, 0.0, 3},
      {"gain decides", {0.5, 1e-4, 0}, {0, 0, 0}, 0.1, 0.0, 1},
      {"shortest holds silent frames", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1.0, 3.0, 3},
      {"render shorter than shortest keeps all", {0, 0}, {0, 0}, 1.0, 10.0, 2},
  };
  // Frames are counted at a rate of 1, so a shortest of 10.0 asks for 10 frames; a render of 2 is
  // kept whole but not padded.
  for (const Case& c : cases) {
    Rendered r = render::finish(c.left, c.right, c.gain, c.shortest_s, c.left.size(), 1, 2, 1);
    EXPECT_EQ(r.left.size(), c.expected_frames) << c.name;
    EXPECT_EQ(r.right.size(), c.expected_frames) << c.name;
    EXPECT_DOUBLE_EQ(r.duration_seconds, static_cast<double>(c.expected_frames)) << c.name;
  }
}

TEST(RenderFinish, PeakAndGain) {
  Rendered r = render::finish({0.25, std::nan(""), -0.5}, {0.1, 0.2, 0.0}, 2.0, 0.0, 3, 7, 11,
                              48000);
  // Fatal, because index 2 is read next. It is also the last frame: -0.5 at gain 2 is loud enough
  // to keep the three.
  ASSERT_EQ(r.left.size(), 3u);  // a NaN never raises the peak
  EXPECT_FLOAT_EQ(r.left[2], -1.0f);
  EXPECT_DOUBLE_EQ(r.peak_dbfs, 0.0);
  EXPECT_EQ(r.notes, 7u);
  EXPECT_EQ(r.oscillators, 11u);
  EXPECT_EQ(r.sample_rate, 48000u);

  Rendered silent = render::finish({0, 0}, {0, 0}, 1.0, 0.0, 2, 0, 0, 48000);
  EXPECT_TRUE(silent.left.empty());
  // A peak of zero has no finite level in decibels, so silence reports minus infinity.
  EXPECT_EQ(silent.peak_dbfs, -std::numeric_limits<double>::infinity());
}

TEST(QualityLevel, TextForms) {
  EXPECT_EQ(quality_text(QualityLevel::Draft), "Draft");
  EXPECT_EQ(quality_text(QualityLevel::Regular), "Regular");
  EXPECT_EQ(quality_text(QualityLevel::Final), "Final");
}

}  // namespace
}  // namespace melvark
