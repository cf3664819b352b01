/*
 * Turns an instrument's direct, body, knock and sympathetic signals into one stereo output by
 * mixing them once per microphone, each with its own balance, filters and width, and one of them
 * with early reflections. `from_params` picks the microphones and sizes the buffers; `process`
 * then mixes, filters, widens and reflects per microphone, sums by normalised level and applies
 * the overall width and presence last. Filter sections of several microphones run side by side as
 * lanes where the processor has AVX2, and one after another elsewhere. Filter states and
 * reflection lines carry over between calls, so a stream's blocks must be passed in order.
 */
#include "melvark-core/stream/mics.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "melvark-core/cast.h"
#include "melvark-core/base/params.h"
#include "melvark-core/rng.h"
#include "melvark-core/stream/transpose.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

// A second-order recursive filter in transposed direct form II, working in place. The two state
// values are all its memory, so a signal cut into blocks comes out as it would in one run.
void Biquad::run(std::span<float> buffer) {
  // Local copies spare a reload per sample: a write to the buffer could otherwise alias the float
  // members.
  float z1 = s1, z2 = s2;
  for (float& v : buffer) {
    const float x = v;
    const float y = b0 * x + z1;
    // z1 must take the old z2 before the next line replaces it.
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    v = y;
  }
  s1 = z1;
  s2 = z2;
}

namespace mics {
namespace {

// Dividing by a0 makes the leading feedback coefficient 1, so it need not be stored. The division
// is done in double and only the result is rounded to float.
Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  Biquad q;
  q.b0 = static_cast<float>(b0 / a0);
  q.b1 = static_cast<float>(b1 / a0);
  q.b2 = static_cast<float>(b2 / a0);
  q.a1 = static_cast<float>(a1 / a0);
  q.a2 = static_cast<float>(a2 / a0);
  return q;
}

struct Design {
  double a, cw, sw;
};

// `a` is the square root of the linear gain, and the filters reach a². For +4 dB, a = 10^0.1 ≈
// 1.259 and a² ≈ 1.585, which is +4 dB again.
Design design(double f0_hz, double gain_db, double sample_rate) {
  const double w0 = 2.0 * std::numbers::pi * f0_hz / sample_rate;
  return {pmath::pow(10.0, gain_db / 40.0), pmath::cos(w0), pmath::sin(w0)};
}

// The frames every job can supply, 0 without jobs. A longer buffer keeps its tail unprocessed.
std::size_t shortest(std::span<const Job> jobs) {
  std::size_t n = jobs.empty() ? 0 : jobs[0].length;
  for (const Job& j : jobs) n = std::min(n, j.length);
  return n;
}

// One section per lane.
struct Lanes {
  __m256 b0, b1, b2, a1, a2, s1, s2;
};

// s1 is updated from the old s2, as in the scalar filter. Grouping the terms differently would
// round differently and break the match with it.
__attribute__((target("avx2"))) inline __m256 step(Lanes& q, __m256 x) {
  const __m256 y = _mm256_add_ps(_mm256_mul_ps(q.b0, x), q.s1);
  q.s1 = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(q.b1, x), _mm256_mul_ps(q.a1, y)), q.s2);
  q.s2 = _mm256_sub_ps(_mm256_mul_ps(q.b2, x), _mm256_mul_ps(q.a2, y));
  return y;
}

}  // namespace

// Gain is 1 at 0 Hz and a² at half the sample rate. At 0 dB numerator and denominator are equal,
// so the signal passes unchanged.
Biquad high_shelf(double f0_hz, double gain_db, double sample_rate) {
  const auto [a, c, s] = design(f0_hz, gain_db, sample_rate);
  const double alpha = s / 2.0 * std::sqrt(2.0);
  const double ra = 2.0 * std::sqrt(a) * alpha;
  return normalised(a * ((a + 1) + (a - 1) * c + ra), -2.0 * a * ((a - 1) + (a + 1) * c),
                    a * ((a + 1) + (a - 1) * c - ra), (a + 1) - (a - 1) * c + ra,
                    2.0 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - ra);
}

