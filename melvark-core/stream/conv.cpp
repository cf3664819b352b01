/*
 * Convolves a sample stream with a fixed response by cutting the response into partitions and
 * multiplying spectra of overlapping windows (overlap-save). `process` takes whole blocks and puts
 * every partition through transforms; `process_chunk` takes pieces up to a block and covers the
 * first block of taps with a direct filter and short transforms, while later partitions are
 * prepared a block ahead. An optional late stage adds the far end of the response to that output,
 * its work spread over a long period. Silence is tracked throughout by marks and countdowns, so
 * idle parts cost little; those flags must stay in step with the buffers they describe.
 */
#include "melvark-core/stream/conv.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "melvark-core/base/fatal.h"

namespace melvark {

namespace {

using Cx = std::complex<float>;

// The static local runs the lambda once and keeps the answer, so the test costs little in the
// per-stretch dispatch. The init call lets the query work even before static constructors have
// run.
bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
}

// Exact-zero test: a NaN counts as sound.
bool any_sound(const float* x, std::size_t n) {
  // There is no threshold: negative zero compares equal to zero and counts as silence, while the
  // smallest denormal counts as sound. Callers skip work on a false result, so a looser test would
  // change the output.
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != 0.0f) return true;
  }
  return false;
}

// All-zero bytes are 0.0f in IEEE format, so memset can clear the floats; n counts floats, not
// bytes.
void zero(float* x, std::size_t n) { std::memset(x, 0, n * sizeof(float)); }

// Stored spectra are split: the real parts of all bins, then the imaginary parts, each half
// rounded up to whole 32-byte groups so that every half keeps the buffer's alignment. The
// multiply-accumulate then needs no shuffles; the transforms' interleaved spectra are converted
// once per transform, not once per product.
std::size_t spectrum_stride(std::size_t bins) { return (bins + 7) / 8 * 8; }

// `stride` is the distance from the real half to the imaginary half and must be at least `bins`.
// With 257 bins it is 264, so bin 0's imaginary part lands at out[264] and the seven padding
// floats of each half are left untouched.
void split_spectrum(const Cx* in, float* out, std::size_t bins, std::size_t stride) {
  for (std::size_t k = 0; k < bins; ++k) {
    out[k] = in[k].real();
    out[stride + k] = in[k].imag();
  }
}

void join_spectrum(const float* in, Cx* out, std::size_t bins, std::size_t stride) {
  for (std::size_t k = 0; k < bins; ++k) out[k] = {in[k], in[stride + k]};
}


// Overwrites y[0..n) with the filtered samples. `x` must have taps - 1 readable samples before it,
// because output m reads back to x[m - taps + 1].
void fir_with(ConvKernel kernel, float* y, const float* x, const float* h, std::size_t taps,
              std::size_t n) {
  if (kernel == ConvKernel::kAvx2) {
    // Sixteen lanes give the same bits as eight: each output is summed on its own.
    if (cpu_has_avx512()) {
      fir_avx512(y, x, h, taps, n);
    } else {
      fir_avx2(y, x, h, taps, n);
    }
  } else {
    fir_portable(y, x, h, taps, n);
  }
}

// One bin of split spectra, in exactly the order the vector code uses.
inline void mac_one(float* acc, const float* const* a, const float* const* b, std::size_t count,
                    std::size_t k, std::size_t im) {
  // The two products are combined before they meet the running sum, as in the vector loops.
  // Floating-point addition is not associative, so another grouping would make the leftover bins
  // round differently from those done in vectors.
  float sum_re = acc[k], sum_im = acc[im + k];
  for (std::size_t j = 0; j < count; ++j) {
    const float* x = a[j];
    const float* y = b[j];
    sum_re = sum_re + (x[k] * y[k] - x[im + k] * y[im + k]);
    sum_im = sum_im + (x[k] * y[im + k] + x[im + k] * y[k]);
  }
  acc[k] = sum_re;
  acc[im + k] = sum_im;
}

// The direct part: every output is its own sum over the taps, so that any number of outputs may
// share a vector and the result does not depend on the vector width. The taps are taken in 16
// phases (tap j in phase j mod 16, the phases in turn, each in tap order): within a phase the
// samples a vector of sixteen outputs reads at one tap are those its neighbour read at the tap
// before, so the AVX-512 build loads each vector once for many products. The last n mod lanes
// outputs run side by side in scalars, the taps outermost, so that they do not wait on one
// another.
constexpr std::size_t kFirPhases = 16;

// Handles at most 16 outputs, the size of `s`. With n = 0 nothing is written, and y is stored only
// after all taps have been summed.
inline void fir_tail(float* y, const float* x, const float* h, std::size_t taps, std::size_t n) {
  float s[16] = {};
  for (std::size_t r = 0; r < kFirPhases; ++r) {
    for (std::size_t j = r; j < taps; j += kFirPhases) {
      // x holds the taps' history before it: step back by j first, so no index wraps.
      const float* back = x - j;
      for (std::size_t m = 0; m < n; ++m) s[m] = s[m] + h[j] * back[m];
    }
  }
  for (std::size_t m = 0; m < n; ++m) y[m] = s[m];
}

}  // namespace

// kAvx2 is also the answer on AVX-512 processors: `fir_with` picks the wider filter by itself,
// while the spectral products stay at eight lanes.
ConvKernel conv_best_kernel() {
  return cpu_has_avx2() ? ConvKernel::kAvx2 : ConvKernel::kPortable;
}

#if defined(__SSE2__)

