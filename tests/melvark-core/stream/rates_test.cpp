#include "melvark-core/stream/rates.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/rng.h"

#include "alloc_count.h"

namespace melvark {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kMax = 1024;

// Call lengths that repeat: whole blocks, live pieces, and odd lengths that put every call start
// on every phase of every step (single frames included).
struct Pattern {
  const char* name;
  std::vector<std::size_t> lengths;
};
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = {
      {"blocks", {1024}},
      {"pieces", {128}},
      {"odd", {1, 7, 333, 2, 1000, 57, 3, 15, 1, 1, 96}},
      {"mixed", {5, 1024, 17, 64, 1, 511, 1023, 9}},
  };
  return all;
}

// Drives a ladder over `frames` frames in calls of the pattern's lengths: `fill` adds the call's
// inputs; the output of every bus is gathered, the buses' full-rate samples taken from `bus`.
std::vector<std::vector<float>> run_ladder(RateLadder& ladder, std::size_t frames,
                                           const std::vector<std::size_t>& lengths,
                                           const std::function<void(RateLadder&)>& fill,
                                           const std::vector<std::vector<float>>& bus = {}) {
  const std::size_t buses = ladder.buses();
  std::vector<std::vector<float>> out(buses, std::vector<float>(frames, 0.0f));
  std::vector<std::vector<float>> piece(buses, std::vector<float>(kMax));
  std::vector<float*> ptrs(buses);
  std::size_t clock = 0, call = 0;
  while (clock < frames) {
    const std::size_t n = std::min(lengths[call++ % lengths.size()], frames - clock);
    ladder.begin(clock, n);
    fill(ladder);
    for (std::size_t b = 0; b < buses; ++b) {
      for (std::size_t i = 0; i < n; ++i) piece[b][i] = b < bus.size() ? bus[b][clock + i] : 0.0f;
      ptrs[b] = piece[b].data();
    }
    ladder.finish(ptrs);
    for (std::size_t b = 0; b < buses; ++b) {
      std::copy_n(piece[b].begin(), n, out[b].begin() + static_cast<std::ptrdiff_t>(clock));
    }
    clock += n;
  }
  return out;
}

double tone(double freq, double frame, double phase) {
  return std::sin(2.0 * std::numbers::pi * freq * frame / kRate + phase);
}

TEST(RateLadder, LatencyIsTheDeepestPathsDelay) {
  const RateLadder ladder(2, kMax);
  // Each interpolator delays by its centre (2M - 1 samples of the level above): 41 at the full
  // rate, 21 at a half, 17 at a quarter, 15 at an eighth.
  EXPECT_EQ(ladder.latency(), 41u + 21u * 2 + 17u * 4 + 15u * 8);
}

TEST(RateLadder, StepsForFrequencies) {
  struct Case {
    double freq_hz;
    std::size_t step;
  };
  // At 48 kHz the steps carry up to 9600, 3600, 1500 and 600 Hz.
  for (const Case& c : {Case{0.0, 4}, Case{27.5, 4}, Case{600.0, 4}, Case{601.0, 3},
                        Case{1500.0, 3}, Case{1501.0, 2}, Case{3600.0, 2}, Case{3601.0, 1},
                        Case{9600.0, 1}, Case{9601.0, 0}, Case{20000.0, 0}, Case{-500.0, 4}}) {
    EXPECT_EQ(rate_step_for(c.freq_hz, kRate), c.step) << c.freq_hz;
  }
  EXPECT_DOUBLE_EQ(rate_band_hz(1, 44100.0), 0.8 * 11025.0);
}

// A tone at each step, across the step's band up to its edge, comes out as the exact tone
// `latency` frames late: passband ripple and images of every interpolator on its path together
// stay under -105 dB, whatever the lengths of the calls. A tone on the full-rate bus comes out
// bit for bit, delayed.
TEST(RateLadder, TonesThroughEveryStepMatchTheDelayedTone) {
  constexpr std::size_t kFrames = 40000;
  for (std::size_t k = 1; k <= kRateSteps; ++k) {
    for (const double share : {0.01, 0.25, 0.5, 0.8, 0.97, 1.0}) {
      const double freq = share * rate_band_hz(k, kRate);
      for (const Pattern& pattern : patterns()) {
        RateLadder ladder(2, kMax);
        const std::size_t latency = ladder.latency();
        std::vector<std::vector<float>> bus(2, std::vector<float>(kFrames));
        for (std::size_t i = 0; i < kFrames; ++i) {
          bus[1][i] = static_cast<float>(0.5 * tone(1234.5, static_cast<double>(i), 0.3));
        }
        const auto out = run_ladder(
            ladder, kFrames, pattern.lengths,
            [&](RateLadder& l) {
              const std::span<float> in = l.input(k, 0);
              for (std::size_t j = 0; j < in.size(); ++j) {
                const double frame = static_cast<double>((l.first(k) + j) << k);
                in[j] += static_cast<float>(0.9 * tone(freq, frame, 1.1));
              }
            },
            bus);
        // The tone starts abruptly at frame 0; leave out that onset's spread through the filters.
        const std::size_t from = 3 * latency;
        double err = 0, sig = 0;
        for (std::size_t i = from; i < kFrames; ++i) {
          const double want = 0.9 * tone(freq, static_cast<double>(i - latency), 1.1);
          err += (out[0][i] - want) * (out[0][i] - want);
          sig += want * want;
        }
        const double err_db = 10.0 * std::log10(err / sig + 1e-300);
        EXPECT_LT(err_db, -105.0) << "step " << k << " at " << freq << " Hz, " << pattern.name;
        for (std::size_t i = 0; i < kFrames; ++i) {
          const float want = i < latency ? 0.0f : bus[1][i - latency];
          if (out[1][i] != want) {
            ADD_FAILURE() << "full-rate bus differs at frame " << i << ", " << pattern.name;
            break;
          }
        }
      }
    }
  }
}