// The high shelf mirrored in frequency: the cosine changes sign, and so do the middle
// coefficients. Gain is a² at 0 Hz and 1 at half the sample rate.
Biquad low_shelf(double f0_hz, double gain_db, double sample_rate) {
  const auto [a, c, s] = design(f0_hz, gain_db, sample_rate);
  const double alpha = s / 2.0 * std::sqrt(2.0);
  const double ra = 2.0 * std::sqrt(a) * alpha;
  return normalised(a * ((a + 1) - (a - 1) * c + ra), 2.0 * a * ((a - 1) - (a + 1) * c),
                    a * ((a + 1) - (a - 1) * c - ra), (a + 1) + (a - 1) * c + ra,
                    -2.0 * ((a - 1) + (a + 1) * c), (a + 1) + (a - 1) * c - ra);
}

// Gain is a² at f0 and 1 at both ends of the spectrum; a larger q narrows the bell.
Biquad peak(double f0_hz, double gain_db, double q, double sample_rate) {
  const auto [a, c, s] = design(f0_hz, gain_db, sample_rate);
  const double alpha = s / (2.0 * q);
  return normalised(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c,
                    1.0 - alpha / a);
}

void run_lanes_portable(std::span<const Job> jobs) {
  const std::size_t n = shortest(jobs);
  for (const Job& j : jobs) j.section->run(std::span<float>(j.buffer, n));
}

// Blocks of eight samples of every lane are transposed so that one register holds one sample of
// each job; the recursion then runs lane-wise with the same operations, in the same order, as
// `Biquad::run` (no fused multiply-add), which keeps the results identical.
__attribute__((target("avx2"))) void run_lanes_avx2(std::span<const Job> jobs) {
  if (jobs.empty()) return;
  // The table below has kLanes columns, and a larger batch would write past them.
  if (jobs.size() > kLanes) std::abort();
  const std::size_t n = shortest(jobs);
  const std::size_t lanes = jobs.size();
  // One row per coefficient or state, one column per lane. Columns without a job stay zero, so
  // their lanes yield only zeros.
  alignas(32) float c[7][kLanes] = {};
  for (std::size_t l = 0; l < lanes; ++l) {
    const Biquad& q = *jobs[l].section;
    c[0][l] = q.b0;
    c[1][l] = q.b1;
    c[2][l] = q.b2;
    c[3][l] = q.a1;
    c[4][l] = q.a2;
    c[5][l] = q.s1;
    c[6][l] = q.s2;
  }
  Lanes q{_mm256_loadu_ps(c[0]), _mm256_loadu_ps(c[1]), _mm256_loadu_ps(c[2]),
          _mm256_loadu_ps(c[3]), _mm256_loadu_ps(c[4]), _mm256_loadu_ps(c[5]),
          _mm256_loadu_ps(c[6])};
  std::size_t i = 0;
  // With 20 frames, two rounds cover samples 0 to 15 and the loop after this one takes the last
  // four.
  for (; i + kLanes <= n; i += kLanes) {
    __m256 r[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      r[l] = l < lanes ? _mm256_loadu_ps(jobs[l].buffer + i) : _mm256_setzero_ps();
    }
    // Afterwards r[k] holds sample i + k of each job, so the steps below run in time order. The
    // second transpose restores one register per job.
    transpose_8x8(r);
    for (std::size_t k = 0; k < kLanes; ++k) r[k] = step(q, r[k]);
    transpose_8x8(r);
    for (std::size_t l = 0; l < lanes; ++l) _mm256_storeu_ps(jobs[l].buffer + i, r[l]);
  }
  alignas(32) float x[kLanes];
  for (; i < n; ++i) {
    for (std::size_t l = 0; l < kLanes; ++l) x[l] = l < lanes ? jobs[l].buffer[i] : 0.0f;
    _mm256_storeu_ps(x, step(q, _mm256_loadu_ps(x)));
    for (std::size_t l = 0; l < lanes; ++l) jobs[l].buffer[i] = x[l];
  }
  _mm256_storeu_ps(c[5], q.s1);
  _mm256_storeu_ps(c[6], q.s2);
  // Each job needs a section of its own: states were copied out at the start, so a section listed
  // twice would keep only the later lane's.
  for (std::size_t l = 0; l < lanes; ++l) {
    jobs[l].section->s1 = c[5][l];
    jobs[l].section->s2 = c[6][l];
  }
}