// Baseline x86-64: four bins per 128-bit vector, the same operations as the AVX2 build.
void mac_portable(float* acc, const float* const* a, const float* const* b, std::size_t count,
                  std::size_t n, std::size_t im) {
  std::size_t k = 0;
  // Each group of bins loads its sums once, runs through all `count` products and stores once,
  // which is why `MacBatch` gathers products before calling. Transform sizes give a power of two
  // plus one bins in the usual case, so the scalar loop below takes at least the last bin.
  for (; k + 4 <= n; k += 4) {
    __m128 sum_re = _mm_loadu_ps(acc + k), sum_im = _mm_loadu_ps(acc + im + k);
    for (std::size_t j = 0; j < count; ++j) {
      const __m128 ar = _mm_loadu_ps(a[j] + k), ai = _mm_loadu_ps(a[j] + im + k);
      const __m128 br = _mm_loadu_ps(b[j] + k), bi = _mm_loadu_ps(b[j] + im + k);
      sum_re = _mm_add_ps(sum_re, _mm_sub_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi)));
      sum_im = _mm_add_ps(sum_im, _mm_add_ps(_mm_mul_ps(ar, bi), _mm_mul_ps(ai, br)));
    }
    _mm_storeu_ps(acc + k, sum_re);
    _mm_storeu_ps(acc + im + k, sum_im);
  }
  for (; k < n; ++k) mac_one(acc, a, b, count, k, im);
}

// Groups of `kVectors` 4-wide outputs, the sums kept in registers.
template <std::size_t kVectors>
inline void fir_group_sse(float* y, const float* x, const float* h, std::size_t taps) {
  __m128 s[kVectors];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kVectors; ++v) s[v] = _mm_setzero_ps();
  for (std::size_t r = 0; r < kFirPhases; ++r) {
    // Same phase order as `fir_tail`: taps 0, 16, 32 and so on, then 1, 17, 33. An output must get
    // the same sum whether it falls in a vector group or in the tail, so the order has to change
    // in all filter loops together.
    for (std::size_t j = r; j < taps; j += kFirPhases) {
      const __m128 hj = _mm_set1_ps(h[j]);
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) {
        s[v] = _mm_add_ps(s[v], _mm_mul_ps(hj, _mm_loadu_ps(x + 4 * v - j)));
      }
    }
  }
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kVectors; ++v) _mm_storeu_ps(y + 4 * v, s[v]);
}

void fir_portable(float* y, const float* x, const float* h, std::size_t taps, std::size_t n) {
  std::size_t m = 0;
  // After the loop fewer than 32 outputs remain, so each narrower group runs at most once and
  // fewer than four reach the tail. For n = 61 the split is 32 + 16 + 8 + 4 and a tail of 1.
  for (; m + 32 <= n; m += 32) fir_group_sse<8>(y + m, x + m, h, taps);
  if (m + 16 <= n) fir_group_sse<4>(y + m, x + m, h, taps), m += 16;
  if (m + 8 <= n) fir_group_sse<2>(y + m, x + m, h, taps), m += 8;
  if (m + 4 <= n) fir_group_sse<1>(y + m, x + m, h, taps), m += 4;
  fir_tail(y + m, x + m, h, taps, n - m);
}

#else

void mac_portable(float* acc, const float* const* a, const float* const* b, std::size_t count,
                  std::size_t n, std::size_t im) {
  for (std::size_t k = 0; k < n; ++k) mac_one(acc, a, b, count, k, im);
}

void fir_portable(float* y, const float* x, const float* h, std::size_t taps, std::size_t n) {
  std::size_t m = 0;
  // Full groups pass 16, the most `fir_tail` can hold; the last call gets 0 to 15.
  for (; m + 16 <= n; m += 16) fir_tail(y + m, x + m, h, taps, 16);
  fir_tail(y + m, x + m, h, taps, n - m);
}

#endif

__attribute__((target("avx2"))) void mac_avx2(float* acc, const float* const* a,
                                              const float* const* b, std::size_t count,
                                              std::size_t n, std::size_t im) {
  std::size_t k = 0;
  // `im` is the stride between halves, not the bin count, so the imaginary loads never run into
  // the real half. Multiply and add are separate operations; a fused instruction would round once
  // instead of twice and change the low bits.
  for (; k + 8 <= n; k += 8) {
    __m256 sum_re = _mm256_loadu_ps(acc + k), sum_im = _mm256_loadu_ps(acc + im + k);
    for (std::size_t j = 0; j < count; ++j) {
      const __m256 ar = _mm256_loadu_ps(a[j] + k), ai = _mm256_loadu_ps(a[j] + im + k);
      const __m256 br = _mm256_loadu_ps(b[j] + k), bi = _mm256_loadu_ps(b[j] + im + k);
      sum_re = _mm256_add_ps(sum_re, _mm256_sub_ps(_mm256_mul_ps(ar, br), _mm256_mul_ps(ai, bi)));
      sum_im = _mm256_add_ps(sum_im, _mm256_add_ps(_mm256_mul_ps(ar, bi), _mm256_mul_ps(ai, br)));
    }
    _mm256_storeu_ps(acc + k, sum_re);
    _mm256_storeu_ps(acc + im + k, sum_im);
  }
  for (; k < n; ++k) mac_one(acc, a, b, count, k, im);
}

template <std::size_t kVectors>
__attribute__((target("avx2"), always_inline)) inline void fir_group_avx2(float* y, const float* x,
                                                                         const float* h,
                                                                         std::size_t taps) {
  __m256 s[kVectors];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kVectors; ++v) s[v] = _mm256_setzero_ps();
  for (std::size_t r = 0; r < kFirPhases; ++r) {
    for (std::size_t j = r; j < taps; j += kFirPhases) {
      const __m256 hj = _mm256_broadcast_ss(h + j);
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) {
        // The offset steps back j samples from the group's own outputs, so lane i of vector v sums
        // h[j] * x[8v + i - j], independent of its neighbours.
        s[v] = _mm256_add_ps(s[v], _mm256_mul_ps(hj, _mm256_loadu_ps(x + 8 * v - j)));
      }
    }
  }
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kVectors; ++v) _mm256_storeu_ps(y + 8 * v, s[v]);
}

