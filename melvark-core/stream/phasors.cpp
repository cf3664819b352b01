// The partial kernels, in the order of the file:
//   lane bodies        the 8-lane recurrences (mono, stereo, landing, pairs), one template each,
//                      compiled portable and AVX2 (the portable forms follow them)
//   routing and kernel choice   which instruction set runs, and its cap for tests
//   powers             r^8 and r^count, cached per oscillator
//   lane loops         lane set-up, passes of four (AVX2) and eight (AVX-512), two apart
//   block kernels      the entry points the engines call: one, a pair, a pass, landing gains
//   voice stepping     damper-dependent steps, `render_oscs` over a voice's set, pruning
#include "melvark-core/stream/phasors.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include "melvark-core/fatal.h"
#include "melvark-core/stream/transpose.h"
#include "melvark-core/portable_math.h"

namespace melvark {

namespace {

std::span<float> take(std::span<float> buffer, std::size_t count) {
  if (buffer.size() < count) fatal("oscillator buffer shorter than its count");
  return buffer.first(count);
}

void need(std::span<const float> gains, std::size_t count) {
  if (gains.size() < count) fatal("oscillator gain list shorter than its count");
}

bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

bool use_avx2(OscKernel kernel) {
  if (kernel == OscKernel::kPortable) return false;
  if (!osc_has_avx2()) fatal("AVX2 oscillator kernel on a processor without AVX2");
  return true;
}

bool use_avx512(OscKernel kernel) {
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

std::size_t ramps_in(std::span<float> table, std::size_t frames) {
  return std::min<std::size_t>(8, table.size() / std::max<std::size_t>(frames, 1));
}

// Portable forms of the pair and landing loops: the same bodies without AVX2.
std::size_t osc_lanes_pair_portable(const PairSide& s1, const PairSide& s2, bool stereo,
                                    float* left, float* right, std::size_t count) {
  return pair_dispatch<V4>(s1, s2, stereo, left, right, count);
}

__attribute__((target("avx2"))) std::size_t osc_lanes_pair_avx2(const PairSide& s1,
                                                                 const PairSide& s2, bool stereo,
                                                                 float* left, float* right,
                                                                 std::size_t count) {
  return pair_dispatch<V8>(s1, s2, stereo, left, right, count);
}

std::size_t land_groups(bool stereo, std::span<const float> gains, std::span<float> left,
                        std::span<float> right) {
  std::size_t n = std::min(gains.size(), left.size());
  if (stereo) n = std::min(n, right.size());
  return n / 8;
}

std::size_t osc_lanes_land_portable(OscLanes& lanes, std::complex<float> r8, bool stereo,
                                    OscWeights w, std::span<const float> gains,
                                    std::span<float> left, std::span<float> right) {
  const std::size_t groups = land_groups(stereo, gains, left, right);
  return stereo ? land_body<V4, true>(lanes, r8, w, gains.data(), left.data(), right.data(), groups)
                : land_body<V4, false>(lanes, r8, w, gains.data(), left.data(), nullptr, groups);
}

void land_gains_portable(std::array<float, 8>& gains, const std::array<float, 8>& targets,
                         float c, std::span<float> table, std::size_t frames) {
  land_gains_body<V4>(gains, targets, c, table.data(), ramps_in(table, frames), frames);
}

}  // namespace

// ---- Routing and kernel choice ------------------------------------------------------------------

bool osc_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool osc_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return osc_has_avx2() && __builtin_cpu_supports("avx512f") != 0 &&
           __builtin_cpu_supports("avx512dq") != 0;
  }();
  return has;
}

namespace {
std::atomic<OscKernel> kernel_cap{OscKernel::kAvx512};
}

OscKernel osc_best_kernel() {
  const OscKernel cap = kernel_cap.load(std::memory_order_relaxed);
  if (cap == OscKernel::kAvx512 && osc_has_avx512()) return OscKernel::kAvx512;
  if (cap != OscKernel::kPortable && osc_has_avx2()) return OscKernel::kAvx2;
  return OscKernel::kPortable;
}

void osc_cap_kernel(OscKernel widest) { kernel_cap.store(widest, std::memory_order_relaxed); }

// ---- Powers -------------------------------------------------------------------------------------

Complex step_pow8(Complex r) {
  const Complex r2 = cmul(r, r);
  const Complex r4 = cmul(r2, r2);
  return cmul(r4, r4);
}

Complex step_pow(Complex r, uint64_t n) {
  if (n == 0) return {1.0, 0.0};
  Complex base = r;
  while ((n & 1) == 0) {
    base = cmul(base, base);
    n >>= 1;
  }
  Complex result = base;
  n >>= 1;
  while (n != 0) {
    base = cmul(base, base);
    if (n & 1) result = cmul(result, base);
    n >>= 1;
  }
  return result;
}

void recompute_powers(Osc& osc, Complex step, uint64_t count) {
  if (!same_bits(step.real(), osc.cached_step.real()) ||
      !same_bits(step.imag(), osc.cached_step.imag())) {
    osc.step8 = step_pow8(step);
    osc.cached_step = step;
  }
  // Square-and-multiply squares r three times before anything else when 8 divides the count,
  // and those squares are r^8: starting from it gives the very same bits.
  osc.step_n =
      count != 0 && count % 8 == 0 ? step_pow(osc.step8, count / 8) : step_pow(step, count);
  osc.cached_n = count;
}

StepTable refresh_powers(Osc& osc, Complex step, uint64_t count) {
  update_powers(osc, step, count);
  return {osc.step8, osc.step_n};
}

namespace {

#define MELVARK_POWERS512 __attribute__((target("avx2,avx512f")))

// (re, im) *= (br, bi) in each lane, with the operations of cmul.
MELVARK_POWERS512 MELVARK_INLINE void cmul_lanes(__m512d& re, __m512d& im, __m512d br, __m512d bi) {
  const __m512d r = _mm512_sub_pd(_mm512_mul_pd(re, br), _mm512_mul_pd(im, bi));
  const __m512d i = _mm512_add_pd(_mm512_mul_pd(re, bi), _mm512_mul_pd(im, br));
  re = r;
  im = i;
}

MELVARK_POWERS512 void step_powers_avx512(const double* step_re, const double* step_im,
                                          uint64_t count, double* step8_re, double* step8_im,
                                          double* step_n_re, double* step_n_im) {
  const __m512d sr = _mm512_loadu_pd(step_re);
  const __m512d si = _mm512_loadu_pd(step_im);
  __m512d er = sr, ei = si;
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) cmul_lanes(er, ei, er, ei);
  if (step8_re != nullptr) {
    _mm512_storeu_pd(step8_re, er);
    _mm512_storeu_pd(step8_im, ei);
  }
  if (count == 0) {
    _mm512_storeu_pd(step_n_re, _mm512_set1_pd(1.0));
    _mm512_storeu_pd(step_n_im, _mm512_setzero_pd());
    return;
  }
  // step_pow's square-and-multiply, from r^8 where 8 divides the count (as recompute_powers).
  const bool eighths = count % 8 == 0;
  uint64_t n = eighths ? count / 8 : count;
  __m512d br = eighths ? er : sr, bi = eighths ? ei : si;
  while ((n & 1) == 0) {
    cmul_lanes(br, bi, br, bi);
    n >>= 1;
  }
  __m512d rr = br, ri = bi;
  n >>= 1;
  while (n != 0) {
    cmul_lanes(br, bi, br, bi);
    if (n & 1) cmul_lanes(rr, ri, br, bi);
    n >>= 1;
  }
  _mm512_storeu_pd(step_n_re, rr);
  _mm512_storeu_pd(step_n_im, ri);
}

#undef MELVARK_POWERS512

}  // namespace

void step_powers(const double* step_re, const double* step_im, uint64_t count, double* step8_re,
                 double* step8_im, double* step_n_re, double* step_n_im, OscKernel kernel) {
  if (use_avx512(kernel)) {
    step_powers_avx512(step_re, step_im, count, step8_re, step8_im, step_n_re, step_n_im);
    return;
  }
  for (std::size_t o = 0; o < 8; ++o) {
    const Complex step(step_re[o], step_im[o]);
    const Complex step8 = step_pow8(step);
    if (step8_re != nullptr) {
      step8_re[o] = step8.real();
      step8_im[o] = step8.imag();
    }
    const Complex n =
        count != 0 && count % 8 == 0 ? step_pow(step8, count / 8) : step_pow(step, count);
    step_n_re[o] = n.real();
    step_n_im[o] = n.imag();
  }
}

