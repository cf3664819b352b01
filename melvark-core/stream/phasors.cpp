// The partial kernels' entry points, in the order of the file:
//   routing and kernel choice   which instruction set runs, and its cap for tests
//   powers             r^8 and r^count, cached per oscillator
//   lane loops         one oscillator's lanes, portable and AVX2
//   block kernels      the entry points the engines call: one, a pair, a pass, two apart, landing
//   voice stepping     damper-dependent steps, `render_oscs` over a voice's set
// The kernels themselves are phasor_lanes.h (the 8-lane bodies, portable and AVX2),
// phasor_avx2.h and phasor_avx512.h; groups kept across calls and their runs are
// phasors_groups.cpp, voice plans and their pruning phasors_plan.cpp.
#include "melvark-core/stream/phasors.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include "melvark-core/base/fatal.h"
#include "melvark-core/base/portable_math.h"
#include "melvark-core/stream/phasor_avx2.h"
#include "melvark-core/stream/phasor_avx512.h"
#include "melvark-core/stream/phasor_lanes.h"
#include "melvark-core/stream/transpose.h"

namespace melvark {

namespace {
// Counts the whole ramps of `frames` floats that fit in the table, capped at eight: 1000 floats
// hold seven ramps of 128 frames, 1024 hold all eight. Zero frames count as one, which keeps the
// division defined.
std::size_t ramps_in(std::span<float> table, std::size_t frames) {
  return std::min<std::size_t>(8, table.size() / std::max<std::size_t>(frames, 1));
}

// Portable forms of the pair and landing loops: the same bodies without AVX2.
std::size_t osc_lanes_pair_portable(const PairSide& s1, const PairSide& s2, bool stereo,
                                    float* left, float* right, std::size_t count) {
  return pair_dispatch<V4>(s1, s2, stereo, left, right, count);
}

// Built for AVX2 whatever the rest of the file targets, so it may run only where the CPU has it;
// add_osc_pair reaches it behind `use_avx2(kernel)`.
__attribute__((target("avx2"))) std::size_t osc_lanes_pair_avx2(const PairSide& s1,
                                                                 const PairSide& s2, bool stereo,
                                                                 float* left, float* right,
                                                                 std::size_t count) {
  return pair_dispatch<V8>(s1, s2, stereo, left, right, count);
}

// Whole groups of eight samples that the gain list and the buffers can all hold; 20 samples give
// two groups and leave four for the caller's tail. The right buffer counts only in stereo, since
// mono passes an empty one that would bring the answer down to zero.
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
  // A function-local static is set up once, even with several threads calling, so the CPU is asked
  // a single time. `__builtin_cpu_init` comes first because the query may run during static
  // construction, before the runtime has filled in its feature data.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool osc_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    // The widest kernel needs AVX2 as well as both AVX-512 sets, as 512-bit code here is built
    // together with AVX2 and callers fall back to narrower passes for leftovers.
    return osc_has_avx2() && __builtin_cpu_supports("avx512f") != 0 &&
           __builtin_cpu_supports("avx512dq") != 0;
  }();
  return has;
}

namespace {
// Shared by the whole process. It starts at the widest kernel, so the hardware alone decides until
// a cap is set. It guards no other data, which is why relaxed loads and stores are enough.
std::atomic<OscKernel> kernel_cap{OscKernel::kAvx512};
}

// Steps down from the cap to what the machine can run: a cap of kAvx512 on a CPU with only AVX2
// fails the first test and passes the second. A cap wider than the hardware therefore does no
// harm.
OscKernel osc_best_kernel() {
  const OscKernel cap = kernel_cap.load(std::memory_order_relaxed);
  if (cap == OscKernel::kAvx512 && osc_has_avx512()) return OscKernel::kAvx512;
  if (cap != OscKernel::kPortable && osc_has_avx2()) return OscKernel::kAvx2;
  return OscKernel::kPortable;
}

// Takes effect at the next osc_best_kernel call; a kernel value already handed to a renderer is
// not changed by it.
void osc_cap_kernel(OscKernel widest) { kernel_cap.store(widest, std::memory_order_relaxed); }

// ---- Powers -------------------------------------------------------------------------------------

