#include "melvark-core/stream/conv.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/rng.h"

#include "alloc_count.h"

namespace melvark {
namespace {

constexpr std::size_t kBlock = 1024;

std::vector<float> noise(std::size_t n, std::uint64_t seed, double level = 0.3) {
  Rng r(seed);
  std::vector<float> x(n);
  for (auto& v : x) v = static_cast<float>(level * (2.0 * r.uniform() - 1.0));
  return x;
}

// A decaying noise response, like a room or body response.
std::vector<float> decaying_response(std::size_t n, std::uint64_t seed) {
  Rng r(seed);
  std::vector<float> h(n);
  const double tau = std::max<double>(1.0, static_cast<double>(n) / 4.0);
  for (std::size_t i = 0; i < n; ++i) {
    h[i] = static_cast<float>((2.0 * r.uniform() - 1.0) * std::exp(-static_cast<double>(i) / tau));
  }
  return h;
}

// Bursts of noise with silences long enough for every countdown to run out, so the silent paths
// and the restarts after them are checked too.
std::vector<float> bursty_input(std::size_t n, std::size_t response_len, std::uint64_t seed) {
  std::vector<float> x = noise(n, seed);
  const std::size_t gap_from = n / 5;
  const std::size_t gap_to = std::min(n, gap_from + response_len + 30 * kBlock);
  std::fill(x.begin() + gap_from, x.begin() + gap_to, 0.0f);
  // A lone impulse in the middle of the gap, away from block edges.
  if (gap_from + 5000 < gap_to) x[gap_from + 4999] = 0.7f;
  return x;
}

// Direct convolution in double at one output index, and the energy of the input that reaches it.
struct Reference {
  double value;
  double input_power;  // mean square of the input over the samples whose round-off reaches n
};

Reference direct_at(const std::vector<float>& x, const std::vector<float>& h, std::size_t n) {
  double sum = 0.0;
  const std::size_t taps = std::min(h.size(), n + 1);
  for (std::size_t k = 0; k < taps; ++k) sum += static_cast<double>(h[k]) * x[n - k];
  // Transform round-off reaches every sample of a block from every input sample of its windows:
  // up to one block ahead, and behind until the silence countdowns run out (the response plus
  // up to two late periods).
  const std::size_t from = n >= h.size() + 17 * kBlock ? n - h.size() - 17 * kBlock : 0;
  const std::size_t to = std::min(x.size(), n + kBlock + 1);
  double power = 0.0;
  for (std::size_t i = from; i < to; ++i) power += static_cast<double>(x[i]) * x[i];
  return {sum, power / static_cast<double>(to - from)};
}

double energy(const std::vector<float>& h) {
  double e = 0.0;
  for (float v : h) e += static_cast<double>(v) * v;
  return e;
}

// Drives a convolver in block mode over the whole input (zero-padded to whole blocks).
std::vector<float> run_blocks(Convolver& c, const std::vector<float>& x) {
  const std::size_t b = c.block_frames();
  std::vector<float> padded(x);
  padded.resize((x.size() + b - 1) / b * b, 0.0f);
  std::vector<float> y(padded.size());
  for (std::size_t i = 0; i < padded.size(); i += b) {
    c.process(std::span<const float>(padded).subspan(i, b), std::span<float>(y).subspan(i, b));
  }
  y.resize(x.size());
  return y;
}

// Drives a convolver in piece mode with piece lengths taken round-robin from `pieces`.
std::vector<float> run_pieces(Convolver& c, const std::vector<float>& x,
                              const std::vector<std::size_t>& pieces) {
  std::vector<float> y(x.size(), std::numeric_limits<float>::quiet_NaN());
  std::size_t i = 0;
  for (std::size_t k = 0; i < x.size(); ++k) {
    const std::size_t n = std::min(pieces[k % pieces.size()], x.size() - i);
    c.process_chunk(std::span<const float>(x).subspan(i, n), std::span<float>(y).subspan(i, n));
    i += n;
  }
  return y;
}

// Output positions to check: the start, block and period edges, the silence and the restart.
std::vector<std::size_t> check_points(std::size_t len) {
  std::vector<std::size_t> at;
  const std::size_t marks[] = {0,
                               1,
                               2,
                               kBlock - 1,
                               kBlock,
                               kBlock + 1,
                               3 * kBlock - 5,
                               8 * kBlock,
                               16 * kBlock - 1,
                               16 * kBlock,
                               24 * kBlock + 3,
                               len / 5 - 1,
                               len / 5 + 4999,
                               len / 5 + 5000};
  for (std::size_t m : marks) {
    for (std::size_t d = 0; d < 8; ++d) {
      if (m + d < len) at.push_back(m + d);
    }
  }
  Rng r(99);
  for (int i = 0; i < 300; ++i) at.push_back(static_cast<std::size_t>(r.uniform() * len));
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

// Largest error at the check points, as a multiple of the expected round-off scale
// sqrt(response energy x input power); exact zeros are required where no input reaches.
double worst_error(const std::vector<float>& y, const std::vector<float>& x,
                   const std::vector<float>& h) {
  const double eh = energy(h);
  double worst = 0.0;
  for (std::size_t n : check_points(x.size())) {
    const Reference ref = direct_at(x, h, n);
    const double err = std::abs(static_cast<double>(y[n]) - ref.value);
    const double scale = std::sqrt(eh * ref.input_power);
    if (scale == 0.0) {
      EXPECT_EQ(y[n], 0.0f) << "at " << n;
      continue;
    }
    worst = std::max(worst, err / scale);
    if (!(err <= 1e-5 * scale)) ADD_FAILURE() << "at " << n << ": " << y[n] << " vs " << ref.value;
  }
  return worst;
}

TEST(Convolver, EqualsDirectConvolutionInBothModes) {
  struct Case {
    const char* name;
    std::size_t response_len;
    bool with_late;
    unsigned stage;
  };
  const Case cases[] = {
      {"one tap", 1, false, 0},
      {"shorter than a block", 100, false, 0},
      {"exactly one block", kBlock, false, 0},
      {"a few blocks", 3 * kBlock + 17, false, 0},
      {"just below the late stage", 24 * kBlock - 1, true, 0},
      {"late stage of one partition", 24 * kBlock, true, 1},
      {"three seconds with late stage", 144000, true, 2},
      {"three seconds plain", 144000, false, 0},
  };
  const std::vector<std::vector<std::size_t>> piece_patterns = {
      {1}, {128}, {1000}, {1024}, {7, 1024, 513, 1, 900, 333, 1024, 0, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> h = decaying_response(c.response_len, c.response_len);
    const std::size_t len = 5 * c.response_len + 120 * kBlock;
    const std::vector<float> x = bursty_input(len, c.response_len, 7 + c.response_len);
    auto make = [&] {
      return c.with_late ? Convolver::with_late(h, kBlock, c.stage) : Convolver(h, kBlock);
    };
    {
      Convolver conv = make();
      const std::vector<float> y = run_blocks(conv, x);
      RecordProperty(std::string(c.name) + " block", std::to_string(worst_error(y, x, h)));
    }
    for (const auto& pattern : piece_patterns) {
      SCOPED_TRACE(::testing::Message() << "pieces of " << pattern[0] << " (" << pattern.size()
                                        << " lengths)");
      Convolver conv = make();
      const std::vector<float> y = run_pieces(conv, x, pattern);
      worst_error(y, x, h);
    }
  }
}

// Piece mode splits the first block of taps into a time-domain part and short partitions when
// 128 divides the block; other blocks keep the whole first block in the time domain. Both
// layouts, and pieces that cross their edges, must give the convolution.
TEST(Convolver, PieceModeEqualsDirectConvolutionForEveryBlockLayout) {
  struct Case {
    std::size_t block;
    std::size_t response_len;
  };
  const Case cases[] = {
      {64, 300},     // smaller than the time-domain part: no short partitions
      {200, 700},    // not a multiple of 128: the whole block in the time domain
      {256, 129},    // one short partition holding a single tap
      {384, 2000},   // two short partitions and block partitions
      {1024, 1000},  // short partitions only, the last one partly filled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << c.block << ", response " << c.response_len);
    const std::vector<float> h = decaying_response(c.response_len, c.block);
    const std::vector<float> x = bursty_input(40 * kBlock, c.response_len, c.block + 1);
    const std::size_t odd = std::min<std::size_t>(127, c.block);
    for (const std::vector<std::size_t>& pattern :
         {std::vector<std::size_t>{1}, {c.block}, {c.block / 3 + 1, odd, 1}}) {
      Convolver conv(h, c.block);
      worst_error(run_pieces(conv, x, pattern), x, h);
    }
  }
}

TEST(Convolver, ShapeFollowsResponseLength) {
  struct Case {
    std::size_t len;
    std::size_t partitions;
    std::size_t late_partitions;
  };
  const Case cases[] = {
      {0, 1, 0},
      {1, 1, 0},
      {kBlock, 1, 0},
      {kBlock + 1, 2, 0},
      {24 * kBlock - 1, 24, 0},
      {24 * kBlock, 16, 1},
      {24 * kBlock + 1, 16, 2},
      {32 * kBlock, 16, 2},
  };
  for (const Case& c : cases) {
    const std::vector<float> h(c.len, 0.5f);
    const Convolver conv = Convolver::with_late(h, kBlock, 3);
    EXPECT_EQ(conv.partitions(), c.partitions) << c.len;
    EXPECT_EQ(conv.late_partitions(), c.late_partitions) << c.len;
    EXPECT_EQ(conv.has_late(), c.late_partitions > 0) << c.len;
  }
}

TEST(Convolver, UnitImpulseResponsePassesInputThrough) {
  const std::vector<float> h = {1.0f};
  const std::vector<float> x = noise(5000, 3);
  Convolver pieces(h, kBlock);
  // The direct part multiplies by exactly 1 and adds exact zeros: no rounding at all.
  EXPECT_EQ(run_pieces(pieces, x, {1, 128, 1000}), x);
  Convolver blocks(h, kBlock);
  const std::vector<float> y = run_blocks(blocks, x);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-6f) << i;
}

TEST(Convolver, EmptyResponseGivesSilence) {
  Convolver blocks(std::span<const float>{}, kBlock);
  Convolver pieces = Convolver::with_late(std::span<const float>{}, kBlock, 0);
  const std::vector<float> x = noise(4 * kBlock, 5);
  for (float v : run_blocks(blocks, x)) ASSERT_EQ(v, 0.0f);
  for (float v : run_pieces(pieces, x, {300})) ASSERT_EQ(v, 0.0f);
}

TEST(Convolver, BlockModeEqualsPieceMode) {
  const std::vector<float> h = decaying_response(30 * kBlock + 100, 11);
  const std::vector<float> x = bursty_input(120 * kBlock, h.size(), 12);
  Convolver blocks = Convolver::with_late(h, kBlock, 0);
  const std::vector<float> yb = run_blocks(blocks, x);
  double peak = 0.0;
  for (float v : yb) peak = std::max(peak, std::abs(static_cast<double>(v)));
  for (const std::vector<std::size_t>& pattern :
       {std::vector<std::size_t>{1}, {128}, {1000}, {1024}, {5, 1019, 1024, 700, 1}}) {
    Convolver pieces = Convolver::with_late(h, kBlock, 0);
    const std::vector<float> yp = run_pieces(pieces, x, pattern);
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<double>(yp[i]) - yb[i]));
    }
    EXPECT_LE(worst, 1e-5 * peak) << "pieces of " << pattern[0];
  }
}

