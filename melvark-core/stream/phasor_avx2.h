// The partial kernels for AVX2 beyond the shared lane bodies (phasor_lanes.h): four oscillators
// in one pass, two single oscillators side by side, and the groups of eight kept across calls
// (their lanes and bodies). For the phasor sources alone.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstring>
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

// ---- Groups of eight kept across calls ----------------------------------------------------------

// A group's lanes for the AVX2 bodies: re[o], im[o] hold slot o's eight lanes. The two set-up
// chains of four walk side by side, each with the very operations of quad_lanes, from the group's
// arrays loaded whole. A caller that renders many groups forms the next group's lanes before it
// renders the present one, so that their serial chain runs beside that group's loop.
struct alignas(32) GroupLanesAvx2 {
  __m256 re[8];
  __m256 im[8];
};

MELVARK_AVX2 MELVARK_INLINE void group_lanes_avx2_of(const OscGroup& g, GroupLanesAvx2& out) {
  __m256d pr[2], pi[2], sr[2], si[2];
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    pr[q] = _mm256_load_pd(g.phasor_re + 4 * q);
    pi[q] = _mm256_load_pd(g.phasor_im + 4 * q);
    sr[q] = _mm256_load_pd(g.step_re + 4 * q);
    si[q] = _mm256_load_pd(g.step_im + 4 * q);
  }
  __m128 rows_re[2][8], rows_im[2][8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q) {
      rows_re[q][k] = _mm256_cvtpd_ps(pr[q]);
      rows_im[q][k] = _mm256_cvtpd_ps(pi[q]);
      if (k < 7) {
        const __m256d next_re =
            _mm256_sub_pd(_mm256_mul_pd(pr[q], sr[q]), _mm256_mul_pd(pi[q], si[q]));
        const __m256d next_im =
            _mm256_add_pd(_mm256_mul_pd(pr[q], si[q]), _mm256_mul_pd(pi[q], sr[q]));
        pr[q] = next_re;
        pi[q] = next_im;
      }
    }
  }
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    transpose_8x4(rows_re[q], out.re + 4 * q);
    transpose_8x4(rows_im[q], out.im + 4 * q);
  }
}

[[maybe_unused]] MELVARK_AVX2 void group_lanes_avx2(const OscGroup& g, GroupLanesAvx2& out) {
  group_lanes_avx2_of(g, out);
}

// quad_body's loop without gains over `Pairs` (1 or 2) pairs of one half of a group.
template <int Pairs, PassForm Form>
MELVARK_AVX2 MELVARK_INLINE void half_loop(__m256* re, __m256* im, const __m256* a, const __m256* b,
                                           const __m256* wl, const __m256* wp, const __m256* wq,
                                           float* left, float* right, std::size_t groups) {
  constexpr int kSlots = 2 * Pairs;
  for (std::size_t g = 0; g < groups; ++g) {
    float* l = left + 8 * g;
    __m256 x = _mm256_loadu_ps(l);
    if constexpr (Form == PassForm::kRun) {
#pragma GCC unroll 4
      for (int o = 0; o < kSlots; ++o) x = _mm256_add_ps(x, im[o]);
    } else {
#pragma GCC unroll 2
      for (int h = 0; h < Pairs; ++h) {
        const __m256 c0 =
            Form == PassForm::kStereo ? _mm256_mul_ps(wl[2 * h], im[2 * h]) : im[2 * h];
        const __m256 c1 =
            Form == PassForm::kStereo ? _mm256_mul_ps(wl[2 * h + 1], im[2 * h + 1]) : im[2 * h + 1];
        x = _mm256_add_ps(x, _mm256_add_ps(c0, c1));
      }
    }
    _mm256_storeu_ps(l, x);
    if constexpr (Form == PassForm::kStereo) {
      float* r = right + 8 * g;
      __m256 y = _mm256_loadu_ps(r);
#pragma GCC unroll 2
      for (int h = 0; h < Pairs; ++h) {
        const int o = 2 * h;
        const __m256 c0 = _mm256_add_ps(_mm256_mul_ps(wp[o], im[o]), _mm256_mul_ps(wq[o], re[o]));
        const __m256 c1 =
            _mm256_add_ps(_mm256_mul_ps(wp[o + 1], im[o + 1]), _mm256_mul_ps(wq[o + 1], re[o + 1]));
        y = _mm256_add_ps(y, _mm256_add_ps(c0, c1));
      }
      _mm256_storeu_ps(r, y);
    }
    advance_each<kSlots>(re, im, a, b);
  }
}

