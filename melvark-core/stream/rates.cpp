#include "melvark-core/stream/rates.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "melvark-core/stream/phasors.h"

namespace melvark {

namespace {

// The half-band interpolators, written by tools/halfband_tables.py. Step k's table holds the M
// distinct side taps w[j] of a filter of 4M - 1 taps, doubled for the interpolator's gain of 2:
// between input samples a - 1 and a the output is sum over j of w[j] * (x[a + j] + x[a - 1 - j]).
// Step 1: band 0.8, 83 taps, beta 12.8, ripple -123.9 dB.
constexpr std::array<float, 21> kStep1Taps = {
    0x1.44c286p-1f,   -0x1.a4843p-3f,  0x1.dbd12ep-4f,   -0x1.3707eap-4f, 0x1.ad7536p-5f,
    -0x1.2e3e94p-5f,  0x1.a9de72p-6f,  -0x1.2901a4p-6f,  0x1.96dd4ap-7f,  -0x1.0ff2d8p-7f,
    0x1.60b228p-8f,   -0x1.b9269ap-9f, 0x1.08569ap-9f,   -0x1.2d223p-10f, 0x1.42d4eep-11f,
    -0x1.413d8cp-12f, 0x1.22c242p-13f, -0x1.cf621cp-15f, 0x1.3205d6p-16f, -0x1.225d42p-18f,
    0x1.9899dap-22f,
};
// Step 2: band 0.6, 43 taps, beta 13.1, ripple -127.3 dB.
constexpr std::array<float, 11> kStep2Taps = {
    0x1.4153cap-1f,  -0x1.7df68ap-3f,  0x1.6b2f38p-4f,  -0x1.6af60ep-5f,
    0x1.58d4d4p-6f,  -0x1.2787f6p-7f,  0x1.b47f72p-9f,  -0x1.05eef2p-10f,
    0x1.ce3144p-13f, -0x1.d9d136p-16f, 0x1.2b01e8p-21f,
};
// Step 3: band 0.5, 35 taps, beta 13.3, ripple -127.5 dB.
constexpr std::array<float, 9> kStep3Taps = {
    0x1.3ecf68p-1f, -0x1.6395ccp-3f, 0x1.285bb4p-4f,   -0x1.e02f7p-6f, 0x1.4f8818p-7f,
    -0x1.71ee9p-9f, 0x1.1c03d8p-11f, -0x1.cbb88ap-15f, 0x1.30c16p-21f,
};
// Step 4: band 0.4, 31 taps, beta 14.1, ripple -134.6 dB.
constexpr std::array<float, 8> kStep4Taps = {
    0x1.3c3e06p-1f, -0x1.4a4866p-3f,  0x1.dfe056p-5f,  -0x1.36fbbcp-6f,
    0x1.35ae12p-8f, -0x1.950c54p-11f, 0x1.f5aa4ep-15f, -0x1.3fc52ap-22f,
};

struct Taps {
  const float* w;
  std::size_t m;
};
constexpr std::array<Taps, kRateSteps + 1> kTaps = {{
    {nullptr, 0},
    {kStep1Taps.data(), kStep1Taps.size()},
    {kStep2Taps.data(), kStep2Taps.size()},
    {kStep3Taps.data(), kStep3Taps.size()},
    {kStep4Taps.data(), kStep4Taps.size()},
}};

// Floor and ceiling of x / 2^k for signed x.
int64_t floor_shift(int64_t x, std::size_t k) { return x >> k; }
uint64_t ceil_shift(uint64_t x, std::size_t k) { return (x + ((uint64_t{1} << k) - 1)) >> k; }

// The filtered outputs of one bus: acc[i] = sum over j of w[j] * (u[i + j] + v[i - j]), formed
// for each i as w[0] * (u + v) and then each further tap added in turn, eight outputs at a time
// (four without AVX2) with the very operations of one at a time, so the same bits.
template <int W>
inline void half_band_lanes(float* __restrict acc, const float* u, const float* v, const float* w,
                            int64_t m, std::size_t count, std::size_t& i) {
  typedef float Lanes __attribute__((vector_size(W * 4)));
  for (; i + W <= count; i += W) {
    Lanes p, q;
    std::memcpy(&p, u + i, sizeof p);
    std::memcpy(&q, v + i, sizeof q);
    Lanes a = w[0] * (p + q);
    for (int64_t j = 1; j < m; ++j) {
      std::memcpy(&p, u + i + j, sizeof p);
      std::memcpy(&q, v + i - j, sizeof q);
      a += w[j] * (p + q);
    }
    std::memcpy(acc + i, &a, sizeof a);
  }
}

__attribute__((target("avx2"))) void half_band_avx2(float* __restrict acc, const float* u,
                                                    const float* v, const float* w, int64_t m,
                                                    std::size_t count, std::size_t& i) {
  half_band_lanes<8>(acc, u, v, w, m, count, i);
}

// u points at x[a], v at x[a - 1] for the first output; the taps reach u[i + j] and v[i - j].
void half_band(float* __restrict acc, const float* u, const float* v, const float* w, int64_t m,
               std::size_t count) {
  static const bool avx2 = osc_has_avx2();
  std::size_t i = 0;
  if (avx2) half_band_avx2(acc, u, v, w, m, count, i);
  half_band_lanes<4>(acc, u, v, w, m, count, i);
  for (; i < count; ++i) {
    float a = w[0] * (u[i] + v[i]);
    for (int64_t j = 1; j < m; ++j) {
      a += w[j] * (u[i + j] + v[static_cast<int64_t>(i) - j]);  // v's history lies before it
    }
    acc[i] = a;
  }
}

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "rate ladder: %s\n", what);
  std::abort();
}

}  // namespace

