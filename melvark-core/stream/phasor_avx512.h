// The partial kernels for AVX-512: passes of eight oscillators, the groups of eight kept across
// calls (their lanes and bodies), the passes' choice of width, the group kernels of each width as
// the walks over many groups call them, and the powers a group advances by. For the phasor
// sources alone.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <limits>

#include "melvark-core/stream/phasor_avx2.h"
#include "melvark-core/stream/phasor_lanes.h"

namespace melvark {

namespace {
#define MELVARK_AVX512 __attribute__((target("avx2,avx512f,avx512dq")))

// (Shuffles rather than the insert and extract intrinsics, whose GCC 12 headers read an
// uninitialised register.)
MELVARK_AVX512 MELVARK_INLINE __m512 halves(__m256 low, __m256 high) {
  return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
MELVARK_AVX512 MELVARK_INLINE __m512 halves(float low, float high) {
  return halves(_mm256_set1_ps(low), _mm256_set1_ps(high));
}
MELVARK_AVX512 MELVARK_INLINE __m256 low_half(__m512 v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
}
MELVARK_AVX512 MELVARK_INLINE __m256 high_half(__m512 v) {
  return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
}
MELVARK_AVX512 MELVARK_INLINE __m256 pair_sum(__m512 c) {
  return _mm256_add_ps(low_half(c), high_half(c));
}

// The lanes of eight oscillators with their eight set-up chains in one 8-wide 64-bit register:
// each chain does the very operations of quad_lanes (and so of lanes_of), in half the
// instructions of two quad_lanes, which with short calls weigh as much as a good part of the loop.
// The chains start from the phasors (pr, pi) and step by (sr), (si), one oscillator to a 64-bit lane.
// octo_rows leaves row k with lane k of the eight oscillators; octo_lanes turns the rows so that
// row o holds oscillator o's eight lanes.
MELVARK_AVX512 MELVARK_INLINE void octo_rows(__m512d pr, __m512d pi, __m512d sr, __m512d si,
                                             __m256* re, __m256* im) {
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    // (A vector conversion rather than _mm512_cvtpd_ps, whose GCC 12 header reads an
    // uninitialised register; both are one vcvtpd2ps.)
    re[k] = __builtin_convertvector(pr, __m256);
    im[k] = __builtin_convertvector(pi, __m256);
    if (k < 7) {
      const __m512d next_re = _mm512_sub_pd(_mm512_mul_pd(pr, sr), _mm512_mul_pd(pi, si));
      const __m512d next_im = _mm512_add_pd(_mm512_mul_pd(pr, si), _mm512_mul_pd(pi, sr));
      pr = next_re;
      pi = next_im;
    }
  }
}

MELVARK_AVX512 MELVARK_INLINE void octo_lanes(__m512d pr, __m512d pi, __m512d sr, __m512d si,
                                              __m256* re, __m256* im) {
  octo_rows(pr, pi, sr, si, re, im);
  transpose_8x8(re);
  transpose_8x8(im);
}

MELVARK_AVX512 MELVARK_INLINE void octo_lanes(const OscInput* in, __m256* re, __m256* im) {
  octo_lanes(
      _mm512_setr_pd(in[0].phasor.real(), in[1].phasor.real(), in[2].phasor.real(),
                     in[3].phasor.real(), in[4].phasor.real(), in[5].phasor.real(),
                     in[6].phasor.real(), in[7].phasor.real()),
      _mm512_setr_pd(in[0].phasor.imag(), in[1].phasor.imag(), in[2].phasor.imag(),
                     in[3].phasor.imag(), in[4].phasor.imag(), in[5].phasor.imag(),
                     in[6].phasor.imag(), in[7].phasor.imag()),
      _mm512_setr_pd(in[0].step.real(), in[1].step.real(), in[2].step.real(), in[3].step.real(),
                     in[4].step.real(), in[5].step.real(), in[6].step.real(), in[7].step.real()),
      _mm512_setr_pd(in[0].step.imag(), in[1].step.imag(), in[2].step.imag(), in[3].step.imag(),
                     in[4].step.imag(), in[5].step.imag(), in[6].step.imag(), in[7].step.imag()),
      re, im);
}

// The sample loop of a wide pass: pair h holds two oscillators, one in each half of its
// registers (lanes re, im; r^8 as a, b; weights wl, wp, wq, read in stereo only).
template <int kPairs, PassForm Form, bool Gains>
MELVARK_AVX512 MELVARK_INLINE void wide_loop(__m512* re, __m512* im, const __m512* a,
                                             const __m512* b, const __m512* wl, const __m512* wp,
                                             const __m512* wq, const PassGains& gains,
                                             float* left, float* right, std::size_t groups) {
  constexpr bool kStereo = Form == PassForm::kStereo;
  for (std::size_t g = 0; g < groups; ++g) {
    __m512 gain[kPairs];
    if constexpr (Gains) {
#pragma GCC unroll 4
      for (int h = 0; h < kPairs; ++h) {
        gain[h] = halves(_mm256_loadu_ps(gains.of[2 * h] + 8 * g),
                         _mm256_loadu_ps(gains.of[2 * h + 1] + 8 * g));
      }
    }
    float* l = left + 8 * g;
    __m256 x = _mm256_loadu_ps(l);
    if constexpr (Form == PassForm::kRun) {
#pragma GCC unroll 4
      for (int h = 0; h < kPairs; ++h) {
        x = _mm256_add_ps(x, low_half(im[h]));
        x = _mm256_add_ps(x, high_half(im[h]));
      }
    } else {
#pragma GCC unroll 4
      for (int h = 0; h < kPairs; ++h) {
        __m512 c = kStereo ? _mm512_mul_ps(wl[h], im[h]) : im[h];
        if constexpr (Gains) c = _mm512_mul_ps(c, gain[h]);
        x = _mm256_add_ps(x, pair_sum(c));
      }
    }
    _mm256_storeu_ps(l, x);
    if constexpr (kStereo) {
      float* r = right + 8 * g;
      __m256 y = _mm256_loadu_ps(r);
#pragma GCC unroll 4
      for (int h = 0; h < kPairs; ++h) {
        __m512 c = _mm512_add_ps(_mm512_mul_ps(wp[h], im[h]), _mm512_mul_ps(wq[h], re[h]));
        if constexpr (Gains) c = _mm512_mul_ps(c, gain[h]);
        y = _mm256_add_ps(y, pair_sum(c));
      }
      _mm256_storeu_ps(r, y);
    }
    advance_each<kPairs>(re, im, a, b);
  }
}

// With 32 registers a pass can hold eight oscillators: twice the independent recurrences, so that
// with 128-frame calls the multipliers are kept busy instead of waiting on each step's latency.
template <int N, PassForm Form, bool Gains>
MELVARK_AVX512 void wide_body(const OscInput* in, const PassGains& gains, float* left,
                              float* right, std::size_t groups, OscLanes* tails) {
  constexpr int kPairs = N / 2;
  __m512 re[kPairs], im[kPairs], a[kPairs], b[kPairs], wl[kPairs], wp[kPairs], wq[kPairs];
  {
    __m256 re8[N], im8[N];
    if constexpr (N == 8) {
      octo_lanes(in, re8, im8);
    } else {
#pragma GCC unroll 4
      for (int q = 0; q < N / 4; ++q) {
        quad_lanes(std::span<const OscInput, 4>(in + 4 * q, 4), re8 + 4 * q, im8 + 4 * q);
      }
    }
#pragma GCC unroll 4
    for (int h = 0; h < kPairs; ++h) {
      const OscInput& p = in[2 * h];
      const OscInput& q = in[2 * h + 1];
      const std::complex<float> rp = r8_of(p.table), rq = r8_of(q.table);
      re[h] = halves(re8[2 * h], re8[2 * h + 1]);
      im[h] = halves(im8[2 * h], im8[2 * h + 1]);
      a[h] = halves(rp.real(), rq.real());
      b[h] = halves(rp.imag(), rq.imag());
      wl[h] = halves(p.weights.left, q.weights.left);
      wp[h] = halves(p.weights.in_phase, q.weights.in_phase);
      wq[h] = halves(p.weights.quadrature, q.weights.quadrature);
    }
  }
  wide_loop<kPairs, Form, Gains>(re, im, a, b, wl, wp, wq, gains, left, right, groups);
  if (tails == nullptr) return;
#pragma GCC unroll 4
  for (int h = 0; h < kPairs; ++h) {
    _mm256_store_ps(tails[2 * h].re, low_half(re[h]));
    _mm256_store_ps(tails[2 * h].im, low_half(im[h]));
    _mm256_store_ps(tails[2 * h + 1].re, high_half(re[h]));
    _mm256_store_ps(tails[2 * h + 1].im, high_half(im[h]));
  }
}

// The bodies are whole functions (one call per pass), so that this choice, compiled for any
// processor, never inlines code for a wider one. Without AVX-512 eight are two fours in turn:
// each covers its whole groups, and the caller adds the tails of all eight sample by sample.
template <int N, bool Wide, PassForm Form, bool Gains>
void pass_of_width(const OscInput* in, const PassGains& gains, float* left, float* right,
                   std::size_t groups, OscLanes* tails) {
  if constexpr (Wide) {
    wide_body<N, Form, Gains>(in, gains, left, right, groups, tails);
  } else {
    for (int q = 0; q < N / 4; ++q) {
      PassGains four;
      for (int o = 0; o < 4; ++o) four.of[o] = gains.of[4 * q + o];
      quad_body<Form, Gains>(std::span<const OscInput, 4>(in + 4 * q, 4), four, left, right,
                             groups, tails ? tails + 4 * q : nullptr);
    }
  }
}

template <int N, bool Wide>
void pass_dispatch(const OscInput* in, const PassGains& gains, PassForm form, float* left,
                   float* right, std::size_t groups, OscLanes* tails) {
  const bool g = gains.of[0] != nullptr;
  switch (form) {
    case PassForm::kRun:
      return pass_of_width<N, Wide, PassForm::kRun, false>(in, gains, left, right, groups, tails);
    case PassForm::kMono:
      return g ? pass_of_width<N, Wide, PassForm::kMono, true>(in, gains, left, right, groups,
                                                              tails)
               : pass_of_width<N, Wide, PassForm::kMono, false>(in, gains, left, right, groups,
                                                               tails);
    case PassForm::kStereo:
      return g ? pass_of_width<N, Wide, PassForm::kStereo, true>(in, gains, left, right, groups,
                                                                tails)
               : pass_of_width<N, Wide, PassForm::kStereo, false>(in, gains, left, right, groups,
                                                                 tails);
  }
}

// Whole groups of a pass of N oscillators with the kernel asked for (AVX2 or wider); returns the
// samples covered and leaves in `tails` the lanes of the samples after them (when there are any).
template <int N>
std::size_t pass_groups(const OscInput* in, const PassGains& gains, PassForm form, float* left,
                        float* right, std::size_t count, OscLanes* tails, OscKernel kernel) {
  const std::size_t groups = count / 8;
  if (count % 8 == 0) tails = nullptr;
  if (use_avx512(kernel)) {
    pass_dispatch<N, true>(in, gains, form, left, right, groups, tails);
  } else {
    pass_dispatch<N, false>(in, gains, form, left, right, groups, tails);
  }
  return groups * 8;
}

// A group's lanes in the layout of its pairs: register h holds slot 2h's eight lanes in its low
// half and slot 2h + 1's in its high half. The chains are octo_rows', to the bit; their rows
// (row k: lane k of the eight slots) reach the pairs' layout through two rounds of two-source
// permutes, in half the shuffles of an 8 x 8 transpose and a join per pair.
//
// A caller that renders many groups forms the next group's lanes just before rendering the
// present one: their serial chain of products then runs beside that group's loop instead of
// holding up the start of every group.
struct alignas(64) GroupLanes {
  __m512 re[4];
  __m512 im[4];
};

// Rows as pairs. Round one: rows (j, j + 4) joined make z_j; u takes, for slots 4q..4q+3, four
// lanes of each slot from z_0 and z_1 (lanes 0, 1, 4, 5 at 4 x slot + 0..3), v the same from z_2
// and z_3 (lanes 2, 3, 6, 7). Round two gathers each pair's sixteen from one u and one v.
MELVARK_AVX512 MELVARK_INLINE void rows_to_pairs(const __m256* rows, __m512* pairs) {
  alignas(64) static constexpr int32_t kFirst[2][16] = {
      {0, 16, 8, 24, 1, 17, 9, 25, 2, 18, 10, 26, 3, 19, 11, 27},
      {4, 20, 12, 28, 5, 21, 13, 29, 6, 22, 14, 30, 7, 23, 15, 31}};
  // Lane k of slot s (of the four in u, v) sits at 4s + {0, 1, -, -, 2, 3, -, -}[k] of u for
  // k in {0, 1, 4, 5} and at 4s + {-, -, 0, 1, -, -, 2, 3}[k] of v (16 + that) otherwise.
  alignas(64) static constexpr int32_t kSecond[2][16] = {
      {0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23},
      {8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31}};
  const __m512 z0 = halves(rows[0], rows[4]);
  const __m512 z1 = halves(rows[1], rows[5]);
  const __m512 z2 = halves(rows[2], rows[6]);
  const __m512 z3 = halves(rows[3], rows[7]);
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    const __m512i first = _mm512_load_si512(kFirst[q]);
    const __m512 u = _mm512_permutex2var_ps(z0, first, z1);
    const __m512 v = _mm512_permutex2var_ps(z2, first, z3);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      pairs[2 * q + h] = _mm512_permutex2var_ps(u, _mm512_load_si512(kSecond[h]), v);
    }
  }
}