Complex step_pow8(Complex r) {
  // Three squarings in the order step_pow makes them for an exponent divisible by eight.
  // recompute_powers relies on that to swap one for the other without changing a bit.
  const Complex r2 = cmul(r, r);
  const Complex r4 = cmul(r2, r2);
  return cmul(r4, r4);
}

Complex step_pow(Complex r, uint64_t n) {
  // Zero has to leave here, as it has no set bit and the loop that strips trailing zeros would
  // never end.
  if (n == 0) return {1.0, 0.0};
  Complex base = r;
  // Squares up to the lowest set bit, so the result starts from a real power instead of a
  // multiplication by one. For n = 12 two squarings give r^4 and n = 3; the loop below squares to
  // r^8 and multiplies, giving r^12.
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

// r^8 depends on the step alone and is kept when only the count changed, while r^count is formed
// on every call. Count 480 becomes step_pow(step8, 60): the plain chain would strip five zeros
// from 480, and three of those squarings are already in step8. A count of zero takes the plain
// branch and gives one.
void recompute_powers(Osc& osc, Complex step, uint64_t count) {
  if (!same_bits(step.real(), osc.cached_step.real()) ||
      !same_bits(step.imag(), osc.cached_step.imag())) {
    osc.step8 = step_pow8(step);
    // The key is stored together with step8. If it were left behind, a later call with the old
    // step would take the new step's r^8 for its own.
    osc.cached_step = step;
  }
  // Square-and-multiply squares r three times before anything else when 8 divides the count,
  // and those squares are r^8: starting from it gives the very same bits.
  osc.step_n =
      count != 0 && count % 8 == 0 ? step_pow(osc.step8, count / 8) : step_pow(step, count);
  osc.cached_n = count;
}

// Hands out both powers by value after bringing the oscillator's cache up to date: r^8 carries the
// lanes from one group of eight samples to the next, r^count carries the phasor over the whole
// block.
StepTable refresh_powers(Osc& osc, Complex step, uint64_t count) {
  update_powers(osc, step, count);
  return {osc.step8, osc.step_n};
}

namespace {

// The helper and its caller carry the same target list, because a function can be inlined only
// into one whose targets cover its own.
#define MELVARK_POWERS512 __attribute__((target("avx2,avx512f")))

// (re, im) *= (br, bi) in each lane, with the operations of cmul.
MELVARK_POWERS512 MELVARK_INLINE void cmul_lanes(__m512d& re, __m512d& im, __m512d br, __m512d bi) {
  // Both parts read the old re and im, so neither is written until both are formed. The factor
  // comes by value, which lets a caller pass the same registers twice to square them.
  const __m512d r = _mm512_sub_pd(_mm512_mul_pd(re, br), _mm512_mul_pd(im, bi));
  const __m512d i = _mm512_add_pd(_mm512_mul_pd(re, bi), _mm512_mul_pd(im, br));
  re = r;
  im = i;
}

// One oscillator per lane, eight at a time. All share the count, so the branches on its bits are
// the same for each lane and need no masks. A null step8_re means r^8 is not wanted, and step8_im
// is then left alone too.
MELVARK_POWERS512 void step_powers_avx512(const double* step_re, const double* step_im,
                                          uint64_t count, double* step8_re, double* step8_im,
                                          double* step_n_re, double* step_n_im) {
  const __m512d sr = _mm512_loadu_pd(step_re);
  const __m512d si = _mm512_loadu_pd(step_im);
  __m512d er = sr, ei = si;
#pragma GCC unroll 3
  // Leaves r^8 in er and ei, while sr and si keep r itself for counts that eight does not divide.
  for (int k = 0; k < 3; ++k) cmul_lanes(er, ei, er, ei);
  if (step8_re != nullptr) {
    _mm512_storeu_pd(step8_re, er);
    _mm512_storeu_pd(step8_im, ei);
  }
  // As in step_pow, a zero count must return before the loop over trailing zero bits, which would
  // not end.
  if (count == 0) {
    _mm512_storeu_pd(step_n_re, _mm512_set1_pd(1.0));
    _mm512_storeu_pd(step_n_im, _mm512_setzero_pd());
    return;
  }
  // step_pow's square-and-multiply, from r^8 where 8 divides the count (as recompute_powers).
  const bool eighths = count % 8 == 0;
  uint64_t n = eighths ? count / 8 : count;
  __m512d br = eighths ? er : sr, bi = eighths ? ei : si;
  // For count 480 the chain starts at r^8 with n = 60. Two squarings reach r^32 with n = 15, and
  // the loop below multiplies in r^64, r^128 and r^256: 32 + 64 + 128 + 256 = 480.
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

#define MELVARK_POWERS2 __attribute__((target("avx2")))

// The same chains on two 4-wide registers, side by side.
MELVARK_POWERS2 MELVARK_INLINE void cmul_halves(__m256d* re, __m256d* im, const __m256d* br,
                                                const __m256d* bi) {
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    // For a square the factor pointers are the same arrays as re and im, so r and i must both be
    // formed before either store below.
    const __m256d r = _mm256_sub_pd(_mm256_mul_pd(re[q], br[q]), _mm256_mul_pd(im[q], bi[q]));
    const __m256d i = _mm256_add_pd(_mm256_mul_pd(re[q], bi[q]), _mm256_mul_pd(im[q], br[q]));
    re[q] = r;
    im[q] = i;
  }
}

// Half 0 holds oscillators 0 to 3 and half 1 holds 4 to 7. Both run the same chain of squarings
// and products as the AVX-512 form, so a change to one chain has to be made in the others to keep
// their results alike.
MELVARK_POWERS2 void step_powers_avx2(const double* step_re, const double* step_im, uint64_t count,
                                      double* step8_re, double* step8_im, double* step_n_re,
                                      double* step_n_im) {
  __m256d sr[2], si[2], er[2], ei[2];
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    sr[q] = er[q] = _mm256_loadu_pd(step_re + 4 * q);
    si[q] = ei[q] = _mm256_loadu_pd(step_im + 4 * q);
  }
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) cmul_halves(er, ei, er, ei);
  if (step8_re != nullptr) {
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q) {
      _mm256_storeu_pd(step8_re + 4 * q, er[q]);
      _mm256_storeu_pd(step8_im + 4 * q, ei[q]);
    }
  }
  // r^8 has already been stored at this point, so a zero count still delivers it and only r^count
  // becomes one.
  if (count == 0) {
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q) {
      _mm256_storeu_pd(step_n_re + 4 * q, _mm256_set1_pd(1.0));
      _mm256_storeu_pd(step_n_im + 4 * q, _mm256_setzero_pd());
    }
    return;
  }
  const bool eighths = count % 8 == 0;
  uint64_t n = eighths ? count / 8 : count;
  __m256d br[2], bi[2];