double rate_band_hz(std::size_t k, double sample_rate) {
  return kRateBand[k] * sample_rate / static_cast<double>(uint64_t{2} << k);
}

std::size_t rate_step_for(double freq_hz, double sample_rate) {
  const double f = std::abs(freq_hz);
  std::size_t k = 0;
  while (k < kRateSteps && f <= rate_band_hz(k + 1, sample_rate)) ++k;
  return k;
}

RateLadder::RateLadder(std::size_t buses, std::size_t max_frames, std::size_t stepped_from)
    : buses_(buses), first_stepped_(stepped_from), max_frames_(max_frames) {
  if (stepped_from > buses) misuse("stepped buses beyond the buses");
  // Step k's interpolator delays by its centre, 2M - 1 samples of the level above, that is
  // (2M - 1) * 2^(k - 1) frames; a level's own input waits for every deeper step's delay.
  for (std::size_t k = kRateSteps; k >= 1; --k) {
    latency_ += (2 * kTaps[k].m - 1) << (k - 1);
  }
  for (std::size_t k = 0; k <= kRateSteps; ++k) {
    Level& level = levels_[k];
    std::size_t ahead_frames = 0;
    for (std::size_t j = k + 1; j <= kRateSteps; ++j)
      ahead_frames += (2 * kTaps[j].m - 1) << (j - 1);
    level.ahead = ahead_frames >> k;
    level.history = k == 0 ? 0 : 2 * kTaps[k].m;
    const std::size_t call = ceil_shift(max_frames, k) + 1;
    // Room for a few calls beyond the history and the samples placed ahead, so that the kept
    // samples move to the front only every few calls.
    level.capacity = level.history + level.ahead + 4 * call + 64;
    level.data.assign(level_buses(k) * level.capacity, 0.0f);
    input_room_[k] = k == 0 ? 0 : call;
  }
  std::size_t at = 0;
  for (std::size_t k = 1; k <= kRateSteps; ++k) {
    input_at_[k] = at;
    at += level_buses(k) * input_room_[k];
  }
  inputs_.assign(at, 0.0f);
  scratch_.assign(ceil_shift(max_frames, 1) + 2, 0.0f);
}

void RateLadder::start(uint64_t clock) {
  for (std::size_t k = 0; k <= kRateSteps; ++k) {
    Level& level = levels_[k];
    std::fill(level.data.begin(), level.data.end(), 0.0f);
    level.base = static_cast<int64_t>(ceil_shift(clock, k)) - static_cast<int64_t>(level.history);
    level.live_from = level.live_to = 0;
  }
  started_ = true;
}

// Keeps the history before `first` and the samples placed ahead of it, moving them to the front
// when the call's samples would not fit behind them.
void RateLadder::make_room(std::size_t k) {
  Level& level = levels_[k];
  const auto first = static_cast<int64_t>(first_[k]);
  if (static_cast<int64_t>(end_[k] + level.ahead) - level.base <=
      static_cast<int64_t>(level.capacity)) {
    return;
  }
  const int64_t new_base = first - static_cast<int64_t>(level.history);
  const auto shift = static_cast<std::size_t>(new_base - level.base);
  const std::size_t keep = level.history + level.ahead;
  for (std::size_t b = 0; b < level_buses(k); ++b) {
    float* d = level.data.data() + b * level.capacity;
    std::copy(d + shift, d + shift + keep, d);
    std::fill(d + keep, d + level.capacity, 0.0f);
  }
  level.base = new_base;
}

void RateLadder::begin(uint64_t clock, std::size_t n) {
  if (n > max_frames_) misuse("a call longer than the frames reserved");
  if (!started_ || clock != clock_ + n_) start(clock);
  clock_ = clock;
  n_ = n;
  for (std::size_t k = 0; k <= kRateSteps; ++k) {
    first_[k] = ceil_shift(clock, k);
    end_[k] = ceil_shift(clock + n, k);
    make_room(k);
  }
  for (std::size_t k = 1; k <= kRateSteps; ++k) {
    const std::size_t count = end_[k] - first_[k];
    for (std::size_t b = 0; b < level_buses(k); ++b) {
      std::fill_n(inputs_.data() + input_at_[k] + b * input_room_[k], count, 0.0f);
    }
  }
}

