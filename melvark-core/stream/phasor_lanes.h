// The partial kernels' 8-lane bodies, shared by the phasor sources (phasors.cpp,
// phasors_groups.cpp, phasors_plan.cpp) and by nothing else: the checks every entry point makes,
// the kernels' choice among them (use_avx2, use_avx512: the choice itself is osc_best_kernel's,
// phasors.h, made once per process), and the lane recurrences written once on GCC vectors and
// compiled portable (4-wide halves) and AVX2 (one 8-wide register), giving the same bits.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "melvark-core/base/fatal.h"
#include "melvark-core/stream/phasors.h"

namespace melvark {

namespace {

[[maybe_unused]] std::span<float> take(std::span<float> buffer, std::size_t count) {
  if (buffer.size() < count) fatal("oscillator buffer shorter than its count");
  return buffer.first(count);
}

[[maybe_unused]] void need(std::span<const float> gains, std::size_t count) {
  if (gains.size() < count) fatal("oscillator gain list shorter than its count");
}

[[maybe_unused]] bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

[[maybe_unused]] bool use_avx2(OscKernel kernel) {
  if (kernel == OscKernel::kPortable) return false;
  if (!osc_has_avx2()) fatal("AVX2 oscillator kernel on a processor without AVX2");
  return true;
}

[[maybe_unused]] bool use_avx512(OscKernel kernel) {
  if (kernel != OscKernel::kAvx512) return false;
  if (!osc_has_avx512()) fatal("AVX-512 oscillator kernel on a processor without AVX-512");
  return true;
}

// The lane loops are written once on GCC vectors and compiled twice: on two 4-wide SSE halves in
// the portable functions and on one 8-wide AVX register in the AVX2 functions. Each lane sees the
// same operations in the same order, so both forms give the same bits. Vectors never cross a call
// boundary by value (that ABI depends on the target). Buffers are read and written only by
// explicit unaligned copies (`load`, `store`, `add_to`): a vector type that merely claims a lower
// alignment loses that claim through a template under some compilers, which then emit aligned
// moves that fault on a buffer that is not 32-byte aligned.
typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));

// The GNU form, not [[gnu::always_inline]]: it also follows a target attribute, which clang
// allows only for GNU attributes.
#define MELVARK_INLINE __attribute__((always_inline)) inline

// Compiled as unaligned moves (movups, vmovups) at either width.
template <class V>
MELVARK_INLINE void load(V& v, const float* p) {
  __builtin_memcpy(&v, p, sizeof(V));
}
template <class V>
MELVARK_INLINE void store(float* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof(V));
}
template <class V>
MELVARK_INLINE void add_to(float* p, const V& v) {
  V x;
  load(x, p);
  x += v;
  store(p, x);
}

// Vectors per group of eight samples, and floats per vector.
template <class V>
inline constexpr std::size_t kWidth = sizeof(V) / sizeof(float);
template <class V>
inline constexpr std::size_t kParts = 8 / kWidth<V>;

template <class V>
MELVARK_INLINE void load_lanes(const OscLanes& lanes, V* re, V* im) {
  for (std::size_t h = 0; h < kParts<V>; ++h) {
    load(re[h], lanes.re + h * kWidth<V>);
    load(im[h], lanes.im + h * kWidth<V>);
  }
}

template <class V>
MELVARK_INLINE void store_lanes(OscLanes& lanes, const V* re, const V* im) {
  for (std::size_t h = 0; h < kParts<V>; ++h) {
    store(lanes.re + h * kWidth<V>, re[h]);
    store(lanes.im + h * kWidth<V>, im[h]);
  }
}

// Lane advance by r8 = (a, b): re' = re a - im b, im' = re b + im a.
template <class V>
MELVARK_INLINE void advance(V* re, V* im, float a, float b) {
  for (std::size_t h = 0; h < kParts<V>; ++h) {
    const V next_re = re[h] * a - im[h] * b;
    const V next_im = re[h] * b + im[h] * a;
    re[h] = next_re;
    im[h] = next_im;
  }
}

// The same advance for N registers, each with steps of its own (whole vectors), at any width.
template <int N, class V>
MELVARK_INLINE void advance_each(V* re, V* im, const V* a, const V* b) {
#pragma GCC unroll 8
  for (int o = 0; o < N; ++o) {
    const V next_re = re[o] * a[o] - im[o] * b[o];
    const V next_im = re[o] * b[o] + im[o] * a[o];
    re[o] = next_re;
    im[o] = next_im;
  }
}