TEST(Convolver, StageMovesWorkButNotOutput) {
  const std::vector<float> h = decaying_response(40 * kBlock, 21);
  const std::vector<float> x = bursty_input(100 * kBlock, h.size(), 22);
  std::vector<float> first;
  for (unsigned stage = 0; stage < 5; ++stage) {
    Convolver conv = Convolver::with_late(h, kBlock, stage);
    const std::vector<float> y = run_pieces(conv, x, {128});
    if (stage == 0) {
      first = y;
    } else {
      EXPECT_EQ(y, first) << "stage " << stage;
    }
  }
}

TEST(ConvolverKernels, Avx2AndPortableGiveTheSameBits) {
  if (conv_best_kernel() != ConvKernel::kAvx2) GTEST_SKIP() << "no AVX2 on this processor";
  Rng r(5);
  auto draw = [&] {
    // Mixed magnitudes, including subnormal and huge values, so rounding differences would show.
    const double u = r.uniform();
    const double mag = u < 0.1 ? 1e-40 : (u < 0.2 ? 1e30 : 1.0);
    return static_cast<float>((2.0 * r.uniform() - 1.0) * mag);
  };
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 128, 255, 1024, 1025,
                        8193}) {
    // Three products of split spectra of n bins (the imaginary parts from n on) in one pass, and
    // one at a time: all the same bits.
    constexpr std::size_t kProducts = 3;
    std::vector<float> a[kProducts], b[kProducts], acc(2 * n);
    const float* pa[kProducts];
    const float* pb[kProducts];
    for (std::size_t j = 0; j < kProducts; ++j) {
      a[j].resize(2 * n);
      b[j].resize(2 * n);
      for (std::size_t i = 0; i < 2 * n; ++i) {
        a[j][i] = draw();
        b[j][i] = draw();
      }
      pa[j] = a[j].data();
      pb[j] = b[j].data();
    }
    for (auto& v : acc) v = draw();
    auto acc2 = acc;
    auto acc_one_by_one = acc;
    mac_portable(acc.data(), pa, pb, kProducts, n, n);
    mac_avx2(acc2.data(), pa, pb, kProducts, n, n);
    for (std::size_t j = 0; j < kProducts; ++j) {
      mac_avx2(acc_one_by_one.data(), pa + j, pb + j, 1, n, n);
    }
    EXPECT_TRUE(n == 0 || std::memcmp(acc.data(), acc2.data(), 2 * n * sizeof(float)) == 0) << n;
    EXPECT_TRUE(n == 0 ||
                std::memcmp(acc.data(), acc_one_by_one.data(), 2 * n * sizeof(float)) == 0)
        << n;
    // The direct part over n outputs, with tap counts around the vector widths.
    for (std::size_t taps : {1, 7, 128, 1024}) {
      std::vector<float> x(taps + n), h(taps), y1(n), y2(n);
      for (auto& v : x) v = draw();
      for (auto& v : h) v = draw();
      fir_portable(y1.data(), x.data() + taps, h.data(), taps, n);
      fir_avx2(y2.data(), x.data() + taps, h.data(), taps, n);
      EXPECT_TRUE(n == 0 || std::memcmp(y1.data(), y2.data(), n * sizeof(float)) == 0)
          << n << " outputs, " << taps << " taps";
      if (__builtin_cpu_supports("avx512f")) {
        fir_avx512(y2.data(), x.data() + taps, h.data(), taps, n);
        EXPECT_TRUE(n == 0 || std::memcmp(y1.data(), y2.data(), n * sizeof(float)) == 0)
            << n << " outputs, " << taps << " taps, AVX-512";
      }
    }
  }

  const std::vector<float> h = decaying_response(30 * kBlock, 31);
  const std::vector<float> x = bursty_input(80 * kBlock, h.size(), 32);
  Convolver fast_blocks = Convolver::with_late(h, kBlock, 1);
  Convolver plain_blocks = Convolver::with_late(h, kBlock, 1);
  plain_blocks.set_kernel(ConvKernel::kPortable);
  EXPECT_EQ(run_blocks(fast_blocks, x), run_blocks(plain_blocks, x));
  Convolver fast_pieces = Convolver::with_late(h, kBlock, 1);
  Convolver plain_pieces = Convolver::with_late(h, kBlock, 1);
  plain_pieces.set_kernel(ConvKernel::kPortable);
  EXPECT_EQ(run_pieces(fast_pieces, x, {128, 1000}), run_pieces(plain_pieces, x, {128, 1000}));
}