void refresh_powers(std::span<Osc* const> oscs, std::span<const Complex> steps, uint64_t count,
                    OscKernel kernel) {
  if (oscs.size() > 8 || steps.size() < oscs.size()) fatal("more than eight powers at once");
  alignas(64) double in_re[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  alignas(64) double in_im[8] = {};
  alignas(64) double s8_re[8], s8_im[8], n_re[8], n_im[8];
  for (std::size_t o = 0; o < oscs.size(); ++o) {
    in_re[o] = steps[o].real();
    in_im[o] = steps[o].imag();
  }
  step_powers(in_re, in_im, count, s8_re, s8_im, n_re, n_im, kernel);
  for (std::size_t o = 0; o < oscs.size(); ++o) {
    Osc& x = *oscs[o];
    x.cached_step = steps[o];
    x.step8 = Complex(s8_re[o], s8_im[o]);
    x.step_n = Complex(n_re[o], n_im[o]);
    x.cached_n = count;
  }
}

// ---- Lane loops ---------------------------------------------------------------------------------

namespace {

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

}  // namespace

std::size_t osc_lanes_portable(OscLanes& lanes, std::complex<float> r8, float* out,
                               std::size_t count) {
  return mono_body<V4>(lanes, r8, out, count);
}

__attribute__((target("avx2"))) std::size_t osc_lanes_avx2(OscLanes& lanes,
                                                            std::complex<float> r8, float* out,
                                                            std::size_t count) {
  return mono_body<V8>(lanes, r8, out, count);
}

std::size_t osc_lanes_stereo_portable(OscLanes& lanes, std::complex<float> r8, OscWeights w,
                                      float* left, float* right, std::size_t count) {
  return stereo_body<V4>(lanes, r8, w, left, right, count);
}

__attribute__((target("avx2"))) std::size_t osc_lanes_stereo_avx2(OscLanes& lanes,
                                                                   std::complex<float> r8,
                                                                   OscWeights w, float* left,
                                                                   float* right,
                                                                   std::size_t count) {
  return stereo_body<V8>(lanes, r8, w, left, right, count);
}

__attribute__((target("avx2"))) std::size_t osc_lanes_land_avx2(
    OscLanes& lanes, std::complex<float> r8, bool stereo, OscWeights w,
    std::span<const float> gains, std::span<float> left, std::span<float> right) {
  const std::size_t groups = land_groups(stereo, gains, left, right);
  return stereo ? land_body<V8, true>(lanes, r8, w, gains.data(), left.data(), right.data(), groups)
                : land_body<V8, false>(lanes, r8, w, gains.data(), left.data(), nullptr, groups);
}

// With all eight ramps wanted, eight steps at a time are turned around in registers and each
// ramp receives whole vectors, rather than every step scattering eight lone floats. The steps
// are those of land_gains_body, so the bits are too.
__attribute__((target("avx2"))) void land_gains_avx2(std::array<float, 8>& gains,
                                                     const std::array<float, 8>& targets, float c,
                                                     std::span<float> table, std::size_t frames) {
  if (ramps_in(table, frames) < 8) {
    land_gains_body<V8>(gains, targets, c, table.data(), ramps_in(table, frames), frames);
    return;
  }
  float* out = table.data();
  __m256 g = _mm256_loadu_ps(gains.data());
  const __m256 t = _mm256_loadu_ps(targets.data());
  const __m256 step = _mm256_set1_ps(c);
  std::size_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    __m256 rows[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      g = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(t, g), step), g);
      rows[k] = g;
    }
    transpose_8x8(rows);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) _mm256_storeu_ps(out + j * frames + i, rows[j]);
  }
  alignas(32) float lanes[8];
  for (; i < frames; ++i) {
    g = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(t, g), step), g);
    _mm256_store_ps(lanes, g);
    for (std::size_t j = 0; j < 8; ++j) out[j * frames + i] = lanes[j];
  }
  _mm256_storeu_ps(gains.data(), g);
}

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

MELVARK_AVX512 void group_lanes(const OscGroup& g, GroupLanes& out) { group_lanes_of(g, out); }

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