#pragma GCC unroll 2
  // Picks the start of the chain once, before the loops: r^8 with an eighth of the count, or r
  // with the whole count. The two choices must agree with `n` above.
  for (int q = 0; q < 2; ++q) {
    br[q] = eighths ? er[q] : sr[q];
    bi[q] = eighths ? ei[q] : si[q];
  }
  while ((n & 1) == 0) {
    cmul_halves(br, bi, br, bi);
    n >>= 1;
  }
  // Copies of the lowest set bit's power, since br and bi go on being squared while the result
  // collects factors.
  __m256d rr[2] = {br[0], br[1]}, ri[2] = {bi[0], bi[1]};
  n >>= 1;
  while (n != 0) {
    cmul_halves(br, bi, br, bi);
    if (n & 1) cmul_halves(rr, ri, br, bi);
    n >>= 1;
  }
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    _mm256_storeu_pd(step_n_re + 4 * q, rr[q]);
    _mm256_storeu_pd(step_n_im + 4 * q, ri[q]);
  }
}

#undef MELVARK_POWERS2

}  // namespace

// The arrays hold eight doubles each and need no special alignment, as the vector forms load and
// store unaligned. The step8 outputs may be null, both together. The widest kernel is tested
// first, so that a kernel that also allows AVX2 is not caught by the narrower branch.
void step_powers(const double* step_re, const double* step_im, uint64_t count, double* step8_re,
                 double* step8_im, double* step_n_re, double* step_n_im, OscKernel kernel) {
  if (use_avx512(kernel)) {
    step_powers_avx512(step_re, step_im, count, step8_re, step8_im, step_n_re, step_n_im);
    return;
  }
  if (use_avx2(kernel)) {
    step_powers_avx2(step_re, step_im, count, step8_re, step8_im, step_n_re, step_n_im);
    return;
  }
  for (std::size_t o = 0; o < 8; ++o) {
    const Complex step(step_re[o], step_im[o]);
    // Formed even when the caller does not want it, because a count divisible by eight starts its
    // own chain from it.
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

// Fills the power caches of up to eight oscillators in one go, whether or not they were stale.
// `steps` may be longer than `oscs`: render_oscs passes its whole array of eight with a shorter
// last batch.
void refresh_powers(std::span<Osc* const> oscs, std::span<const Complex> steps, uint64_t count,
                    OscKernel kernel) {
  if (oscs.size() > 8 || steps.size() < oscs.size()) fatal("more than eight powers at once");
  // Lanes without an oscillator get the step 1 + 0i, whose powers stay at one, so the kernel
  // computes on defined values. Their results are dropped below.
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
    // The step and the count are stored with the powers they belong to, since the staleness test
    // in render_oscs judges by these keys alone.
    x.cached_step = steps[o];
    x.step8 = Complex(s8_re[o], s8_im[o]);
    x.step_n = Complex(n_re[o], n_im[o]);
    x.cached_n = count;
  }
}

// ---- Lane loops ---------------------------------------------------------------------------------

std::size_t osc_lanes_portable(OscLanes& lanes, std::complex<float> r8, float* out,
                               std::size_t count) {
  // Returns how many samples were written and leaves `lanes` at the sample after them, which is
  // where the tails of the block kernels read on.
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

// Mono and stereo are separate instances of the body, so the channel choice is made once here and
// not per group. The number of groups comes from the shortest of the lists in use.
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
  // A table too short for eight ramps goes to the shared body, which is told how many fit; the
  // loop below would store past the table's end. With 128 frames that is any table under 1024
  // floats.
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
      // Each step moves a gain by the fraction c of its remaining distance: from 0 toward 1 with c
      // = 0.25 come 0.25, then 0.4375. The value is stored after the step, so a ramp's first
      // sample is already one step on from the incoming gain.
      g = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(t, g), step), g);
      rows[k] = g;
    }
    // Before this, row k holds step k of all eight gains; after it, row j holds eight successive
    // steps of gain j. That row goes to ramp j at frame i: with 128 frames, ramp 3 at i = 16 is
    // stored from index 3 * 128 + 16 = 400.
    transpose_8x8(rows);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) _mm256_storeu_ps(out + j * frames + i, rows[j]);
  }
  alignas(32) float lanes[8];
  // The last frames, at most seven, go out one float per ramp with the same recurrence, so the
  // ramps run on without a seam.
  for (; i < frames; ++i) {
    g = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(t, g), step), g);
    _mm256_store_ps(lanes, g);
    for (std::size_t j = 0; j < 8; ++j) out[j * frames + i] = lanes[j];
  }
  // The gains leave at the value of the last frame, from which the next call continues. With zero
  // frames they go back unchanged.
  _mm256_storeu_ps(gains.data(), g);
}