// The processor is asked once and the answer kept. `run_lanes_avx2` may only be called when this
// is true.
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace mics

// Scans the whole line, with 1e-9 (−180 dB against 1.0) as the limit of silence.
bool Reflections::ringing() const {
  return std::any_of(line.begin(), line.end(), [](float v) { return std::fabs(v) > 1e-9f; });
}

namespace {

// Any sample that is not exactly zero; NaN counts as sound.
bool holds_sound(std::span<const float> buffer) {
  for (float v : buffer) {
    if (!(v == 0.0f)) return true;
  }
  return false;
}

// Scales the difference between the channels and keeps their mean: width 0 gives mono, 1 changes
// nothing. For left 1, right 0 and width 1.4, mid is 0.5 and side 0.7, giving 1.2 and −0.2.
void widen(std::span<float> left, std::span<float> right, float width) {
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float mid = (left[i] + right[i]) * 0.5f;
    const float side = (left[i] - right[i]) * 0.5f * width;
    left[i] = mid + side;
    right[i] = mid - side;
  }
}

// The same seed and sample rate give the same taps, as long as the five draws per tap keep their
// order.
Reflections make_reflections(double sample_rate, uint64_t seed) {
  Reflections r;
  Rng rng = Rng::from_state(seed ^ 0x9e3779b9956b02e4ULL);
  uint64_t longest = 0;
  for (std::size_t i = 0; i < r.taps.size(); ++i) {
    const double u1 = rng.uniform(), u2 = rng.uniform(), u3 = rng.uniform(),
                 u4 = rng.uniform(), u5 = rng.uniform();
    // Each tap falls in its own slot of about 2.7 ms, the first starting at 7 ms, so taps are
    // irregular but never bunch up. At 7 ms and 48 kHz the delay is 336 samples and `a` about
    // 0.33.
    const double t = (u1 + static_cast<double>(i)) * 0.038 / 14.0 + 0.007;
    const double a = 0.42 * pmath::exp(-t / 0.03);
    Reflections::Tap& tap = r.taps[i];
    tap.delay = saturate_cast<uint64_t>(std::trunc(t * sample_rate));
    tap.left = static_cast<float>(u2 < 0.5 ? -(a * (0.6 + 0.8 * u3)) : a * (0.6 + 0.8 * u3));
    tap.right = static_cast<float>(u4 < 0.5 ? -(a * (0.6 + 0.8 * u5)) : a * (0.6 + 0.8 * u5));
    longest = std::max(longest, tap.delay);
  }
  // A power of two lets `reflect` wrap with a mask, and it must exceed the longest delay: 2047
  // fits in 2048, while 2048 needs 4096.
  uint64_t length = 1;
  while (length < longest + 1) length <<= 1;
  r.line.assign(length, 0.0f);
  r.position = 0;
  // The line starts out all zeros, which counts as already quiet.
  r.quiet = length;
  return r;
}

void reflect(Reflections& r, std::span<const float> mono, std::span<float> left,
             std::span<float> right) {
  const uint64_t length = r.line.size();
  const std::size_t n = mono.size();
  // After `length` zero samples in a row the line holds only zeros, so silent input can add
  // nothing and the outputs stay as they are.
  if (r.quiet >= length && !holds_sound(mono)) {
    r.position += n;
    return;
  }
  const uint64_t mask = length - 1;
  float* line = r.line.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float x = mono[i];
    line[r.position & mask] = x;
    float sum_left = 0.0f, sum_right = 0.0f;
    for (const Reflections::Tap& tap : r.taps) {
      // The unsigned difference may wrap below zero early on; the mask still finds the right cell,
      // which holds zero until written.
      const float v = line[(r.position - tap.delay) & mask];
      sum_left += tap.left * v;
      sum_right += tap.right * v;
    }
    left[i] += sum_left;
    right[i] += sum_right;
    r.quiet = x == 0.0f ? r.quiet + 1 : 0;
    ++r.position;
  }
}

}  // namespace