MELVARK_AVX2 std::size_t osc_lanes_apart_avx2(OscLanes& lanes1, std::complex<float> r1,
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

// ---- Block kernels ------------------------------------------------------------------------------

Complex add_osc(Complex phasor, Complex step, const StepTable& table, std::span<float> out,
                OscKernel kernel) {
  const std::size_t count = out.size();
  if (count == 0) return phasor;
  OscLanes lanes = lanes_of(phasor, step);
  const std::complex<float> r8 = r8_of(table);
  const std::size_t done = use_avx2(kernel) ? osc_lanes_avx2(lanes, r8, out.data(), count)
                                            : osc_lanes_portable(lanes, r8, out.data(), count);
  for (std::size_t i = done; i < count; ++i) out[i] = out[i] + lanes.im[i - done];
  return cmul(phasor, table.step_n);
}

Complex add_osc_stereo(Complex phasor, Complex step, const StepTable& table, OscWeights weights,
                       std::span<float> left, std::span<float> right, OscKernel kernel) {
  const std::size_t count = std::min(left.size(), right.size());
  if (count == 0) return phasor;
  OscLanes lanes = lanes_of(phasor, step);
  const std::complex<float> r8 = r8_of(table);
  const std::size_t done =
      use_avx2(kernel)
          ? osc_lanes_stereo_avx2(lanes, r8, weights, left.data(), right.data(), count)
          : osc_lanes_stereo_portable(lanes, r8, weights, left.data(), right.data(), count);
  for (std::size_t i = done; i < count; ++i) {
    const float re = lanes.re[i - done];
    const float im = lanes.im[i - done];
    float l, r;
    left_part(l, true, weights, im);
    right_part(r, weights, re, im);
    left[i] = left[i] + l;
    right[i] = right[i] + r;
  }
  return cmul(phasor, table.step_n);
}

Complex run_osc(Osc& osc, Complex step, bool stereo, std::span<float> left,
                std::span<float> right, std::span<float> left_only, std::span<float> right_only,
                OscKernel kernel) {
  const std::size_t count = left.size();
  const StepTable table = refresh_powers(osc, step, count);
  if (!stereo) return add_osc(osc.phasor, step, table, left, kernel);
  switch (osc_route(osc)) {
    case OscRoute::kLeftOnly:
      return add_osc(osc.phasor, step, table, take(left_only, count), kernel);
    case OscRoute::kRightOnly:
      return add_osc(osc.phasor, step, table, take(right_only, count), kernel);
    case OscRoute::kBoth:
      break;
  }
  return add_osc_stereo(osc.phasor, step, table, osc_weights(osc), left, take(right, count),
                        kernel);
}

namespace {

// What the feed copy turns the phasor by: direct times the channels' mean, as (hd + i gd), since
// Re(z) * gd + Im(z) * hd = Im(z * (hd + i gd)) lets the quadrature part ride on the phasor.
Complex feed_turn(const Osc& osc, bool stereo) {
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

OscInput feed_input(Osc& osc, Complex step, bool stereo, std::size_t count) {
  const StepTable table = refresh_powers(osc, step, count);
  return {cmul(osc.phasor, feed_turn(osc, stereo)), step, table, {}, {}};
}

void add_less(Osc& osc, Complex step, bool stereo, std::span<float> feed, OscKernel kernel) {
  const OscInput in = feed_input(osc, step, stereo, feed.size());
  add_osc(in.phasor, in.step, in.table, feed, kernel);
}

void add_osc_run(std::span<const OscInput> in, std::span<float> out, OscKernel kernel) {
  for (const OscInput& o : in) {
    if (!o.gains.empty()) fatal("oscillator run given a gain list");
  }
  const std::size_t count = out.size();
  std::size_t k = 0;
  // Each sample takes the oscillators of a pass in turn, as whole add_osc calls would give it.
  const auto pass = [&]<int N>() {
    OscLanes tails[N];
    const std::size_t done = pass_groups<N>(in.data() + k, {}, PassForm::kRun, out.data(),
                                            nullptr, count, tails, kernel);
    for (std::size_t i = done; i < count; ++i) {
      for (int o = 0; o < N; ++o) out[i] = out[i] + tails[o].im[i - done];
    }
    k += N;
  };
  if (use_avx2(kernel) && count != 0) {
    if (use_avx512(kernel)) {
      while (k + 8 <= in.size()) pass.template operator()<8>();
    }
    while (k + 4 <= in.size()) pass.template operator()<4>();
  }
  for (; k < in.size(); ++k) add_osc(in[k].phasor, in[k].step, in[k].table, out, kernel);
}

std::array<Complex, 2> add_osc_pair(const OscInput& first, const OscInput& second, bool stereo,
                                    std::span<float> left, std::span<float> right,
                                    OscKernel kernel) {
  const std::size_t count = left.size();
  if (stereo) take(right, count);
  if (!first.gains.empty()) need(first.gains, count);
  if (!second.gains.empty()) need(second.gains, count);
  if (count == 0) return {first.phasor, second.phasor};
  OscLanes lanes1, lanes2;
  lanes_of_two(first.phasor, first.step, lanes1, second.phasor, second.step, lanes2);
  const PairSide s1{&lanes1, r8_of(first.table), first.weights,
                    first.gains.empty() ? nullptr : first.gains.data()};
  const PairSide s2{&lanes2, r8_of(second.table), second.weights,
                    second.gains.empty() ? nullptr : second.gains.data()};
  float* r = stereo ? right.data() : nullptr;
  const std::size_t done = use_avx2(kernel)
                               ? osc_lanes_pair_avx2(s1, s2, stereo, left.data(), r, count)
                               : osc_lanes_pair_portable(s1, s2, stereo, left.data(), r, count);
  for (std::size_t i = done; i < count; ++i) {
    const std::size_t k = i - done;
    const float re1 = lanes1.re[k], im1 = lanes1.im[k];
    const float re2 = lanes2.re[k], im2 = lanes2.im[k];
    float l1, l2;
    left_part(l1, stereo, s1.w, im1);
    left_part(l2, stereo, s2.w, im2);
    if (s1.gains) l1 = l1 * s1.gains[i];
    if (s2.gains) l2 = l2 * s2.gains[i];
    left[i] = left[i] + (l1 + l2);
    if (stereo) {
      float r1, r2;
      right_part(r1, s1.w, re1, im1);
      right_part(r2, s2.w, re2, im2);
      if (s1.gains) r1 = r1 * s1.gains[i];
      if (s2.gains) r2 = r2 * s2.gains[i];
      right[i] = right[i] + (r1 + r2);
    }
  }
  return {cmul(first.phasor, first.table.step_n), cmul(second.phasor, second.table.step_n)};
}

namespace {

// A pass of N = 4 or 8 oscillators: its pairs in turn, to the bits of add_osc_pair on each.
template <std::size_t N>
std::array<Complex, N> add_pass(std::span<const OscInput, N> in, bool stereo,
                                std::span<float> left, std::span<float> right, OscKernel kernel) {
  const std::size_t count = left.size();
  const bool gains = !in[0].gains.empty();
  PassGains lists;
  for (std::size_t o = 0; o < N; ++o) {
    if (in[o].gains.empty() == gains) fatal("oscillator pass given gain lists for some only");
    if (gains) {
      need(in[o].gains, count);
      lists.of[o] = in[o].gains.data();
    }
  }
  // The phasors after the pass, built in place (a zeroed array first costs a slow block fill).
  const auto ends = [&](auto end_of) {
    return [&]<std::size_t... o>(std::index_sequence<o...>) {
      return std::array<Complex, N>{end_of(o)...};
    }(std::make_index_sequence<N>());
  };
  if (stereo) take(right, count);
  if (count == 0) return ends([&](std::size_t o) { return in[o].phasor; });
  if (!use_avx2(kernel)) {
    for (std::size_t o = 0; o < N; o += 2) {
      add_osc_pair(in[o], in[o + 1], stereo, left, right, kernel);
    }
    return ends([&](std::size_t o) { return cmul(in[o].phasor, in[o].table.step_n); });
  }
  OscLanes tails[N];
  const std::size_t done =
      pass_groups<int(N)>(in.data(), lists, stereo ? PassForm::kStereo : PassForm::kMono,
                          left.data(), stereo ? right.data() : nullptr, count, tails, kernel);
  for (std::size_t i = done; i < count; ++i) {
    const std::size_t k = i - done;
    for (std::size_t o = 0; o < N; o += 2) {
      float l[2];
      for (std::size_t j = 0; j < 2; ++j) {
        left_part(l[j], stereo, in[o + j].weights, tails[o + j].im[k]);
        if (gains) l[j] = l[j] * lists.of[o + j][i];
      }
      left[i] = left[i] + (l[0] + l[1]);
      if (stereo) {
        float r[2];
        for (std::size_t j = 0; j < 2; ++j) {
          right_part(r[j], in[o + j].weights, tails[o + j].re[k], tails[o + j].im[k]);
          if (gains) r[j] = r[j] * lists.of[o + j][i];
        }
        right[i] = right[i] + (r[0] + r[1]);
      }
    }
  }
  return ends([&](std::size_t o) { return cmul(in[o].phasor, in[o].table.step_n); });
}

}  // namespace

std::array<Complex, 4> add_osc_quad(std::span<const OscInput, 4> in, bool stereo,
                                    std::span<float> left, std::span<float> right,
                                    OscKernel kernel) {
  return add_pass<4>(in, stereo, left, right, kernel);
}

std::array<Complex, 8> add_osc_eight(std::span<const OscInput, 8> in, bool stereo,
                                     std::span<float> left, std::span<float> right,
                                     OscKernel kernel) {
  return add_pass<8>(in, stereo, left, right, kernel);
}

// ---- Groups of eight kept across calls ----------------------------------------------------------

void set_group_slot(OscGroup& group, std::size_t o, Complex phasor, Complex step,
                    OscWeights weights, const Complex* step8_known) {
  if (o >= 8) fatal("oscillator group slot beyond eight");
  group.phasor_re[o] = phasor.real();
  group.phasor_im[o] = phasor.imag();
  group.step_re[o] = step.real();
  group.step_im[o] = step.imag();
  // Rounded as the kernels' conversion of each lane rounds it.
  const Complex step8 = step8_known ? *step8_known : step_pow8(step);
  group.step8_re[o] = static_cast<float>(step8.real());
  group.step8_im[o] = static_cast<float>(step8.imag());
  group.left[o] = weights.left;
  group.in_phase[o] = weights.in_phase;
  group.quadrature[o] = weights.quadrature;
  group.powers_n = std::numeric_limits<uint64_t>::max();
}

namespace {
// step^count for every slot, as recompute_powers forms it for one oscillator.
void refresh_group_powers(OscGroup& g, uint64_t count) {
  if (g.powers_n == count) return;
  step_powers(g.step_re, g.step_im, count, nullptr, nullptr, g.step_n_re, g.step_n_im);
  g.powers_n = count;
}
}  // namespace

OscInput group_input(OscGroup& group, std::size_t o, uint64_t count) {
  if (o >= 8) fatal("oscillator group slot beyond eight");
  refresh_group_powers(group, count);
  return {Complex(group.phasor_re[o], group.phasor_im[o]),
          Complex(group.step_re[o], group.step_im[o]),
          {step_pow8(Complex(group.step_re[o], group.step_im[o])),
           Complex(group.step_n_re[o], group.step_n_im[o])},
          {group.left[o], group.in_phase[o], group.quadrature[o]},
          {}};
}

namespace {

// The powers a group's call of `count` samples advances its phasors by. A piece cut short by an
// event (a count that is not a whole number of eights) takes them into `spare` and leaves the
// group's cache for the whole pieces around it, which would otherwise compute theirs again in
// the next call.
struct GroupPowers {
  const double* re;
  const double* im;
};
GroupPowers group_powers(OscGroup& g, uint64_t count, double (&spare)[16]) {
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

void add_osc_group(OscGroup& group, bool stereo, std::span<float> left, std::span<float> right,
                   OscKernel kernel) {
  const std::size_t count = left.size();
  if (stereo) take(right, count);
  if (count != 0 && use_avx512(kernel)) {
    double spare[16];
    const GroupPowers n = group_powers(group, count, spare);
    if (stereo) {
      group_body<PassForm::kStereo>(group, n.re, n.im, left.data(), right.data(), count);
    } else {
      group_body<PassForm::kMono>(group, n.re, n.im, left.data(), nullptr, count);
    }
    return;
  }
  refresh_group_powers(group, count);
  const auto in = [&]<std::size_t... o>(std::index_sequence<o...>) {
    return std::array<OscInput, 8>{group_input(group, o, count)...};
  }(std::make_index_sequence<8>());
  const std::array<Complex, 8> phasors = add_osc_eight(in, stereo, left, right, kernel);
  for (std::size_t o = 0; o < 8; ++o) {
    group.phasor_re[o] = phasors[o].real();
    group.phasor_im[o] = phasors[o].imag();
  }
}

void add_osc_group_run(OscGroup& group, std::span<float> out, OscKernel kernel) {
  const std::size_t count = out.size();
  if (count != 0 && use_avx512(kernel)) {
    double spare[16];
    const GroupPowers n = group_powers(group, count, spare);
    group_body<PassForm::kRun>(group, n.re, n.im, out.data(), nullptr, count);
    return;
  }
  refresh_group_powers(group, count);
  const auto in = [&]<std::size_t... o>(std::index_sequence<o...>) {
    return std::array<OscInput, 8>{group_input(group, o, count)...};
  }(std::make_index_sequence<8>());
  add_osc_run(in, out, kernel);
  for (std::size_t o = 0; o < 8; ++o) {
    const Complex z = cmul(in[o].phasor, in[o].table.step_n);
    group.phasor_re[o] = z.real();
    group.phasor_im[o] = z.imag();
  }
}

std::array<Complex, 2> add_osc_apart(const OscInput& first, const OscAim& first_aim,
                                     const OscInput& second, const OscAim& second_aim,
                                     OscKernel kernel) {
  if (!first.gains.empty() || !second.gains.empty()) fatal("apart pass given a gain list");
  const std::size_t count = first_aim.left.size();
  const auto single = [&](const OscInput& in, const OscAim& aim) {
    return aim.stereo ? add_osc_stereo(in.phasor, in.step, in.table, in.weights,
                                       aim.left.first(count), take(aim.right, count), kernel)
                      : add_osc(in.phasor, in.step, in.table, aim.left.first(count), kernel);
  };
  take(second_aim.left, count);
  if (!use_avx2(kernel)) return {single(first, first_aim), single(second, second_aim)};
  if (first_aim.stereo) take(first_aim.right, count);
  if (second_aim.stereo) take(second_aim.right, count);
  if (count == 0) return {first.phasor, second.phasor};
  OscLanes lanes1, lanes2;
  lanes_of_two(first.phasor, first.step, lanes1, second.phasor, second.step, lanes2);
  const std::size_t done =
      osc_lanes_apart_avx2(lanes1, r8_of(first.table), first.weights, first_aim, lanes2,
                           r8_of(second.table), second.weights, second_aim, count);
  // The tails as add_osc and add_osc_stereo finish theirs.
  const auto tail = [&](const OscLanes& lanes, const OscWeights& w, const OscAim& aim) {
    for (std::size_t i = done; i < count; ++i) {
      const float re = lanes.re[i - done];
      const float im = lanes.im[i - done];
      if (!aim.stereo) {
        aim.left[i] = aim.left[i] + im;
        continue;
      }
      float l, r;
      left_part(l, true, w, im);
      right_part(r, w, re, im);
      aim.left[i] = aim.left[i] + l;
      aim.right[i] = aim.right[i] + r;
    }
  };
  tail(lanes1, first.weights, first_aim);
  tail(lanes2, second.weights, second_aim);
  return {cmul(first.phasor, first.table.step_n), cmul(second.phasor, second.table.step_n)};
}

Complex add_osc_landed(const OscInput& osc, bool stereo, std::span<float> left,
                       std::span<float> right, OscKernel kernel) {
  const std::size_t count = left.size();
  if (stereo) take(right, count);
  need(osc.gains, count);
  if (count == 0) return osc.phasor;
  OscLanes lanes = lanes_of(osc.phasor, osc.step);
  const std::complex<float> r8 = r8_of(osc.table);
  const auto gains = osc.gains.first(count);
  const auto r = stereo ? right.first(count) : std::span<float>{};
  const std::size_t done =
      use_avx2(kernel) ? osc_lanes_land_avx2(lanes, r8, stereo, osc.weights, gains, left, r)
                       : osc_lanes_land_portable(lanes, r8, stereo, osc.weights, gains, left, r);
  for (std::size_t i = done; i < count; ++i) {
    const float re = lanes.re[i - done];
    const float im = lanes.im[i - done];
    float c;
    left_part(c, stereo, osc.weights, im);
    left[i] = left[i] + c * gains[i];
    if (stereo) {
      right_part(c, osc.weights, re, im);
      right[i] = right[i] + c * gains[i];
    }
  }
  return cmul(osc.phasor, osc.table.step_n);
}

void land_gains(std::array<float, 8>& gains, const std::array<float, 8>& targets, float c,
                std::span<float> table, std::size_t frames, OscKernel kernel) {
  if (use_avx2(kernel)) {
    land_gains_avx2(gains, targets, c, table, frames);
  } else {
    land_gains_portable(gains, targets, c, table, frames);
  }
}

// ---- Voice oscillator stepping ------------------------------------------------------------------

Complex damped_step_at(Osc& osc, double d) {
  if (d <= 0.0) return osc.step;
  if (d >= 1.0) return osc.damped_step;
  if (same_bits(d, osc.cached_d)) return osc.cached_damped;
  const double scale = pmath::exp(osc.log_ratio * d);
  osc.cached_d = d;
  osc.cached_damped = Complex(osc.step.real() * scale, osc.step.imag() * scale);
  return osc.cached_damped;
}

namespace {
// Slots of oscillator inputs left unset until filled: render_oscs runs once per voice and call,
// and setting up every slot it might use (some 3 KB) weighs on short pieces, though a slot is
// only ever read after it was filled.
template <std::size_t N>
union InputSlots {
  InputSlots() {}
  std::array<OscInput, N> at;
};
}  // namespace

void render_oscs(std::span<Osc> oscs, OscSet set, double d, std::size_t frames, bool stereo,
                 const OscTargets& out, std::span<const Complex> strand_steps,
                 OscKernel kernel) {
  const auto chosen = [set](const Osc& o) {
    switch (set) {
      case OscSet::kAll:
        return true;
      case OscSet::kUnattached:
        return o.strand == kNoStrand;
      case OscSet::kStranded:
        return o.strand != kNoStrand;
    }
    return false;
  };
  const auto next_from = [&](std::size_t i) {
    if (set == OscSet::kAll) return i;
    while (i < oscs.size() && !chosen(oscs[i])) ++i;
    return i;
  };
  const auto step_of = [&](Osc& o) {
    const Complex s = d <= 0.0 ? o.step : damped_step_at(o, d);
    if (set != OscSet::kStranded) return s;
    if (o.strand >= strand_steps.size()) fatal("oscillator strand without a strand step");
    return cmul(s, strand_steps[o.strand]);
  };

  const bool pairs = use_avx2(kernel);
  const std::span<float> left = take(out.left, frames);
  std::span<float> right, left_only, right_only;
  if (stereo) {
    right = take(out.right, frames);
    left_only = take(out.left_only, frames);
    right_only = take(out.right_only, frames);
  }
  const auto feed = [&] { return take(out.feed, frames); };
  // Passes hold four oscillators with AVX2, eight with AVX-512.
  const std::size_t pass_size = use_avx512(kernel) ? 8 : 4;
  // With AVX2 the feed copies wait for a pass and render side by side; the feed buffer receives
  // nothing else, so it still takes them one after another in list order.
  InputSlots<8> feed_slots;
  std::array<OscInput, 8>& feeds = feed_slots.at;
  std::size_t feeds_waiting = 0;
  const auto feed_copy = [&](Osc& o, Complex s) {
    if (!pairs) {
      add_less(o, s, stereo, feed(), kernel);
      return;
    }
    feeds[feeds_waiting++] = feed_input(o, s, stereo, frames);
    if (feeds_waiting == pass_size) {
      add_osc_run(std::span(feeds).first(feeds_waiting), feed(), kernel);
      feeds_waiting = 0;
    }
  };

  // The buffers of one route class.
  const auto aim_of = [&](OscRoute route) {
    if (!stereo) return OscAim{false, left, {}};
    switch (route) {
      case OscRoute::kBoth:
        break;
      case OscRoute::kLeftOnly:
        return OscAim{false, left_only, {}};
      case OscRoute::kRightOnly:
        return OscAim{false, right_only, {}};
    }
    return OscAim{true, left, right};
  };

  // Pairs wait in the slots of their route class (eight for each class) until they fill a pass;
  // each class waits on its own, as the classes add into different buffers, so a voice whose
  // classes interleave still renders in full passes. A lone oscillator first renders what waits
  // of its class (eight in one pass, four, or pairs), and waits in slot 24 for the next lone one
  // of another class (slot 25). Whatever waits is rendered before anything later of its own
  // class, so each class's buffers receive their additions in list order. The slots are filled
  // in place, once per oscillator.
  constexpr std::size_t kClassSlots = 8;
  constexpr std::size_t kLone = 3 * kClassSlots;
  InputSlots<kLone + 2> slots;
  std::array<OscInput, kLone + 2>& in = slots.at;
  std::array<Osc*, kLone + 2> owner;
  std::array<std::size_t, 3> waiting{};
  OscRoute lone_route = OscRoute::kBoth;
  bool lone_waits = false;
  const auto base_of = [](OscRoute route) { return kClassSlots * static_cast<std::size_t>(route); };
  // Formed whole before it is stored: field by field, each store into the slot could alias the
  // oscillator as far as the compiler knows, and its fields would be loaded again after each.
  const auto fill = [&](std::size_t slot, Osc& o, Complex s, bool both) {
    update_powers(o, s, frames);
    in[slot] = OscInput{o.phasor, s, {o.step8, o.step_n}, both ? osc_weights(o) : OscWeights{}, {}};
    owner[slot] = &o;
  };
  const auto flush_group = [&](OscRoute route) {
    std::size_t& count = waiting[static_cast<std::size_t>(route)];
    const std::size_t base = base_of(route);
    const OscAim aim = aim_of(route);
    const auto pass = [&]<std::size_t N>() {
      const auto phasors = add_pass<N>(std::span<const OscInput, N>(in.data() + base, N),
                                       aim.stereo, aim.left, aim.right, kernel);
      for (std::size_t o = 0; o < N; ++o) owner[base + o]->phasor = phasors[o];
      return N;
    };
    std::size_t k = 0;
    if (count == 8) {
      k = pass.template operator()<8>();
    } else if (count >= 4) {
      k = pass.template operator()<4>();
    }
    for (; k < count; k += 2) {
      const auto phasors =
          add_osc_pair(in[base + k], in[base + k + 1], aim.stereo, aim.left, aim.right, kernel);
      owner[base + k]->phasor = phasors[0];
      owner[base + k + 1]->phasor = phasors[1];
    }
    count = 0;
  };
  const auto flush_lone = [&] {
    if (!lone_waits) return;
    const OscAim aim = aim_of(lone_route);
    owner[kLone]->phasor =
        aim.stereo ? add_osc_stereo(in[kLone].phasor, in[kLone].step, in[kLone].table,
                                    in[kLone].weights, aim.left, aim.right, kernel)
                   : add_osc(in[kLone].phasor, in[kLone].step, in[kLone].table, aim.left, kernel);
    lone_waits = false;
  };

  // A segment of a new length (or a new damper target, or a new voice) leaves every power cache
  // stale: then the powers are formed first, eight oscillators side by side, rather than one
  // serial chain at a time in the walk below. The first chosen oscillator tells.
  if (const std::size_t first = next_from(0); first < oscs.size()) {
    const Complex s0 = step_of(oscs[first]);
    const auto stale = [&](const Osc& o, Complex s) {
      return o.cached_n != frames || !same_bits(s.real(), o.cached_step.real()) ||
             !same_bits(s.imag(), o.cached_step.imag());
    };
    if (stale(oscs[first], s0)) {
      std::array<Osc*, 8> batch;
      std::array<Complex, 8> steps;
      std::size_t k = 0;
      for (std::size_t i = first; i < oscs.size(); i = next_from(i + 1)) {
        Osc& o = oscs[i];
        const Complex s = i == first ? s0 : step_of(o);
        if (!stale(o, s)) continue;
        batch[k] = &o;
        steps[k] = s;
        if (++k == batch.size()) {
          refresh_powers(batch, steps, frames, kernel);
          k = 0;
        }
      }
      if (k != 0) refresh_powers(std::span(batch).first(k), steps, frames, kernel);
    }
  }

  // The list is walked once per call; its oscillators are asked for a few ahead so that their
  // loads do not wait on memory.
  constexpr std::size_t kAhead = 8;
  for (std::size_t k = 0; k < std::min(kAhead, oscs.size()); ++k) prefetch_osc(oscs[k]);
  std::size_t i = next_from(0);
  while (i < oscs.size()) {
    Osc& a = oscs[i];
    const std::size_t j = next_from(i + 1);
    if (j + kAhead < oscs.size()) {
      prefetch_osc(oscs[i + kAhead]);
      prefetch_osc(oscs[j + kAhead]);
    }
    const OscRoute route = stereo ? osc_route(a) : OscRoute::kBoth;
    const bool pair = pairs && j < oscs.size() && (!stereo || route == osc_route(oscs[j]));
    const bool both = stereo && route == OscRoute::kBoth;
    if (!pair) {
      const Complex s = step_of(a);
      if (a.direct != 0.0f) feed_copy(a, s);
      if (!pairs) {
        a.phasor = run_osc(a, s, stereo, left, right, left_only, right_only, kernel);
        i = j;
        continue;
      }
      if (waiting[static_cast<std::size_t>(route)] != 0) flush_group(route);
      if (lone_waits && lone_route != route) {
        fill(kLone + 1, a, s, both);
        const auto phasors =
            add_osc_apart(in[kLone], aim_of(lone_route), in[kLone + 1], aim_of(route), kernel);
        owner[kLone]->phasor = phasors[0];
        a.phasor = phasors[1];
        lone_waits = false;
      } else {
        flush_lone();
        fill(kLone, a, s, both);
        lone_route = route;
        lone_waits = true;
      }
      i = j;
      continue;
    }
    Osc& b = oscs[j];
    const Complex sa = step_of(a);
    const Complex sb = step_of(b);
    if (a.direct != 0.0f) feed_copy(a, sa);
    if (b.direct != 0.0f) feed_copy(b, sb);
    if (lone_waits && lone_route == route) flush_lone();
    std::size_t& count = waiting[static_cast<std::size_t>(route)];
    fill(base_of(route) + count, a, sa, both);
    fill(base_of(route) + count + 1, b, sb, both);
    count += 2;
    if (count == pass_size) flush_group(route);
    i = next_from(j + 1);
  }
  for (const OscRoute route : {OscRoute::kBoth, OscRoute::kLeftOnly, OscRoute::kRightOnly}) {
    if (waiting[static_cast<std::size_t>(route)] != 0) flush_group(route);
  }
  flush_lone();
  if (feeds_waiting != 0) add_osc_run(std::span(feeds).first(feeds_waiting), feed(), kernel);
}

namespace {

// Each oscillator takes at most two slots (a lone one and its empty neighbour); each class and
// the feeds may leave one group part-filled.
std::size_t plan_groups(std::size_t oscs) { return (2 * oscs + 7) / 8 + 3; }
std::size_t plan_feeds(std::size_t oscs) { return oscs / 8 + 1; }

}  // namespace

void OscPlan::reserve(std::size_t oscs) {
  groups.reserve(plan_groups(oscs));
  routes.reserve(plan_groups(oscs));
  owners.reserve(8 * plan_groups(oscs));
  feeds.reserve(plan_feeds(oscs));
  feed_sources.reserve(8 * plan_feeds(oscs));
  feed_turns.reserve(8 * plan_feeds(oscs));
  slots.reserve(oscs);
}

bool OscPlan::holds(std::size_t oscs) const {
  return groups.capacity() >= plan_groups(oscs) && routes.capacity() >= plan_groups(oscs) &&
         owners.capacity() >= 8 * plan_groups(oscs) && feeds.capacity() >= plan_feeds(oscs) &&
         feed_sources.capacity() >= 8 * plan_feeds(oscs) &&
         feed_turns.capacity() >= 8 * plan_feeds(oscs) && slots.capacity() >= oscs;
}

namespace {

// The oscillator's cached step^8 when its cache is for `step`, else null.
const Complex* cached_powers(const Osc& x, Complex step) {
  return same_bits(x.cached_step.real(), step.real()) &&
                 same_bits(x.cached_step.imag(), step.imag())
             ? &x.step8
             : nullptr;
}

// Where the walk of build_plan stands before an oscillator: the group each class is filling
// (index into groups) and its pairs so far, and the slots taken in the last feed group. The walk
// from such a point depends on the list from that oscillator on alone, so a plan whose list lost
// oscillators late in it can start its walk again there (see prune_planned).
struct PlanWalk {
  std::array<std::size_t, 3> open{};
  std::array<std::size_t, 3> filled{4, 4, 4};
  std::size_t feeds_in_last = 8;
};

// The list walked as render_oscs walks a plain voice, into groups per class and feed groups,
// from oscillator `from` on with the plan holding the walk up to there (`walk`). Groups from
// `first_open` on may have changed, and take their powers from the records where those fit.
void walk_plan(OscPlan& plan, std::span<Osc> oscs, OscSet set, double d,
               std::span<const Complex> strand_steps, bool stereo, PlanWalk walk,
               std::size_t from, std::size_t first_open) {
  std::array<std::size_t, 3>& open = walk.open;
  std::array<std::size_t, 3>& filled = walk.filled;
  const auto chosen = [set](const Osc& o) {
    return set == OscSet::kAll || (set == OscSet::kUnattached) == (o.strand == kNoStrand);
  };
  const auto next_from = [&](std::size_t i) {
    while (i < oscs.size() && !chosen(oscs[i])) ++i;
    return i;
  };
  const auto step_of = [&](Osc& o) {
    const Complex s = d <= 0.0 ? o.step : damped_step_at(o, d);
    if (set != OscSet::kStranded) return s;
    if (o.strand >= strand_steps.size()) fatal("oscillator strand without a strand step");
    return cmul(s, strand_steps[o.strand]);
  };
  // The feed slot of the oscillator being placed, which learns the oscillator's place in a group.
  int32_t fed = -1;
  // step^8 of the step the last slot was set with (an empty slot beside it takes the same step).
  Complex spare_step8;
  const Complex* step8_of_last = nullptr;
  const auto slot = [&](OscRoute route, std::size_t pair_slot, int32_t owner, Complex step) {
    const std::size_t c = static_cast<std::size_t>(route);
    const std::size_t g = open[c];
    const std::size_t o = 2 * filled[c] + pair_slot;
    if (owner >= 0 && fed >= 0) {
      plan.feed_sources[static_cast<std::size_t>(fed)] = static_cast<int32_t>(8 * g + o);
      fed = -1;
    }
    if (owner >= 0) {
      plan.slots.push_back(static_cast<int32_t>(8 * g + o));
      Osc& x = oscs[static_cast<std::size_t>(owner)];
      const bool both = stereo && route == OscRoute::kBoth;
      step8_of_last = cached_powers(x, step);
      if (step8_of_last == nullptr) {
        spare_step8 = step_pow8(step);
        step8_of_last = &spare_step8;
      }
      set_group_slot(plan.groups[g], o, x.phasor, step, both ? osc_weights(x) : OscWeights{},
                     step8_of_last);
    } else {
      // Empty: phasor 0 (its step is the neighbour's, any finite step would do; the padding
      // after a class's last pair brings its own power).
      set_group_slot(plan.groups[g], o, Complex{}, step, OscWeights{}, step8_of_last);
    }
    plan.owners[8 * g + o] = owner;
  };
  const auto next_pair = [&](OscRoute route) {
    const std::size_t c = static_cast<std::size_t>(route);
    if (filled[c] == 4) {
      open[c] = plan.groups.size();
      plan.groups.emplace_back();
      plan.routes.push_back(route);
      plan.owners.insert(plan.owners.end(), 8, -1);
      filled[c] = 0;
    }
  };
  const auto pair_done = [&](OscRoute route) {
    const std::size_t c = static_cast<std::size_t>(route);
    plan.groups[open[c]].pairs = static_cast<uint32_t>(++filled[c]);
  };
  std::size_t& feeds_in_last = walk.feeds_in_last;
  const auto feed = [&](Osc& o, Complex s) {
    if (o.direct == 0.0f) return;
    if (feeds_in_last == 8) {
      plan.feeds.emplace_back();
      plan.feed_sources.insert(plan.feed_sources.end(), 8, -1);
      plan.feed_turns.insert(plan.feed_turns.end(), 8, Complex{});
      feeds_in_last = 0;
    }
    const std::size_t f = plan.feeds.size() - 1;
    set_group_slot(plan.feeds[f], feeds_in_last, Complex{}, s, OscWeights{}, cached_powers(o, s));
    fed = static_cast<int32_t>(8 * f + feeds_in_last);
    plan.feed_turns[8 * f + feeds_in_last] = feed_turn(o, stereo);
    ++feeds_in_last;
    plan.feeds[f].pairs = static_cast<uint32_t>((feeds_in_last + 1) / 2);
  };
  std::size_t i = next_from(from);
  while (i < oscs.size()) {
    Osc& a = oscs[i];
    const std::size_t j = next_from(i + 1);
    const OscRoute route = stereo ? osc_route(a) : OscRoute::kBoth;
    const bool pair = j < oscs.size() && (!stereo || route == osc_route(oscs[j]));
    const Complex sa = step_of(a);
    feed(a, sa);
    next_pair(route);
    slot(route, 0, static_cast<int32_t>(i), sa);
    if (pair) {
      const Complex sb = step_of(oscs[j]);
      feed(oscs[j], sb);
      slot(route, 1, static_cast<int32_t>(j), sb);
    } else {
      slot(route, 1, -1, sa);
    }
    pair_done(route);
    i = pair ? next_from(j + 1) : j;
  }
  // The pairs a class's last group has no oscillators for stay empty.
  for (std::size_t c = 0; c < 3; ++c) {
    if (filled[c] == 4) continue;
    const OscRoute route = static_cast<OscRoute>(c);
    const Complex any = plan.groups[open[c]].step_re[0] == 0.0 && plan.groups[open[c]].step_im[0] == 0.0
                            ? Complex(1.0, 0.0)
                            : Complex(plan.groups[open[c]].step_re[0], plan.groups[open[c]].step_im[0]);
    spare_step8 = step_pow8(any);
    step8_of_last = &spare_step8;
    // (A group walked on from a pruned plan may have held more pairs before.)
    plan.groups[open[c]].pairs = static_cast<uint32_t>(filled[c]);
    while (filled[c] < 4) {
      slot(route, 0, -1, any);
      slot(route, 1, -1, any);
      ++filled[c];
    }
  }
  if (!plan.feeds.empty()) {
    OscGroup& last = plan.feeds.back();
    const Complex any(last.step_re[0], last.step_im[0]);
    const Complex any8 = step_pow8(any);
    last.pairs = static_cast<uint32_t>((feeds_in_last + 1) / 2);
    for (; feeds_in_last < 8; ++feeds_in_last) {
      set_group_slot(plan.feeds.back(), feeds_in_last, Complex{}, any, OscWeights{}, &any8);
    }
  }
  // A group whose oscillators all bring powers for one count starts from them.
  for (std::size_t g = first_open; g < plan.groups.size(); ++g) {
    OscGroup& group = plan.groups[g];
    uint64_t n = std::numeric_limits<uint64_t>::max();
    bool all = true;
    for (std::size_t o = 0; o < 8 && all; ++o) {
      const int32_t owner = plan.owners[8 * g + o];
      if (owner < 0) continue;
      const Osc& x = oscs[static_cast<std::size_t>(owner)];
      const Complex step(group.step_re[o], group.step_im[o]);
      all = same_bits(x.cached_step.real(), step.real()) &&
            same_bits(x.cached_step.imag(), step.imag()) &&
            x.cached_n != std::numeric_limits<uint64_t>::max() &&
            (n == std::numeric_limits<uint64_t>::max() || x.cached_n == n);
      n = x.cached_n;
    }
    if (!all || n == std::numeric_limits<uint64_t>::max()) continue;
    for (std::size_t o = 0; o < 8; ++o) {
      const int32_t owner = plan.owners[8 * g + o];
      // An empty slot's phasor is 0, which any power keeps at 0.
      const Complex p = owner < 0 ? Complex(1.0, 0.0) : oscs[static_cast<std::size_t>(owner)].step_n;
      group.step_n_re[o] = p.real();
      group.step_n_im[o] = p.imag();
    }
    group.powers_n = n;
  }
  plan.size = oscs.size();
  plan.phasors_current = true;
}

void build_plan(OscPlan& plan, std::span<Osc> oscs, OscSet set, double d,
                std::span<const Complex> strand_steps, bool stereo) {
  plan.groups.clear();
  plan.routes.clear();
  plan.owners.clear();
  plan.feeds.clear();
  plan.feed_sources.clear();
  plan.feed_turns.clear();
  plan.slots.clear();
  walk_plan(plan, oscs, set, d, strand_steps, stereo, PlanWalk{}, 0, 0);
  plan.d = d;
  plan.stereo = stereo;
  plan.set = static_cast<int>(set);
  if (set == OscSet::kStranded) {
    std::copy_n(strand_steps.begin(), std::min(strand_steps.size(), plan.strand_steps.size()),
                plan.strand_steps.begin());
  }
  plan.records_behind = false;
}

bool same_strand_steps(const OscPlan& plan, std::span<const Complex> steps) {
  if (steps.size() > plan.strand_steps.size()) return false;
  return std::memcmp(plan.strand_steps.data(), steps.data(), steps.size() * sizeof(Complex)) == 0;
}

template <class T>
void prefetch_all(const std::vector<T>& v) {
  const char* p = reinterpret_cast<const char*>(v.data());
  const std::size_t bytes = v.size() * sizeof(T);
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
}

// Lines [first, end) of a group (the group is nine 64-byte lines: phasors 0-1, steps 2-3, powers
// 4-5, step^8 6, weights 7-8 with the powers' count on 8).
void prefetch_lines(const OscGroup& g, std::size_t first, std::size_t end) {
  const char* p = reinterpret_cast<const char*>(&g);
  for (std::size_t line = first; line < end; ++line) __builtin_prefetch(p + 64 * line);
}
static_assert(sizeof(OscGroup) == 576 && offsetof(OscGroup, step8_re) == 384 &&
              offsetof(OscGroup, left) == 448 && offsetof(OscGroup, powers_n) >= 512);

// The lines of group g after its phasors that a call reads: steps, powers, step^8, and the weights
// only for a two-channel group (whose powers' count shares the last line).
void prefetch_group_rest(const OscPlan& plan, std::size_t g) {
  const bool weighted = plan.stereo && plan.routes[g] == OscRoute::kBoth;
  prefetch_lines(plan.groups[g], 2, weighted ? 9 : 7);
  if (!weighted) prefetch_lines(plan.groups[g], 8, 9);
}

// How many groups ahead of the one rendering a plan asks for the rest of a group's lines, and how
// many groups prefetch_plan asks for whole (1 to 4 measured alike).
constexpr std::size_t kPlanLead = 3;

// Feed group f's phasors from their sources: each oscillator's phasor as its group holds it (the
// list's, to the bit), read from the compact groups rather than from the oscillators' records, and
// turned with the operations of cmul; an empty slot stays as it is. Eight side by side.
__attribute__((target("avx2,avx512f,avx512dq"))) void feed_phasors(OscPlan& plan, std::size_t f) {
  static_assert(offsetof(OscGroup, phasor_im) == 8 * sizeof(double) &&
                sizeof(OscGroup) == 72 * sizeof(double));
  // (Vector operators rather than the conversion and shift intrinsics, whose GCC 12 headers read
  // an uninitialised register.)
  typedef int32_t Int8 __attribute__((vector_size(32)));
  typedef int64_t Long8 __attribute__((vector_size(64)));
  OscGroup& g = plan.feeds[f];
  Int8 sources;
  std::memcpy(&sources, plan.feed_sources.data() + 8 * f, sizeof(sources));
  const Long8 source = __builtin_convertvector(sources, Long8);
  const __mmask8 have = _mm512_cmpge_epi64_mask(__m512i(source), _mm512_setzero_si512());
  if (have == 0) return;
  // Slot s of the groups is double 72 (s / 8) + s % 8 of their array.
  const __m512i at = __m512i((source >> 3) * 72 + (source & 7));
  const double* base = plan.groups.empty() ? g.phasor_re : plan.groups.data()->phasor_re;
  const __m512d zero = _mm512_setzero_pd();
  const __m512d zr = _mm512_mask_i64gather_pd(zero, have, at, base, 8);
  const __m512d zi = _mm512_mask_i64gather_pd(zero, have, at, base + 8, 8);
  const double* turns = reinterpret_cast<const double*>(plan.feed_turns.data() + 8 * f);
  const __m512d t0 = _mm512_loadu_pd(turns);
  const __m512d t1 = _mm512_loadu_pd(turns + 8);
  const __m512d tr = _mm512_permutex2var_pd(t0, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), t1);
  const __m512d ti = _mm512_permutex2var_pd(t0, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), t1);
  _mm512_mask_store_pd(g.phasor_re, have,
                       _mm512_sub_pd(_mm512_mul_pd(zr, tr), _mm512_mul_pd(zi, ti)));
  _mm512_mask_store_pd(g.phasor_im, have,
                       _mm512_add_pd(_mm512_mul_pd(zr, ti), _mm512_mul_pd(zi, tr)));
}

// One group of a plan through its AVX-512 kernel: add_osc_group and add_osc_group_run without the
// checks render_planned makes once for the whole plan (with short pieces their calls, taken once
// per group, weigh on every piece). In steady state the group already holds its powers.
template <PassForm Form>
void plan_group(OscGroup& g, const GroupLanes& lanes, float* left, float* right,
                std::size_t count) {
  if (g.powers_n == count) {
    group_body_lanes<Form>(g, lanes, g.step_n_re, g.step_n_im, left, right, count);
    return;
  }
  double spare[16];
  const GroupPowers n = group_powers(g, count, spare);
  group_body_lanes<Form>(g, lanes, n.re, n.im, left, right, count);
}

}  // namespace

bool render_planned(OscPlan& plan, std::span<Osc> oscs, OscSet set, double d, std::size_t frames,
                    bool stereo, const OscTargets& out, std::span<const Complex> strand_steps,
                    OscKernel kernel) {
  if (frames == 0 || !use_avx512(kernel) ||
      (set == OscSet::kStranded && strand_steps.size() > plan.strand_steps.size())) {
    store_phasors(plan, oscs);
    plan.phasors_current = false;
    return false;
  }
  if (plan.size != oscs.size() || !same_bits(plan.d, d) || plan.stereo != stereo ||
      plan.set != static_cast<int>(set) ||
      (set == OscSet::kStranded && !same_strand_steps(plan, strand_steps))) {
    store_phasors(plan, oscs);
    // Building within the reserved room allocates nothing; a plan without room leaves the call
    // to render_oscs.
    const auto chosen = static_cast<std::size_t>(
        std::count_if(oscs.begin(), oscs.end(), [set](const Osc& o) {
          return set == OscSet::kAll || (set == OscSet::kUnattached) == (o.strand == kNoStrand);
        }));
    if (!plan.holds(chosen)) {
      plan.reset();
      plan.phasors_current = false;
      return false;
    }
    build_plan(plan, oscs, set, d, strand_steps, stereo);
  } else if (!plan.phasors_current) {
    for (std::size_t g = 0; g < plan.groups.size(); ++g) {
      for (std::size_t o = 0; o < 8; ++o) {
        const int32_t owner = plan.owners[8 * g + o];
        if (owner < 0) continue;
        plan.groups[g].phasor_re[o] = oscs[static_cast<std::size_t>(owner)].phasor.real();
        plan.groups[g].phasor_im[o] = oscs[static_cast<std::size_t>(owner)].phasor.imag();
      }
    }
    plan.phasors_current = true;
  }
  const std::span<float> left = take(out.left, frames);
  std::span<float> right, left_only, right_only;
  if (stereo) {
    right = take(out.right, frames);
    left_only = take(out.left_only, frames);
    right_only = take(out.right_only, frames);
  }
  // Each group's lanes are formed while the group before it renders (see group_lanes): two sets,
  // one being read and one being filled.
  GroupLanes lanes[2];
  // Feed copies first, from the phasors as they stand before the call.
  if (!plan.feeds.empty()) {
    const std::span<float> feed = take(out.feed, frames);
    for (std::size_t f = 0; f < plan.feeds.size(); ++f) feed_phasors(plan, f);
    group_lanes(plan.feeds[0], lanes[0]);
    for (std::size_t f = 0; f < plan.feeds.size(); ++f) {
      if (f + 1 < plan.feeds.size()) group_lanes(plan.feeds[f + 1], lanes[(f + 1) % 2]);
      // The feed group's phasors are set from its sources before every call, so they need not
      // advance (nor its powers follow the count).
      group_body_lanes<PassForm::kRun, false>(plan.feeds[f], lanes[f % 2], nullptr, nullptr,
                                              feed.data(), nullptr, frames);
    }
  }
  if (!plan.groups.empty()) group_lanes(plan.groups[0], lanes[0]);
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    OscGroup& group = plan.groups[g];
    if (g + kPlanLead < plan.groups.size()) prefetch_group_rest(plan, g + kPlanLead);
    if (g + 1 < plan.groups.size()) group_lanes(plan.groups[g + 1], lanes[(g + 1) % 2]);
    const GroupLanes& ready = lanes[g % 2];
    switch (stereo ? plan.routes[g] : OscRoute::kBoth) {
      case OscRoute::kBoth:
        if (stereo) {
          plan_group<PassForm::kStereo>(group, ready, left.data(), right.data(), frames);
        } else {
          plan_group<PassForm::kMono>(group, ready, left.data(), nullptr, frames);
        }
        break;
      case OscRoute::kLeftOnly:
        plan_group<PassForm::kMono>(group, ready, left_only.data(), nullptr, frames);
        break;
      case OscRoute::kRightOnly:
        plan_group<PassForm::kMono>(group, ready, right_only.data(), nullptr, frames);
        break;
    }
  }
  plan.records_behind = true;
  return true;
}

void prefetch_plan(const OscPlan& plan) {
  prefetch_all(plan.feed_sources);
  prefetch_all(plan.feed_turns);
  prefetch_all(plan.routes);
  prefetch_all(plan.slots);
  // What a call reads and no more: with short pieces the plans come from far caches each call,
  // and the lines a call does not read would only crowd out those it does. Feed groups are set
  // and rendered without their powers or weights; one-channel groups read no weights.
  for (const OscGroup& g : plan.feeds) {
    prefetch_lines(g, 0, 4);
    prefetch_lines(g, 6, 7);
  }
  // The groups' phasors all (the feed copies read them before any group renders) and the first
  // groups whole; render_planned asks for the rest of each group a few groups ahead of its own
  // walk. All at once, the requests outnumber the lines the processor can have on their way and
  // hold up the voice rendering meanwhile.
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    if (g < kPlanLead) prefetch_group_rest(plan, g);
    prefetch_lines(plan.groups[g], 0, 2);
  }
}

namespace {

// step^8 of a group's eight steps (which the group keeps only rounded to 32 bits), formed side by
// side, for store_slot.
struct GroupEighths {
  const OscGroup* of = nullptr;
  double re[8];
  double im[8];
  void form(const OscGroup& group) {
    if (of == &group) return;
    double n_re[8], n_im[8];
    step_powers(group.step_re, group.step_im, 0, re, im, n_re, n_im);
    of = &group;
  }
};

// Slot o of a group into its oscillator's record. The powers go with the phasor (the record's
// cache, which they fit: step^8 and step^powers_n of the step the group renders), so that a plan
// rebuilt from the list does not form them again.
void store_slot(const OscGroup& group, std::size_t o, Osc& x, GroupEighths& eighths) {
  eighths.form(group);
  x.phasor = Complex(group.phasor_re[o], group.phasor_im[o]);
  x.cached_step = Complex(group.step_re[o], group.step_im[o]);
  x.step8 = Complex(eighths.re[o], eighths.im[o]);
  x.step_n = Complex(group.step_n_re[o], group.step_n_im[o]);
  x.cached_n = group.powers_n;
}

}  // namespace

void store_phasors(OscPlan& plan, std::span<Osc> oscs) {
  if (!plan.records_behind) return;
  if (plan.size != oscs.size()) fatal("oscillator list changed behind its plan");
  GroupEighths eighths;
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const OscGroup& group = plan.groups[g];
    for (std::size_t o = 0; o < 8; ++o) {
      const int32_t owner = plan.owners[8 * g + o];
      if (owner < 0) continue;
      store_slot(group, o, oscs[static_cast<std::size_t>(owner)], eighths);
    }
  }
  plan.records_behind = false;
}

