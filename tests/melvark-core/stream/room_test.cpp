/*
 * Holds a streaming reverb to a slow direct convolution and pins down when it may fall idle. The
 * helpers build settings, work out the same impulse responses from equal settings, rate and seed,
 * and feed a sparse stereo signal through the room in whole blocks or uneven pieces. The room
 * mixes its wet sound into the caller's own buffers, so a test that wants silent input has to
 * clear them before the next run. Other tests cover the settings key, sleeping and waking, long or
 * mismatched pieces, and the guard length taken from a response.
 */
#include "melvark-core/stream/room.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/base/params.h"
#include "melvark-core/signal/reverb.h"
#include "melvark-core/rng.h"

namespace melvark {
namespace {

constexpr std::size_t kB = Room::kBlockFrames;

// Each set call is expected to succeed, so a misspelt name or refused value fails here and not
// later as a puzzling sound difference. The predelay goes in as milliseconds.
Params reverb_params(double amount, double decay, double size, double predelay_ms,
                     double brightness, double character) {
  Params p;
  EXPECT_TRUE(p.set("reverb_amount", amount));
  EXPECT_TRUE(p.set("reverb_decay", decay));
  EXPECT_TRUE(p.set("reverb_size", size));
  EXPECT_TRUE(p.set("reverb_predelay", predelay_ms));
  EXPECT_TRUE(p.set("reverb_brightness", brightness));
  EXPECT_TRUE(p.set("reverb_character", character));
  return p;
}

// Dereferences the spec unchecked, so the settings passed in must have the reverb switched on.
// Equal settings, rate and seed are what make these responses comparable with the room's own.
std::shared_ptr<const Irs> responses_of(const Params& p, double fs, uint64_t seed) {
  return reverb::irs(*ReverbSpec::from_params(p), fs, seed);
}

struct Stereo {
  std::vector<float> left, right;
};

// A few clicks and a short noise burst on each channel, then silence: sparse enough for a
// direct convolution in the test.
Stereo sparse_input(std::size_t frames, uint64_t seed) {
  // The signal must hold at least 2300 frames, because the right channel's burst is written 100
  // frames after the left's and ends at index 2299.
  Stereo s{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
  Rng rng(seed);
  s.left[0] = 1.0f;
  s.right[700] = -0.5f;
  s.left[1500] = 0.25f;
  for (std::size_t i = 2000; i < 2200; ++i) {
    s.left[i] = static_cast<float>(rng.uniform() - 0.5);
    s.right[i + 100] = static_cast<float>(rng.uniform() - 0.5);
  }
  return s;
}

// dry + wet gain x (the responses applied in double precision, straight from the definition,
// one input sample at a time).
Stereo direct_room(const Stereo& in, const Irs& irs, double wet_gain) {
  const std::size_t n = in.left.size();
  std::vector<double> l(n, 0.0), r(n, 0.0);
  const auto& h = irs.responses;
  // Two responses mean left to left and right to right with no crossing. Otherwise there are four,
  // in the order left to left, left to right, right to left, right to right.
  const bool pair = h.size() == 2;
  for (std::size_t j = 0; j < n; ++j) {
    const double xl = in.left[j], xr = in.right[j];
    // Skipping zero samples keeps this affordable: the cost is the number of nonzero samples times
    // the response length, not the whole length times it.
    if (xl != 0) {
      for (std::size_t k = 0; k < h[0].size() && j + k < n; ++k) l[j + k] += h[0][k] * xl;
      if (!pair)
        for (std::size_t k = 0; k < h[1].size() && j + k < n; ++k) r[j + k] += h[1][k] * xl;
    }
    if (xr != 0) {
      // A plain pair has no path from right to left, so an empty vector makes the first loop below
      // do nothing. The reference keeps the temporary alive to the end of this block.
      const auto& to_left = pair ? std::vector<float>{} : h[2];
      const auto& to_right = pair ? h[1] : h[3];
      for (std::size_t k = 0; k < to_left.size() && j + k < n; ++k) l[j + k] += to_left[k] * xr;
      for (std::size_t k = 0; k < to_right.size() && j + k < n; ++k) r[j + k] += to_right[k] * xr;
    }
  }
  Stereo out = in;
  for (std::size_t t = 0; t < n; ++t) {
    // Dry and wet are summed in double and rounded to float once, so the expected signal carries
    // almost no rounding error of its own.
    out.left[t] = static_cast<float>(in.left[t] + wet_gain * l[t]);
    out.right[t] = static_cast<float>(in.right[t] + wet_gain * r[t]);
  }
  return out;
}

// Runs the room over the whole signal, in blocks or in pieces of varying length.
Stereo run_room(Room& room, Stereo s, bool pieces) {
  const std::size_t n = s.left.size();
  const std::size_t piece_lengths[] = {1, 128, 1000, 1024, 333, 7, 1024, 900};
  for (std::size_t at = 0, p = 0; at < n;) {
    // Block mode takes a full block without looking at what is left, so the signal length must be
    // a multiple of the block. Piece mode clips the last piece to the remaining frames.
    const std::size_t len = pieces ? std::min(piece_lengths[p++ % 8], n - at) : kB;
    room.run(std::span<float>(s.left.data() + at, len), std::span<float>(s.right.data() + at, len),
             pieces);
    at += len;
  }
  return s;
}

float peak(const Stereo& s) {
  float m = 0;
  for (std::size_t i = 0; i < s.left.size(); ++i)
    m = std::max({m, std::fabs(s.left[i]), std::fabs(s.right[i])});
  return m;
}

TEST(Room, OffWithoutReverb) {
  Params p = reverb_params(0.0, 2.0, 0.5, 12, 0.5, 15);
  // A zero amount yields no room at all rather than a silent one, and the key falls back to one
  // fixed word whatever the other settings are.
  EXPECT_FALSE(Room::from_params(p, 48000, 1).has_value());
  EXPECT_EQ(room::key(p, 48000, 1), "off");
}

TEST(Room, KeyListsTheSettingsRateAndSeed) {
  Params p = reverb_params(0.3, 2.5, 0.6, 20, 0.5, 3);
  // The key shows the predelay in seconds, so the 20 ms set above appears as 0.02.
  EXPECT_EQ(room::key(p, 48000, 1),
            "ReverbSpec { amount: 0.3, decay: 2.5, size: 0.6, predelay: 0.02, brightness: 0.5, "
            "character: 3 } at 48000 seed 1");
  // The largest 64-bit seed and a fractional rate must both print in full. A signed or rounded
  // form would change the ending.
  EXPECT_TRUE(room::key(p, 44100.5, 18446744073709551615ull)
                  .ends_with("character: 3 } at 44100.5 seed 18446744073709551615"));
  Params louder = p;
  ASSERT_TRUE(louder.set("reverb_amount", 0.4));
  EXPECT_NE(room::key(louder, 48000, 1), room::key(p, 48000, 1));
  EXPECT_NE(room::key(p, 48000, 2), room::key(p, 48000, 1));
}

TEST(Room, RendersAsDirectConvolutionWithItsResponses) {
  // Long enough responses (over 24 blocks at 8 kHz) to bring in the convolvers' late stages.
  struct Case {
    const char* what;
    double character;
    bool pieces;
  };
  const Case cases[] = {{"true stereo, blocks", 15, false},
                        {"true stereo, pieces", 15, true},
                        {"plain pair, blocks", 0, false},
                        {"plain pair, pieces", 0, true}};
  const double fs = 8000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Params p = reverb_params(0.5, 3.5, 0.8, 20, 0.5, c.character);
    auto room = Room::from_params(p, fs, 7);
    ASSERT_TRUE(room.has_value());
    const auto irs = responses_of(p, fs, 7);
    ASSERT_EQ(room->convolver_count(), irs->responses.size());
    ASSERT_GE(irs->responses[0].size(), 24 * kB);
    // The wet gain is 0.8 times the amount, here 0.8 x 0.5 = 0.4.
    EXPECT_EQ(room->wet_gain(), 0.4f);

    // Rounding down to whole blocks below still leaves more than three blocks beyond the response,
    // so the click at frame 0 rings out completely inside the signal.
    const std::size_t frames = irs->responses[0].size() + 4 * kB;
    const Stereo in = sparse_input(frames / kB * kB, 3);
    const Stereo want = direct_room(in, *irs, room->wet_gain());
    const Stereo got = run_room(*room, in, c.pieces);
    // The tolerance follows the loudest expected sample, since float convolution error grows with
    // signal level. A peak of 1.5 allows a difference of 3e-5.
    const float tolerance = 2e-5f * peak(want);
    for (std::size_t i = 0; i < want.left.size(); ++i) {
      ASSERT_NEAR(got.left[i], want.left[i], tolerance) << i;
      ASSERT_NEAR(got.right[i], want.right[i], tolerance) << i;
    }
  }
}

TEST(Room, ImpulseOnTheLeftGivesTheLeftSourcePaths) {
  const double fs = 16000;
  const Params p = reverb_params(1.0, 0.6, 0.2, 5, 0.5, 4);
  auto room = Room::from_params(p, fs, 2);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->wet_gain(), 0.8f);
  const auto irs = responses_of(p, fs, 2);
  ASSERT_EQ(irs->responses.size(), 4u);
  std::vector<float> left(kB, 0.0f), right(kB, 0.0f);
  left[0] = 1.0f;
  // The response has to show up in this same block, so any added latency would fail the
  // comparisons below.
  room->run(left, right, false);
  // The dry impulse stays at full level; the wet paths come at 0.8.
  EXPECT_NEAR(left[0], 1.0f + 0.8f * irs->responses[0][0], 1e-6f);
  for (std::size_t i = 1; i < kB; ++i) {
    ASSERT_NEAR(left[i], 0.8f * irs->responses[0][i], 1e-6f) << i;
    ASSERT_NEAR(right[i], 0.8f * irs->responses[1][i], 1e-6f) << i;
  }
}

TEST(Room, SilenceInGivesSilenceOutWithoutWork) {
  const Params p = reverb_params(0.3, 2.0, 0.7, 10, 0.5, 15);
  for (bool piece : {false, true}) {
    auto room = Room::from_params(p, 16000, 3);
    ASSERT_TRUE(room.has_value());
    EXPECT_FALSE(room->busy());
    for (int b = 0; b < 40; ++b) {
      std::vector<float> left(kB, 0.0f), right(kB, 0.0f);
      room->run(left, right, piece);
      // The comparison is exact: silence must come out as zero, not merely as something very
      // small.
      for (std::size_t i = 0; i < kB; ++i) ASSERT_TRUE(left[i] == 0.0f && right[i] == 0.0f);
    }
    // Zero counters show that the room skipped the convolution, which silent output alone would
    // not prove.
    EXPECT_EQ(room->work().transforms, 0u);
    EXPECT_EQ(room->work().products, 0u);
    EXPECT_FALSE(room->busy());
  }
}

TEST(Room, FallsAsleepOnlyAfterTheRingLengthAndQuietOutput) {
  const double fs = 16000;
  const Params p = reverb_params(0.3, 1.5, 0.6, 10, 0.5, 12);
  for (bool piece : {false, true}) {
    SCOPED_TRACE(piece ? "pieces" : "blocks");
    auto room = Room::from_params(p, fs, 5);
    ASSERT_TRUE(room.has_value());
    // 3200 frames at 16 kHz is 0.2 s.
    EXPECT_EQ(room->min_quiet(), 3200u);
    EXPECT_GE(room->ring_length(), room->min_quiet());
    EXPECT_EQ(room->ring_length() % kB, 0u);

    std::vector<float> left(kB), right(kB);
    Rng rng(1);
    for (std::size_t i = 0; i < kB; ++i) {
      left[i] = static_cast<float>(rng.uniform() - 0.5);
      right[i] = static_cast<float>(rng.uniform() - 0.5);
    }
    room->run(left, right, piece);
    EXPECT_TRUE(room->busy());

    uint64_t silent_frames = 0, quiet_run = 0;
    // Twenty seconds, or 320000 frames, bounds the loop, so a room that stays awake fails the
    // assertion after it instead of hanging the test.
    const uint64_t limit = uint64_t(20 * fs);
    while (!room->asleep() && silent_frames < limit) {
      // The last run left its output in these buffers. Without clearing them the tail would be fed
      // back in as new sound and the quiet input count would restart.
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      room->run(left, right, piece);
      silent_frames += kB;
      bool loud = false;
      for (std::size_t i = 0; i < kB; ++i)
        loud = loud || std::fabs(left[i]) >= 3.16e-6f || std::fabs(right[i]) >= 3.16e-6f;
      // Recounts the quiet output from outside in whole blocks, starting over at any sample at or
      // above 3.16e-6, about -110 dB.
      quiet_run = loud ? 0 : quiet_run + kB;
      EXPECT_EQ(room->quiet_input(), silent_frames);
    }
    ASSERT_TRUE(room->asleep());
    // Both conditions must hold before sleep: enough silent input for the responses to have run
    // through, and enough quiet output to show that the tail has died away.
    EXPECT_GE(silent_frames, room->ring_length());
    EXPECT_GE(quiet_run, room->min_quiet());
    EXPECT_FALSE(room->busy());
    // Asleep, it stays silent and idle.
    for (int b = 0; b < 30; ++b) {
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      room->run(left, right, piece);
      for (std::size_t i = 0; i < kB; ++i) ASSERT_TRUE(left[i] == 0.0f && right[i] == 0.0f);
    }
    EXPECT_FALSE(room->busy());
    EXPECT_TRUE(room->asleep());

    // Any sound wakes it and clears both counters.
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    // This value lies far below the quiet output threshold yet is not zero, so input silence means
    // exactly zero. Its place in the last frame of the right channel makes the check cover both
    // buffers to the end.
    right[kB - 1] = 1e-30f;
    room->run(left, right, piece);
    EXPECT_FALSE(room->asleep());
    EXPECT_EQ(room->quiet_input(), 0u);
    EXPECT_EQ(room->quiet_output(), 0u);
  }
}

TEST(Room, NanCountsAsSound) {
  const Params p = reverb_params(0.3, 0.5, 0.2, 0, 0.5, 2);
  auto room = Room::from_params(p, 16000, 5);
  ASSERT_TRUE(room.has_value());
  std::vector<float> left(kB, 0.0f), right(kB, 0.0f);
  for (int b = 0; b < 4; ++b) room->run(left, right, false);
  EXPECT_EQ(room->quiet_input(), 4 * kB);
  // Every ordered comparison with NaN is false, so a test for silence written as "not above a
  // limit" would take this block for quiet.
  left[3] = std::numeric_limits<float>::quiet_NaN();
  room->run(left, right, false);
  EXPECT_EQ(room->quiet_input(), 0u);
  EXPECT_EQ(room->quiet_output(), 0u);
}

// A piece longer than a block runs as block-sized chunks: the same samples as the chunks given one
// by one, and none of it left dry.
TEST(Room, PieceLongerThanABlockRunsInBlockChunks) {
  const Params p = reverb_params(0.3, 0.5, 0.2, 0, 0.5, 2);
  auto whole = Room::from_params(p, 16000, 5);
  auto chunked = Room::from_params(p, 16000, 5);
  ASSERT_TRUE(whole.has_value() && chunked.has_value());
  const Stereo in = sparse_input(5500, 3);
  Stereo got = in, want = in;
  // The second piece starts at frame 3000, which need not be a block boundary, so chunking has to
  // restart from the start of each piece.
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 3000}, {3000, 5500}}) {
    whole->run(std::span<float>(got.left).subspan(from, to - from),
               std::span<float>(got.right).subspan(from, to - from), true);
    for (std::size_t at = from; at < to; at += kB) {
      const std::size_t n = std::min<std::size_t>(kB, to - at);
      chunked->run(std::span<float>(want.left).subspan(at, n),
                   std::span<float>(want.right).subspan(at, n), true);
    }
  }
  // Equality is exact because both rooms should do the same arithmetic on the same chunks.
  EXPECT_EQ(got.left, want.left);
  EXPECT_EQ(got.right, want.right);
  EXPECT_NE(got.left, in.left);
  EXPECT_NE(std::vector<float>(got.left.begin() + 2048, got.left.begin() + 3000),
            std::vector<float>(in.left.begin() + 2048, in.left.begin() + 3000))
      << "the end of the long piece went through the room";
}

