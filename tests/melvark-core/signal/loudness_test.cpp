/*
 * Holds loudness measurement, levelling, fading and limiting to three kinds of reference: what
 * libebur128 reads from the same sound, values worked out by hand for sines and constants, and
 * exact equality between two ways to one result. Sounds are made in memory as pairs of float
 * vectors and mostly processed in place, so a test that needs the input again copies it first.
 * Measurement is tested first and then used, next to libebur128, to judge the levelled sound. The
 * limiter comes last, driven through extreme inputs and uneven blocks, because its delay, its gain
 * and the state it carries between calls are what levelling rests on.
 */
#include "melvark-core/signal/loudness.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <new>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <ebur128.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "melvark-core/rng.h"
#include "alloc_count.h"

namespace melvark {
namespace {

// The result expected both for sound too short to measure and for pure silence. Equal infinities
// compare equal, so EXPECT_EQ works on it where a tolerance would not.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The channels are separate vectors, not interleaved, and may differ in length: several tests
// shorten the right one on purpose.
struct Stereo {
  std::vector<float> l, r;
};

// Both channels follow one phase, so they peak on the same frame; an amplitude of 0 leaves a
// channel silent and a negative one inverts it.
Stereo sine(double sr, double seconds, double freq_hz, double amp_l, double amp_r,
            double phase = 0.0) {
  // Rounded rather than cut off, so a product that lands a hair under a whole number does not lose
  // a frame. The tests at the 0.4 s limit depend on the exact count.
  const std::size_t n = static_cast<std::size_t>(std::llround(sr * seconds));
  Stereo s{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::sin(2 * std::numbers::pi * freq_hz * double(i) / sr + phase);
    s.l[i] = static_cast<float>(amp_l * v);
    s.r[i] = static_cast<float>(amp_r * v);
  }
  return s;
}

// Roughly pink noise: white noise through a few one-pole low-passes (Kellet's economy filter).
Stereo pinkish(double sr, double seconds, double amp, std::uint64_t seed) {
  const std::size_t n = static_cast<std::size_t>(sr * seconds);
  Stereo s{std::vector<float>(n), std::vector<float>(n)};
  // One generator feeds the left channel and then the right, so the two carry different noise,
  // while a given seed repeats the same sound on each run.
  Rng rng(seed);
  for (std::vector<float>* ch : {&s.l, &s.r}) {
    // The filter states start again from zero for each channel; nothing of the left one's end
    // leaks into the right one's start.
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = rng.uniform() * 2 - 1;
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      (*ch)[i] = static_cast<float>(amp * (b0 + b1 + b2 + w * 0.1848) / 4);
    }
  }
  return s;
}

// Tone bursts at very different levels with silence between: the gates decide the result.
Stereo gated_bursts(double sr) {
  Stereo s;
  // Appends one stretch of sound with the right channel at 0.7 of the left. Frequency and
  // amplitude 0 give silence. Each stretch starts at phase 0.
  auto add = [&](double seconds, double freq, double amp) {
    Stereo part = sine(sr, seconds, freq, amp, amp * 0.7);
    s.l.insert(s.l.end(), part.l.begin(), part.l.end());
    s.r.insert(s.r.end(), part.r.begin(), part.r.end());
  };
  add(1.0, 0, 0);
  add(2.0, 440, 0.3);
  add(1.5, 0, 0);
  add(3.0, 3000, 0.004);  // about 37 dB down: below the relative gate
  add(0.7, 0, 0);
  add(1.2, 120, 0.5);
  add(2.0, 0, 0);
  return s;
}

struct Ebur128 {
  double lufs;
  double true_peak_db;  // of both channels
};

// The reference reading. Frames are taken by the left channel's length, so the right one must be
// at least as long.
Ebur128 ebur128_measure(const Stereo& s, double sr) {
  ebur128_state* st =
      ebur128_init(2, static_cast<unsigned long>(sr), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  // The library takes interleaved frames: left at the even places, right at the odd ones.
  std::vector<float> frames(2 * s.l.size());
  for (std::size_t i = 0; i < s.l.size(); ++i) {
    frames[2 * i] = s.l[i];
    frames[2 * i + 1] = s.r[i];
  }
  ebur128_add_frames_float(st, frames.data(), s.l.size());
  Ebur128 m{};
  ebur128_loudness_global(st, &m.lufs);
  double tl = 0, tr = 0;
  ebur128_true_peak(st, 0, &tl);
  ebur128_true_peak(st, 1, &tr);
  // The library gives each channel's peak as a linear value. The larger is turned into dB, so
  // silence becomes minus infinity.
  m.true_peak_db = 20 * std::log10(std::max(tl, tr));
  ebur128_destroy(&st);
  return m;
}

// A NaN is passed over, because std::max keeps its first argument when the comparison with a NaN
// is false. An empty vector gives 0.
float max_abs(const std::vector<float>& v) {
  float m = 0;
  for (float x : v) m = std::max(m, std::abs(x));
  return m;
}

// ---------------------------------------------------------------------------------------------
// Loudness and true peak

TEST(Loudness, AgreesWithLibebur128) {
  struct Case {
    const char* name;
    Stereo sound;
    double sr;
  };
  const Case cases[] = {
      {"sine -20 dBFS 1 kHz", sine(48000, 5, 1000, 0.1, 0.1), 48000},
      {"sine 1 kHz at 44.1 kHz", sine(44100, 5, 1000, 0.1, 0.1), 44100},
      {"uneven channels 60 Hz / 9 kHz", [] {
         // Each sine has one silent channel, and copying b's right side into a leaves bass only on
         // the left and treble only on the right. The weighting then acts very differently on the
         // two channels before their powers are added.
         Stereo a = sine(48000, 4, 60, 0.5, 0), b = sine(48000, 4, 9000, 0, 0.2);
         for (std::size_t i = 0; i < a.l.size(); ++i) a.r[i] = b.r[i];
         return a;
       }(), 48000},
      {"pink-ish noise", pinkish(48000, 6, 0.5, 7), 48000},
      {"pink-ish noise 96 kHz", pinkish(96000, 3, 0.3, 8), 96000},
      {"bursts with silence gaps", gated_bursts(48000), 48000},
      {"bursts with silence gaps 44.1 kHz", gated_bursts(44100), 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ebur128 ref = ebur128_measure(c.sound, c.sr);
    EXPECT_NEAR(loudness::integrated(c.sound.l, c.sound.r, c.sr), ref.lufs, 0.1);
    EXPECT_NEAR(loudness::true_peak_db(c.sound.l, c.sound.r), ref.true_peak_db, 0.2);
  }
}

TEST(Loudness, GatesDropTheQuietBurstAndTheSilence) {
  // Only the two loud bursts count, so the result equals the loudness of those alone.
  const double sr = 48000;
  Stereo all = gated_bursts(sr);
  // Averaged over the whole 11.4 s instead of the 3.2 s of loud bursts, the level would fall by 10
  // log10(3.2 / 11.4), about 5.5 dB. The lower bound below, 1.5 dB under the 440 Hz burst alone,
  // catches such a loss.
  const double with_gaps = loudness::integrated(all.l, all.r, sr);
  EXPECT_NEAR(with_gaps, ebur128_measure(all, sr).lufs, 0.1);
  Stereo loud_only = sine(sr, 2.0, 440, 0.3, 0.21);
  EXPECT_GT(with_gaps, loudness::integrated(loud_only.l, loud_only.r, sr) - 1.5);
}

TEST(Loudness, FullScaleSineReadsAsTheStandardSays) {
  const double sr = 48000;
  // 997 shares no factor with 48000, so the samples fall on 48000 different phases and some come
  // very close to the crest. A 1000 Hz sine would repeat the same 48 values.
  Stereo one = sine(sr, 3, 997, 1.0, 0.0);
  Stereo both = sine(sr, 3, 997, 1.0, 1.0);
  // A full-scale sine has a mean square of 0.5, which is -3.01 dB, and at 997 Hz the weighting and
  // the formula's offset cancel. Two such channels add up to 1.0, so the next line expects 0.
  EXPECT_NEAR(loudness::integrated(one.l, one.r, sr), -3.0, 0.05);
  EXPECT_NEAR(loudness::integrated(both.l, both.r, sr), 0.0, 0.05);
  EXPECT_NEAR(loudness::true_peak_db(both.l, both.r), 0.0, 0.1);
}

TEST(Loudness, NeedsFourHopsOfSound) {
  const double sr = 48000;
  struct Case {
    // One measuring block is 0.4 s, or 19200 frames here. 0.4 s fills exactly one block, while
    // 0.39 s is 18720 frames and fills none.
    double seconds;
    bool measurable;
  } cases[] = {{0.5, true}, {0.4, true}, {0.39, false}, {0.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Stereo s = sine(sr, c.seconds, 1000, 0.5, 0.5);
    EXPECT_EQ(std::isfinite(loudness::integrated(s.l, s.r, sr)), c.measurable);
  }
  // Two seconds are long enough to measure, but no block of silence passes the gate, so the answer
  // is the same as for sound that is too short.
  Stereo silence{std::vector<float>(96000, 0.0f), std::vector<float>(96000, 0.0f)};
  EXPECT_EQ(loudness::integrated(silence.l, silence.r, sr), -kInf);
  EXPECT_EQ(loudness::true_peak_db(silence.l, silence.r), -kInf);
}

TEST(Loudness, TruePeakFindsPeaksBetweenSamples) {
  // A sine at a quarter of the sample rate, 45 degrees off: every sample is at 0.707 of the peak.
  const double sr = 48000;
  Stereo s = sine(sr, 1, sr / 4, 0.5, 0.0, std::numbers::pi / 4);
  // First makes sure the input is what the test needs: its samples really do stay 3.01 dB under
  // the crest, so a plain sample peak could not pass the checks that follow.
  EXPECT_NEAR(20 * std::log10(max_abs(s.l)), 20 * std::log10(0.5) - 3.01, 0.01);
  const double tp = loudness::true_peak_db(s.l, s.r);
  EXPECT_NEAR(tp, 20 * std::log10(0.5), 0.2);
  EXPECT_NEAR(tp, ebur128_measure(s, sr).true_peak_db, 0.2);

  // The right channel continues the same peak; a NaN sample is ignored.
  Stereo t = sine(sr, 1, 1000, 0.1, 0.25);
  // The louder right channel sets the expected -12.04 dB. Were the NaN let into the interpolation,
  // it would spread to the values around it.
  t.l[100] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NEAR(loudness::true_peak_db(t.l, t.r), 20 * std::log10(0.25), 0.05);
  // Shorter than the interpolators: sample peak only.
  std::vector<float> few = {0.0f, 0.5f, -0.25f};
  // The right channel is empty here, and the largest magnitude of the three samples, 0.5, gives
  // about -6.02 dB.
  EXPECT_DOUBLE_EQ(loudness::true_peak_db(few, {}), 20 * std::log10(0.5));
}

TEST(Loudness, PieceByPieceGivesTheWholeSoundsMeasurement) {
  // What a file of any length is measured by, a block at a time: exactly the numbers of the
  // whole-sound measurement, whatever the pieces.
  const double sr = 48000;
  Stereo quarter = sine(sr, 2.5, sr / 4, 0.5, 0.8, std::numbers::pi / 4);  // peaks between samples
  Stereo noise = pinkish(sr, 3.3, 0.6, 7);
  Stereo left_louder = sine(sr, 1.2, 997, 0.9, 0.05);
  Stereo bursts = sine(44100, 4, 440, 0.3, 0.3);
  for (std::size_t i = 0; i < bursts.l.size(); ++i) {
    // 22050 frames are half a second at 44.1 kHz, so each second half-second is silent and the
    // gates have blocks to drop.
    if ((i / 22050) % 2 == 1) bursts.l[i] = bursts.r[i] = 0.0f;
  }
  struct Case {
    const char* what;
    const Stereo* sound;
    double rate;
  };
  const Case cases[] = {{"quarter-rate sine", &quarter, sr},
                        {"noise", &noise, sr},
                        {"left louder", &left_louder, sr},
                        {"bursts at 44.1 kHz", &bursts, 44100}};
  for (const Case& c : cases) {
    const Stereo& x = *c.sound;
    const double lufs = loudness::integrated(x.l, x.r, c.rate);
    const double peak = loudness::true_peak_db(x.l, x.r);
    // Sizes chosen around the 0.1 s hop: 4410 frames are one hop at 44.1 kHz, 4800 one at 48 kHz,
    // and 4801 drifts one frame further past the hop each time. One frame is the smallest piece,
    // and the last size hands over the whole sound in a single call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4410}, std::size_t{4800},
                              std::size_t{4801}, std::size_t{65536}, x.l.size()}) {
      SCOPED_TRACE(testing::Message() << c.what << ", pieces of " << piece);
      loudness::Integrator integrator(c.rate);
      // The sample peaks of the whole sound have to be known before the first piece is added, so a
      // long file is gone through twice: once for these and once for the pieces in order.
      loudness::TruePeak true_peak(loudness::sample_peak(x.l), loudness::sample_peak(x.r));
      for (std::size_t at = 0; at < x.l.size(); at += piece) {
        const std::size_t n = std::min(piece, x.l.size() - at);
        const std::span<const float> l(x.l.data() + at, n), r(x.r.data() + at, n);
        integrator.add(l, r);
        true_peak.add(l, r);
      }
      // Exact equality is meant. A tolerance would hide a filter state or a partly filled hop that
      // got lost where two pieces join.
      EXPECT_EQ(integrator.lufs(), lufs);
      EXPECT_EQ(true_peak.db(), peak);
    }
  }
  // Too short to measure, piece by piece as whole.
  loudness::Integrator short_one(sr);
  Stereo brief = sine(sr, 0.39, 440, 0.5, 0.5);
  short_one.add(brief.l, brief.r);
  EXPECT_EQ(short_one.lufs(), -kInf);
  EXPECT_EQ(loudness::TruePeak(0.0f, 0.0f).db(), -kInf);
}

TEST(Loudness, KWeightedPowerFollowsTheWeightingCurve) {
  // The K-weighting gives +0.691 dB at 997 Hz (which the -0.691 of the loudness formula takes
  // back), +4 dB in the treble and cuts the deep bass.
  const double sr = 48000;
  struct Case {
    double freq_hz;
    double gain_db;
    double tolerance_db;
  } cases[] = {{997, 0.691, 0.01}, {10000, 4.0, 0.1}, {20, -13.3, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freq_hz);
    const std::size_t n = 96000;
    std::vector<double> l(n), r(n);
    for (std::size_t i = 0; i < n; ++i) {
      l[i] = std::sin(2 * std::numbers::pi * c.freq_hz * double(i) / sr);
      r[i] = 0.5 * l[i];
    }
    // The right channel is passed 10 frames short, and the result is only as long as the shorter
    // of the two.
    const std::vector<double> p = loudness::k_weighted_power(l, std::span(r).first(n - 10), sr);
    ASSERT_EQ(p.size(), n - 10);
    double mean = 0;
    // Only the second half is averaged, one second in, when the weighting filters have settled and
    // their start-up no longer counts.
    for (std::size_t i = n / 2; i < p.size(); ++i) mean += p[i];
    mean /= double(p.size() - n / 2);
    // Unweighted, the two channels give 0.5 + 0.125.
    EXPECT_NEAR(10 * std::log10(mean / 0.625), c.gain_db, c.tolerance_db);
  }
}

// ---------------------------------------------------------------------------------------------
// Levelling

TEST(Levelling, ReachesTheTargetUnderTheCeiling) {
  const double sr = 48000;
  struct Case {
    const char* name;
    Stereo sound;
    double target;
  } cases[] = {
      {"quiet noise up to -14", pinkish(sr, 6, 0.05, 3), -14},
      {"noise with peaks down to -18", pinkish(sr, 6, 0.9, 4), -18},
      {"bursts up to -16", gated_bursts(sr), -16},
  };
  // The loop variable is not const because levelling overwrites the case's own sound. Everything
  // measured after the call is the levelled result.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.sound.l.size();
    std::optional<Levelled> done =
        loudness::level_to_at_most(c.sound.l, c.sound.r, sr, c.target, -1.0, 12.0);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->target_missed);
    // The limiter delays what it passes, so unchanged lengths show that its look-ahead silence was
    // not left at the end.
    ASSERT_EQ(c.sound.l.size(), n);
    ASSERT_EQ(c.sound.r.size(), n);
    const Ebur128 ref = ebur128_measure(c.sound, sr);
    // The loudness is checked by libebur128 rather than by the code under test, so an error shared
    // by measuring and levelling would still show.
    EXPECT_NEAR(ref.lufs, c.target, 0.1);
    EXPECT_NEAR(done->after_lufs, ref.lufs, 0.1);
    EXPECT_LE(done->true_peak_db, -1.0 + 1e-9);
    EXPECT_LE(loudness::true_peak_db(c.sound.l, c.sound.r), -1.0 + 1e-6);
    EXPECT_LE(ref.true_peak_db, -1.0 + 0.2);
  }
}