__attribute__((target("avx2"))) void fir_avx2(float* y, const float* x, const float* h,
                                              std::size_t taps, std::size_t n) {
  std::size_t m = 0;
  // For n = 61 this loop is skipped and the steps below take 32, 16 and 8 outputs, leaving 5 for
  // the tail.
  for (; m + 64 <= n; m += 64) fir_group_avx2<8>(y + m, x + m, h, taps);
  if (m + 32 <= n) fir_group_avx2<4>(y + m, x + m, h, taps), m += 32;
  if (m + 16 <= n) fir_group_avx2<2>(y + m, x + m, h, taps), m += 16;
  if (m + 8 <= n) fir_group_avx2<1>(y + m, x + m, h, taps), m += 8;
  fir_tail(y + m, x + m, h, taps, n - m);
}

template <std::size_t kVectors>
__attribute__((target("avx512f"), always_inline)) inline void fir_group_avx512(float* y,
                                                                             const float* x,
                                                                             const float* h,
                                                                             std::size_t taps) {
  __m512 s[kVectors];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kVectors; ++v) s[v] = _mm512_setzero_ps();
  // The r < taps test is needed because the body loads samples and reads h[r] before it checks the
  // tap count; with fewer than 16 taps the later phases are empty.
  for (std::size_t r = 0; r < kFirPhases && r < taps; ++r) {
    // Vector v reads x[16v - j .. 16v - j + 15] at tap j; at tap j + 16 that is what vector v - 1
    // read at tap j, so the window moves down one vector and only its lowest is loaded.
    __m512 window[kVectors];
#pragma GCC unroll 8
    // With 128 taps each phase has 8 taps, so a group of eight vectors makes 8 loads here and 7 in
    // the loop, where loading for every product would take 64.
    for (std::size_t v = 0; v < kVectors; ++v) window[v] = _mm512_loadu_ps(x + 16 * v - r);
    for (std::size_t j = r;;) {
      const __m512 hj = _mm512_set1_ps(h[j]);
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) {
        s[v] = _mm512_add_ps(s[v], _mm512_mul_ps(hj, window[v]));
      }
      j += kFirPhases;
      // The exit comes before the next load, since x - j with j >= taps would reach past the
      // history the caller provides.
      if (j >= taps) break;
#pragma GCC unroll 8
      // Runs from the top down so that each vector is copied before its own place is overwritten;
      // going upwards would spread window[0] over all of them.
      for (std::size_t v = kVectors - 1; v > 0; --v) window[v] = window[v - 1];
      window[0] = _mm512_loadu_ps(x - j);
    }
  }
#pragma GCC unroll 8
  for (std::size_t v = 0; v < kVectors; ++v) _mm512_storeu_ps(y + 16 * v, s[v]);
}

__attribute__((target("avx512f"))) void fir_avx512(float* y, const float* x, const float* h,
                                                   std::size_t taps, std::size_t n) {
  std::size_t m = 0;
  for (; m + 128 <= n; m += 128) fir_group_avx512<8>(y + m, x + m, h, taps);
  if (m + 64 <= n) fir_group_avx512<4>(y + m, x + m, h, taps), m += 64;
  if (m + 32 <= n) fir_group_avx512<2>(y + m, x + m, h, taps), m += 32;
  if (m + 16 <= n) fir_group_avx512<1>(y + m, x + m, h, taps), m += 16;
  // At most 15 outputs are left. The AVX2 code takes eight of them if it can and passes the rest
  // to the scalar tail, so this path needs AVX2 as well.
  fir_avx2(y + m, x + m, h, taps, n - m);
}

// Gathers partition products and runs them in groups that share one pass over the accumulator,
// which then stays in registers; the sums are added in the order given, as one call each would.
class Convolver::MacBatch {
 public:
  MacBatch(ConvKernel kernel, float* acc, std::size_t bins, std::size_t im)
      : kernel_(kernel), acc_(acc), bins_(bins), im_(im) {}
  MacBatch(const MacBatch&) = delete;
  MacBatch& operator=(const MacBatch&) = delete;
  // The destructor runs the products still held, so the accumulator is complete only once the
  // batch has gone out of scope. Callers therefore close the batch's scope before they read or
  // transform the accumulator.
  ~MacBatch() { flush(); }

  // Only the pointers are kept, so both spectra must stay in place and unchanged until the flush.
  // A full group is flushed at once, which keeps count_ below kGroup between calls.
  void add(const float* a, const float* b) {
    a_[count_] = a;
    b_[count_] = b;
    if (++count_ == kGroup) flush();
  }
  void flush() {
    if (count_ == 0) return;
    if (kernel_ == ConvKernel::kAvx2) {
      mac_avx2(acc_, a_, b_, count_, bins_, im_);
    } else {
      mac_portable(acc_, a_, b_, count_, bins_, im_);
    }
    count_ = 0;
  }

 private:
  ConvKernel kernel_;
  float* acc_;
  std::size_t bins_, im_;
  static constexpr std::size_t kGroup = 8;  // pointers held; more bring no further gain
  const float* a_[kGroup];
  const float* b_[kGroup];
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Late stage: partitions of one period L = 8B, applied with 2L-point transforms. The window
// collected in period m is transformed during period m+1, its product with late partition j is
// accumulated during period m+1+j and played in period m+2+j. The late response starts 2L samples
// into the whole response, so the head and this stage together add no latency.
class Convolver::Late {
 public:
  Late(std::span<const float> response, std::size_t block, unsigned stage, ConvKernel kernel);

