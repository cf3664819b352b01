// The partial kernels for AVX2 beyond the shared lane bodies (phasor_lanes.h): four oscillators
// in one pass, and two single oscillators side by side. For the phasor sources alone.
#pragma once

#include <immintrin.h>

#include <span>

#include "melvark-core/stream/phasor_lanes.h"
#include "melvark-core/stream/transpose.h"

namespace melvark {

namespace {
// Four oscillators in one pass. With pairs alone the lane recurrence leaves the multipliers idle
// while each step waits for the one before, and with 128-frame calls the lane set-up (a serial
// chain of seven complex multiplies per oscillator) weighs as much as the loop. Here the four
// set-up chains walk side by side in one 4-wide 64-bit register, each doing the very operations
// lanes_of does, and the loop steps four independent recurrences.
#define MELVARK_AVX2 __attribute__((target("avx2")))

// Eight 4-wide rows (lane k of oscillators 0..3) to four 8-wide rows (lanes 0..7 of one
// oscillator).
MELVARK_AVX2 MELVARK_INLINE void transpose_8x4(const __m128* rows, __m256* out) {
  __m256 a[4];
#pragma GCC unroll 8
  for (int k = 0; k < 4; ++k) a[k] = _mm256_set_m128(rows[k + 4], rows[k]);
  const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]);
  const __m256 t1 = _mm256_unpackhi_ps(a[0], a[1]);
  const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]);
  const __m256 t3 = _mm256_unpackhi_ps(a[2], a[3]);
  out[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  out[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  out[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  out[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

MELVARK_AVX2 MELVARK_INLINE void quad_lanes(std::span<const OscInput, 4> in, __m256* re,
                                            __m256* im) {
  __m256d pr = _mm256_setr_pd(in[0].phasor.real(), in[1].phasor.real(), in[2].phasor.real(),
                              in[3].phasor.real());
  __m256d pi = _mm256_setr_pd(in[0].phasor.imag(), in[1].phasor.imag(), in[2].phasor.imag(),
                              in[3].phasor.imag());
  const __m256d sr =
      _mm256_setr_pd(in[0].step.real(), in[1].step.real(), in[2].step.real(), in[3].step.real());
  const __m256d si =
      _mm256_setr_pd(in[0].step.imag(), in[1].step.imag(), in[2].step.imag(), in[3].step.imag());
  __m128 rows_re[8], rows_im[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    rows_re[k] = _mm256_cvtpd_ps(pr);
    rows_im[k] = _mm256_cvtpd_ps(pi);
    if (k < 7) {
      const __m256d next_re = _mm256_sub_pd(_mm256_mul_pd(pr, sr), _mm256_mul_pd(pi, si));
      const __m256d next_im = _mm256_add_pd(_mm256_mul_pd(pr, si), _mm256_mul_pd(pi, sr));
      pr = next_re;
      pi = next_im;
    }
  }
  transpose_8x4(rows_re, re);
  transpose_8x4(rows_im, im);
}

// What a pass of four or eight oscillators adds: its pairs in turn, mono or stereo, where each sum
// is formed as pair_body forms it ((c0 + c1) joins the buffer first, then (c2 + c3), ...), each
// contribution scaled by its gain when the pass has gains; or a run, where the mono samples join
// the buffer one after another, as mono_body passes would add them.
enum class PassForm { kMono, kStereo, kRun };

// The gain lists of a pass: one per oscillator or none.
struct PassGains {
  const float* of[8] = {};
};

template <PassForm Form, bool Gains>
MELVARK_AVX2 void quad_body(std::span<const OscInput, 4> in, const PassGains& gains,
                            float* left, float* right, std::size_t groups, OscLanes* tails) {
  constexpr bool kStereo = Form == PassForm::kStereo;
  __m256 re[4], im[4], a[4], b[4], wl[4], wp[4], wq[4];
  quad_lanes(in, re, im);
#pragma GCC unroll 8
  for (int o = 0; o < 4; ++o) {
    const std::complex<float> r8 = r8_of(in[o].table);
    a[o] = _mm256_set1_ps(r8.real());
    b[o] = _mm256_set1_ps(r8.imag());
    wl[o] = _mm256_set1_ps(in[o].weights.left);
    wp[o] = _mm256_set1_ps(in[o].weights.in_phase);
    wq[o] = _mm256_set1_ps(in[o].weights.quadrature);
  }
  for (std::size_t g = 0; g < groups; ++g) {
    __m256 gain[4];
    if constexpr (Gains) {
#pragma GCC unroll 8
      for (int o = 0; o < 4; ++o) gain[o] = _mm256_loadu_ps(gains.of[o] + 8 * g);
    }
    float* l = left + 8 * g;
    __m256 x = _mm256_loadu_ps(l);
    if constexpr (Form == PassForm::kRun) {
#pragma GCC unroll 8
      for (int o = 0; o < 4; ++o) x = _mm256_add_ps(x, im[o]);
    } else {
      __m256 c[4];
#pragma GCC unroll 8
      for (int o = 0; o < 4; ++o) {
        c[o] = kStereo ? _mm256_mul_ps(wl[o], im[o]) : im[o];
        if constexpr (Gains) c[o] = _mm256_mul_ps(c[o], gain[o]);
      }
      x = _mm256_add_ps(x, _mm256_add_ps(c[0], c[1]));
      x = _mm256_add_ps(x, _mm256_add_ps(c[2], c[3]));
    }
    _mm256_storeu_ps(l, x);
    if constexpr (kStereo) {
      float* r = right + 8 * g;
      __m256 c[4];
#pragma GCC unroll 8
      for (int o = 0; o < 4; ++o) {
        c[o] = _mm256_add_ps(_mm256_mul_ps(wp[o], im[o]), _mm256_mul_ps(wq[o], re[o]));
        if constexpr (Gains) c[o] = _mm256_mul_ps(c[o], gain[o]);
      }
      __m256 y = _mm256_loadu_ps(r);
      y = _mm256_add_ps(y, _mm256_add_ps(c[0], c[1]));
      y = _mm256_add_ps(y, _mm256_add_ps(c[2], c[3]));
      _mm256_storeu_ps(r, y);
    }
    advance_each<4>(re, im, a, b);
  }
  if (tails == nullptr) return;
#pragma GCC unroll 8
  for (int o = 0; o < 4; ++o) {
    _mm256_store_ps(tails[o].re, re[o]);
    _mm256_store_ps(tails[o].im, im[o]);
  }
}

// The same pass with the two oscillators of each pair in one 16-wide register, the first in the
// low half: every lane takes the very operations of the 8-wide body, and a pair's sum is the low
// half plus the high half, as (c0 + c1) is formed there. Half the instructions for the same work.

// Two single oscillators side by side, each with the operations of mono_body or stereo_body.
template <bool Stereo1, bool Stereo2>
MELVARK_AVX2 MELVARK_INLINE void apart_body(OscLanes& lanes1, std::complex<float> r1, OscWeights w1,
                                            float* left1, float* right1, OscLanes& lanes2,
                                            std::complex<float> r2, OscWeights w2, float* left2,
                                            float* right2, std::size_t groups) {
  V8 re1, im1, re2, im2;
  load_lanes(lanes1, &re1, &im1);
  load_lanes(lanes2, &re2, &im2);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t i = 8 * g;
    V8 c;
    if constexpr (Stereo1) {
      left_part(c, true, w1, im1);
      add_to(left1 + i, c);
      right_part(c, w1, re1, im1);
      add_to(right1 + i, c);
    } else {
      add_to(left1 + i, im1);
    }
    if constexpr (Stereo2) {
      left_part(c, true, w2, im2);
      add_to(left2 + i, c);
      right_part(c, w2, re2, im2);
      add_to(right2 + i, c);
    } else {
      add_to(left2 + i, im2);
    }
    advance(&re1, &im1, r1.real(), r1.imag());
    advance(&re2, &im2, r2.real(), r2.imag());
  }
  store_lanes(lanes1, &re1, &im1);
  store_lanes(lanes2, &re2, &im2);
}

[[maybe_unused]] MELVARK_AVX2 std::size_t osc_lanes_apart_avx2(OscLanes& lanes1, std::complex<float> r1,
                                              OscWeights w1, const OscAim& aim1, OscLanes& lanes2,
                                              std::complex<float> r2, OscWeights w2,
                                              const OscAim& aim2, std::size_t count) {
  const std::size_t groups = count / 8;
  float* l1 = aim1.left.data();
  float* q1 = aim1.stereo ? aim1.right.data() : nullptr;
  float* l2 = aim2.left.data();
  float* q2 = aim2.stereo ? aim2.right.data() : nullptr;
  if (aim1.stereo && aim2.stereo) {
    apart_body<true, true>(lanes1, r1, w1, l1, q1, lanes2, r2, w2, l2, q2, groups);
  } else if (aim1.stereo) {
    apart_body<true, false>(lanes1, r1, w1, l1, q1, lanes2, r2, w2, l2, q2, groups);
  } else if (aim2.stereo) {
    apart_body<false, true>(lanes1, r1, w1, l1, q1, lanes2, r2, w2, l2, q2, groups);
  } else {
    apart_body<false, false>(lanes1, r1, w1, l1, q1, lanes2, r2, w2, l2, q2, groups);
  }
  return groups * 8;
}

#undef MELVARK_AVX2

}  // namespace

}  // namespace melvark