TEST(Levelling, SoundAlreadyAtTheTargetIsLeftAlone) {
  const double sr = 48000;
  Stereo s = sine(sr, 4, 997, 0.2, 0.2);
  const double before = loudness::integrated(s.l, s.r, sr);
  // Taken before the call, since level_to writes its result over s.
  const Stereo original = s;
  // A sine of amplitude 0.2 peaks near -14 dB, so 0.02 dB more stays far under the -1 dB ceiling
  // and the limiter has nothing to do.
  std::optional<Levelled> done = loudness::level_to(s.l, s.r, sr, before + 0.02, -1.0);
  ASSERT_TRUE(done);
  EXPECT_NEAR(done->gain_db, 0.02, 1e-9);
  EXPECT_EQ(done->limiter_depth_db, 0.0);
  EXPECT_EQ(done->limiter_share, 0.0);
  EXPECT_THAT(done->says(), testing::HasSubstr("no limiting"));
  // Only the gain touched it: the limiter's delay was taken back out.
  const float g = static_cast<float>(std::pow(10.0, 0.02 / 20));
  for (std::size_t i = 0; i < s.l.size(); i += 997) ASSERT_EQ(s.l[i], original.l[i] * g);
}

TEST(Levelling, ATargetBeyondTheLimitIsMissedAndSaysSo) {
  // Quiet sound with rare full-scale clicks: reaching -10 LUFS would take far more than 12 dB
  // off the clicks.
  const double sr = 48000;
  Stereo s = sine(sr, 5, 500, 0.01, 0.01);
  // A click every half second. Single frames add little loudness but set the peak, so the peak
  // limits the gain long before the loudness gets near the target.
  for (std::size_t i = 1000; i < s.l.size(); i += 24000) s.l[i] = s.r[i] = 0.9f;
  const double before = loudness::integrated(s.l, s.r, sr);
  // The most gain allowed is the room up to the ceiling plus 12 dB of limiting. With clicks at
  // 0.9, about -0.9 dB, that is some 11.9 dB, while the target asks for more than 20. It has to be
  // worked out before the call, which overwrites s.
  const double cap = -1.0 - loudness::true_peak_db(s.l, s.r) + 12.0;
  std::optional<Levelled> done = loudness::level_to_at_most(s.l, s.r, sr, -10, -1.0, 12.0);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->target_missed);
  EXPECT_NEAR(done->gain_db, cap, 1e-9);
  EXPECT_NEAR(done->before_lufs, before, 1e-12);
  EXPECT_LT(done->after_lufs, -12.0);
  EXPECT_GT(done->limiter_depth_db, 10.0);
  EXPECT_LE(loudness::true_peak_db(s.l, s.r), -1.0 + 1e-6);
  EXPECT_THAT(done->says(),
              testing::EndsWith(") (as loud as it goes with its peaks held to the limiter's most)"));
}