  void run(const float* in, float* out, std::size_t n);
  // Advances through n silent samples while idle; equal to `run` on zeros but costs nothing.
  void skip_silent(std::size_t n);
  // True when no buffer, ring slot or accumulator can still bring out sound; only then may
  // `skip_silent` stand in for `run`.
  bool idle() const;
  void rest();
  std::size_t partitions() const { return parts_count_; }

  ConvKernel kernel;
  ConvWork work;

 private:
  float* part(std::size_t j) { return parts_.data() + 2 * j * stride_; }
  float* slot(std::size_t r) { return ring_.data() + 2 * r * stride_; }
  void steps(std::size_t position);
  void next_block();

  const RealFft<float>* fft_;
  std::size_t period_;       // L
  std::size_t parts_count_;  // Q
  std::size_t stride_;
  AlignedVec<float> parts_;  // split spectra, 2 * stride_ floats each
  AlignedVec<float> ring_;
  // One byte per ring slot: 1 means the window was silent and the slot's contents are stale and
  // must not be read.
  std::vector<std::uint8_t> zero_marks_;
  AlignedVec<float> older_in_, previous_in_, current_in_, current_out_, next_out_;
  AlignedVec<float> time_;
  AlignedVec<Cx> spectrum_;  // the transforms' own interleaved form
  AlignedVec<float> acc_;
  // Number of slots whose mark is 0. It must change together with the marks, because `idle` relies
  // on it instead of scanning them.
  std::size_t live_slots_ = 0;
  std::size_t ring_pos_ = 0;
  std::size_t fill_ = 0;
  std::size_t start_;
  std::size_t end_;
  // The next partition to multiply in this period, so that repeated calls of `steps` carry on
  // where the last one stopped.
  std::size_t spread_ = 0;
  bool current_out_zero_ = true;
  bool next_out_zero_ = true;
  bool older_in_zero_ = true;
  bool previous_in_zero_ = true;
  bool current_in_zero_ = true;
  bool forward_done_ = false;
  bool inverse_done_ = false;
  // While this is false acc_ is all zero, so a new period can add to it without clearing it first.
  bool acc_holds_ = false;
};

Convolver::Late::Late(std::span<const float> response, std::size_t block, unsigned stage,
                      ConvKernel kernel_choice)
    : kernel(kernel_choice), period_(kLatePeriodBlocks * block) {
  const std::size_t l = period_;
  fft_ = &shared_real_fft<float>(2 * l);
  if (!fft_->valid()) fatal("fft");
  // Rounds up, so 2500 taps with a period of 2048 make two partitions. The minimum of one keeps
  // the ring from being empty, since its length is used as a divisor.
  parts_count_ = std::max<std::size_t>(1, (response.size() + l - 1) / l);
  stride_ = spectrum_stride(l + 1);
  parts_.assign(2 * parts_count_ * stride_, 0.0f);
  ring_.assign(2 * parts_count_ * stride_, 0.0f);
  zero_marks_.assign(parts_count_, 1);
  older_in_.assign(l, 0.0f);
  previous_in_.assign(l, 0.0f);
  current_in_.assign(l, 0.0f);
  current_out_.assign(l, 0.0f);
  next_out_.assign(l, 0.0f);
  time_.assign(2 * l, 0.0f);
  spectrum_.assign(l + 1, Cx{});
  acc_.assign(2 * stride_, 0.0f);
  for (std::size_t j = 0; j < parts_count_; ++j) {
    // Each partition fills the first half of the transform and zeros the second. That padding is
    // what makes the second half of every inverse transform a plain convolution, without
    // wraparound.
    zero(time_.data(), 2 * l);
    const std::size_t from = j * l;
    const std::size_t to = std::min(from + l, response.size());
    if (to > from) std::copy(response.begin() + from, response.begin() + to, time_.begin());
    fft_->forward(time_.data(), spectrum_.data());
    split_spectrum(spectrum_.data(), part(j), l + 1, stride_);
  }
  // The stage number shifts the working span within the period, so that stages with different
  // numbers do their transforms at different times. With B = 256 and L = 2048, stage 0 works from
  // 64 to 1600 and stage 3 from 448 to 1984; both spans are 1536 samples long.
  const std::size_t s = stage % 4;
  start_ = block / 4 + s * (block / 2);
  end_ = l - block / 4 - (3 - s) * (block / 2);
}

bool Convolver::Late::idle() const {
  return live_slots_ == 0 && older_in_zero_ && previous_in_zero_ && current_in_zero_ &&
         current_out_zero_ && next_out_zero_ && !acc_holds_;
}

// Adds to `out`, which must already hold the output of the earlier partitions. Input of any length
// is cut at period borders, so each pass touches a single period's buffers.
void Convolver::Late::run(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::size_t k = std::min(n - i, period_ - fill_);
    std::copy(in + i, in + i + k, current_in_.data() + fill_);
    if (current_in_zero_ && any_sound(in + i, k)) current_in_zero_ = false;
    if (!current_out_zero_) {
      const float* played = current_out_.data() + fill_;
      for (std::size_t j = 0; j < k; ++j) out[i + j] += played[j];
    }
    fill_ += k;
    i += k;
    if (fill_ == period_) {
      // Position L lies at or beyond end_, so this call finishes whatever is still open: forward
      // transform, remaining products and inverse. It has to come before `next_block`, which
      // rotates the buffers those steps read and write.
      steps(period_);
      next_block();
    }
    steps(fill_);
  }
}

void Convolver::Late::skip_silent(std::size_t n) {
  while (n > 0) {
    const std::size_t k = std::min(n, period_ - fill_);
    // The zeros must really be written, because the buffer still holds samples from an older
    // period. If sound arrives next to this stretch, the whole window is copied into the transform
    // whatever the flags say.
    zero(current_in_.data() + fill_, k);
    fill_ += k;
    n -= k;
    // No `steps` call is needed: when idle, every slot is marked silent and there is nothing to
    // transform, multiply or play.
    if (fill_ == period_) next_block();
  }
}