TEST(RoomDeathTest, ARightBufferShorterThanThePieceIsRefused) {
  const Params p = reverb_params(0.3, 0.5, 0.2, 0, 0.5, 2);
  auto room = Room::from_params(p, 16000, 5);
  ASSERT_TRUE(room.has_value());
  std::vector<float> left(1500, 0.25f), right(1400, -0.25f);
  // The left buffer sets the piece length of 1500, and the right one has 1400 frames. The process
  // must stop with a message matching this text.
  EXPECT_DEATH(room->run(left, right, true), "shorter than");
}

TEST(RoomGuard, CoversTheTailPastAnyLull) {
  // Builds a response that is silent up to silent_start, then alternates in sign while decaying by
  // a factor of e every 2000 samples.
  auto decaying = [](std::size_t n, std::size_t silent_start) {
    std::vector<float> r(n, 0.0f);
    for (std::size_t i = silent_start; i < n; ++i)
      r[i] = std::exp(-double(i - silent_start) / 2000.0) * (i % 2 ? 1.0f : -1.0f);
    return r;
  };
  // 9600 samples of minimum quiet: a window of 10 blocks.
  EXPECT_EQ(room::guard(decaying(40 * kB, 0), 9600), 10 * kB);
  // A response that only decays needs no more than the window, whether it is 40 or 10 blocks long.
  // A shorter one is covered to its own end in whole blocks, so 5 blocks and 3 samples give 6.
  EXPECT_EQ(room::guard(decaying(10 * kB, 0), 9600), 10 * kB);
  EXPECT_EQ(room::guard(decaying(5 * kB + 3, 0), 9600), 6 * kB);
  EXPECT_EQ(room::guard({}, 9600), 0u);
  // Silent for its first second: the guard reaches past the start of the sound.
  EXPECT_GT(room::guard(decaying(100 * kB, 48000), 9600), 48000u);
  // 48000 / kB is the index of the block where the sound starts, and adding one gives the end of
  // that block.
  EXPECT_EQ(room::guard(decaying(100 * kB, 48000), 9600), (48000 / kB + 1) * kB);
  // A late echo 30 dB above the tail before it.
  std::vector<float> echo = decaying(60 * kB, 0);
  // The echo lies in block 50 counted from 0, so the guard must run to the end of that block,
  // which is 51 blocks.
  echo[50 * kB + 7] = 0.5f;
  EXPECT_EQ(room::guard(echo, 9600), 51 * kB);
  // Minimum quiet 0 still uses a window of one block; a NaN is not a peak.
  std::vector<float> nan_tail = decaying(30 * kB, 0);
  // Were the NaN taken as a peak, the guard would stretch to the end of block 29 and give 30
  // blocks instead of 1.
  nan_tail[29 * kB] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(room::guard(nan_tail, 0), 1 * kB);
}

}  // namespace
}  // namespace melvark