// ---- Block kernels ------------------------------------------------------------------------------

Complex add_osc(Complex phasor, Complex step, const StepTable& table, std::span<float> out,
                OscKernel kernel) {
  const std::size_t count = out.size();
  // An empty block leaves the phase where it was, whatever the power table holds.
  if (count == 0) return phasor;
  OscLanes lanes = lanes_of(phasor, step);
  const std::complex<float> r8 = r8_of(table);
  const std::size_t done = use_avx2(kernel) ? osc_lanes_avx2(lanes, r8, out.data(), count)
                                            : osc_lanes_portable(lanes, r8, out.data(), count);
  // The loop leaves the lanes at sample `done`, so lane i - done belongs to sample i: with 20
  // samples and 16 done, samples 16 to 19 read lanes 0 to 3.
  for (std::size_t i = done; i < count; ++i) out[i] = out[i] + lanes.im[i - done];
  // The new phasor comes from the incoming one in double precision and not from the float lanes,
  // so the lanes' rounding does not build up from block to block. This needs a table whose step_n
  // was formed for exactly out.size() samples.
  return cmul(phasor, table.step_n);
}

// Renders the shorter of the two buffers, and table.step_n has to be the power for that length.
// The tail forms left from the imaginary part alone, right from both parts.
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

// Refreshes the powers, then picks the buffers by the oscillator's route. One that sounds on a
// single side goes unweighted through the mono kernel into that side's own buffer; mono rendering
// ignores the route. The advanced phasor is only returned, so the caller must store it.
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