// Contributions of one oscillator to one sample, shared by the tails and the vector bodies so
// that both round alike: mono Im, stereo left * Im and in_phase * Im + quadrature * Re; a gain,
// where there is one, multiplies the contribution. (Results through references: a vector
// returned by value would change the ABI with the target.)
template <class T>
MELVARK_INLINE void left_part(T& out, bool stereo, const OscWeights& w, const T& im) {
  out = stereo ? T(w.left * im) : im;
}

template <class T>
MELVARK_INLINE void right_part(T& out, const OscWeights& w, const T& re, const T& im) {
  out = w.in_phase * im + w.quadrature * re;
}

template <class V>
MELVARK_INLINE std::size_t mono_body(OscLanes& lanes, std::complex<float> r8, float* out,
                                     std::size_t count) {
  const std::size_t groups = count / 8;
  V re[kParts<V>], im[kParts<V>];
  load_lanes(lanes, re, im);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t h = 0; h < kParts<V>; ++h) add_to(out + 8 * g + h * kWidth<V>, im[h]);
    advance(re, im, r8.real(), r8.imag());
  }
  store_lanes(lanes, re, im);
  return groups * 8;
}

template <class V>
MELVARK_INLINE std::size_t stereo_body(OscLanes& lanes, std::complex<float> r8, OscWeights w,
                                       float* left, float* right, std::size_t count) {
  const std::size_t groups = count / 8;
  V re[kParts<V>], im[kParts<V>];
  load_lanes(lanes, re, im);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t h = 0; h < kParts<V>; ++h) {
      const std::size_t i = 8 * g + h * kWidth<V>;
      V c;
      left_part(c, true, w, im[h]);
      add_to(left + i, c);
      right_part(c, w, re[h], im[h]);
      add_to(right + i, c);
    }
    advance(re, im, r8.real(), r8.imag());
  }
  store_lanes(lanes, re, im);
  return groups * 8;
}

template <class V, bool Stereo>
MELVARK_INLINE std::size_t land_body(OscLanes& lanes, std::complex<float> r8, OscWeights w,
                                     const float* gains, float* left, float* right,
                                     std::size_t groups) {
  V re[kParts<V>], im[kParts<V>];
  load_lanes(lanes, re, im);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t h = 0; h < kParts<V>; ++h) {
      const std::size_t i = 8 * g + h * kWidth<V>;
      V gain;
      load(gain, gains + i);
      V c;
      left_part(c, Stereo, w, im[h]);
      add_to(left + i, V(c * gain));
      if constexpr (Stereo) {
        right_part(c, w, re[h], im[h]);
        add_to(right + i, V(c * gain));
      }
    }
    advance(re, im, r8.real(), r8.imag());
  }
  store_lanes(lanes, re, im);
  return groups * 8;
}

// One side of a pair: lanes, step, weights and optional gains.
struct PairSide {
  OscLanes* lanes;
  std::complex<float> r8;
  OscWeights w;
  const float* gains;  // null: gain 1
};

template <class V, bool Stereo, bool Gain1, bool Gain2>
MELVARK_INLINE std::size_t pair_body(const PairSide& s1, const PairSide& s2, float* left,
                                     float* right, std::size_t groups) {
  V re1[kParts<V>], im1[kParts<V>], re2[kParts<V>], im2[kParts<V>];
  load_lanes(*s1.lanes, re1, im1);
  load_lanes(*s2.lanes, re2, im2);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t h = 0; h < kParts<V>; ++h) {
      const std::size_t i = 8 * g + h * kWidth<V>;
      V g1{}, g2{};
      if constexpr (Gain1) load(g1, s1.gains + i);
      if constexpr (Gain2) load(g2, s2.gains + i);
      V c1, c2;
      left_part(c1, Stereo, s1.w, im1[h]);
      left_part(c2, Stereo, s2.w, im2[h]);
      if constexpr (Gain1) c1 = c1 * g1;
      if constexpr (Gain2) c2 = c2 * g2;
      add_to(left + i, V(c1 + c2));
      if constexpr (Stereo) {
        right_part(c1, s1.w, re1[h], im1[h]);
        right_part(c2, s2.w, re2[h], im2[h]);
        if constexpr (Gain1) c1 = c1 * g1;
        if constexpr (Gain2) c2 = c2 * g2;
        add_to(right + i, V(c1 + c2));
      }
    }
    advance(re1, im1, s1.r8.real(), s1.r8.imag());
    advance(re2, im2, s2.r8.real(), s2.r8.imag());
  }
  store_lanes(*s1.lanes, re1, im1);
  store_lanes(*s2.lanes, re2, im2);
  return groups * 8;
}