MELVARK_AVX512 MELVARK_INLINE void group_lanes_of(const OscGroup& g, GroupLanes& out) {
  __m256 re[8], im[8];
  octo_rows(_mm512_load_pd(g.phasor_re), _mm512_load_pd(g.phasor_im), _mm512_load_pd(g.step_re),
            _mm512_load_pd(g.step_im), re, im);
  rows_to_pairs(re, out.re);
  rows_to_pairs(im, out.im);
}

[[maybe_unused]] MELVARK_AVX512 void group_lanes(const OscGroup& g, GroupLanes& out) { group_lanes_of(g, out); }

// row[2h] in the low half, row[2h + 1] in the high half.
MELVARK_AVX512 MELVARK_INLINE __m512 pair_of(const float* row, int h) {
  return _mm512_mask_mov_ps(_mm512_set1_ps(row[2 * h]), __mmask16(0xFF00),
                            _mm512_set1_ps(row[2 * h + 1]));
}

// wide_loop without gains over the first `pairs` pairs of a group.
template <PassForm Form>
MELVARK_AVX512 MELVARK_INLINE void group_loop(uint32_t pairs, __m512* re, __m512* im,
                                              const __m512* a, const __m512* b, const __m512* wl,
                                              const __m512* wp, const __m512* wq, float* left,
                                              float* right, std::size_t groups) {
  switch (pairs) {
    case 1:
      return wide_loop<1, Form, false>(re, im, a, b, wl, wp, wq, PassGains{}, left, right, groups);
    case 2:
      return wide_loop<2, Form, false>(re, im, a, b, wl, wp, wq, PassGains{}, left, right, groups);
    case 3:
      return wide_loop<3, Form, false>(re, im, a, b, wl, wp, wq, PassGains{}, left, right, groups);
    default:
      return wide_loop<4, Form, false>(re, im, a, b, wl, wp, wq, PassGains{}, left, right, groups);
  }
}