namespace {

// |phasor|^2 of every slot with std::norm's very operations (re * re + im * im), into
// power[8 * g + o]; returns how many are at least `least` (NaN is not).
#define MELVARK_PRUNE512 __attribute__((target("avx2,avx512f,avx512dq")))
MELVARK_PRUNE512 std::size_t group_powers_heard_avx512(std::span<const OscGroup> groups,
                                                       double least, double* power) {
  const __m512d floor = _mm512_set1_pd(least);
  std::size_t heard = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const __m512d re = _mm512_load_pd(groups[g].phasor_re);
    const __m512d im = _mm512_load_pd(groups[g].phasor_im);
    const __m512d p = _mm512_add_pd(_mm512_mul_pd(re, re), _mm512_mul_pd(im, im));
    _mm512_storeu_pd(power + 8 * g, p);
    heard += static_cast<std::size_t>(
        std::popcount(static_cast<unsigned>(_mm512_cmp_pd_mask(p, floor, _CMP_GE_OQ))));
  }
  return heard;
}
#undef MELVARK_PRUNE512

std::size_t group_powers_heard(std::span<const OscGroup> groups, double least, double* power) {
  if (osc_has_avx512()) return group_powers_heard_avx512(groups, least, power);
  std::size_t heard = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t o = 0; o < 8; ++o) {
      const double p = groups[g].phasor_re[o] * groups[g].phasor_re[o] +
                       groups[g].phasor_im[o] * groups[g].phasor_im[o];
      power[8 * g + o] = p;
      heard += p >= least ? 1 : 0;
    }
  }
  return heard;
}