void Convolver::Late::steps(std::size_t position) {
  if (!forward_done_) {
    if (position < start_) return;
    if (older_in_zero_ && previous_in_zero_) {
      // A silent window needs no transform, but the slot it replaces may have held sound, so the
      // mark and the live count are brought up to date.
      if (!zero_marks_[ring_pos_]) {
        zero_marks_[ring_pos_] = 1;
        --live_slots_;
      }
    } else {
      std::copy(older_in_.begin(), older_in_.end(), time_.begin());
      std::copy(previous_in_.begin(), previous_in_.end(), time_.begin() + period_);
      fft_->forward(time_.data(), spectrum_.data());
      split_spectrum(spectrum_.data(), slot(ring_pos_), period_ + 1, stride_);
      ++work.transforms;
      if (zero_marks_[ring_pos_]) {
        zero_marks_[ring_pos_] = 0;
        ++live_slots_;
      }
    }
    forward_done_ = true;
  }
  // Products are spread evenly between start_ and end_. In stage 0 with B = 256 and 12 partitions,
  // position 832 gives 768 * 12 / 1536 = 6. The forward step returns before start_, so the
  // unsigned difference cannot wrap.
  const std::size_t target =
      position < end_ ? (position - start_) * parts_count_ / (end_ - start_) : parts_count_;
  {
    MacBatch batch(kernel, acc_.data(), period_ + 1, stride_);
    for (std::size_t j = spread_; j < target; ++j) {
      // Slot ring_pos_ holds the newest window and partition j needs the one j periods older.
      // Adding parts_count_ first keeps the unsigned subtraction from wrapping.
      const std::size_t r = (ring_pos_ + parts_count_ - j) % parts_count_;
      if (!zero_marks_[r]) {
        batch.add(part(j), slot(r));
        acc_holds_ = true;
        ++work.products;
      }
      // Silent slots count as done too, or they would be visited again on the next call.
      spread_ = j + 1;
    }
  }
  if (inverse_done_ || position < end_) return;
  if (acc_holds_) {
    join_spectrum(acc_.data(), spectrum_.data(), period_ + 1, stride_);
    // The first and last bins of a real signal's spectrum are purely real, so the inverse is given
    // exact zeros there.
    spectrum_[0].imag(0.0f);
    spectrum_[period_].imag(0.0f);
    fft_->inverse(spectrum_.data(), time_.data());
    ++work.transforms;
    const float scale = 1.0f / static_cast<float>(2 * period_);
    // Only the second half is free of circular wraparound. The factor 1 / 2L undoes the gain of a
    // forward and inverse pair.
    for (std::size_t j = 0; j < period_; ++j) next_out_[j] = time_[period_ + j] * scale;
    next_out_zero_ = false;
    zero(acc_.data(), acc_.size());
    acc_holds_ = false;
  } else if (!next_out_zero_) {
    // After the swap this buffer holds a period that has already been played; with no products to
    // replace it, it is cleared and marked silent so that it is not heard again.
    zero(next_out_.data(), period_);
    next_out_zero_ = true;
  }
  inverse_done_ = true;
}

void Convolver::Late::next_block() {
  // older <- previous <- current <- old older (its samples are overwritten as they arrive)
  std::swap(older_in_, previous_in_);
  // The two swaps rotate three buffers without copying samples, and the silence flags have to
  // follow the same path. current_in_ receives the oldest buffer, whose contents are stale until
  // overwritten.
  std::swap(previous_in_, current_in_);
  older_in_zero_ = previous_in_zero_;
  previous_in_zero_ = current_in_zero_;
  current_in_zero_ = true;
  std::swap(current_out_, next_out_);
  std::swap(current_out_zero_, next_out_zero_);
  ring_pos_ = (ring_pos_ + 1) % parts_count_;
  forward_done_ = false;
  inverse_done_ = false;
  spread_ = 0;
  fill_ = 0;
}

// fill_, ring_pos_ and the progress flags are kept, so the stage stays at its place in the period.
// That is consistent because every slot is now marked silent and unfinished steps find nothing to
// add.
void Convolver::Late::rest() {
  std::fill(zero_marks_.begin(), zero_marks_.end(), std::uint8_t{1});
  live_slots_ = 0;
  for (auto* buffer : {&older_in_, &previous_in_, &current_in_, &current_out_, &next_out_}) {
    zero(buffer->data(), buffer->size());
  }
  older_in_zero_ = previous_in_zero_ = current_in_zero_ = true;
  current_out_zero_ = next_out_zero_ = true;
  zero(acc_.data(), acc_.size());
  acc_holds_ = false;
}

// ---------------------------------------------------------------------------------------------