std::optional<Mics> Mics::from_params(const Params& resolved, double sample_rate,
                                      std::size_t block_frames, uint64_t seed) {
  const double inside = resolved.value(kMicInside);
  const double player = resolved.value(kMicPlayer);
  const double side = resolved.value(kMicSide);
  const double ambient = resolved.value(kMicAmbient);
  const double width = resolved.value(kMicWidth);
  const double presence = resolved.value(kPresence);
  // With the side microphone alone its level cancels against the normalisation, so no stage is
  // needed. With all levels at 0 a stage is still built, and it outputs silence.
  if (inside == 0.0 && player == 0.0 && ambient == 0.0 && width == 1.0 && presence == 0.0 &&
      side > 0.0) {
    return std::nullopt;
  }

  Mics m;
  const double sr = sample_rate;
  // Left and right get equal coefficients but separate states.
  const auto pair = [](Biquad q) { return std::array<Biquad, 2>{q, q}; };
  if (inside > 0) {
    Mic mic;
    mic.mic_gain = static_cast<float>(inside);
    mic.body = 0.4f;
    mic.knock = 2.0f;
    mic.sympathetic = 1.4f;
    mic.width = 1.4f;
    mic.filters = {pair(mics::high_shelf(3000, 4, sr)), pair(mics::low_shelf(220, -3, sr))};
    m.mics_.push_back(std::move(mic));
  }
  if (player > 0) {
    Mic mic;
    mic.mic_gain = static_cast<float>(player) * 1.0715193f;  // +0.6 dB
    mic.body = 0.8f;
    mic.knock = 1.0f;
    mic.sympathetic = 1.1f;
    mic.width = 0.8f;
    mic.filters = {pair(mics::high_shelf(4000, -1.5, sr)), pair(mics::peak(400, 1, 0.8, sr))};
    m.mics_.push_back(std::move(mic));
  }
  if (side > 0) {
    Mic mic;
    mic.mic_gain = static_cast<float>(side);
    m.mics_.push_back(std::move(mic));
  }
  if (ambient > 0) {
    Mic mic;
    mic.mic_gain = static_cast<float>(ambient) * 0.78523564f;  // -2.1 dB
    mic.body = 1.6f;
    mic.knock = 0.5f;
    mic.sympathetic = 1.5f;
    mic.width = 0.6f;
    mic.filters = {pair(mics::high_shelf(2500, -6, sr)), pair(mics::low_shelf(150, 1.5, sr))};
    mic.reflections = make_reflections(sr, seed);
    m.mics_.push_back(std::move(mic));
  }
  for (std::size_t i = 0; i < m.mics_.size(); ++i) {
    // Allocated here so that `process` need not; `block_frames` is thus the longest call it
    // accepts.
    m.outs_.push_back({std::vector<float>(block_frames, 0.0f),
                       std::vector<float>(block_frames, 0.0f)});
  }
  m.scratch_.assign(block_frames, 0.0f);
  // Levels become shares of their sum: inside 1 and side 1 count half each. A sum of 0 must not be
  // divided by.
  const double sum = inside + player + side + ambient;
  m.norm_ = sum > 0 ? static_cast<float>(1.0 / sum) : 0.0f;
  m.presence_on_ = presence != 0.0;
  if (m.presence_on_) m.presence_filter_ = pair(mics::peak(2500, presence, 0.7, sr));
  m.width_ = static_cast<float>(width);
  return m;
}

