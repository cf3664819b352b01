/*
 * Checks how a finished render comes out of two channels of doubles: gain applied, silent tail cut
 * at -90 dBFS, peak and duration worked out. The first two tests use small inputs with results
 * worked by hand. The finisher test then takes render::finish as its reference and feeds the same
 * sound in pieces, once into memory and once into a spill file. The order matters there: pieces
 * are added from the start of the sound onwards, finish ends the run, and the spill is read back
 * after that.
 */
#include "melvark-core/render/render.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/platform/spill.h"
#include "test_util.h"

namespace melvark {
namespace {

TEST(RenderFinish, CutsTailBelowMinus90DbButNeverBelowShortest) {
  struct Case {
    const char* name;
    std::vector<double> left, right;
    double gain, shortest_s;
    std::size_t expected_frames;
  };
  // -90 dBFS is 10^(-90/20), about 3.162e-5, so 3.0e-5 falls just under the cut and 3.2e-5 just
  // over it.
  const double quiet = 3.0e-5, loud = 3.2e-5;  // either side of -90 dBFS
  // The cut is judged after the gain: in "gain decides" 1e-4 becomes 1e-5 at gain 0.1 and is
  // dropped, while 0.5 becomes 0.05 and stays, which leaves one frame.
  const Case cases[] = {
      {"all silent, no shortest", {0, 0, 0, 0}, {0, 0, 0, 0}, 1.0, 0.0, 0},
      {"quiet tail is cut", {0.5, 0.1, quiet, quiet}, {0, 0, 0, 0}, 1.0, 0.0, 2},
      {"one loud frame in right keeps all before it", {0.5, 0, 0, 0}, {0, 0, loud, 0}, 1.0, 0.0, 3},
      {"gain decides", {0.5, 1e-4, 0}, {0, 0, 0}, 0.1, 0.0, 1},
      {"shortest holds silent frames", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1.0, 3.0, 3},
      {"render shorter than shortest keeps all", {0, 0}, {0, 0}, 1.0, 10.0, 2},
  };
  for (const Case& c : cases) {
    // A sample rate of 1 makes seconds and frames the same number, so a shortest of 3.0 holds 3
    // frames and the duration equals the frame count.
    Rendered r = render::finish(c.left, c.right, c.gain, c.shortest_s, c.left.size(), 1, 2, 1);
    EXPECT_EQ(r.left.size(), c.expected_frames) << c.name;
    EXPECT_EQ(r.right.size(), c.expected_frames) << c.name;
    EXPECT_DOUBLE_EQ(r.duration_seconds, static_cast<double>(c.expected_frames)) << c.name;
  }
}

TEST(RenderFinish, PeakAndGain) {
  Rendered r = render::finish({0.25, std::nan(""), -0.5}, {0.1, 0.2, 0.0}, 2.0, 0.0, 3, 7, 11,
                              48000);
  ASSERT_EQ(r.left.size(), 3u);  // a NaN never raises the peak
  EXPECT_FLOAT_EQ(r.left[2], -1.0f);
  // The loudest sample is -0.5, doubled by the gain to -1.0, which is exactly full scale.
  EXPECT_DOUBLE_EQ(r.peak_dbfs, 0.0);
  EXPECT_EQ(r.notes, 7u);
  EXPECT_EQ(r.oscillators, 11u);
  EXPECT_EQ(r.sample_rate, 48000u);

  Rendered silent = render::finish({0, 0}, {0, 0}, 1.0, 0.0, 2, 0, 0, 48000);
  EXPECT_TRUE(silent.left.empty());
  EXPECT_EQ(silent.peak_dbfs, -std::numeric_limits<double>::infinity());
}

// Sound handed to the finisher piece by piece is finished exactly as the whole would be, however
// the pieces fall: across the last loud frame, across the shortest length, and past the room
// taken up front (dropped).
TEST(RenderFinisher, PiecesGiveWhatTheWholeGives) {
  std::vector<double> left(1000), right(1000);
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double fade = i < 600 ? 1.0 : 1e-6;  // quiet from frame 600 on
    // The NaN at frame 17 makes the left channel unequal to itself under ==, which decides how it
    // is compared further down.
    left[i] = fade * std::sin(0.1 * static_cast<double>(i)) * (i == 17 ? std::nan("") : 1.0);
    right[i] = fade * 0.3 * std::cos(0.07 * static_cast<double>(i));
  }
  // At gain 1 this frame keeps 801 frames. At gain 1e-5 it drops to 5e-6, so the shortest length
  // of 0.1 s at 500 Hz decides: 50 frames. With room for 650 it is dropped and frame 599 is the
  // last loud one.
  right[800] = 0.5;  // one loud frame in the quiet stretch
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::size_t most;
    double gain, shortest_s;
  };
  const Case cases[] = {
      {"one piece", {1000}, 1000, 1.0, 0.0},
      {"uneven pieces, a gain that quiets the loud frame", {1, 599, 200, 1, 199}, 1000, 1e-5, 0.1},
      {"pieces of a block, shortest past the end",
       {128, 128, 128, 128, 128, 128, 128, 104},
       1000,
       0.5,
       2.0},
      {"more than the room taken", {700, 300}, 650, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    // The reference has to stop where the finisher runs out of room, or the last case would
    // compare 650 frames with 1000.
    const std::size_t frames = std::min<std::size_t>(c.most, 1000);
    const Rendered whole = render::finish(left, right, c.gain, c.shortest_s, frames, 3, 4, 500);
    render::Finisher finisher(c.gain, 500, c.most);
    std::size_t at = 0;
    for (std::size_t n : c.pieces) {
      finisher.add(std::span<const double>(left).subspan(at, n),
                   std::span<const double>(right).subspan(at, n));
      at += n;
    }
    const Rendered pieces = std::move(finisher).finish(c.shortest_s, 3, 4);
    ASSERT_EQ(pieces.left.size(), whole.left.size()) << c.name;
    // Compares bits, 4 bytes to a float, because the NaN would fail an ordinary comparison. The
    // right channel holds no NaN and can use ==.
    EXPECT_EQ(0, std::memcmp(pieces.left.data(), whole.left.data(), 4 * whole.left.size()))
        << c.name;
    EXPECT_EQ(pieces.right, whole.right) << c.name;
    EXPECT_EQ(pieces.peak_dbfs, whole.peak_dbfs) << c.name;
    EXPECT_EQ(pieces.duration_seconds, whole.duration_seconds) << c.name;
    EXPECT_EQ(pieces.notes, 3u);
    EXPECT_EQ(pieces.oscillators, 4u);

    // The same pieces spilled to a file: the file holds the finished channels, the render the
    // rest.
    testing::TempDir dir;
    Result<platform::SpilledSound> spill = platform::SpilledSound::create(dir.file("spill"));
    ASSERT_TRUE(spill) << spill.error();
    render::Finisher spilling(c.gain, 500, c.most, *spill);
    at = 0;
    for (std::size_t n : c.pieces) {
      spilling.add(std::span<const double>(left).subspan(at, n),
                   std::span<const double>(right).subspan(at, n));
      at += n;
    }
    const Rendered spilled = std::move(spilling).finish(c.shortest_s, 3, 4);
    EXPECT_TRUE(spilled.left.empty()) << c.name;
    EXPECT_EQ(spilled.peak_dbfs, whole.peak_dbfs) << c.name;
    EXPECT_EQ(spilled.duration_seconds, whole.duration_seconds) << c.name;
    // Fatal on a mismatch, because the buffers are sized from the spill and then compared with the
    // reference over that length.
    ASSERT_EQ(spill->frames(), whole.left.size()) << c.name;
    std::vector<float> l(spill->frames()), r(spill->frames());
    spill->read(0, l, r);
    EXPECT_TRUE(spill->ok()) << spill->error();
    EXPECT_EQ(0, std::memcmp(l.data(), whole.left.data(), 4 * l.size())) << c.name;
    EXPECT_EQ(r, whole.right) << c.name;
  }
}

TEST(QualityLevel, TextForms) {
  EXPECT_EQ(quality_text(QualityLevel::Draft), "Draft");
  EXPECT_EQ(quality_text(QualityLevel::Regular), "Regular");
  EXPECT_EQ(quality_text(QualityLevel::Final), "Final");
}

}  // namespace
}  // namespace melvark