TEST(Convolver, SilentInputCostsNoTransformWork) {
  const std::vector<float> h = decaying_response(5 * kBlock, 41);  // P = 5
  const std::vector<float> sound = noise(kBlock, 42);
  const std::vector<float> quiet(kBlock, 0.0f);
  std::vector<float> y(kBlock);

  Convolver conv(h, kBlock);
  const std::size_t p = conv.partitions();
  ASSERT_EQ(p, 5u);
  conv.process(sound, y);
  EXPECT_TRUE(conv.busy());
  // Per silent block after the sound: transforms done, and whether the output may be non-zero.
  // The first silent window still holds the sound (forward + inverse); later windows are all
  // zero and are only marked (inverse only) while products remain; from block P+2 on, nothing.
  std::vector<std::uint64_t> transforms;
  for (std::size_t k = 1; k <= p + 4; ++k) {
    const ConvWork before = conv.work();
    conv.process(quiet, y);
    transforms.push_back(conv.work().transforms - before.transforms);
    if (k >= p + 1) {
      for (float v : y) ASSERT_EQ(v, 0.0f) << "silent block " << k;
    }
  }
  const std::vector<std::uint64_t> expected = {2, 1, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(transforms, expected);
  EXPECT_FALSE(conv.busy());
  const ConvWork idle = conv.work();
  for (int k = 0; k < 50; ++k) conv.process(quiet, y);
  EXPECT_EQ(conv.work().transforms, idle.transforms);
  EXPECT_EQ(conv.work().products, idle.products);
}

TEST(Convolver, TailEndsInExactZerosAndThenCostsNothing) {
  struct Case {
    const char* name;
    std::size_t response_len;
    bool pieces;
  };
  const Case cases[] = {
      {"plain, blocks", 10 * kBlock, false},
      {"plain, pieces", 10 * kBlock, true},
      {"late stage, blocks", 40 * kBlock + 5, false},
      {"late stage, pieces", 40 * kBlock + 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> h = decaying_response(c.response_len, 51);
    std::vector<float> x = noise(3 * kBlock + 77, 52);
    x.resize(x.size() + c.response_len + 40 * kBlock, 0.0f);
    Convolver conv = Convolver::with_late(h, kBlock, 2);
    // Stop at the first block boundary where the convolver reports itself idle.
    std::vector<float> y(kBlock);
    std::size_t i = 0;
    std::size_t idle_at = 0;
    const std::size_t step = c.pieces ? 128 : kBlock;
    for (; i + step <= x.size(); i += step) {
      if (c.pieces) {
        conv.process_chunk(std::span<const float>(x).subspan(i, step),
                           std::span<float>(y).first(step));
      } else {
        conv.process(std::span<const float>(x).subspan(i, step), y);
      }
      if (i > 3 * kBlock + 77 + c.response_len) {
        // Only transform round-off remains until the countdowns run out.
        for (std::size_t k = 0; k < step; ++k) ASSERT_LT(std::abs(y[k]), 1e-5f) << "at " << i;
      }
      if (!conv.busy()) {
        idle_at = i + step;
        break;
      }
    }
    ASSERT_NE(idle_at, 0u) << "never fell idle";
    // Idle no later than the tail plus the last late period and the countdown.
    EXPECT_LE(idle_at, 3 * kBlock + 77 + c.response_len + 25 * kBlock);
    const ConvWork before = conv.work();
    const std::vector<float> quiet(kBlock, 0.0f);
    for (int k = 0; k < 100; ++k) {
      if (c.pieces) {
        conv.process_chunk(std::span<const float>(quiet).first(300), std::span<float>(y).first(300));
      } else {
        conv.process(quiet, y);
      }
      for (float v : y) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(conv.work().transforms, before.transforms);
    EXPECT_EQ(conv.work().products, before.products);
    EXPECT_FALSE(conv.busy());
  }
}

TEST(Convolver, NanCountsAsSound) {
  const std::vector<float> h = decaying_response(3 * kBlock, 61);
  for (bool pieces : {false, true}) {
    Convolver conv = Convolver::with_late(h, kBlock, 0);
    std::vector<float> x(kBlock, 0.0f);
    std::vector<float> y(kBlock);
    for (int k = 0; k < 10; ++k) {
      pieces ? conv.process_chunk(x, y) : conv.process(x, y);
    }
    ASSERT_FALSE(conv.busy());
    x[500] = std::numeric_limits<float>::quiet_NaN();
    pieces ? conv.process_chunk(x, y) : conv.process(x, y);
    EXPECT_TRUE(conv.busy()) << pieces;
    EXPECT_TRUE(std::any_of(y.begin(), y.end(), [](float v) { return std::isnan(v); })) << pieces;
  }
}

TEST(Convolver, RestForgetsEarlierSound) {
  const std::vector<float> h = decaying_response(30 * kBlock, 71);
  const std::vector<float> before = noise(9 * kBlock + 300, 72);
  const std::vector<float> after = noise(40 * kBlock, 73);

  // Block mode: bit for bit the output of a new convolver.
  Convolver used = Convolver::with_late(h, kBlock, 0);
  // One whole late period, so the late stage's periods stay where a new convolver has them
  // (its round-off depends on them), while both ring positions differ from a new one's.
  run_blocks(used, std::vector<float>(before.begin(), before.begin() + 8 * kBlock));
  used.rest();
  EXPECT_FALSE(used.busy());
  Convolver fresh = Convolver::with_late(h, kBlock, 0);
  EXPECT_EQ(run_blocks(used, after), run_blocks(fresh, after));

  // Piece mode, resting mid-block: the convolution of the new input alone.
  Convolver pieces = Convolver::with_late(h, kBlock, 0);
  run_pieces(pieces, before, {300});
  pieces.rest();
  const std::vector<float> y = run_pieces(pieces, after, {128, 1000});
  const double eh = energy(h);
  for (std::size_t n : check_points(after.size())) {
    const Reference ref = direct_at(after, h, n);
    ASSERT_NEAR(y[n], ref.value, 1e-5 * std::sqrt(eh * ref.input_power) + 1e-12) << n;
  }
}

TEST(Convolver, ProcessingAllocatesNothing) {
  const std::vector<float> h = decaying_response(40 * kBlock, 91);
  const std::vector<float> x = bursty_input(60 * kBlock, h.size(), 92);
  Convolver blocks = Convolver::with_late(h, kBlock, 1);
  Convolver pieces = Convolver::with_late(h, kBlock, 3);
  std::vector<float> y(x.size());
  AllocationCount allocations;
  for (std::size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
    blocks.process(std::span<const float>(x).subspan(i, kBlock),
                   std::span<float>(y).subspan(i, kBlock));
  }
  for (std::size_t i = 0, k = 0; i < x.size(); ++k) {
    const std::size_t n = std::min<std::size_t>(k % 3 == 0 ? 1000 : 77, x.size() - i);
    pieces.process_chunk(std::span<const float>(x).subspan(i, n), std::span<float>(y).subspan(i, n));
    i += n;
  }
  blocks.rest();
  pieces.rest();
  EXPECT_EQ(allocations.count(), 0u);
}

TEST(ConvolverDeath, BadSizesStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<float> h(10, 1.0f);
  EXPECT_DEATH(Convolver(h, 0), "block length is 0");
  Convolver conv(h, 16);
  std::vector<float> x(17), y(17);
  EXPECT_DEATH(conv.process_chunk(x, y), "piece");
  EXPECT_DEATH(conv.process(std::span<const float>(x).first(8), y), "block");
}

// An independent engine: sox's FFT-based fir effect on the same data. It writes as many samples
// as it reads and drops the first (taps - 1) / 2 outputs as delay compensation, so its input is
// padded with that many zeros in front and with a response length behind.
TEST(Convolver, AgreesWithSoxFir) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
  const std::vector<float> h = decaying_response(2 * 4801 + 1, 81);  // odd, about 0.2 s
  std::vector<float> hs(h);
  for (auto& v : hs) v *= 0.05f;  // keep sox's fixed-point samples away from full scale
  const std::vector<float> x = noise(48000, 82, 0.2);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("conv_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::size_t delay = (hs.size() - 1) / 2;
  {
    std::ofstream coefs(dir / "coefs.txt");
    coefs.precision(9);
    for (float v : hs) coefs << v << "\n";
    std::vector<float> padded(delay, 0.0f);
    padded.insert(padded.end(), x.begin(), x.end());
    padded.resize(padded.size() + hs.size(), 0.0f);
    std::ofstream raw(dir / "in.f32", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(padded.data()),
              static_cast<std::streamsize>(padded.size() * sizeof(float)));
  }
  const std::string cmd = "sox -t f32 -r 48000 -c 1 '" + (dir / "in.f32").string() +
                          "' -t f32 '" + (dir / "out.f32").string() + "' fir '" +
                          (dir / "coefs.txt").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<float> sox_out(delay + x.size() + hs.size());
  {
    std::ifstream raw(dir / "out.f32", std::ios::binary);
    raw.read(reinterpret_cast<char*>(sox_out.data()),
             static_cast<std::streamsize>(sox_out.size() * sizeof(float)));
    ASSERT_EQ(static_cast<std::size_t>(raw.gcount()), sox_out.size() * sizeof(float));
  }
  std::filesystem::remove_all(dir);

  Convolver conv(hs, kBlock);
  std::vector<float> padded(x);
  padded.resize(x.size() + hs.size() - 1, 0.0f);
  const std::vector<float> y = run_pieces(conv, padded, {128, 1000, 1});
  double peak = 0.0;
  double worst = 0.0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    peak = std::max(peak, std::abs(static_cast<double>(y[n])));
    worst = std::max(worst, std::abs(static_cast<double>(y[n]) - sox_out[n]));
  }
  EXPECT_GT(peak, 0.05);
  EXPECT_LT(worst, 1e-5 * peak);
}

}  // namespace
}  // namespace melvark