template <class V, bool Stereo>
MELVARK_INLINE std::size_t pair_gains(const PairSide& s1, const PairSide& s2, float* left,
                                      float* right, std::size_t groups) {
  if (s1.gains && s2.gains) return pair_body<V, Stereo, true, true>(s1, s2, left, right, groups);
  if (s1.gains) return pair_body<V, Stereo, true, false>(s1, s2, left, right, groups);
  if (s2.gains) return pair_body<V, Stereo, false, true>(s1, s2, left, right, groups);
  return pair_body<V, Stereo, false, false>(s1, s2, left, right, groups);
}

template <class V>
MELVARK_INLINE std::size_t pair_dispatch(const PairSide& s1, const PairSide& s2, bool stereo,
                                         float* left, float* right, std::size_t count) {
  return stereo ? pair_gains<V, true>(s1, s2, left, right, count / 8)
                : pair_gains<V, false>(s1, s2, left, right, count / 8);
}

template <class V>
MELVARK_INLINE void land_gains_body(std::array<float, 8>& gains,
                                    const std::array<float, 8>& targets, float c, float* table,
                                    std::size_t ramps, std::size_t frames) {
  V g[kParts<V>], t[kParts<V>];
  for (std::size_t h = 0; h < kParts<V>; ++h) {
    load(g[h], gains.data() + h * kWidth<V>);
    load(t[h], targets.data() + h * kWidth<V>);
  }
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t h = 0; h < kParts<V>; ++h) g[h] = (t[h] - g[h]) * c + g[h];
    for (std::size_t j = 0; j < ramps; ++j) table[j * frames + i] = g[j / kWidth<V>][j % kWidth<V>];
  }
  for (std::size_t h = 0; h < kParts<V>; ++h) store(gains.data() + h * kWidth<V>, g[h]);
}


// The lane set-up runs once per oscillator per call, so with 128-frame pieces it weighs as much as
// a good part of the recurrence: it is inlined into the kernels' entry points (an out-of-line
// std::complex<float> return goes through memory and stalls on the reload), and a pair walks its
// two serial chains side by side so that their multiplies overlap. Each chain does the very same
// operations in the same order as one on its own, so the lanes have the same bits.
MELVARK_INLINE OscLanes lanes_of(Complex phasor, Complex step) {
  OscLanes lanes;
  Complex p = phasor;
  for (int k = 0; k < 8; ++k) {
    lanes.re[k] = static_cast<float>(p.real());
    lanes.im[k] = static_cast<float>(p.imag());
    if (k < 7) p = cmul(p, step);
  }
  return lanes;
}

MELVARK_INLINE void lanes_of_two(Complex phasor1, Complex step1, OscLanes& lanes1,
                                 Complex phasor2, Complex step2, OscLanes& lanes2) {
  Complex p1 = phasor1, p2 = phasor2;
  for (int k = 0; k < 8; ++k) {
    lanes1.re[k] = static_cast<float>(p1.real());
    lanes1.im[k] = static_cast<float>(p1.imag());
    lanes2.re[k] = static_cast<float>(p2.real());
    lanes2.im[k] = static_cast<float>(p2.imag());
    if (k < 7) {
      p1 = cmul(p1, step1);
      p2 = cmul(p2, step2);
    }
  }
}

MELVARK_INLINE std::complex<float> r8_of(const StepTable& table) {
  return {static_cast<float>(table.step8.real()), static_cast<float>(table.step8.imag())};
}

// What the feed copy turns the phasor by: direct times the channels' mean, as (hd + i gd), since
// Re(z) * gd + Im(z) * hd = Im(z * (hd + i gd)) lets the quadrature part ride on the phasor.
[[maybe_unused]] Complex feed_turn(const Osc& osc, bool stereo) {
  float h = 1.0f;
  float g = 0.0f;
  if (stereo) {
    if (osc_route(osc) == OscRoute::kBoth) {
      h = (osc.left + osc.right[0]) * 0.5f;
      g = osc.right[1] * 0.5f;
    } else {
      h = 0.70710677f;  // a one-channel partial enters at 1/sqrt 2 of its sqrt 2 weight
    }
  }
  return Complex(h * osc.direct, g * osc.direct);
}

}  // namespace

}  // namespace melvark