// A whole group: wide_body<8> (no gains) with its inputs loaded from the group's arrays, and the
// phasors advanced eight at once with the operations of cmul. A count that is not a whole number
// of eights ends with one more turn of the loop over a copy of the last samples: its lanes are
// the tails add_osc_eight and add_osc_run add sample by sample, added in the same order, so a
// segment cut short by an event or a strand tick keeps the group (and its bits). Without `Advance`
// the phasors stay as they were (and the powers are not read): for groups whose phasors are set
// afresh before every call. The lanes are the group's, from group_lanes.
template <PassForm Form, bool Advance = true>
MELVARK_AVX512 MELVARK_INLINE void group_body_from(OscGroup& g, const GroupLanes& lanes,
                                                   const double* step_n_re,
                                                   const double* step_n_im, float* left,
                                                   float* right, std::size_t count) {
  const std::size_t groups = count / 8;
  const std::size_t rest = count % 8;
  // Pair h: slot 2h in the low half, slot 2h + 1 in the high half. The per-slot values (r^8
  // rounded to 32 bits, as a cast of each would round it, and the weights) reach their pairs as
  // two broadcasts from memory and a blend: the load ports and any vector port do that work,
  // leaving the shuffle ports to the lanes and the loop's pair sums, which with short calls
  // keep them the busiest.
  __m512 re[4], im[4], a[4], b[4], wl[4], wp[4], wq[4];
#pragma GCC unroll 4
  for (int h = 0; h < 4; ++h) {
    re[h] = lanes.re[h];
    im[h] = lanes.im[h];
    a[h] = pair_of(g.step8_re, h);
    b[h] = pair_of(g.step8_im, h);
    if constexpr (Form == PassForm::kStereo) {
      wl[h] = pair_of(g.left, h);
      wp[h] = pair_of(g.in_phase, h);
      wq[h] = pair_of(g.quadrature, h);
    } else {
      wl[h] = wp[h] = wq[h] = _mm512_setzero_ps();
    }
  }
  // Only the pairs that hold an oscillator: the empty pairs after them would add zeros, which
  // leave every sample as it is (the buffers never hold -0).
  group_loop<Form>(g.pairs, re, im, a, b, wl, wp, wq, left, right, groups);
  if (rest != 0) {
    alignas(32) float last_left[8] = {};
    alignas(32) float last_right[8] = {};
    std::memcpy(last_left, left + 8 * groups, rest * sizeof(float));
    if constexpr (Form == PassForm::kStereo) {
      std::memcpy(last_right, right + 8 * groups, rest * sizeof(float));
    }
    group_loop<Form>(g.pairs, re, im, a, b, wl, wp, wq, last_left, last_right, 1);
    std::memcpy(left + 8 * groups, last_left, rest * sizeof(float));
    if constexpr (Form == PassForm::kStereo) {
      std::memcpy(right + 8 * groups, last_right, rest * sizeof(float));
    }
  }
  if constexpr (!Advance) return;
  const __m512d zr = _mm512_load_pd(g.phasor_re);
  const __m512d zi = _mm512_load_pd(g.phasor_im);
  const __m512d nr = _mm512_loadu_pd(step_n_re);
  const __m512d ni = _mm512_loadu_pd(step_n_im);
  _mm512_store_pd(g.phasor_re, _mm512_sub_pd(_mm512_mul_pd(zr, nr), _mm512_mul_pd(zi, ni)));
  _mm512_store_pd(g.phasor_im, _mm512_add_pd(_mm512_mul_pd(zr, ni), _mm512_mul_pd(zi, nr)));
}

