#include "melvark/cli/clips.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_count.h"

namespace melvark::clips {
namespace {

// Clip k's sample at frame f is (k + 1) * 100000 + f on the left and its negative on the right,
// exact in a float, so every output sample names its version and frame.
Clip numbered(std::size_t k, std::size_t frames) {
  Clip clip;
  for (std::size_t f = 0; f < frames; ++f) {
    clip.left.push_back(static_cast<float>((k + 1) * 100000 + f));
    clip.right.push_back(-static_cast<float>((k + 1) * 100000 + f));
  }
  return clip;
}

Clip constant(float value, std::size_t frames) {
  return Clip{std::vector<float>(frames, value), std::vector<float>(frames, value)};
}

Clip sine(double hz, double phase, std::size_t frames, double rate) {
  Clip clip;
  for (std::size_t f = 0; f < frames; ++f) {
    const float x =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * f / rate + phase));
    clip.left.push_back(x);
    clip.right.push_back(x);
  }
  return clip;
}

struct Rig {
  ClipControl control;
  std::unique_ptr<ClipEngine> engine;

  Rig(std::vector<Clip> clips, uint64_t gap) {
    control.gap = gap;
    control.length = clips.empty() ? 0 : clips[0].left.size();
    for (const Clip& c : clips) control.length = std::min<uint64_t>(control.length, c.left.size());
    engine = std::make_unique<ClipEngine>(std::move(clips), control);
  }
  // Renders `frames` frames in blocks of `block`; the left channel.
  std::vector<float> run(std::size_t frames, std::size_t block = kBlockFrames) {
    std::vector<float> out;
    std::vector<float> l(block), r(block);
    while (out.size() < frames) {
      engine->process(l, r);
      out.insert(out.end(), l.begin(), l.end());
    }
    out.resize(frames);
    return out;
  }
};

float sample_of(std::size_t k, std::size_t frame) {
  return static_cast<float>((k + 1) * 100000 + frame);
}

TEST(ClipEngine, LoopsTheShortestVersionFollowedByTheGap) {
  // 10.0 s and 9.5 s at 48 kHz: 9.5 s of sound, then 24000 silent frames, then again.
  constexpr std::size_t kRate = 48000;
  Rig rig({numbered(0, 10 * kRate), numbered(1, 9 * kRate + kRate / 2)}, kRate / 2);
  const std::size_t length = 9 * kRate + kRate / 2;
  const std::size_t loop = length + 24000;
  const std::vector<float> out = rig.run(2 * loop + 10);
  EXPECT_EQ(out[0], sample_of(0, 0));
  EXPECT_EQ(out[length - 1], sample_of(0, length - 1));
  for (std::size_t f = length; f < loop; ++f) ASSERT_EQ(out[f], 0.0f) << f;
  EXPECT_EQ(out[loop], sample_of(0, 0));
  EXPECT_EQ(out[loop + length - 1], sample_of(0, length - 1));
  EXPECT_EQ(out[2 * loop + 9], sample_of(0, 9));
  EXPECT_EQ(rig.control->playhead.load(),
            (2 * loop + 10 + kBlockFrames - 1) / kBlockFrames * kBlockFrames % loop);
}