// Moves the oscillators from `from` on that are still heard down over the silent ones and drops
// the rest, adding each kept one's power to `sum` in list order; returns how many are left.
std::size_t keep_heard(std::vector<Osc>& oscs, std::size_t from, double least, double& sum) {
  std::size_t kept = from;
  for (std::size_t i = from; i < oscs.size(); ++i) {
    const Osc& o = oscs[i];
    const double power = o.phasor.real() * o.phasor.real() + o.phasor.imag() * o.phasor.imag();
    if (!(power >= least)) continue;  // NaN goes too
    if (kept != i) oscs[kept] = o;
    sum += std::norm(oscs[kept].phasor);
    ++kept;
  }
  oscs.erase(oscs.begin() + static_cast<std::ptrdiff_t>(kept), oscs.end());
  return kept;
}

// Prunes a list of a plain voice's plan whose first oscillator to go is `first_dead` (`sum` the
// energy of those before it, in list order). With short pieces a partial dies many times a second
// in a voice, mostly a high one late in the list: rather than store, compact and walk the whole
// list again, the plan keeps what its walk did before the first pair the removal can change and
// walks the rest of the shortened list. That is the very plan a walk of the whole list builds;
// the records before that pair stay behind.
std::size_t prune_from(OscPlan& plan, std::vector<Osc>& oscs, std::size_t first_dead, double sum,
                       double least, double* energy) {
  const std::size_t old_size = oscs.size();
  // A pair (i, i + 1) or a lone i reads i + 1's class: the walk changes from the pair start
  // before first_dead when that is first_dead - 1 (slot 0 of its pair), else at first_dead.
  const std::size_t from =
      first_dead > 0 && plan.slots[first_dead - 1] % 2 == 0 ? first_dead - 1 : first_dead;
  // The walk's state there: each class's last pair before it. The last group opened before it
  // is the one with the highest index among them.
  PlanWalk walk;
  std::array<bool, 3> found{};
  std::size_t kept_groups = 0;
  for (std::size_t i = from; i-- > 0 && !(found[0] && found[1] && found[2]);) {
    const auto at = static_cast<std::size_t>(plan.slots[i]);
    if (at % 2 != 0) continue;
    const auto c = static_cast<std::size_t>(plan.routes[at / 8]);
    if (found[c]) continue;
    found[c] = true;
    walk.open[c] = at / 8;
    walk.filled[c] = (at % 8) / 2 + 1;
    kept_groups = std::max(kept_groups, at / 8 + 1);
  }
  std::size_t first_open = kept_groups;
  for (std::size_t c = 0; c < 3; ++c) {
    if (found[c] && walk.filled[c] < 4) first_open = std::min(first_open, walk.open[c]);
  }
  // Feed copies are in list order: those of the oscillators before `from` stay.
  std::size_t feeds_kept = 0;
  while (feeds_kept < plan.feed_sources.size() && plan.feed_sources[feeds_kept] >= 0 &&
         plan.owners[static_cast<std::size_t>(plan.feed_sources[feeds_kept])] <
             static_cast<int32_t>(from)) {
    ++feeds_kept;
  }
  // The records from `from` on come up from the groups, and the dead leave them, as prune_oscs
  // removes them and sums the energy.
  // The list visits its classes' groups in turn: one group's eighths at hand for each class.
  std::array<GroupEighths, 3> eighths;
  for (std::size_t i = from; i < old_size; ++i) {
    const auto at = static_cast<std::size_t>(plan.slots[i]);
    store_slot(plan.groups[at / 8], at % 8, oscs[i],
               eighths[static_cast<std::size_t>(plan.routes[at / 8])]);
  }
  const std::size_t kept = keep_heard(oscs, first_dead, least, sum);
  if (energy) *energy = sum;

  plan.groups.resize(kept_groups);
  plan.routes.resize(kept_groups);
  plan.owners.resize(8 * kept_groups);
  plan.slots.resize(from);
  const std::size_t feed_groups = (feeds_kept + 7) / 8;
  plan.feeds.resize(feed_groups);
  plan.feed_sources.resize(8 * feed_groups);
  plan.feed_turns.resize(8 * feed_groups);
  for (std::size_t x = feeds_kept; x < 8 * feed_groups; ++x) {
    plan.feed_sources[x] = -1;
    plan.feed_turns[x] = Complex{};
  }
  walk.feeds_in_last = feeds_kept % 8 == 0 ? 8 : feeds_kept % 8;
  walk_plan(plan, oscs, OscSet::kAll, plan.d, {}, plan.stereo, walk, from, first_open);
  return old_size - kept;
}

}  // namespace