template <PassForm Form, bool Advance = true>
MELVARK_AVX512 void group_body(OscGroup& g, const double* step_n_re, const double* step_n_im,
                               float* left, float* right, std::size_t count) {
  GroupLanes lanes;
  group_lanes_of(g, lanes);
  group_body_from<Form, Advance>(g, lanes, step_n_re, step_n_im, left, right, count);
}

template <PassForm Form, bool Advance = true>
MELVARK_AVX512 void group_body_lanes(OscGroup& g, const GroupLanes& lanes, const double* step_n_re,
                                     const double* step_n_im, float* left, float* right,
                                     std::size_t count) {
  group_body_from<Form, Advance>(g, lanes, step_n_re, step_n_im, left, right, count);
}

#undef MELVARK_AVX512

// The kept groups' kernels of one instruction set, for the walks over many groups (a voice's
// plan, the bank's runs): a group's lanes, and its body from them.
struct GroupsAvx512 {
  using Lanes = GroupLanes;
  static void lanes(const OscGroup& g, Lanes& out) { group_lanes(g, out); }
  template <PassForm Form, bool Advance = true>
  static void body(OscGroup& g, const Lanes& lanes, const double* step_n_re,
                   const double* step_n_im, float* left, float* right, std::size_t count) {
    group_body_lanes<Form, Advance>(g, lanes, step_n_re, step_n_im, left, right, count);
  }
};