TEST(ClipEngine, FadeLastsExactly480FramesFromTheOldSoundAlone) {
  Rig rig({constant(1.0f, 10000), constant(0.0f, 10000)}, 100);
  rig.run(kBlockFrames);
  rig.control->selected.store(1);
  const std::vector<float> out = rig.run(kBlockFrames);
  EXPECT_EQ(out[0], 1.0f);  // the first frame is the old version alone
  for (std::size_t i = 1; i < 480; ++i) {
    EXPECT_NEAR(out[i], (480.0f - i) / 480.0f, 1e-6) << i;
    EXPECT_LT(out[i], out[i - 1]);
  }
  for (std::size_t i = 480; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(ClipEngine, SwitchingWithoutAClick) {
  // Two versions of one tone half a cycle apart: a hard switch would jump by up to 1.0.
  constexpr double kRate = 48000;
  Rig rig({sine(440, 0, 20000, kRate), sine(440, std::numbers::pi, 20000, kRate)}, 0);
  std::vector<float> out = rig.run(3072, 256);
  rig.control->selected.store(1);
  std::vector<float> more = rig.run(3072, 256);
  out.insert(out.end(), more.begin(), more.end());
  float largest_step = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    largest_step = std::max(largest_step, std::fabs(out[i] - out[i - 1]));
  }
  const float natural = static_cast<float>(0.5 * 2 * std::numbers::pi * 440 / kRate);
  EXPECT_LT(largest_step, natural + 1.0f / 240);
}

TEST(ClipEngine, SwitchKeepsTheFrameOrGoesToTheOrigin) {
  Rig rig({numbered(0, 20000), numbered(1, 20000)}, 1000);
  rig.run(2048);
  rig.control->selected.store(1);
  std::vector<float> out = rig.run(1024);
  EXPECT_EQ(out[0], sample_of(0, 2048));          // the old version alone at first
  EXPECT_EQ(out[600], sample_of(1, 2048 + 600));  // then the new one at the same frame

  rig.control->origin.store(5000);
  rig.control->selected.store(0);
  out = rig.run(1024);
  EXPECT_EQ(out[0], sample_of(1, 3072));    // version 1 fades out from where it was
  EXPECT_EQ(out[480], sample_of(0, 5480));  // version 0 starts at the origin
  // A jump fades within one version.
  rig.control->seek.store(100);
  out = rig.run(1024);
  EXPECT_EQ(out[0], sample_of(0, 6024));
  EXPECT_EQ(out[500], sample_of(0, 600));
  EXPECT_EQ(rig.control->seek.load(), kNone);  // taken once
}

TEST(ClipEngine, EdgesOfTheLoopAndTheVersionList) {
  struct Case {
    const char* what;
    uint64_t start_frames;  // rendered before the change
    uint64_t selected, seek;
    uint64_t expected_first_frame;  // of the new sound, before the block advanced
  };
  constexpr uint64_t kLength = 4096, kGap = 2048;
  const Case cases[] = {
      {"a switch in the gap starts at the last frame of sound", kLength + 1024, 1, kNone,
       kLength - 1},
      {"a version past the last plays the last", 1024, 7, kNone, 1024},
      {"a jump past the sound lands on its last frame", 1024, 0, 99999, kLength - 1},
  };
  for (const Case& c : cases) {
    Rig rig({numbered(0, kLength), numbered(1, kLength + 500)}, kGap);
    rig.run(c.start_frames);
    rig.control->selected.store(c.selected);
    rig.control->seek.store(c.seek);
    const std::vector<float> out = rig.run(1024);
    EXPECT_EQ(rig.control->playhead.load(), (c.expected_first_frame + 1024) % (kLength + kGap))
        << c.what;
    const std::size_t version = std::min<uint64_t>(c.selected, 1);
    if (c.expected_first_frame + 480 < kLength) {
      EXPECT_EQ(out[480], sample_of(version, c.expected_first_frame + 480)) << c.what;
    }
  }
}

TEST(ClipEngine, PausedIsSilentIdleAndStill) {
  Rig rig({numbered(0, 20000)}, 100);
  rig.run(1024);
  EXPECT_FALSE(rig.engine->idle());
  rig.control->paused.store(true);
  rig.control->seek.store(10);  // waits for the pause to end
  EXPECT_TRUE(rig.engine->idle());
  for (float x : rig.run(4096)) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(rig.control->playhead.load(), 1024u);
  rig.control->paused.store(false);
  const std::vector<float> out = rig.run(1024);
  EXPECT_EQ(out[0], sample_of(0, 1024));
  EXPECT_EQ(out[600], sample_of(0, 610));
  EXPECT_EQ(rig.engine->active_voices(), 0u);
  EXPECT_FALSE(rig.engine->pieces());
}

TEST(ClipEngine, NoClipsGiveSilence) {
  Rig rig({}, 100);
  for (float x : rig.run(1024)) EXPECT_EQ(x, 0.0f);
  EXPECT_FALSE(rig.engine->idle());
}

TEST(ClipEngine, ProcessAllocatesNothing) {
  Rig rig({numbered(0, 50000), numbered(1, 50000), numbered(2, 40000)}, 24000);
  std::vector<float> l(kBlockFrames), r(kBlockFrames);
  AllocationCount count;
  for (int i = 0; i < 200; ++i) {
    if (i % 7 == 0) rig.control->selected.store(i % 3);
    if (i % 11 == 0) rig.control->seek.store(i * 100);
    if (i % 13 == 0) rig.control->origin.store(i % 2 ? kNone : 300);
    rig.control->paused.store(i % 17 == 0);
    rig.engine->process(l, r);
  }
  EXPECT_EQ(count.count(), 0u);
}

// ---- A-weighted level -------------------------------------------------------------------------

TEST(AWeightedLevel, FollowsTheStandardCurve) {
  // IEC 61672-1 A-weighting at the octave frequencies, relative to 1 kHz. The table's values
  // belong to the exact frequencies (31.62 Hz for "31.5"), hence 0.2 dB.
  struct Case {
    double hz;
    double weight_db;
  };
  const Case cases[] = {{31.5, -39.4}, {100, -19.1},  {250, -8.6},  {1000, 0.0},
                        {4000, 1.0},   {10000, -2.5}, {16000, -6.6}};
  constexpr double kRate = 48000;
  // A whole number of cycles in 2 s, so each tone sits on one bin.
  for (const Case& c : cases) {
    const double level = a_weighted_db(sine(c.hz, 0, 96000, kRate), kRate);
    // A sine of amplitude a: by Parseval, the one-sided sum over 2 channels is a²N²/2.
    const double flat = 20 * std::log10(0.5) - 20 * std::log10(2.0);
    EXPECT_NEAR(level - flat, c.weight_db, 0.2) << c.hz;
  }
}

TEST(AWeightedLevel, SilenceAndLongClips) {
  EXPECT_NEAR(a_weighted_db(constant(0.0f, 1000), 48000), -300.0, 1e-9);
  EXPECT_NEAR(a_weighted_db(Clip{}, 48000), -300.0, 1e-9);
  // Past 2^20 frames the clip is measured in 65536-frame blocks; a steady tone reads the same.
  const double short_level = a_weighted_db(sine(1000, 0, 96000, 48000), 48000);
  const double long_level = a_weighted_db(sine(1000, 0, (1 << 20) + 100000, 48000), 48000);
  EXPECT_NEAR(long_level, short_level, 0.05);
}

}  // namespace
}  // namespace melvark::clips