// Gives a turned copy of the phasor and leaves osc.phasor as it is. It has to be called before the
// main render stores the advanced phasor, or the copy would run one block ahead. The empty gain
// list is what add_osc_run demands.
OscInput feed_input(Osc& osc, Complex step, bool stereo, std::size_t count) {
  const StepTable table = refresh_powers(osc, step, count);
  return {cmul(osc.phasor, feed_turn(osc, stereo)), step, table, {}, {}};
}

void add_less(Osc& osc, Complex step, bool stereo, std::span<float> feed, OscKernel kernel) {
  const OscInput in = feed_input(osc, step, stereo, feed.size());
  // The returned phasor is dropped on purpose: this is an extra copy, and the oscillator's phase
  // advances once per block, in its main render.
  add_osc(in.phasor, in.step, in.table, feed, kernel);
}

// Adds the imaginary parts of any number of oscillators to one buffer. It neither returns nor
// stores advanced phasors, so callers that need them must form them themselves. A gain list stops
// the program, as nothing here would apply it.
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
    // Sample by sample, with the oscillators in list order inside each sample. Float sums depend
    // on their order, so swapping the loops is harmless only while each sample still sees the same
    // sequence.
    for (std::size_t i = done; i < count; ++i) {
      for (int o = 0; o < N; ++o) out[i] = out[i] + tails[o].im[i - done];
    }
    k += N;
  };
  // Thirteen inputs with AVX-512 go as a pass of eight, a pass of four and a single; with AVX2 as
  // three passes of four and a single. Without AVX2, or with an empty buffer, everything falls to
  // the loop of singles.
  if (use_avx2(kernel) && count != 0) {
    if (use_avx512(kernel)) {
      while (k + 8 <= in.size()) pass.template operator()<8>();
    }
    while (k + 4 <= in.size()) pass.template operator()<4>();
  }
  for (; k < in.size(); ++k) add_osc(in[k].phasor, in[k].step, in[k].table, out, kernel);
}