Convolver::Convolver(std::span<const float> response, std::size_t block_frames)
    : fft_(nullptr), block_(block_frames), silent_run_(block_frames) {
  if (block_ == 0) fatal("convolver block length is 0");
  const std::size_t b = block_;
  fft_ = &shared_real_fft<float>(2 * b);
  if (!fft_->valid()) fatal("fft");
  parts_count_ = std::max<std::size_t>(1, (response.size() + b - 1) / b);
  stride_ = spectrum_stride(b + 1);
  parts_.assign(2 * parts_count_ * stride_, 0.0f);
  ring_.assign(2 * parts_count_ * stride_, 0.0f);
  previous_.assign(b, 0.0f);
  time_.assign(2 * b, 0.0f);
  spectrum_.assign(b + 1, Cx{});
  acc_.assign(2 * stride_, 0.0f);
  zero_marks_.assign(parts_count_, 1);
  for (std::size_t i = 0; i < parts_count_; ++i) {
    zero(time_.data(), 2 * b);
    const std::size_t from = i * b;
    const std::size_t to = std::min(from + b, response.size());
    if (to > from) std::copy(response.begin() + from, response.begin() + to, time_.begin());
    fft_->forward(time_.data(), spectrum_.data());
    split_spectrum(spectrum_.data(), part(i), b + 1, stride_);
  }
  zero(time_.data(), 2 * b);

  // The short direct filter is used only if the block is a larger, whole multiple of
  // kDirectFrames, so that stretches end exactly on block borders. Otherwise the direct filter
  // covers the whole block and there are no short partitions.
  direct_ = b > kDirectFrames && b % kDirectFrames == 0 ? kDirectFrames : b;
  const std::size_t s = direct_;
  head_.assign(s, 0.0f);
  // head_ is padded with zeros when the response is shorter, so the filter can run over S taps in
  // every case.
  std::copy_n(response.begin(), std::min(s, response.size()), head_.begin());
  // Layout: the S samples before the block, then the block itself. The direct filter reaches back
  // into the first part, and the first short window of a block starts there.
  line_.assign(s + b, 0.0f);
  next_part_.assign(b, 0.0f);
  const std::size_t first_block = std::min(b, response.size());
  // Counts the stretches of the first block beyond the direct taps. With S = 64, B = 256 and 200
  // taps that is (200 + 63) / 64 - 1 = 3, covering taps 64 to 199.
  short_count_ = first_block > s ? (first_block + s - 1) / s - 1 : 0;
  if (short_count_ > 0) {
    short_fft_ = &shared_real_fft<float>(2 * s);
    if (!short_fft_->valid()) fatal("fft");
    short_stride_ = spectrum_stride(s + 1);
    short_parts_.assign(2 * short_count_ * short_stride_, 0.0f);
    short_ring_.assign(2 * short_count_ * short_stride_, 0.0f);
    short_acc_.assign(2 * short_stride_, 0.0f);
    short_spectrum_.assign(s + 1, Cx{});
    short_time_.assign(2 * s, 0.0f);
    short_next_.assign(s, 0.0f);
    short_marks_.assign(short_count_, 1);
    for (std::size_t q = 0; q < short_count_; ++q) {
      zero(short_time_.data(), 2 * s);
      const std::size_t from = (q + 1) * s;
      const std::size_t to = std::min(from + s, first_block);
      std::copy(response.begin() + from, response.begin() + to, short_time_.begin());
      short_fft_->forward(short_time_.data(), short_spectrum_.data());
      split_spectrum(short_spectrum_.data(), short_part(q), s + 1, short_stride_);
    }
  }
  kernel_ = conv_best_kernel();
}

Convolver Convolver::with_late(std::span<const float> response, std::size_t block_frames,
                               unsigned stage) {
  if (block_frames == 0) fatal("convolver block length is 0");
  // Short responses get no late stage. For longer ones kLateFromBlocks must not be below
  // kHeadBlocks, or `first(head)` would ask for more taps than there are.
  if (response.size() < kLateFromBlocks * block_frames) return Convolver(response, block_frames);
  const std::size_t head = kHeadBlocks * block_frames;
  Convolver c(response.first(head), block_frames);
  // The late stage takes over the kernel already chosen for the head; `set_kernel` keeps the two
  // equal afterwards.
  c.late_ = std::make_unique<Late>(response.subspan(head), block_frames, stage, c.kernel_);
  return c;
}

// Defaulted here, where Late is a complete type, because destroying the owned late stage needs its
// full definition.
Convolver::Convolver(Convolver&&) noexcept = default;
Convolver& Convolver::operator=(Convolver&&) noexcept = default;
Convolver::~Convolver() = default;

std::size_t Convolver::late_partitions() const { return late_ ? late_->partitions() : 0; }

ConvWork Convolver::work() const {
  ConvWork w = work_;
  if (late_) {
    w.transforms += late_->work.transforms;
    w.products += late_->work.products;
  }
  return w;
}

// Refuses a kernel the processor cannot run instead of failing later on an illegal instruction.
// The stored spectra have the same layout for each kernel, so switching between calls needs no
// conversion.
void Convolver::set_kernel(ConvKernel kernel) {
  if (kernel == ConvKernel::kAvx2 && !cpu_has_avx2())
    fatal("AVX2 kernel on a processor without AVX2");
  kernel_ = kernel;
  if (late_) late_->kernel = kernel;
}

// While this is true, silent input may still produce sound. The silent_run_ test covers the direct
// filter, whose history can hold samples that no countdown has seen yet.
bool Convolver::busy() const {
  return countdown_ != 0 || silent_run_ < block_ || !next_zero_ || short_countdown_ != 0 ||
         !short_next_zero_ || (late_ && !late_->idle());
}

// Puts the spectrum of the previous and the current block into slot ring_pos_, but leaves
// ring_pos_ for the caller to advance. One silent block is not enough to skip the transform, since
// the window still contains the block before it.
void Convolver::take_in(const float* src, bool silent) {
  if (silent && previous_silent_) {
    // The window is all zero; the previous block is zero already.
    zero_marks_[ring_pos_] = 1;
    return;
  }
  previous_silent_ = silent;
  std::copy(previous_.begin(), previous_.end(), time_.begin());
  std::copy(src, src + block_, time_.begin() + block_);
  std::copy(src, src + block_, previous_.begin());
  fft_->forward(time_.data(), spectrum_.data());
  split_spectrum(spectrum_.data(), slot(ring_pos_), block_ + 1, stride_);
  ++work_.transforms;
  zero_marks_[ring_pos_] = 0;
}

// The batch ends with this call, so the product is in the accumulator on return; the overload
// below leaves it pending in the caller's batch.
void Convolver::add(std::size_t partition, std::size_t ring_slot) {
  MacBatch batch(kernel_, acc_.data(), block_ + 1, stride_);
  add(batch, partition, ring_slot);
}