std::size_t prune_planned(OscPlan& plan, std::vector<Osc>& oscs, double* energy,
                          double floor_power) {
  constexpr std::size_t kPowerRoom = 1024;
  if (plan.records_behind && plan.set == static_cast<int>(OscSet::kAll) &&
      plan.size == oscs.size() && plan.slots.size() == oscs.size() &&
      8 * plan.groups.size() <= kPowerRoom) {
    // prune_oscs's walk over the groups' copies: the same tests and the same sum, in list order.
    // The powers are formed group by group, eight side by side, so that the walk in list order
    // is little more than the sum's serial chain of additions (which its next work can overlap).
    // Counting the slots still heard answers whether all stay: an empty slot's phasor is 0,
    // never heard, so the count reaches the list's length only when every oscillator is heard,
    // and the sum then walks without a test.
    const double least = std::max(kSilentPower, floor_power);
    double powers[kPowerRoom];
    const std::size_t heard = group_powers_heard(plan.groups, least, powers);
    double sum = 0;
    if (heard == plan.slots.size()) {
      for (const int32_t at : plan.slots) sum += powers[static_cast<std::size_t>(at)];
      if (energy) *energy = sum;
      return 0;
    }
    bool all_stay = true;
    std::size_t first_dead = 0;
    for (const int32_t at : plan.slots) {
      // std::norm's very operations: re * re + im * im.
      const double power = powers[static_cast<std::size_t>(at)];
      if (!(power >= least)) {
        all_stay = false;
        break;
      }
      sum += power;
      ++first_dead;
    }
    if (all_stay) {
      if (energy) *energy = sum;
      return 0;
    }
    return prune_from(plan, oscs, first_dead, sum, least, energy);
  }
  store_phasors(plan, oscs);
  return prune_oscs(oscs, energy, floor_power);
}