std::span<float> RateLadder::input(std::size_t k, std::size_t b) {
  if (b < first_stepped_ || b >= buses_) misuse("an input of a bus without steps");
  b -= first_stepped_;
  return {inputs_.data() + input_at_[k] + b * input_room_[k], end_[k] - first_[k]};
}

// Places step k's inputs `ahead` samples late in its level, noting where they are non-zero.
void RateLadder::add_inputs(std::size_t k) {
  Level& level = levels_[k];
  const std::size_t count = end_[k] - first_[k];
  std::size_t lo = count, hi = 0;
  for (std::size_t b = 0; b < level_buses(k); ++b) {
    const float* in = inputs_.data() + input_at_[k] + b * input_room_[k];
    std::size_t i = 0;
    while (i < count && in[i] == 0.0f) ++i;
    if (i == count) continue;
    std::size_t j = count;
    while (in[j - 1] == 0.0f) --j;
    lo = std::min(lo, i);
    hi = std::max(hi, j);
    float* d = level.data.data() + b * level.capacity +
               (static_cast<int64_t>(first_[k] + level.ahead) - level.base);
    for (std::size_t s = i; s < j; ++s) d[s] += in[s];
  }
  if (lo >= hi) return;
  const int64_t from = static_cast<int64_t>(first_[k] + level.ahead + lo);
  const int64_t to = static_cast<int64_t>(first_[k] + level.ahead + hi);
  level.widen_live(from, to);
}

// Brings level k up by one step into level k - 1 for the call's samples there, unless every
// sample the interpolator reads is zero.
void RateLadder::interpolate(std::size_t k) {
  ran_[k] = false;
  Level& level = levels_[k];
  Level& above = levels_[k - 1];
  const auto n0 = static_cast<int64_t>(first_[k - 1]);
  const auto n1 = static_cast<int64_t>(end_[k - 1]);
  if (n0 >= n1 || level.live_from >= level.live_to) return;
  const auto m = static_cast<int64_t>(kTaps[k].m);
  const int64_t read_lo = floor_shift(n0, 1) - 2 * m + 1;
  const int64_t read_hi = floor_shift(n1 - 1, 1);
  if (level.live_to <= read_lo) {  // everything non-zero has passed
    level.live_from = level.live_to = 0;
    return;
  }
  if (level.live_from > read_hi) return;
  ran_[k] = true;
  const float* w = kTaps[k].w;
  // Output n stands between input samples a - 1 and a with a = floor(n / 2) - m + 1: an odd n
  // falls on sample a itself, an even one is filtered.
  const int64_t e0 = (n0 + 1) >> 1, e1 = (n1 + 1) >> 1;  // even outputs n = 2p, p in [e0, e1)
  const auto evens = static_cast<std::size_t>(e1 - e0);
  // The output rate's level holds every bus, the steps only the stepped ones.
  const std::size_t up = k == 1 ? first_stepped_ : 0;
  for (std::size_t b = 0; b < level_buses(k); ++b) {
    const float* x = level.data.data() + b * level.capacity - level.base;
    float* y = above.data.data() + (up + b) * above.capacity - above.base;
    float* __restrict acc = scratch_.data();
    half_band(acc, x + (e0 - m + 1), x + (e0 - m), w, m, evens);
    for (std::size_t i = 0; i < evens; ++i) y[2 * (e0 + static_cast<int64_t>(i))] += acc[i];
    for (int64_t n = n0 | 1; n < n1; n += 2) y[n] += x[(n >> 1) - m + 1];
  }
  above.widen_live(n0, n1);
}

void RateLadder::finish(std::span<float* const> out) {
  if (out.size() < buses_) misuse("fewer output buses than the ladder has");
  // Every input first, then the steps from the deepest up: each sample of a level is its input
  // plus the level below, added in that order whatever the calls.
  for (std::size_t k = 1; k <= kRateSteps; ++k) add_inputs(k);
  Level& top = levels_[0];
  for (std::size_t b = 0; b < buses_; ++b) {
    float* d =
        top.data.data() + b * top.capacity + (static_cast<int64_t>(clock_ + top.ahead) - top.base);
    std::copy_n(out[b], n_, d);
  }
  for (std::size_t k = kRateSteps; k >= 1; --k) interpolate(k);
  for (std::size_t b = 0; b < buses_; ++b) {
    const float* d = top.data.data() + b * top.capacity + (static_cast<int64_t>(clock_) - top.base);
    std::copy_n(d, n_, out[b]);
  }
}

bool RateLadder::holds_sound() const {
  if (!started_) return false;
  for (std::size_t k = 1; k <= kRateSteps; ++k) {
    if (levels_[k].live_from < levels_[k].live_to) return true;
  }
  const Level& top = levels_[0];
  const int64_t from = static_cast<int64_t>(clock_ + n_) - top.base;
  for (std::size_t b = 0; b < buses_; ++b) {
    const float* d = top.data.data() + b * top.capacity + from;
    for (std::size_t i = 0; i < top.ahead; ++i) {
      if (d[i] != 0.0f) return true;
    }
  }
  return false;
}

}  // namespace melvark