struct GroupsAvx2 {
  using Lanes = GroupLanesAvx2;
  static void lanes(const OscGroup& g, Lanes& out) { group_lanes_avx2(g, out); }
  template <PassForm Form, bool Advance = true>
  static void body(OscGroup& g, const Lanes& lanes, const double* step_n_re,
                   const double* step_n_im, float* left, float* right, std::size_t count) {
    group_body_avx2<Form, Advance>(g, lanes, step_n_re, step_n_im, left, right, count);
  }
};

// step^count for every slot, as recompute_powers forms it for one oscillator.
[[maybe_unused]] void refresh_group_powers(OscGroup& g, uint64_t count) {
  if (g.powers_n == count) return;
  step_powers(g.step_re, g.step_im, count, nullptr, nullptr, g.step_n_re, g.step_n_im);
  g.powers_n = count;
}

// event (a count that is not a whole number of eights) takes them into `spare` and leaves the
// group's cache for the whole pieces around it, which would otherwise compute theirs again in
// the next call.
struct GroupPowers {
  const double* re;
  const double* im;
};
[[maybe_unused]] GroupPowers group_powers(OscGroup& g, uint64_t count, double (&spare)[16]) {
  if (count % 8 != 0 && g.powers_n != count && g.powers_n % 8 == 0 &&
      g.powers_n != std::numeric_limits<uint64_t>::max()) {
    // Not a multiple of 8: step_powers forms step^count from the step itself.
    step_powers(g.step_re, g.step_im, count, nullptr, nullptr, spare, spare + 8);
    return {spare, spare + 8};
  }
  refresh_group_powers(g, count);
  return {g.step_n_re, g.step_n_im};
}

}  // namespace

}  // namespace melvark
