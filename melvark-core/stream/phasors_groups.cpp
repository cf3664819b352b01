// Groups of eight oscillators kept across calls (phasors.h): their slots, their inputs, one group
// through its kernel, and the runs of kept groups the bank renders, with the test of whether a
// group is still heard.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "melvark-core/base/fatal.h"
#include "melvark-core/stream/phasor_avx2.h"
#include "melvark-core/stream/phasor_avx512.h"
#include "melvark-core/stream/phasor_lanes.h"
#include "melvark-core/stream/phasors.h"

namespace melvark {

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

// A slot's input once the group's powers are refreshed. The kernels read step^8 only as its
// 32-bit rounding, which the group holds, so it is not formed again from the step: eight serial
// chains of squarings saved at every call, a good part of a short piece's bank.
OscInput kept_input(const OscGroup& group, std::size_t o) {
  return {Complex(group.phasor_re[o], group.phasor_im[o]),
          Complex(group.step_re[o], group.step_im[o]),
          {Complex(group.step8_re[o], group.step8_im[o]),
           Complex(group.step_n_re[o], group.step_n_im[o])},
          {group.left[o], group.in_phase[o], group.quadrature[o]},
          {}};
}

std::array<OscInput, 8> kept_inputs(OscGroup& group, uint64_t count) {
  refresh_group_powers(group, count);
  return [&]<std::size_t... o>(std::index_sequence<o...>) {
    return std::array<OscInput, 8>{kept_input(group, o)...};
  }(std::make_index_sequence<8>());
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
  if (count != 0 && use_avx2(kernel)) {
    double spare[16];
    const GroupPowers n = group_powers(group, count, spare);
    GroupLanesAvx2 lanes;
    group_lanes_avx2(group, lanes);
    if (stereo) {
      group_body_avx2<PassForm::kStereo>(group, lanes, n.re, n.im, left.data(), right.data(),
                                         count);
    } else {
      group_body_avx2<PassForm::kMono>(group, lanes, n.re, n.im, left.data(), nullptr, count);
    }
    return;
  }
  const std::array<OscInput, 8> in = kept_inputs(group, count);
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
  if (count != 0 && use_avx2(kernel)) {
    double spare[16];
    const GroupPowers n = group_powers(group, count, spare);
    GroupLanesAvx2 lanes;
    group_lanes_avx2(group, lanes);
    group_body_avx2<PassForm::kRun>(group, lanes, n.re, n.im, out.data(), nullptr, count);
    return;
  }
  const std::array<OscInput, 8> in = kept_inputs(group, count);
  add_osc_run(in, out, kernel);
  for (std::size_t o = 0; o < 8; ++o) {
    const Complex z = cmul(in[o].phasor, in[o].table.step_n);
    group.phasor_re[o] = z.real();
    group.phasor_im[o] = z.imag();
  }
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

// The same test four slots at a time.
__attribute__((target("avx2"))) bool group_heard_avx2(const OscGroup& g, const float* gains,
                                                      std::size_t stride, double least) {
  const __m256d floor = _mm256_set1_pd(least);
  int heard = 0;
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    const __m256d zr = _mm256_load_pd(g.phasor_re + 4 * q);
    const __m256d zi = _mm256_load_pd(g.phasor_im + 4 * q);
    const __m256d nr = _mm256_load_pd(g.step_n_re + 4 * q);
    const __m256d ni = _mm256_load_pd(g.step_n_im + 4 * q);
    const __m256d er = _mm256_sub_pd(_mm256_mul_pd(zr, nr), _mm256_mul_pd(zi, ni));
    const __m256d ei = _mm256_add_pd(_mm256_mul_pd(zr, ni), _mm256_mul_pd(zi, nr));
    const __m256d norm = _mm256_add_pd(_mm256_mul_pd(er, er), _mm256_mul_pd(ei, ei));
    const float* at = gains + 4 * q * stride;
    const __m256d gain =
        _mm256_cvtps_pd(_mm_setr_ps(at[0], at[stride], at[2 * stride], at[3 * stride]));
    const __m256d level = _mm256_mul_pd(_mm256_mul_pd(gain, gain), norm);
    heard |= _mm256_movemask_pd(_mm256_cmp_pd(level, floor, _CMP_GE_OQ)) << (4 * q);
  }
  return heard == 0xFF;
}

// The body of add_osc_group's vector path for one group whose lanes are already formed.
template <class Kernel, PassForm Form>
void group_of_run(OscGroup& g, const typename Kernel::Lanes& lanes, float* left, float* right,
                  std::size_t count) {
  double spare[16];
  const GroupPowers n = group_powers(g, count, spare);
  Kernel::template body<Form>(g, lanes, n.re, n.im, left, right, count);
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
    group_of_run<GroupsAvx512, Form>(groups[g], lanes[g % 4], left, right, count);
    if (g + 1 < n) {
      group_of_run<GroupsAvx512, Form>(groups[g + 1], lanes[(g + 1) % 4], left, right, count);
    }
  }
}

bool heard_at(OscGroup& group, uint64_t count, const float* gains, std::size_t stride,
              double least, OscKernel kernel) {
  refresh_group_powers(group, count);
  if (use_avx512(kernel)) return group_heard_avx512(group, gains, stride, least);
  if (use_avx2(kernel)) return group_heard_avx2(group, gains, stride, least);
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
template <class Kernel, PassForm Form>
std::size_t heard_run(std::span<OscGroup> groups, const float* gains, std::size_t stride,
                      double least, float* left, float* right, std::size_t count,
                      OscKernel kernel) {
  const std::size_t n = groups.size();
  const auto heard = [&](std::size_t g) {
    return heard_at(groups[g], count, gains + 8 * g * stride, stride, least, kernel);
  };
  if (n == 0 || !heard(0)) return 0;
  typename Kernel::Lanes lanes[2];
  Kernel::lanes(groups[0], lanes[0]);
  for (std::size_t g = 0;; ++g) {
    const bool next = g + 1 < n && heard(g + 1);
    if (next) Kernel::lanes(groups[g + 1], lanes[(g + 1) % 2]);
    group_of_run<Kernel, Form>(groups[g], lanes[g % 2], left, right, count);
    if (!next) return g + 1;
  }
}

template <class Kernel>
std::size_t heard_run(std::span<OscGroup> groups, const float* gains, std::size_t stride,
                      double least, bool stereo, std::span<float> left, std::span<float> right,
                      OscKernel kernel) {
  const std::size_t count = left.size();
  if (stereo) {
    return heard_run<Kernel, PassForm::kStereo>(groups, gains, stride, least, left.data(),
                                                right.data(), count, kernel);
  }
  return heard_run<Kernel, PassForm::kMono>(groups, gains, stride, least, left.data(), nullptr,
                                            count, kernel);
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
  if (count == 0 || !use_avx2(kernel)) {
    std::size_t g = 0;
    while (g < groups.size() && heard_at(groups[g], count, gains + 8 * g * stride, stride, least,
                                         kernel)) {
      add_osc_group(groups[g], stereo, left, right, kernel);
      ++g;
    }
    return g;
  }
  if (use_avx512(kernel)) {
    return heard_run<GroupsAvx512>(groups, gains, stride, least, stereo, left, right, kernel);
  }
  return heard_run<GroupsAvx2>(groups, gains, stride, least, stereo, left, right, kernel);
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