// The two oscillators are summed with each other first and the sum is then added to the buffer, so
// the bits can differ from two add_osc calls in a row. Each side may have a gain list or none,
// independently of the other.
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
  // The side points at the lanes, which the loop moves forward in place; the tail below then reads
  // them from lanes1 and lanes2. A null gain pointer means that no gain is applied.
  const PairSide s1{&lanes1, r8_of(first.table), first.weights,
                    first.gains.empty() ? nullptr : first.gains.data()};
  const PairSide s2{&lanes2, r8_of(second.table), second.weights,
                    second.gains.empty() ? nullptr : second.gains.data()};
  float* r = stereo ? right.data() : nullptr;
  const std::size_t done = use_avx2(kernel)
                               ? osc_lanes_pair_avx2(s1, s2, stereo, left.data(), r, count)
                               : osc_lanes_pair_portable(s1, s2, stereo, left.data(), r, count);
  for (std::size_t i = done; i < count; ++i) {
    // Lanes count from the start of the tail, gains and buffers from the start of the block: with
    // 16 samples done, sample 17 takes lane 1 but gain 17.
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
  // The first input decides for the whole pass. An input that differs from it, with a list where
  // the first has none or without one where the first has one, stops the program in the loop
  // below.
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
  // Without AVX2 the pass is made of real pair calls. Their returned phasors are ignored, as the
  // line after the loop forms the same products from the unchanged inputs.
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
    // Pair by pair, each pair summed before it meets the buffer: four oscillators add (l0 + l1),
    // then (l2 + l3). A single sum over all of them would round differently from the pair kernel.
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

// Renders two oscillators that add into different buffers, each mono or stereo by its own aim. The
// first aim's left buffer sets the length for both. render_oscs calls it only for two different
// route classes, so the order of additions between the two does not matter there.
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
  // Elements of a braced list are evaluated from left to right, so the first oscillator is
  // rendered before the second.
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
      // A mono aim adds the plain imaginary part, without the weights, and its right buffer is not
      // touched.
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

// One oscillator with a gain for each sample. The gain list is required here, whereas the pair
// kernel takes it as optional. The gains scale only what is added, so the returned phasor advances
// as it would without them.
Complex add_osc_landed(const OscInput& osc, bool stereo, std::span<float> left,
                       std::span<float> right, OscKernel kernel) {
  const std::size_t count = left.size();
  if (stereo) take(right, count);
  need(osc.gains, count);
  if (count == 0) return osc.phasor;
  OscLanes lanes = lanes_of(osc.phasor, osc.step);
  const std::complex<float> r8 = r8_of(osc.table);
  const auto gains = osc.gains.first(count);
  // Mono passes an empty right buffer, which land_groups leaves out of its length.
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

// Moves eight gains toward their targets over `frames` samples and writes their course into the
// table, ramp j starting at j * frames. `gains` is updated in place, so consecutive calls continue
// one glide.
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
  // At or beyond either end the stored step is returned as it is, so those cases need no exp and
  // carry no rounding from it.
  if (d <= 0.0) return osc.step;
  if (d >= 1.0) return osc.damped_step;
  // The cache holds a single d and is keyed by it alone. Code that changes osc.step or
  // osc.log_ratio must also make cached_d invalid, or the old product would come back.
  if (same_bits(d, osc.cached_d)) return osc.cached_damped;
  const double scale = pmath::exp(osc.log_ratio * d);
  osc.cached_d = d;
  // Scaling both parts by the same factor changes the decay per sample and keeps the angle, hence
  // the pitch. With log_ratio -0.02 and d = 0.5 the factor is exp(-0.01), about 0.99.
  osc.cached_damped = Complex(osc.step.real() * scale, osc.step.imag() * scale);
  return osc.cached_damped;
}

namespace {
// Slots of oscillator inputs left unset until filled: render_oscs runs once per voice and call,
// and setting up every slot it might use (some 3 KB) weighs on short pieces, though a slot is
// only ever read after it was filled.
template <std::size_t N>
union InputSlots {
  // The empty constructor starts no member, which is what leaves the slots unset. The locals of
  // this type compile only while OscInput needs no destructor of its own.
  InputSlots() {}
  std::array<OscInput, N> at;
};
}  // namespace

// Walks the chosen oscillators in list order. With AVX2, neighbours of the same route queue as
// pairs, and phasors are written back when a queue is flushed; without it each one renders at
// once. Seven mono oscillators under AVX2 give a pass of four, a pair flushed when the seventh is
// found alone, and that one rendered at the end.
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
  // Returns i itself if that oscillator is chosen, otherwise the next chosen index, or oscs.size()
  // when none is left. Callers must pass i + 1 to move on.
  const auto next_from = [&](std::size_t i) {
    if (set == OscSet::kAll) return i;
    while (i < oscs.size() && !chosen(oscs[i])) ++i;
    return i;
  };
  // Damping comes first, then the strand's own step is multiplied in. That happens only for the
  // kStranded set: under kAll, an oscillator with a strand runs on its damped step alone.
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
  // Called only when a copy is really to be written, so the feed target matters only for voices
  // with a nonzero `direct`.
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
    // The waiting input keeps its own phasor by value, so the main render may advance the
    // oscillator before the feed pass runs.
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
  // The layout is three classes of eight slots, 0 to 23, then the two lone slots 24 and 25.
  constexpr std::size_t kLone = 3 * kClassSlots;
  InputSlots<kLone + 2> slots;
  std::array<OscInput, kLone + 2>& in = slots.at;
  std::array<Osc*, kLone + 2> owner;
  std::array<std::size_t, 3> waiting{};
  OscRoute lone_route = OscRoute::kBoth;
  bool lone_waits = false;
  // Uses the route's numeric value as an index, here and in `waiting`, so the three enumerators
  // must stay 0, 1 and 2 unless these arrays change with them.
  const auto base_of = [](OscRoute route) { return kClassSlots * static_cast<std::size_t>(route); };
  // Formed whole before it is stored: field by field, each store into the slot could alias the
  // oscillator as far as the compiler knows, and its fields would be loaded again after each.
  const auto fill = [&](std::size_t slot, Osc& o, Complex s, bool both) {
    // The powers have to be current before the slot copies them. Weights are filled in only for
    // the two-sided stereo route, as the others render through the mono form.
    update_powers(o, s, frames);
    in[slot] = OscInput{o.phasor, s, {o.step8, o.step_n}, both ? osc_weights(o) : OscWeights{}, {}};
    owner[slot] = &o;
  };
  // The count is even, as only whole pairs are queued, and never above the pass size. Eight go as
  // one pass, which occurs only with AVX-512; six go as four and a pair.
  const auto flush_group = [&](OscRoute route) {
    std::size_t& count = waiting[static_cast<std::size_t>(route)];
    const std::size_t base = base_of(route);
    const OscAim aim = aim_of(route);
    const auto pass = [&]<std::size_t N>() {
      const auto phasors = add_pass<N>(std::span<const OscInput, N>(in.data() + base, N),
                                       aim.stereo, aim.left, aim.right, kernel);
      // Until this store the oscillator still holds its phasor from before the block, so nothing
      // may take a waiting oscillator's phasor as advanced.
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
        // Only stale oscillators go into a batch, so its members need not be neighbours in the
        // list.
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
    // j is the larger index, so this one test keeps both prefetches inside the list.
    if (j + kAhead < oscs.size()) {
      prefetch_osc(oscs[i + kAhead]);
      prefetch_osc(oscs[j + kAhead]);
    }
    // In mono every oscillator falls into one class, so neighbours pair up whatever their routes.
    const OscRoute route = stereo ? osc_route(a) : OscRoute::kBoth;
    const bool pair = pairs && j < oscs.size() && (!stereo || route == osc_route(oscs[j]));
    const bool both = stereo && route == OscRoute::kBoth;
    if (!pair) {
      const Complex s = step_of(a);
      // The feed copy is taken before any render of this oscillator, because it starts from the
      // phasor that the render replaces.
      if (a.direct != 0.0f) feed_copy(a, s);
      if (!pairs) {
        a.phasor = run_osc(a, s, stereo, left, right, left_only, right_only, kernel);
        i = j;
        continue;
      }
      // Earlier pairs of this class go out before the lone one is queued. Together with the flush
      // before pairs are queued below, this means a class never has pairs and a lone oscillator
      // waiting at the same time.
      if (waiting[static_cast<std::size_t>(route)] != 0) flush_group(route);
      if (lone_waits && lone_route != route) {
        fill(kLone + 1, a, s, both);
        const auto phasors =
            add_osc_apart(in[kLone], aim_of(lone_route), in[kLone + 1], aim_of(route), kernel);
        owner[kLone]->phasor = phasors[0];
        a.phasor = phasors[1];
        lone_waits = false;
      } else {
        // Here the waiting one, if there is one, has the same route, so it is rendered first and
        // the new one takes its slot.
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
    // The lone oscillator came earlier in the list and adds into the same buffers, so it must be
    // rendered before this pair is queued.
    if (lone_waits && lone_route == route) flush_lone();
    std::size_t& count = waiting[static_cast<std::size_t>(route)];
    fill(base_of(route) + count, a, sa, both);
    fill(base_of(route) + count + 1, b, sb, both);
    count += 2;
    // Flushing exactly at the pass size leaves room for the next pair: with eight slots the count
    // is at most six when two more are filled in.
    if (count == pass_size) flush_group(route);
    i = next_from(j + 1);
  }
  // What is left can go out class by class in any order, since the classes add into separate
  // buffers.
  for (const OscRoute route : {OscRoute::kBoth, OscRoute::kLeftOnly, OscRoute::kRightOnly}) {
    if (waiting[static_cast<std::size_t>(route)] != 0) flush_group(route);
  }
  flush_lone();
  if (feeds_waiting != 0) add_osc_run(std::span(feeds).first(feeds_waiting), feed(), kernel);
}

}  // namespace melvark