void Convolver::add(MacBatch& batch, std::size_t partition, std::size_t ring_slot) {
  if (zero_marks_[ring_slot]) return;
  batch.add(part(partition), slot(ring_slot));
  acc_holds_ = true;
  ++work_.products;
}

// Destroys the contents of spectrum_ and time_ but leaves acc_ as it was, so clearing the
// accumulator is up to the caller.
void Convolver::inverse_to(float* out) {
  join_spectrum(acc_.data(), spectrum_.data(), block_ + 1, stride_);
  spectrum_[0].imag(0.0f);
  spectrum_[block_].imag(0.0f);
  fft_->inverse(spectrum_.data(), time_.data());
  ++work_.transforms;
  const float scale = 1.0f / static_cast<float>(2 * block_);
  for (std::size_t j = 0; j < block_; ++j) out[j] = time_[block_ + j] * scale;
}

// Works without line_, next_part_ and the short partitions, which belong to `process_chunk`; one
// stream should stay with one of the two until `rest`. With a late stage `in` is read again after
// `out` has been written, so the two must not overlap.
void Convolver::process(std::span<const float> in, std::span<float> out) {
  if (in.size() < block_ || out.size() < block_) fatal("convolver block too short");
  const float* x = in.data();
  float* y = out.data();
  const std::size_t p = parts_count_;
  const bool sound = any_sound(x, block_);
  bool run = true;
  if (sound) {
    // Sound in block t is also in the window of block t + 1. With p = 3 the last product with
    // sound falls in block t + 3, and block t + 4 marks the last sounding slot silent; counting
    // down from 4 runs exactly these four blocks, after which every mark is set.
    countdown_ = p + 1;
  } else if (countdown_ == 0) {
    zero(y, block_);
    run = false;
  } else {
    --countdown_;
  }
  if (run) {
    take_in(x, !sound);
    // The last inverse transform overwrote the accumulator.
    zero(acc_.data(), acc_.size());
    acc_holds_ = false;
    {
      MacBatch batch(kernel_, acc_.data(), block_ + 1, stride_);
      // Partition i meets the window taken i blocks ago, partition 0 the one just stored; the ring
      // advances only after these lookups.
      for (std::size_t i = 0; i < p; ++i) add(batch, i, (ring_pos_ + p - i) % p);
    }
    ring_pos_ = (ring_pos_ + 1) % p;
    if (acc_holds_) {
      inverse_to(y);
    } else {
      zero(y, block_);
    }
  }
  if (late_) {
    if (!sound && late_->idle()) {
      late_->skip_silent(block_);
    } else {
      late_->run(x, y, block_);
    }
  }
}

// Works ahead for the next block. There, partition s + 2 needs the window that ended s + 1 blocks
// before the current one, and that is already in the ring. Partition 1 has to wait for the current
// block, and the first block of taps is covered by the direct and short parts.
void Convolver::spread_until(std::size_t target) {
  const std::size_t p = parts_count_;
  MacBatch batch(kernel_, acc_.data(), block_ + 1, stride_);
  for (std::size_t s = spread_; s < target; ++s) {
    add(batch, s + 2, (ring_pos_ + 2 * p - 1 - s) % p);
  }
  spread_ = std::max(spread_, target);
}

void Convolver::block_end() {
  const std::size_t p = parts_count_;
  const float* pending = line_.data() + direct_;
  // Finishes the products left over by the pieces. This must come before ring_pos_ moves, as the
  // slots are counted from it. A countdown of 0 means that all older slots are silent, so nothing
  // is left over.
  if (countdown_ != 0 && p >= 2) spread_until(p - 2);
  const bool sound = any_sound(pending, block_);
  bool run = true;
  if (sound) {
    countdown_ = p + 1;
  } else if (countdown_ == 0) {
    run = false;
  } else {
    --countdown_;
  }
  if (run && p >= 2) {
    // With one partition everything is the first block's, so the window's spectrum is never used.
    take_in(pending, !sound);
    // The window just completed is the only one partition 1 can use for the next block. This
    // product goes in last, after those of the spread partitions.
    add(1, ring_pos_);
    ring_pos_ = (ring_pos_ + 1) % p;
  }
  if (acc_holds_) {
    inverse_to(next_part_.data());
    next_zero_ = false;
    zero(acc_.data(), acc_.size());
  } else if (!next_zero_) {
    zero(next_part_.data(), block_);
    next_zero_ = true;
  }
  spread_ = 0;
  acc_holds_ = false;
}