TEST(Levelling, UnmeasurableSoundIsLeftUnchanged) {
  const double sr = 48000;
  for (double seconds : {0.3, 2.0}) {
    // The two ways of being unmeasurable: 0.3 s is too short for a block, and the other case is
    // long enough but silent. Both must return nothing and leave the samples as they were.
    Stereo s = seconds < 1 ? sine(sr, seconds, 1000, 0.5, 0.5)
                           : Stereo{std::vector<float>(96000, 0.0f), std::vector<float>(96000, 0.0f)};
    const Stereo original = s;
    EXPECT_FALSE(loudness::level_to(s.l, s.r, sr, -14, -1));
    EXPECT_EQ(s.l, original.l);
    EXPECT_EQ(s.r, original.r);
  }
}

TEST(Levelling, ChannelsOfDifferentLengthsKeepTheirLengths) {
  const double sr = 48000;
  Stereo s = pinkish(sr, 3, 0.2, 9);
  s.r.resize(s.r.size() - 1000);
  std::optional<Levelled> done = loudness::level_to(s.l, s.r, sr, -14, -1);
  ASSERT_TRUE(done);
  EXPECT_EQ(s.l.size(), 144000u);
  EXPECT_EQ(s.r.size(), 143000u);
  EXPECT_NEAR(done->after_lufs, -14, 0.1);
}