std::size_t prune_oscs(std::vector<Osc>& oscs, double* energy, double floor_power) {
  const double least = std::max(kSilentPower, floor_power);
  double sum = 0;
  const std::size_t before = oscs.size();
  const std::size_t removed = before - keep_heard(oscs, 0, least, sum);
  if (energy) *energy = sum;
  return removed;
}

// ---- Runs of kept groups ------------------------------------------------------------------------

namespace {

#define MELVARK_RUN_AVX512 __attribute__((target("avx2,avx512f,avx512dq")))

// Two groups' lanes at once: each is a chain of seven dependent products, which side by side
// take the time of one.
MELVARK_RUN_AVX512 void group_lanes_two(const OscGroup& a, const OscGroup& b, GroupLanes& to_a,
                                        GroupLanes& to_b) {
  group_lanes_of(a, to_a);
  group_lanes_of(b, to_b);
}

// gains[o * stride] is slot o's gain.
MELVARK_RUN_AVX512 bool group_heard_avx512(const OscGroup& g, const float* gains,
                                           std::size_t stride, double least) {
  const __m512d zr = _mm512_load_pd(g.phasor_re);
  const __m512d zi = _mm512_load_pd(g.phasor_im);
  const __m512d nr = _mm512_load_pd(g.step_n_re);
  const __m512d ni = _mm512_load_pd(g.step_n_im);
  const __m512d er = _mm512_sub_pd(_mm512_mul_pd(zr, nr), _mm512_mul_pd(zi, ni));
  const __m512d ei = _mm512_add_pd(_mm512_mul_pd(zr, ni), _mm512_mul_pd(zi, nr));
  const __m512d norm = _mm512_add_pd(_mm512_mul_pd(er, er), _mm512_mul_pd(ei, ei));
  // (A vector conversion: GCC 12's header for _mm512_cvtps_pd reads an uninitialised register.)
  const __m512d gain = __builtin_convertvector(
      _mm256_setr_ps(gains[0], gains[stride], gains[2 * stride], gains[3 * stride],
                     gains[4 * stride], gains[5 * stride], gains[6 * stride], gains[7 * stride]),
      __m512d);
  const __m512d level = _mm512_mul_pd(_mm512_mul_pd(gain, gain), norm);
  // Ordered and not signalling: NaN compares false, as `>=` does.
  return _mm512_cmp_pd_mask(level, _mm512_set1_pd(least), _CMP_GE_OQ) == 0xFF;
}

#undef MELVARK_RUN_AVX512

// The body of add_osc_group's AVX-512 path for one group whose lanes are already formed.
template <PassForm Form>
void group_of_run(OscGroup& g, const GroupLanes& lanes, float* left, float* right,
                  std::size_t count) {
  double spare[16];
  const GroupPowers n = group_powers(g, count, spare);
  group_body_lanes<Form>(g, lanes, n.re, n.im, left, right, count);
}

// Lanes are formed two groups at a time, the next two while these two render: four sets.
template <PassForm Form>
void groups_run(std::span<OscGroup> groups, float* left, float* right, std::size_t count) {
  GroupLanes lanes[4];
  const std::size_t n = groups.size();
  const auto form = [&](std::size_t g) {  // lanes of g and g + 1 (of g alone at the end)
    if (g + 1 < n) {
      group_lanes_two(groups[g], groups[g + 1], lanes[g % 4], lanes[(g + 1) % 4]);
    } else if (g < n) {
      group_lanes(groups[g], lanes[g % 4]);
    }
  };
  form(0);
  for (std::size_t g = 0; g < n; g += 2) {
    form(g + 2);
    group_of_run<Form>(groups[g], lanes[g % 4], left, right, count);
    if (g + 1 < n) group_of_run<Form>(groups[g + 1], lanes[(g + 1) % 4], left, right, count);
  }
}

bool heard_at(OscGroup& group, uint64_t count, const float* gains, std::size_t stride,
              double least, OscKernel kernel) {
  refresh_group_powers(group, count);
  if (use_avx512(kernel)) return group_heard_avx512(group, gains, stride, least);
  for (std::size_t o = 0; o < 8; ++o) {
    const Complex end = cmul(Complex(group.phasor_re[o], group.phasor_im[o]),
                             Complex(group.step_n_re[o], group.step_n_im[o]));
    const float gain = gains[o * stride];
    if (!(double(gain) * gain * std::norm(end) >= least)) return false;
  }
  return true;
}

// Each group is judged, and its lanes formed, while the one before it renders. (Forming the lanes
// two groups at a time, as groups_run does, or asking for the groups' lines ahead by hand measured
// no faster: the groups lie in order, and the processor's own fetching follows them.)
template <PassForm Form>
std::size_t heard_run(std::span<OscGroup> groups, const float* gains, std::size_t stride,
                      double least, float* left, float* right, std::size_t count) {
  const std::size_t n = groups.size();
  const auto heard = [&](std::size_t g) {
    return heard_at(groups[g], count, gains + 8 * g * stride, stride, least, OscKernel::kAvx512);
  };
  if (n == 0 || !heard(0)) return 0;
  GroupLanes lanes[2];
  group_lanes(groups[0], lanes[0]);
  for (std::size_t g = 0;; ++g) {
    const bool next = g + 1 < n && heard(g + 1);
    if (next) group_lanes(groups[g + 1], lanes[(g + 1) % 2]);
    group_of_run<Form>(groups[g], lanes[g % 2], left, right, count);
    if (!next) return g + 1;
  }
}

}  // namespace