template <PassForm Form>
MELVARK_AVX2 MELVARK_INLINE void half_run(int pairs, __m256* re, __m256* im, const __m256* a,
                                          const __m256* b, const __m256* wl, const __m256* wp,
                                          const __m256* wq, float* left, float* right,
                                          std::size_t groups) {
  if (pairs == 1) {
    half_loop<1, Form>(re, im, a, b, wl, wp, wq, left, right, groups);
  } else {
    half_loop<2, Form>(re, im, a, b, wl, wp, wq, left, right, groups);
  }
}

// A whole group as add_osc_eight renders it without AVX-512: its halves (slots 0-3, 4-7) as two
// passes of four in turn, each from the group's arrays, with the phasors advanced four at once
// with the operations of cmul. Only the pairs that hold an oscillator render (the empty ones after
// them would add zeros). A count that is not a whole number of eights ends with one more turn of
// a half's loop over a copy of the last samples: its lanes are the tails add_osc_eight and
// add_osc_run add sample by sample, added in the same order. Without `Advance` the phasors stay as
// they were (and the powers are not read), for groups set afresh before every call.
template <PassForm Form, bool Advance = true>
MELVARK_AVX2 void group_body_avx2(OscGroup& g, const GroupLanesAvx2& lanes, const double* step_n_re,
                                  const double* step_n_im, float* left, float* right,
                                  std::size_t count) {
  const std::size_t groups = count / 8;
  const std::size_t rest = count % 8;
  for (int q = 0; q < 2; ++q) {
    const int pairs = std::min(2, static_cast<int>(g.pairs) - 2 * q);
    if (pairs <= 0) break;
    __m256 re[4], im[4], a[4], b[4], wl[4], wp[4], wq[4];
#pragma GCC unroll 4
    for (int o = 0; o < 4; ++o) {
      const int s = 4 * q + o;
      re[o] = lanes.re[s];
      im[o] = lanes.im[s];
      a[o] = _mm256_broadcast_ss(g.step8_re + s);
      b[o] = _mm256_broadcast_ss(g.step8_im + s);
      if constexpr (Form == PassForm::kStereo) {
        wl[o] = _mm256_broadcast_ss(g.left + s);
        wp[o] = _mm256_broadcast_ss(g.in_phase + s);
        wq[o] = _mm256_broadcast_ss(g.quadrature + s);
      } else {
        wl[o] = wp[o] = wq[o] = _mm256_setzero_ps();
      }
    }
    half_run<Form>(pairs, re, im, a, b, wl, wp, wq, left, right, groups);
    if (rest != 0) {
      alignas(32) float last_left[8] = {};
      alignas(32) float last_right[8] = {};
      std::memcpy(last_left, left + 8 * groups, rest * sizeof(float));
      if constexpr (Form == PassForm::kStereo) {
        std::memcpy(last_right, right + 8 * groups, rest * sizeof(float));
      }
      half_run<Form>(pairs, re, im, a, b, wl, wp, wq, last_left, last_right, 1);
      std::memcpy(left + 8 * groups, last_left, rest * sizeof(float));
      if constexpr (Form == PassForm::kStereo) {
        std::memcpy(right + 8 * groups, last_right, rest * sizeof(float));
      }
    }
  }
  if constexpr (!Advance) return;
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    const __m256d zr = _mm256_load_pd(g.phasor_re + 4 * q);
    const __m256d zi = _mm256_load_pd(g.phasor_im + 4 * q);
    const __m256d nr = _mm256_loadu_pd(step_n_re + 4 * q);
    const __m256d ni = _mm256_loadu_pd(step_n_im + 4 * q);
    _mm256_store_pd(g.phasor_re + 4 * q,
                    _mm256_sub_pd(_mm256_mul_pd(zr, nr), _mm256_mul_pd(zi, ni)));
    _mm256_store_pd(g.phasor_im + 4 * q,
                    _mm256_add_pd(_mm256_mul_pd(zr, ni), _mm256_mul_pd(zi, nr)));
  }
}

#undef MELVARK_AVX2

}  // namespace

}  // namespace melvark