// The same inputs split into calls of any lengths give the same bits.
TEST(RateLadder, AnySplitGivesTheSameBits) {
  constexpr std::size_t kFrames = 12000;
  constexpr std::size_t kBuses = 3;
  // Noise at every step of every bus, with a silence in the middle long enough for the
  // interpolators to stop and start again.
  std::vector<std::vector<std::vector<float>>> at(kRateSteps + 1);
  Rng rng(7);
  for (std::size_t k = 1; k <= kRateSteps; ++k) {
    at[k].assign(kBuses, std::vector<float>((kFrames >> k) + 2));
    for (auto& b : at[k]) {
      for (std::size_t m = 0; m < b.size(); ++m) {
        const std::size_t frame = m << k;
        const bool quiet = frame > 4000 && frame < 8000;
        b[m] = quiet ? 0.0f : static_cast<float>(rng.uniform() - 0.5);
      }
    }
  }
  std::vector<std::vector<float>> bus(kBuses, std::vector<float>(kFrames));
  for (auto& b : bus) {
    for (float& v : b) v = static_cast<float>(rng.uniform() - 0.5);
  }
  const auto fill = [&](RateLadder& l) {
    for (std::size_t k = 1; k <= kRateSteps; ++k) {
      for (std::size_t b = 0; b < kBuses; ++b) {
        const std::span<float> in = l.input(k, b);
        for (std::size_t j = 0; j < in.size(); ++j) in[j] += at[k][b][l.first(k) + j];
      }
    }
  };
  RateLadder reference_ladder(kBuses, kMax);
  const auto reference = run_ladder(reference_ladder, kFrames, {1024}, fill, bus);
  std::vector<Pattern> splits = patterns();
  splits.push_back({"single frames", {1}});
  for (const Pattern& p : splits) {
    RateLadder ladder(kBuses, kMax);
    const auto out = run_ladder(ladder, kFrames, p.lengths, fill, bus);
    for (std::size_t b = 0; b < kBuses; ++b) {
      const auto diff = std::mismatch(out[b].begin(), out[b].end(), reference[b].begin());
      EXPECT_EQ(diff.first, out[b].end())
          << p.name << ": bus " << b << " differs at frame " << (diff.first - out[b].begin());
    }
  }
}

// A ladder whose steps serve only its last buses gives those the bits of a ladder whose steps
// serve every bus, whatever the calls' lengths, and puts its other buses out unchanged, delayed.
TEST(RateLadder, BusesWithoutStepsAreOnlyDelayed) {
  constexpr std::size_t kFrames = 9000;
  constexpr std::size_t kBuses = 4, kStepped = 2;
  std::vector<std::vector<std::vector<float>>> at(kRateSteps + 1);
  Rng rng(5);
  for (std::size_t k = 1; k <= kRateSteps; ++k) {
    at[k].assign(kBuses, std::vector<float>((kFrames >> k) + 2));
    for (auto& b : at[k]) {
      for (float& v : b) v = static_cast<float>(rng.uniform() - 0.5);
    }
  }
  std::vector<std::vector<float>> bus(kBuses, std::vector<float>(kFrames));
  for (auto& b : bus) {
    for (float& v : b) v = static_cast<float>(rng.uniform() - 0.5);
  }
  const auto fill = [&](RateLadder& l) {
    for (std::size_t k = 1; k <= kRateSteps; ++k) {
      for (std::size_t b = kStepped; b < kBuses; ++b) {
        const std::span<float> in = l.input(k, b);
        for (std::size_t j = 0; j < in.size(); ++j) in[j] += at[k][b][l.first(k) + j];
      }
    }
  };
  for (const Pattern& p : patterns()) {
    SCOPED_TRACE(p.name);
    RateLadder every(kBuses, kMax), last(kBuses, kMax, kStepped);
    EXPECT_EQ(last.latency(), every.latency());
    const auto want = run_ladder(every, kFrames, p.lengths, fill, bus);
    const auto got = run_ladder(last, kFrames, p.lengths, fill, bus);
    for (std::size_t b = kStepped; b < kBuses; ++b) EXPECT_EQ(got[b], want[b]) << "bus " << b;
    const std::size_t late = last.latency();
    for (std::size_t b = 0; b < kStepped; ++b) {
      const auto silent = [](float v) { return v == 0.0f; };
      EXPECT_TRUE(std::all_of(got[b].begin(), got[b].begin() + late, silent)) << "bus " << b;
      EXPECT_TRUE(std::equal(got[b].begin() + late, got[b].end(), bus[b].begin())) << "bus " << b;
    }
  }
}