// Sound levelled where it lies, read and written piece by piece in odd-sized pieces, comes out
// to the bit as the same sound levelled in memory: one gain, heavy limiting with the last trim,
// channels of different lengths.
TEST(Levelling, SoundThatLiesElsewhereIsLevelledToTheBit) {
  const double sr = 48000;
  Stereo clicks = sine(sr, 5, 500, 0.01, 0.01);
  for (std::size_t i = 1000; i < clicks.l.size(); i += 24000) clicks.l[i] = clicks.r[i] = 0.9f;
  Stereo uneven = pinkish(sr, 3, 0.2, 9);
  uneven.r.resize(uneven.r.size() - 1000);
  struct Case {
    const char* name;
    Stereo sound;
    double target;
  } cases[] = {
      {"noise with peaks down to -18", pinkish(sr, 6, 0.9, 4), -18},
      {"bursts up to -16", gated_bursts(sr), -16},
      {"clicks: target missed", clicks, -10},
      {"channels of different lengths", uneven, -14},
      {"too short to measure", sine(sr, 0.3, 1000, 0.5, 0.5), -14},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is levelled twice from untouched copies, once through the vectors and once through
    // the callbacks, so neither run sees the other's output.
    Stereo in_memory = c.sound;
    const std::optional<Levelled> expected =
        loudness::level_to_at_most(in_memory.l, in_memory.r, sr, c.target, -1.0, 12.0);
    Stereo elsewhere = c.sound;
    std::size_t reads = 0;
    SoundAt at;
    at.left_frames = elsewhere.l.size();
    at.right_frames = elsewhere.r.size();
    // Frames past a channel's end read as zeros. With the right channel 1000 frames short at
    // 143000, frame 143500 gives the left sample and 0 on the right. The loop goes by l's size, so
    // r must be as long.
    at.read = [&](std::size_t first, std::span<float> l, std::span<float> r) {
      ++reads;
      for (std::size_t i = 0; i < l.size(); ++i) {
        l[i] = first + i < elsewhere.l.size() ? elsewhere.l[first + i] : 0.0f;
        r[i] = first + i < elsewhere.r.size() ? elsewhere.r[first + i] : 0.0f;
      }
    };
    // Writes go into the same vectors the reader uses, so a piece must be read before it is
    // overwritten. A channel that has already ended gets an empty span, and it is skipped before
    // its iterator is moved, since first may then lie beyond its end.
    at.write = [&](std::size_t first, std::span<const float> l, std::span<const float> r) {
      // Each channel is written within its own length only.
      EXPECT_TRUE(l.empty() || first + l.size() <= elsewhere.l.size());
      EXPECT_TRUE(r.empty() || first + r.size() <= elsewhere.r.size());
      if (!l.empty()) std::copy(l.begin(), l.end(), elsewhere.l.begin() + static_cast<std::ptrdiff_t>(first));
      if (!r.empty()) std::copy(r.begin(), r.end(), elsewhere.r.begin() + static_cast<std::ptrdiff_t>(first));
    };
    const std::optional<Levelled> got = loudness::level_to_at_most(at, sr, c.target, -1.0, 12.0);
    ASSERT_EQ(got.has_value(), expected.has_value());
    // Holds for the sound that is too short as well: even an answer of nothing has to come from
    // reading through the callback.
    EXPECT_GT(reads, 0u);
    if (got) {
      EXPECT_EQ(got->gain_db, expected->gain_db);
      EXPECT_EQ(got->before_lufs, expected->before_lufs);
      EXPECT_EQ(got->after_lufs, expected->after_lufs);
      EXPECT_EQ(got->true_peak_db, expected->true_peak_db);
      EXPECT_EQ(got->limiter_depth_db, expected->limiter_depth_db);
      EXPECT_EQ(got->target_missed, expected->target_missed);
    }
    ASSERT_EQ(elsewhere.l.size(), in_memory.l.size());
    ASSERT_EQ(elsewhere.r.size(), in_memory.r.size());
    // Compares the bits, four bytes to a float, so 0.0 and -0.0 count as different where == would
    // call them equal.
    EXPECT_EQ(0, std::memcmp(elsewhere.l.data(), in_memory.l.data(), 4 * in_memory.l.size()));
    EXPECT_EQ(0, std::memcmp(elsewhere.r.data(), in_memory.r.data(), 4 * in_memory.r.size()));
  }
}

// ---------------------------------------------------------------------------------------------
// Reports and file levels