void Mics::process(const Sources& in, std::span<float> left, std::span<float> right) {
  const std::size_t n = left.size();
  // Longer calls than the block would write past the stage's buffers.
  if (n > scratch_.size() || right.size() < n || in.direct_left.size() < n ||
      in.direct_right.size() < n || in.body_left.size() < n || in.body_right.size() < n ||
      in.knock.size() < n || in.sympathetic_left.size() < n || in.sympathetic_right.size() < n) {
    std::abort();
  }
  std::fill_n(left.begin(), n, 0.0f);
  std::fill_n(right.begin(), n, 0.0f);

  std::size_t stages = 0;
  for (std::size_t p = 0; p < mics_.size(); ++p) {
    const Mic& mic = mics_[p];
    float* l = outs_[p][0].data();
    float* r = outs_[p][1].data();
    for (std::size_t i = 0; i < n; ++i) {
      const float knock = mic.knock * in.knock[i];
      l[i] = in.direct_left[i] + mic.body * in.body_left[i] + knock +
             mic.sympathetic * in.sympathetic_left[i];
      r[i] = in.direct_right[i] + mic.body * in.body_right[i] + knock +
             mic.sympathetic * in.sympathetic_right[i];
    }
    stages = std::max(stages, mic.filters.size());
  }

  const bool avx2 = mics::has_avx2();
  std::array<mics::Job, mics::kLanes> jobs;
  // Stage k runs for all microphones before stage k + 1, which reads its output in the same
  // buffers. Within a stage the jobs are independent and can share a batch.
  for (std::size_t k = 0; k < stages; ++k) {
    std::size_t count = 0;
    const auto flush = [&] {
      const std::span<const mics::Job> batch(jobs.data(), count);
      if (avx2) {
        mics::run_lanes_avx2(batch);
      } else {
        mics::run_lanes_portable(batch);
      }
      count = 0;
    };
    for (std::size_t p = 0; p < mics_.size(); ++p) {
      Mic& mic = mics_[p];
      if (k >= mic.filters.size()) continue;
      for (std::size_t c = 0; c < 2; ++c) {
        Biquad& section = mic.filters[k][c];
        float* buffer = outs_[p][c].data();
        // Both tests are needed: a section with sound left in its state rings on after its input
        // has gone silent.
        if (section.silent() && !holds_sound({buffer, n})) continue;
        jobs[count++] = {&section, buffer, n};
        if (count == jobs.size()) flush();
      }
    }
    if (count > 0) flush();
  }

  for (std::size_t p = 0; p < mics_.size(); ++p) {
    Mic& mic = mics_[p];
    const std::span<float> l(outs_[p][0].data(), n);
    const std::span<float> r(outs_[p][1].data(), n);
    if (mic.width != 1.0f) widen(l, r, mic.width);
    if (mic.reflections) {
      // The reflections need a mono copy because `reflect` adds to l and r. The mean is untouched
      // by `widen`, so the microphone's width does not alter what feeds them.
      for (std::size_t i = 0; i < n; ++i) scratch_[i] = (l[i] + r[i]) * 0.5f;
      reflect(*mic.reflections, std::span<const float>(scratch_.data(), n), l, r);
    }
    const float factor = mic.mic_gain * norm_;
    for (std::size_t i = 0; i < n; ++i) {
      left[i] += l[i] * factor;
      right[i] += r[i] * factor;
    }
  }

  // This width also acts on the reflections, which the microphone's own width did not touch.
  if (width_ != 1.0f) widen(left.first(n), right.first(n), width_);
  if (presence_on_) {
    for (std::size_t c = 0; c < 2; ++c) {
      const std::span<float> out = (c == 0 ? left : right).first(n);
      if (presence_filter_[c].silent() && !holds_sound(out)) continue;
      presence_filter_[c].run(out);
    }
  }
}

// Only reflection lines count here, so microphones without them never report ringing.
bool Mics::ringing() const {
  return std::any_of(mics_.begin(), mics_.end(), [](const Mic& m) {
    return m.reflections && m.reflections->ringing();
  });
}

}  // namespace melvark