// An impulse at step k's sample m peaks at exactly frame m * 2^k + latency with its own value
// (every interpolator passes the samples on its input's instants unchanged), and rings
// symmetrically around it (linear phase).
TEST(RateLadder, ImpulsesArriveLatencyLateUnchanged) {
  constexpr std::size_t kFrames = 4000;
  for (std::size_t k = 0; k <= kRateSteps; ++k) {
    RateLadder ladder(1, kMax);
    const std::size_t latency = ladder.latency();
    const uint64_t m = 37;
    const uint64_t at = m << k;
    std::vector<std::vector<float>> bus(1, std::vector<float>(kFrames, 0.0f));
    if (k == 0) bus[0][at] = 0.75f;
    const auto out = run_ladder(
        ladder, kFrames, {100, 3, 250},
        [&](RateLadder& l) {
          if (k == 0) return;
          if (l.first(k) <= m && m < l.end(k)) l.input(k, 0)[m - l.first(k)] += 0.75f;
        },
        bus);
    EXPECT_EQ(out[0][at + latency], 0.75f) << "step " << k;
    for (std::size_t d = 1; d < latency; ++d) {
      EXPECT_NEAR(out[0][at + latency + d], out[0][at + latency - d], 1e-7) << "step " << k;
    }
    for (std::size_t i = 0; i < at; ++i) {  // the ringing reaches back `latency` frames at most
      ASSERT_EQ(out[0][i], 0.0f) << "step " << k << " frame " << i;
    }
  }
}

// Silence in gives silence out, and a ladder that was given nothing runs no interpolator; after
// a burst the interpolators stop again once it has passed, and the ladder says when it holds
// nothing more.
TEST(RateLadder, SilenceCostsNoInterpolatorAndLeavesNoSound) {
  RateLadder ladder(2, kMax);
  std::vector<float> left(kMax), right(kMax);
  std::vector<float*> out = {left.data(), right.data()};
  uint64_t clock = 0;
  const auto call = [&](bool burst) {
    ladder.begin(clock, 128);
    if (burst) {
      for (std::size_t k = 1; k <= kRateSteps; ++k) ladder.input(k, 1)[0] = 0.5f;
    }
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    ladder.finish(out);
    clock += 128;
  };
  for (int i = 0; i < 20; ++i) {
    call(false);
    for (std::size_t k = 1; k <= kRateSteps; ++k) EXPECT_FALSE(ladder.step_ran(k));
    EXPECT_TRUE(std::all_of(left.begin(), left.begin() + 128, [](float v) { return v == 0; }));
    EXPECT_FALSE(ladder.holds_sound());
  }
  call(true);
  EXPECT_TRUE(ladder.holds_sound());
  bool heard = false;
  int calls = 0;
  while (ladder.holds_sound() && calls < 100) {
    call(false);
    heard =
        heard || std::any_of(right.begin(), right.begin() + 128, [](float v) { return v != 0; });
    ++calls;
  }
  EXPECT_TRUE(heard);
  EXPECT_LT(calls, 100);
  for (int i = 0; i < 5; ++i) {
    call(false);
    for (std::size_t k = 1; k <= kRateSteps; ++k) EXPECT_FALSE(ladder.step_ran(k));
    EXPECT_TRUE(std::all_of(right.begin(), right.begin() + 128, [](float v) { return v == 0; }));
  }
}

// A jump of the clock starts afresh: nothing of the earlier calls comes out after it.
TEST(RateLadder, ClockJumpStartsAfresh) {
  RateLadder ladder(1, kMax);
  std::vector<float> buffer(kMax, 1.0f);
  std::vector<float*> out = {buffer.data()};
  ladder.begin(0, 512);
  ladder.input(2, 0)[5] = 1.0f;
  ladder.finish(out);
  ladder.begin(100000, 512);
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  ladder.finish(out);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 512, [](float v) { return v == 0; }));
  EXPECT_FALSE(ladder.holds_sound());
}

TEST(RateLadder, CallsAllocateNothing) {
  RateLadder ladder(7, kMax);
  std::vector<std::vector<float>> buffers(7, std::vector<float>(kMax, 0.25f));
  std::vector<float*> out;
  for (auto& b : buffers) out.push_back(b.data());
  const AllocationCount count;
  uint64_t clock = 0;
  for (std::size_t n : {1024u, 1u, 333u, 128u, 1024u, 1024u, 1024u, 1024u, 1024u, 1024u}) {
    ladder.begin(clock, n);
    for (std::size_t k = 1; k <= kRateSteps; ++k) {
      for (std::size_t b = 0; b < 7; ++b) {
        for (float& v : ladder.input(k, b)) v += 0.1f;
      }
    }
    ladder.finish(out);
    clock += n;
  }
  EXPECT_EQ(count.count(), 0u);
}

}  // namespace
}  // namespace melvark