bool group_heard(OscGroup& group, uint64_t count, const std::array<float, 8>& gains, double least,
                 OscKernel kernel) {
  return heard_at(group, count, gains.data(), 1, least, kernel);
}

std::size_t add_osc_groups_heard(std::span<OscGroup> groups, const float* gains,
                                 std::size_t stride, double least, bool stereo,
                                 std::span<float> left, std::span<float> right,
                                 OscKernel kernel) {
  const std::size_t count = left.size();
  if (stereo) take(right, count);
  if (count == 0 || !use_avx512(kernel)) {
    std::size_t g = 0;
    while (g < groups.size() && heard_at(groups[g], count, gains + 8 * g * stride, stride, least,
                                         kernel)) {
      add_osc_group(groups[g], stereo, left, right, kernel);
      ++g;
    }
    return g;
  }
  if (stereo) {
    return heard_run<PassForm::kStereo>(groups, gains, stride, least, left.data(), right.data(),
                                        count);
  }
  return heard_run<PassForm::kMono>(groups, gains, stride, least, left.data(), nullptr, count);
}

void add_osc_groups(std::span<OscGroup> groups, bool stereo, std::span<float> left,
                    std::span<float> right, OscKernel kernel) {
  const std::size_t count = left.size();
  if (stereo) take(right, count);
  if (groups.empty()) return;
  if (count == 0 || !use_avx512(kernel)) {
    for (OscGroup& g : groups) add_osc_group(g, stereo, left, right, kernel);
    return;
  }
  if (stereo) {
    groups_run<PassForm::kStereo>(groups, left.data(), right.data(), count);
  } else {
    groups_run<PassForm::kMono>(groups, left.data(), nullptr, count);
  }
}

}  // namespace melvark