TEST(Reports, LevelledSaysWhatWasDone) {
  // The values run: loudness before, loudness after, true peak, gain, limiter depth, share of time
  // limited as a fraction, target missed. A depth of 0.049 dB would print as 0.0 and is reported
  // as no limiting even though its share is 0.1; a share of 0.375 prints as 38%.
  struct Case {
    Levelled l;
    const char* text;
  } cases[] = {
      {{-23.04, -14.02, -1.0, 9.02, 0.0, 0.0, false},
       "-14.0 LUFS, true peak -1.0 dB (+9.0 dB from -23.0 LUFS; no limiting)"},
      {{-30.26, -14.03, -1.0, 16.8, 3.125, 0.375, false},
       "-14.0 LUFS, true peak -1.0 dB (+16.8 dB from -30.3 LUFS; limiter up to 3.1 dB, at work "
       "38% of the time)"},
      {{-8.0, -16.0, -2.5, -8.0, 0.049, 0.1, false},
       "-16.0 LUFS, true peak -2.5 dB (-8.0 dB from -8.0 LUFS; no limiting)"},
      {{-40.0, -19.5, -1.0, 20.5, 12.0, 0.02, true},
       "-19.5 LUFS, true peak -1.0 dB (+20.5 dB from -40.0 LUFS; limiter up to 12.0 dB, at work "
       "2% of the time) (as loud as it goes with its peaks held to the limiter's most)"},
      {{-14.0, -14.0, 0.0, 0.0, 0.0, 0.0, false},
       "-14.0 LUFS, true peak +0.0 dB (+0.0 dB from -14.0 LUFS; no limiting)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.l.says(), c.text);
}

TEST(Reports, FileLevelChoicesAndNames) {
  const std::span<const FileLevelChoice> choices = file_level_choices();
  ASSERT_EQ(choices.size(), 5u);
  const char* names[] = {"-14 LUFS", "-16 LUFS", "-18 LUFS", "peak -1 dB", "engine level"};
  // The name must agree in three places: in the list, as the level itself gives it, and when
  // parsed back into an equal level. A renamed choice breaks this unless both directions follow.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(choices[i].name, names[i]);
    EXPECT_EQ(choices[i].level.name(), names[i]);
    EXPECT_EQ(FileLevel::from_name(names[i]), choices[i].level);
  }
  EXPECT_EQ(choices[0].description,
            "the first choice: the loudness Spotify, YouTube, Amazon and Tidal play at; the "
            "limiter holds the peaks");
  EXPECT_EQ(choices[1].description, "a little under it (Apple's level): the limiter has less to do");
  EXPECT_EQ(choices[2].description,
            "quieter still, with room for the loud passages, so the limiter seldom has anything "
            "to do");
  EXPECT_EQ(choices[3].description,
            "as loud as it goes with nothing limited: every strike as played, but quieter than "
            "other music");
  EXPECT_EQ(choices[4].description,
            "nothing done: as the engine gives it (quiet, with much room over it)");
  EXPECT_EQ(FileLevel::loudness_target(-14).target_lufs(), -14.0);
  // A target gets a listed name only when it matches exactly, so -16.0001 is already custom. The
  // name custom carries no target, which is why it cannot be turned back into a level.
  EXPECT_EQ(FileLevel::loudness_target(-15).name(), "custom");
  EXPECT_EQ(FileLevel::loudness_target(-16).name(), "-16 LUFS");
  EXPECT_EQ(FileLevel::loudness_target(-16.0001).name(), "custom");
  EXPECT_FALSE(FileLevel::from_name("custom"));
  EXPECT_EQ(FileEnding{FileEnding::kFadeOut}.name(), "fade out");
  EXPECT_EQ(FileEnding{FileEnding::kRingOut}.name(), "ring out");
}

TEST(Reports, FileLevelApplyReports) {
  const double sr = 48000;
  // With equal channels, a 997 Hz sine's loudness in LUFS equals its peak in dB, so both follow
  // from the amplitude: 0.1 is -20 dB and needs +19.0 to reach -1, and 1.2 is +1.6 dB, above full
  // scale, which adds the clipping notice.
  struct Case {
    FileLevel level;
    double amp;
    const char* text;
  } cases[] = {
      {FileLevel::peak(), 1.0, "-1.0 LUFS, true peak -1.0 dB (-1.0 dB, no limiting)"},
      {FileLevel::peak(), 0.1, "-1.0 LUFS, true peak -1.0 dB (+19.0 dB, no limiting)"},
      {FileLevel::engine_level(), 0.5, "-6.0 LUFS, true peak -6.0 dB, at its own level"},
      {FileLevel::engine_level(), 1.2,
       "1.6 LUFS, true peak +1.6 dB, at its own level CLIPPED: lower the levels (gain, or the "
       "layers')"},
      {FileLevel::engine_level(), 0.0, "-inf LUFS, true peak -inf dB, at its own level"},
      {FileLevel::peak(), 0.0, "silence"},
      {FileLevel::loudness_target(-14), 0.0, "silence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Stereo s = sine(sr, 3, 997, c.amp, c.amp);
    const Stereo original = s;
    EXPECT_EQ(c.level.apply(s.l, s.r, sr), c.text);
    // Engine level changes no sample, and silence has no peak to scale up, so in these cases the
    // sound must come back as it went in.
    if (c.level.kind() != FileLevel::Kind::kPeak || c.amp == 0) {
      EXPECT_EQ(s.l, original.l);
    } else {
      EXPECT_NEAR(loudness::true_peak_db(s.l, s.r), -1.0, 1e-5);
    }
  }
  Stereo s = pinkish(sr, 4, 0.1, 11);
  const std::string text = FileLevel::loudness_target(-14).apply(s.l, s.r, sr);
  EXPECT_THAT(text, testing::StartsWith("-14.0 LUFS, true peak "));
  EXPECT_NEAR(ebur128_measure(s, sr).lufs, -14, 0.1);
}

TEST(Fade, FadesOnlySoundThatIsStillSounding) {
  const double sr = 48000;
  // Sounding: a constant level to the end, faded over the last 4 s to exactly 0.
  std::vector<float> l(5 * 48000, 0.5f), r(5 * 48000, -0.25f);
  EXPECT_TRUE(loudness::fade_out_if_sounding(l, r, sr, 4.0));
  // The 4 s fade covers the last 192000 of 240000 frames, so the first second stays untouched up
  // to frame n - f - 1.
  const std::size_t n = l.size(), f = 192000;
  EXPECT_EQ(l[n - f - 1], 0.5f);
  EXPECT_LT(l[n - f + 100], 0.5f);
  // Step j of the fade has the gain 0.5 (1 + cos(pi (j + 1) / f)). Here j + 1 is f / 2, which
  // gives one half; on the last frame it is f, which gives exactly 0.
  EXPECT_NEAR(l[n - f / 2 - 1], 0.25f, 1e-6);  // half way down the raised cosine
  EXPECT_NEAR(r[n - f / 2 - 1], -0.125f, 1e-6);
  EXPECT_EQ(l[n - 1], 0.0f);
  // A negative sample times 0 is -0.0, which still compares equal to 0.0.
  EXPECT_EQ(r[n - 1], 0.0f);
  for (std::size_t i = n - f; i < n; ++i) ASSERT_LE(l[i], l[i - 1]);

  // Shorter than the fade: faded over its whole length.
  std::vector<float> sl(1000, 1.0f), sr_(1000, 1.0f);
  EXPECT_TRUE(loudness::fade_out_if_sounding(sl, sr_, sr, 4.0));
  // The fade does not begin at 1: with 1000 frames the first gain is about 0.9999975, just below 1
  // yet distinct from it in a float.
  EXPECT_LT(sl[0], 1.0f);
  EXPECT_EQ(sl[999], 0.0f);

  // Quiet in the last 0.1 s: left alone, although it was loud before.
  std::vector<float> ql(48000, 0.9f), qr(48000, 0.9f);
  // The last 4800 frames are the 0.1 s that decide. At about -81 dB they count as silent, and the
  // loud part before them is not considered.
  std::fill(ql.end() - 4800, ql.end(), 0.00009f);
  std::fill(qr.end() - 4800, qr.end(), -0.00009f);
  const std::vector<float> before = ql;
  EXPECT_FALSE(loudness::fade_out_if_sounding(ql, qr, sr, 1.0));
  EXPECT_EQ(ql, before);

  // A NaN in the tail counts as sound; an empty recording has nothing to fade.
  qr[47990] = std::numeric_limits<float>::quiet_NaN();
  // ql and qr still hold their earlier values, as the refused fade changed nothing. The NaN at
  // frame 47990 lies within the last 0.1 s.
  EXPECT_TRUE(loudness::fade_out_if_sounding(ql, qr, sr, 1.0));
  std::vector<float> none;
  EXPECT_FALSE(loudness::fade_out_if_sounding(none, none, sr, 4.0));
}

// ---------------------------------------------------------------------------------------------
// Limiter

struct Adversary {
  const char* name;
  std::vector<float> l, r;
};

std::vector<Adversary> adversaries(std::size_t n) {
  std::vector<Adversary> a;
  // Fills both channels from fn(frame, channel), with 0 for left and 1 for right. The patterns
  // that ignore the channel give the same sound on both sides.
  auto make = [&](const char* name, auto fn) {
    Adversary x{name, std::vector<float>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
      x.l[i] = fn(i, 0);
      x.r[i] = fn(i, 1);
    }
    a.push_back(std::move(x));
  };
  make("full-scale square", [](std::size_t i, int) { return (i / 50) % 2 ? 1.0f : -1.0f; });
  make("over-scale square", [](std::size_t i, int c) {
    return ((i / 7) % 2 ? 8.0f : -8.0f) * (c ? -1.0f : 1.0f);
  });
  // The spikes are 997 frames apart, further than the look-ahead, so the gain is already
  // recovering when the next one arrives.
  make("single-sample spikes", [](std::size_t i, int c) {
    return i % 997 == 0 ? (c ? -50.0f : 3.0f) : 0.01f;
  });
  // Near the largest float, about 3.4e38: an input gain of 4 takes these samples to infinity
  // inside the limiter, although the input itself is finite.
  make("alternating +-huge", [](std::size_t i, int) {
    return i % 2 ? 3e38f : -3e38f;
  });
  make("silence after loud", [n](std::size_t i, int) {
    return i < n / 3 ? ((i % 3) ? 20.0f : -20.0f) : 0.0f;
  });
  make("loud after silence", [n](std::size_t i, int c) {
    return i < n / 2 ? 0.0f : (c ? 1e6f : 0.5f);
  });
  make("non-finite", [](std::size_t i, int) {
    switch (i % 5) {
      case 0: return std::numeric_limits<float>::infinity();
      case 1: return std::numeric_limits<float>::quiet_NaN();
      case 2: return 4.0f;
      case 3: return -std::numeric_limits<float>::infinity();
      // 1e-40 is a denormal, mixed in among the infinities and NaNs.
      default: return 1e-40f;
    }
  });
  Rng rng(5);
  Adversary noise{"random levels", std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    // The exponent runs from -4 to 4, so neighbouring samples can differ in scale by up to eight
    // powers of ten.
    noise.l[i] = static_cast<float>((rng.uniform() * 2 - 1) * std::pow(10.0, rng.uniform() * 8 - 4));
    noise.r[i] = static_cast<float>((rng.uniform() * 2 - 1) * std::pow(10.0, rng.uniform() * 8 - 4));
  }
  a.push_back(std::move(noise));
  return a;
}

TEST(Limiter, NeverPassesItsCeiling) {
  const std::size_t n = 48000;
  for (const Adversary& adv : adversaries(n)) {
    for (int variant = 0; variant < 3; ++variant) {
      const double sr = variant == 2 ? 44100 : 48000;
      Limiter lim = variant == 0 ? Limiter::live(sr)
                                 : Limiter::with_ceiling(sr, variant == 1 ? 0.891f : 0.25f);
      SCOPED_TRACE(testing::Message() << adv.name << ", variant " << variant);
      std::vector<float> l = adv.l, r = adv.r;
      // Uneven blocks with input gains ramping up and down between them.
      float gain = 1.0f;
      for (std::size_t at = 0, k = 0; at < n; ++k) {
        // Block lengths jump about: 1, 390, 779, 1168, 57 and so on, both shorter and longer than
        // the look-ahead. The last one is cut to what remains.
        const std::size_t len = std::min<std::size_t>(1 + (k * 389) % 1500, n - at);
        const float next = k % 3 == 0 ? 4.0f : (k % 3 == 1 ? 0.5f : 1.0f);
        lim.process(std::span(l).subspan(at, len), std::span(r).subspan(at, len), gain, next);
        // The next block starts from the gain this one ended at, as a caller moving a volume
        // control would do, so the input gain has no jump at the join.
        gain = next;
        at += len;
      }
      // Allows one part in a million for the rounding of the final multiplication.
      const float ceiling = lim.ceiling() * (1.0f + 1e-6f);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << "frame " << i;
        ASSERT_LE(std::abs(l[i]), ceiling) << "frame " << i;
        ASSERT_LE(std::abs(r[i]), ceiling) << "frame " << i;
      }
    }
  }
}

// Running over a whole sound gives what the limiter gives over the sound with `look` frames of
// silence after it, the delay taken off: chunk by chunk, with channels of different lengths, and
// written back over the sound it reads.
TEST(Limiter, RunOverAWholeSoundIsTheDelayedLimiterWithoutItsDelay) {
  const double sr = 8000;
  Stereo s = pinkish(sr, 0.5, 3.0, 4);  // loud enough to be limited
  s.r.resize(s.r.size() - 300);
  for (std::size_t chunk : {std::size_t{128}, std::size_t{256}, std::size_t{7}}) {
    Limiter reference = Limiter::with_ceiling(sr, 0.5f);
    const std::size_t look = reference.look();
    // Both buffers take the left channel's length plus the look-ahead. The shorter right channel
    // is thereby followed by silence, and the last real frames get pushed out of the delay.
    std::vector<float> l(s.l.size() + look, 0.0f), r(s.l.size() + look, 0.0f);
    std::copy(s.l.begin(), s.l.end(), l.begin());
    std::copy(s.r.begin(), s.r.end(), r.begin());
    std::vector<float> gains;
    for (std::size_t at = 0; at < l.size(); at += chunk) {
      const std::size_t n = std::min(chunk, l.size() - at);
      gains.push_back(
          reference.process(std::span(l).subspan(at, n), std::span(r).subspan(at, n), 0.8f, 0.8f));
    }

    Stereo in_place = s;
    std::vector<float> seen_gains;
    std::size_t next = 0;
    Limiter limiter = Limiter::with_ceiling(sr, 0.5f);
    // The spans passed in are the same vectors the callback writes to. This works only because the
    // limiter has already taken in the frames it hands back.
    limiter.run_over(
        in_place.l, in_place.r, chunk, 0.8f,
        [&](float g, std::size_t first, std::span<const float> left, std::span<const float> right) {
          // The gain is recorded before the check for empty spans. At 8 kHz the delay is 40
          // frames, so with chunks of 7 the first five calls have no sound to deliver but still
          // report a gain, and the list matches the reference chunk for chunk.
          seen_gains.push_back(g);
          ASSERT_EQ(left.size(), right.size());
          if (left.empty()) return;
          EXPECT_EQ(first, next);
          next = first + left.size();
          for (std::size_t i = 0; i < left.size(); ++i) {
            if (first + i < in_place.l.size()) in_place.l[first + i] = left[i];
            if (first + i < in_place.r.size()) in_place.r[first + i] = right[i];
          }
        });
    // Each piece began where the one before ended, so reaching the left length means the sound was
    // delivered once, without gaps.
    EXPECT_EQ(next, s.l.size()) << chunk;
    EXPECT_EQ(seen_gains, gains) << chunk;
    EXPECT_TRUE(std::equal(in_place.l.begin(), in_place.l.end(), l.begin() + look)) << chunk;
    EXPECT_TRUE(std::equal(in_place.r.begin(), in_place.r.end(), r.begin() + look)) << chunk;
    // Guards the test itself: were the sound never limited, the comparisons would pass without
    // exercising the gain.
    EXPECT_LT(*std::min_element(gains.begin(), gains.end()), 0.9f) << "never limited";
  }
}

TEST(Limiter, DelayIsFiveMilliseconds) {
  struct Case {
    double sr;
    std::size_t look;
  } cases[] = {{48000, 240}, {44100, 220}, {96000, 480}, {100, 1}};
  for (const Case& c : cases) EXPECT_EQ(Limiter::with_ceiling(c.sr, 0.5f).look(), c.look);
}

TEST(Limiter, QuietSoundIsOnlyDelayedAndScaled) {
  Limiter lim = Limiter::with_ceiling(48000, 0.891f);
  Stereo s = sine(48000, 0.1, 440, 0.4, -0.3);
  const Stereo in = s;
  // The return value is the smallest gain applied in the block. 0.4 times the input gain of 2 is
  // 0.8, under the ceiling of 0.891, so it is exactly 1.
  EXPECT_EQ(lim.process(s.l, s.r, 2.0f, 2.0f), 1.0f);
  for (std::size_t i = 0; i < 240; ++i) ASSERT_EQ(s.l[i], 0.0f);
  for (std::size_t i = 240; i < s.l.size(); ++i) {
    ASSERT_EQ(s.l[i], in.l[i - 240] * 2.0f);
    ASSERT_EQ(s.r[i], in.r[i - 240] * 2.0f);
  }
  std::vector<float> empty;
  EXPECT_EQ(lim.process(empty, empty, 1.0f, 1.0f), 1.0f);
}

TEST(Limiter, InputGainRampsAcrossTheBlock) {
  Limiter lim = Limiter::with_ceiling(200, 0.891f);  // a delay of one frame
  std::vector<float> l(4, 0.5f), r(4, 0.5f);
  lim.process(l, r, 0.0f, 1.0f);
  std::vector<float> tail_l(1, 0.0f), tail_r(1, 0.0f);
  lim.process(tail_l, tail_r, 1.0f, 1.0f);
  // The ramp gives frame i the gain i / 4: 0, 0.25, 0.5, 0.75. It stops short of 1, where the next
  // block begins. Times 0.5 and one frame late, the samples are 0.125 and 0.25 here, and the last
  // one, 0.375, comes out with the next call.
  EXPECT_THAT(l, testing::ElementsAre(0.0f, 0.0f, 0.125f, 0.25f));
  EXPECT_EQ(tail_l[0], 0.375f);
}

TEST(Limiter, APeakIsMetByAStraightRampAndHeld) {
  const double sr = 48000;
  const float ceiling = 0.5f;
  Limiter lim = Limiter::with_ceiling(sr, ceiling);
  const std::size_t look = lim.look(), k = 1000;
  std::vector<float> l(48000, 0.1f), r(48000, 0.0f);
  l[k] = 2 * ceiling;
  const float smallest = lim.process(l, r, 1.0f, 1.0f);
  EXPECT_NEAR(smallest, 0.5f, 1e-6);
  EXPECT_NEAR(l[k + look], ceiling, 1e-6);
  // The frames before the peak leave under a gain falling straight from 1 to 0.5.
  for (std::size_t j = 0; j < look; ++j) {
    // The gain reaches 0.5 at j = look - 1, one frame before the peak itself leaves at k + look.
    const double want = 1.0 - 0.5 * double(j + 1) / double(look);
    ASSERT_NEAR(l[k + j] / 0.1, want, 1e-5) << j;
  }
  // Then it recovers exponentially with a 0.2 s time constant: the distance to unity falls by e
  // every 0.2 s.
  const std::size_t t1 = k + 4800, t2 = t1 + 19200;
  // t1 and t2 are 0.4 s apart, two time constants, so the distance to unity falls by e squared,
  // about 7.4. Dividing 0.4 s by the logarithm of that ratio, 2, gives 0.2 s.
  const double tau_s = (double(t2 - t1) / sr) / std::log((1 - l[t1] / 0.1) / (1 - l[t2] / 0.1));
  EXPECT_NEAR(tau_s, 0.2, 0.001);
  EXPECT_LT(l[l.size() - 1], 0.1f);  // the plain limiter approaches 1 without snapping
}

TEST(Limiter, NonFiniteInputLeavesAsSilence) {
  Limiter lim = Limiter::with_ceiling(48000, 0.9f);
  std::vector<float> l(1000, std::numeric_limits<float>::quiet_NaN()),
      r(1000, std::numeric_limits<float>::infinity());
  lim.process(l, r, 1.0f, 1.0f);
  for (std::size_t i = 0; i < l.size(); ++i) {
    ASSERT_EQ(l[i], 0.0f);
    ASSERT_EQ(r[i], 0.0f);
  }
}

TEST(Limiter, FloatingPointModeIsSetForTheCallAndRestored) {
  const unsigned original = _mm_getcsr();
  // In MXCSR, 0x8000 flushes denormal results to zero and 0x0040 reads denormal inputs as zero.
  // The caller's mode is tried with both off, with the first on, and with both on.
  for (unsigned mode : {original & ~0x8040u, original | 0x8000u, original | 0x8040u}) {
    _mm_setcsr(mode);
    Limiter lim = Limiter::with_ceiling(48000, 0.9f);
    // Denormal input is read as zero inside the call.
    std::vector<float> l(600, 1e-40f), r(600, -1e-40f);
    // The low six bits are sticky exception flags, not the mode.
    const unsigned control = 0xFFC0u;
    const unsigned before = _mm_getcsr();
    lim.process(l, r, 1.0f, 1.0f);
    const unsigned after = _mm_getcsr();
    // The original mode must be back before the samples are compared. With denormals read as zero,
    // a leftover 1e-40 would compare equal to 0 and the check below could not fail.
    _mm_setcsr(original);
    EXPECT_EQ(after & control, before & control);
    EXPECT_EQ(before & control, mode & control);
    // The first 240 frames are the delay's own silence and would say nothing about the input.
    for (std::size_t i = 240; i < l.size(); ++i) ASSERT_EQ(l[i], 0.0f);
  }
}

TEST(Limiter, ProcessAllocatesNothing) {
  Limiter lim = Limiter::live(48000);
  std::vector<float> l(1024, 3.0f), r(1024, -3.0f);
  // Created after the limiter and the vectors, so that their allocations stay out of the count and
  // only the calls to process can add to it.
  AllocationCount allocations;
  for (int i = 0; i < 20; ++i) lim.process(l, r, 1.0f, 1.5f);
  EXPECT_EQ(allocations.count(), 0u);
}

// Gain the live limiter applied to each frame of a steady input of level `in`.
std::vector<double> live_gains_db(Limiter& lim, std::size_t frames, float in) {
  // The limiter keeps its state and its delay line from call to call. The first 240 results
  // therefore divide older sound by the new level and are not gains, which is why callers start
  // reading at index 240.
  std::vector<float> l(frames, in), r(frames, in);
  lim.process(l, r, 1.0f, 1.0f);
  std::vector<double> g(frames);
  for (std::size_t i = 0; i < frames; ++i) g[i] = 20 * std::log10(l[i] / in);
  return g;
}

TEST(Limiter, LiveLimiterClimbsBackSlowlyAfterHeavyLimiting) {
  const double sr = 48000;
  Limiter lim = Limiter::live(sr);
  live_gains_db(lim, 5 * 48000, 8.0f);  // 5 s some 19 dB over the ceiling
  const std::vector<double> g = live_gains_db(lim, 6 * 48000, 0.05f);
  // No faster than 5 dB per second, and it does climb all the way back.
  const std::size_t tenth = 4800;
  for (std::size_t i = 240; i + tenth < g.size(); i += 480) {
    // 5 dB/s up to the rounding of a level summed in 32-bit floats.
    ASSERT_LE(g[i + tenth] - g[i], 0.5 * 1.01) << i;
  }
  EXPECT_LT(g[240], -10.0);
  // With a 0.2 s release alone, the gain would be within 0.1 dB of unity after one second and
  // could not rise 4 dB in the next.
  EXPECT_GT(g[2 * 48000] - g[48000], 4.0);  // it is the 5 dB/s climb, not the 0.2 s release
  // About 19 dB at 5 dB per second takes just under 4 of the 6 seconds. The exact 0 needs a gain
  // of exactly 1.
  EXPECT_EQ(g.back(), 0.0);
}

TEST(Limiter, LiveLimiterReleasesAShortPeakQuicklyAndSnapsToUnity) {
  const double sr = 48000;
  Limiter lim = Limiter::live(sr);
  std::vector<float> l(2 * 48000, 0.1f), r(2 * 48000, 0.1f);
  l[100] = 1.782f;  // twice the ceiling
  lim.process(l, r, 1.0f, 1.0f);
  EXPECT_NEAR(l[100 + 240], 0.891f, 1e-5);
  // Past its first moments the release follows the 0.2 s time constant...
  for (double t : {0.5, 0.7, 0.9, 1.1}) {
    const std::size_t i = static_cast<std::size_t>(t * sr);
    // The peak leaves at frame 340, about 7 ms in, and the 0.01 s approximates the start of the
    // release. At t = 0.5 this expects 1 - 0.5 exp(-2.45), about 0.957.
    EXPECT_NEAR(l[i] / 0.1f, 1.0 - 0.5 * std::exp(-(t - 0.01) / 0.2), 3e-3) << t;
  }
  // ...and it snaps to exactly unity, where the plain limiter only creeps towards it.
  for (std::size_t i = 70000; i < l.size(); ++i) ASSERT_EQ(l[i], 0.1f) << i;
}

}  // namespace
}  // namespace melvark