// Runs at the end of each S-sample stretch and prepares short_next_ for the following one. It
// reads the window through fill_, so it has to be called before the block's end resets fill_ and
// moves the history.
void Convolver::short_step() {
  if (short_count_ == 0) return;
  const std::size_t s = direct_;
  const std::size_t m = short_count_;
  // The stretch just completed and the one before it; fill_ is a multiple of S here, so the
  // window keeps the buffer's alignment for the transform.
  const float* window = line_.data() + fill_ - s;
  const bool sound = any_sound(window + s, s);
  if (sound) {
    // Same rule as countdown_, counted in stretches: m + 1 silent stretches are still processed,
    // until every short slot is marked silent.
    short_countdown_ = m + 1;
  } else if (short_countdown_ == 0) {
    if (!short_next_zero_) {
      zero(short_next_.data(), s);
      short_next_zero_ = true;
    }
    return;
  } else {
    --short_countdown_;
  }
  if (!sound && short_previous_silent_) {
    short_marks_[short_pos_] = 1;
  } else {
    short_previous_silent_ = !sound;
    short_fft_->forward(window, short_spectrum_.data());
    split_spectrum(short_spectrum_.data(), short_slot(short_pos_), s + 1, short_stride_);
    ++work_.transforms;
    short_marks_[short_pos_] = 0;
  }
  // Short partition q (taps (q+1)S to (q+2)S-1) meets the window taken in q stretches ago.
  bool holds = false;
  {
    MacBatch batch(kernel_, short_acc_.data(), s + 1, short_stride_);
    for (std::size_t q = 0; q < m; ++q) {
      const std::size_t r = (short_pos_ + m - q) % m;
      if (short_marks_[r]) continue;
      batch.add(short_part(q), short_slot(r));
      holds = true;
      ++work_.products;
    }
  }
  short_pos_ = (short_pos_ + 1) % m;
  if (holds) {
    join_spectrum(short_acc_.data(), short_spectrum_.data(), s + 1, short_stride_);
    short_spectrum_[0].imag(0.0f);
    short_spectrum_[s].imag(0.0f);
    short_fft_->inverse(short_spectrum_.data(), short_time_.data());
    ++work_.transforms;
    const float scale = 1.0f / static_cast<float>(2 * s);
    for (std::size_t j = 0; j < s; ++j) short_next_[j] = short_time_[s + j] * scale;
    short_next_zero_ = false;
    zero(short_acc_.data(), short_acc_.size());
  } else if (!short_next_zero_) {
    zero(short_next_.data(), s);
    short_next_zero_ = true;
  }
}

void Convolver::process_chunk(std::span<const float> in, std::span<float> out) {
  const std::size_t n = in.size();
  // A piece of at most one block crosses the block border no more than once, which the silent path
  // below depends on.
  if (n > block_ || out.size() < n) fatal("convolver piece too long or output too short");
  const std::size_t b = block_;
  const std::size_t s = direct_;
  const float* x = in.data();
  float* y = out.data();
  const bool piece_sound = any_sound(x, n);
  if (countdown_ == 0 && short_countdown_ == 0 && silent_run_ >= b && next_zero_ &&
      short_next_zero_ && !piece_sound) {
    // Nothing inside and nothing coming in: the block is only kept as the zeros it holds.
    zero(y, n);
    // With B = 256, fill_ = 200 and n = 100, 56 zeros end the block, 44 begin the next and fill_
    // becomes 44. The history is cleared on crossing because the finished block was silent
    // throughout.
    const std::size_t first = std::min(n, b - fill_);
    zero(line_.data() + s + fill_, first);
    if (fill_ + n >= b) {
      zero(line_.data(), s);
      zero(line_.data() + s, n - first);
    }
    fill_ = (fill_ + n) % b;
  } else {
    std::size_t i = 0;
    while (i < n) {
      // Up to the end of the current S-sample stretch.
      const std::size_t k = std::min(n - i, s - fill_ % s);
      float* line = line_.data() + s + fill_;
      std::copy(x + i, x + i + k, line);
      std::size_t trailing = 0;
      while (trailing < k && line[k - 1 - trailing] == 0.0f) ++trailing;
      // The filter can be skipped only if the S samples before the piece are silent too, as its
      // taps reach back into them.
      if (trailing == k && silent_run_ >= s) {
        zero(y + i, k);
      } else {
        fir_with(kernel_, y + i, line, head_.data(), s, k);
      }
      // Counts the zeros at the end of the input so far, capped at a block. With B = 256, a run of
      // 200 and 64 more zeros gives 256; any sound restarts it at the zeros that follow the last
      // non-zero sample.
      silent_run_ = trailing == k ? std::min(silent_run_ + k, b) : trailing;
      if (!short_next_zero_) {
        const float* part = short_next_.data() + fill_ % s;
        for (std::size_t j = 0; j < k; ++j) y[i + j] += part[j];
      }
      if (!next_zero_) {
        const float* part = next_part_.data() + fill_;
        for (std::size_t j = 0; j < k; ++j) y[i + j] += part[j];
      }
      fill_ += k;
      i += k;
      if (fill_ % s == 0) short_step();
      if (fill_ == b) {
        block_end();
        // The block's last S samples become the history of the next one. Both steps above still
        // read the old layout, so the copy and the reset of fill_ come last.
        std::copy_n(line_.data() + b, s, line_.data());
        fill_ = 0;
      }
    }
    // Shares the products out by how far the block has filled: with 10 partitions, B = 256 and
    // fill_ = 96, the target is 8 * 96 / 256 = 3. Right after a block's end it is 0.
    if (countdown_ != 0 && parts_count_ >= 2) spread_until((parts_count_ - 2) * fill_ / b);
  }
  if (late_) {
    if (!piece_sound && late_->idle()) {
      late_->skip_silent(n);
    } else {
      late_->run(x, y, n);
    }
  }
}

// Leaves fill_ and the ring positions alone, so block borders stay where they were. The ring
// spectra are not cleared because their marks keep them from being read.
void Convolver::rest() {
  std::fill(zero_marks_.begin(), zero_marks_.end(), std::uint8_t{1});
  previous_silent_ = true;
  // previous_silent_ promises that this buffer holds zeros; the next window with sound copies it
  // without looking at the flag.
  zero(previous_.data(), previous_.size());
  zero(line_.data(), line_.size());
  zero(next_part_.data(), next_part_.size());
  zero(acc_.data(), acc_.size());
  countdown_ = 0;
  silent_run_ = block_;
  next_zero_ = true;
  acc_holds_ = false;
  std::fill(short_marks_.begin(), short_marks_.end(), std::uint8_t{1});
  zero(short_next_.data(), short_next_.size());
  zero(short_acc_.data(), short_acc_.size());
  short_countdown_ = 0;
  short_previous_silent_ = true;
  short_next_zero_ = true;
  if (late_) late_->rest();
}

}  // namespace melvark
