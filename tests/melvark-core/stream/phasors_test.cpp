#include "melvark-core/stream/phasors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "melvark-core/signal/fft.h"

namespace melvark {
namespace {

constexpr double kSr = 48000.0;

Complex step_for(double freq_hz, double decay_per_s) {
  const double w = 2.0 * std::numbers::pi * freq_hz / kSr;
  const double m = std::exp(-decay_per_s / kSr);
  return {m * std::cos(w), m * std::sin(w)};
}

// z r^n from the polar forms of z and r in long double: an oracle that shares no arithmetic with
// the kernels' square-and-multiply or lanes.
std::complex<long double> closed_form(Complex z, Complex r, uint64_t n) {
  using L = long double;
  const L mag = std::hypot(L(z.real()), L(z.imag())) *
                std::pow(std::hypot(L(r.real()), L(r.imag())), L(n));
  const L arg = std::atan2(L(z.imag()), L(z.real())) + L(n) * std::atan2(L(r.imag()), L(r.real()));
  return {mag * std::cos(arg), mag * std::sin(arg)};
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<OscKernel> kernels() {
  std::vector<OscKernel> k{OscKernel::kPortable};
  if (osc_has_avx2()) k.push_back(OscKernel::kAvx2);
  if (osc_has_avx512()) k.push_back(OscKernel::kAvx512);
  return k;
}

// The kernels that pair and group oscillators (all but the portable one).
std::vector<OscKernel> vector_kernels() {
  std::vector<OscKernel> k = kernels();
  k.erase(k.begin());
  return k;
}

// Buffer with sentinels after `count` samples, to catch writes past the end.
struct Guarded {
  std::vector<float> data;
  std::size_t count;
  explicit Guarded(std::size_t n, float fill = 0.0f) : data(n + 8, fill), count(n) {
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(n), data.end(), 123.0f);
  }
  std::span<float> span() { return {data.data(), count}; }
  bool tail_intact() const {
    for (std::size_t i = count; i < data.size(); ++i)
      if (data[i] != 123.0f) return false;
    return true;
  }
};

// ---- Powers ------------------------------------------------------------------------------------

TEST(OscPowers, MatchPolarClosedForm) {
  const Complex r = step_for(3520.0, 4.0);
  for (uint64_t n : {0u, 1u, 2u, 7u, 8u, 100u, 1023u, 1024u, 65537u}) {
    const Complex p = step_pow(r, n);
    const auto want = closed_form({1.0, 0.0}, r, n);
    EXPECT_NEAR(p.real(), double(want.real()), 1e-13) << n;
    EXPECT_NEAR(p.imag(), double(want.imag()), 1e-13) << n;
  }
  EXPECT_TRUE(same_bits(step_pow(r, 0), Complex(1.0, 0.0)));
  EXPECT_TRUE(same_bits(step_pow8(r), step_pow(r, 8)));
}

TEST(OscPowers, CacheRecomputesOnlyWhatChanged) {
  Osc osc;
  const Complex r = step_for(440.0, 1.0);
  StepTable t = refresh_powers(osc, r, 256);
  EXPECT_TRUE(same_bits(t.step8, step_pow8(r)));
  EXPECT_TRUE(same_bits(t.step_n, step_pow(r, 256)));
  EXPECT_EQ(osc.cached_n, 256u);

  // Same step, new count: only step_n moves (a marker in step8 survives).
  osc.step8 = {42.0, 0.0};
  t = refresh_powers(osc, r, 100);
  EXPECT_EQ(osc.step8, Complex(42.0, 0.0));
  EXPECT_TRUE(same_bits(t.step_n, step_pow(r, 100)));
  EXPECT_EQ(osc.cached_n, 100u);

  // Same step and count: nothing is recomputed.
  osc.step_n = {7.0, 0.0};
  t = refresh_powers(osc, r, 100);
  EXPECT_EQ(t.step_n, Complex(7.0, 0.0));

  // A new step recomputes both, even at the same count.
  const Complex r2 = step_for(441.0, 1.0);
  t = refresh_powers(osc, r2, 100);
  EXPECT_TRUE(same_bits(t.step8, step_pow8(r2)));
  EXPECT_TRUE(same_bits(t.step_n, step_pow(r2, 100)));
}

// The cached r^n is built from the cached r^8 when 8 divides n; it must keep the bits of plain
// square-and-multiply on r, whether the step is new or only the count changed.
TEST(OscPowers, CachedPowerHasTheBitsOfSquareAndMultiply) {
  const Complex steps[] = {step_for(27.5, 0.3), step_for(4186.0, 12.0), {0.6, -0.8}};
  for (const Complex r : steps) {
    Osc walked;
    for (uint64_t n : {0u, 1u, 7u, 8u, 24u, 100u, 128u, 512u, 1000u, 1024u, 4104u}) {
      Osc fresh;
      EXPECT_TRUE(same_bits(refresh_powers(fresh, r, n).step_n, step_pow(r, n))) << n;
      EXPECT_TRUE(same_bits(refresh_powers(walked, r, n).step_n, step_pow(r, n))) << n;
    }
  }
}

// Eight at once (the side-by-side chains of AVX-512 or AVX2, or the portable loop) must give each
// oscillator the bits the one-at-a-time cache gives it, for any count and for fewer than eight.
TEST(OscPowers, EightAtOnceHaveTheBitsOfOneAtATime) {
  const Complex steps[] = {step_for(27.5, 0.3),     step_for(4186.0, 12.0), {0.6, -0.8},
                           step_for(11000.0, 40.0), step_for(110.0, 0.01),  {1.0, 0.0},
                           step_for(440.0, 1.0),    step_for(23000.0, 3.0)};
  for (OscKernel kernel : kernels()) {
    for (uint64_t n : {0u, 1u, 3u, 7u, 8u, 24u, 64u, 100u, 128u, 537u, 1000u, 1024u}) {
      for (std::size_t size : {8u, 5u, 1u}) {
        std::array<Osc, 8> batch, single;
        std::array<Osc*, 8> at;
        for (std::size_t o = 0; o < 8; ++o) at[o] = &batch[o];
        refresh_powers(std::span<Osc* const>(at.data(), size), steps, n, kernel);
        for (std::size_t o = 0; o < size; ++o) {
          refresh_powers(single[o], steps[o], n);
          EXPECT_TRUE(same_bits(batch[o].step8, single[o].step8)) << n << " " << o;
          EXPECT_TRUE(same_bits(batch[o].step_n, single[o].step_n)) << n << " " << o;
          EXPECT_TRUE(same_bits(batch[o].cached_step, steps[o]));
          EXPECT_EQ(batch[o].cached_n, n);
        }
        for (std::size_t o = size; o < 8; ++o) EXPECT_EQ(batch[o].cached_n, Osc{}.cached_n);
      }
    }
  }
}

TEST(OscPowers, CountZeroOnNewOscillator) {
  Osc osc;
  osc.phasor = {0.3, 0.4};
  const Complex r = step_for(1000.0, 2.0);
  std::vector<float> none;
  const Complex z = run_osc(osc, r, false, none, none, none, none);
  EXPECT_EQ(z, osc.phasor);
  EXPECT_TRUE(same_bits(osc.step8, step_pow8(r)));
  EXPECT_EQ(osc.step_n, Complex(1.0, 0.0));
  EXPECT_EQ(osc.cached_n, 0u);
}

// ---- Block kernels -----------------------------------------------------------------------------

TEST(OscKernels, SamplesAndStateFollowClosedForm) {
  const Complex z{0.6, -0.3};
  const Complex r = step_for(2093.0, 3.0);
  for (OscKernel k : kernels()) {
    for (std::size_t count : {0u, 1u, 7u, 8u, 9u, 15u, 100u, 1023u, 1024u}) {
      Guarded buf(count, 0.25f);
      const StepTable t{step_pow8(r), step_pow(r, count)};
      const Complex end = add_osc(z, r, t, buf.span(), k);
      SCOPED_TRACE(count);
      EXPECT_TRUE(buf.tail_intact());
      for (std::size_t n = 0; n < count; ++n) {
        const double want = 0.25 + double(closed_form(z, r, n).imag());
        ASSERT_NEAR(buf.data[n], want, 2e-5) << n;  // 128 float lane steps at most
      }
      if (count == 0) {
        EXPECT_TRUE(same_bits(end, z));
      } else {
        EXPECT_TRUE(same_bits(end, cmul(z, step_pow(r, count))));
        const auto want = closed_form(z, r, count);
        EXPECT_NEAR(end.real(), double(want.real()), 1e-13);
        EXPECT_NEAR(end.imag(), double(want.imag()), 1e-13);
      }
    }
  }
}

TEST(OscKernels, StereoWeightsPlaceThePartial) {
  // right = J (cos phi, sin phi) turns into J * Im(z e^{i phi}): the partial advanced by phi.
  const Complex z{0.0, 1.0};
  const Complex r = step_for(777.0, 0.5);
  const double J = 0.8, phi = 0.7;
  const OscWeights w{1.25f, float(J * std::cos(phi)), float(J * std::sin(phi))};
  for (OscKernel k : kernels()) {
    std::vector<float> left(300), right(301);  // stereo runs for the shorter length
    right[300] = 9.0f;
    const StepTable t{step_pow8(r), step_pow(r, 300)};
    const Complex end = add_osc_stereo(z, r, t, w, left, right, k);
    EXPECT_TRUE(same_bits(end, cmul(z, t.step_n)));
    EXPECT_EQ(right[300], 9.0f);
    for (std::size_t n = 0; n < 300; ++n) {
      const auto c = closed_form(z, r, n);
      ASSERT_NEAR(left[n], 1.25 * double(c.imag()), 1e-5);
      const auto shifted = c * std::complex<long double>(std::cos(phi), std::sin(phi));
      ASSERT_NEAR(right[n], J * double(shifted.imag()), 1e-5);
    }
  }
}

// Also on buffers that start anywhere: a float past a 32-byte boundary, or three.
TEST(OscKernels, VectorAndPortableGiveTheSameBits) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  const Complex z1{0.9, 0.1}, z2{-0.2, 0.5}, z3{0.03, -0.4}, z4{-0.7, -0.6};
  const Complex r1 = step_for(261.6, 1.5), r2 = step_for(4186.0, 9.0);
  const Complex r3 = step_for(55.0, 0.5), r4 = step_for(9000.0, 20.0);
  const OscWeights w1{0.9f, 0.4f, -0.3f}, w2{0.2f, 1.1f, 0.05f};
  const OscWeights w3{1.3f, 0.1f, 0.6f}, w4{0.4f, 0.8f, -0.9f};
  for (std::size_t offset : {0u, 1u, 3u}) for (std::size_t count : {5u, 64u, 1000u}) {
    SCOPED_TRACE(::testing::Message() << count << " samples from float " << offset);
    const StepTable t1{step_pow8(r1), step_pow(r1, count)};
    const StepTable t2{step_pow8(r2), step_pow(r2, count)};
    const StepTable t3{step_pow8(r3), step_pow(r3, count)};
    const StepTable t4{step_pow8(r4), step_pow(r4, count)};
    const std::array<OscInput, 4> four{OscInput{z1, r1, t1, w1, {}}, OscInput{z2, r2, t2, w2, {}},
                                       OscInput{z3, r3, t3, w3, {}}, OscInput{z4, r4, t4, w4, {}}};
    AlignedVec<float> ramp_store(count + offset);
    const std::span<float> ramp(ramp_store.data() + offset, count);
    for (std::size_t i = 0; i < count; ++i) ramp[i] = 1.0f - 0.0007f * float(i);

    struct Out {
      AlignedVec<float> a_store, b_store;
      std::span<float> a, b;
    };
    const auto run = [&](OscKernel k, int form) {
      Out o{AlignedVec<float>(count + offset, 0.1f), AlignedVec<float>(count + offset, -0.1f), {}, {}};
      o.a = std::span<float>(o.a_store.data() + offset, count);
      o.b = std::span<float>(o.b_store.data() + offset, count);
      switch (form) {
        case 0: add_osc(z1, r1, t1, o.a, k); break;
        case 1: add_osc_stereo(z1, r1, t1, w1, o.a, o.b, k); break;
        case 2: add_osc_pair({z1, r1, t1, w1, {}}, {z2, r2, t2, w2, {}}, false, o.a, o.b, k); break;
        case 3: add_osc_pair({z1, r1, t1, w1, ramp}, {z2, r2, t2, w2, {}}, true, o.a, o.b, k); break;
        case 4: add_osc_pair({z1, r1, t1, w1, {}}, {z2, r2, t2, w2, ramp}, true, o.a, o.b, k); break;
        case 5: add_osc_landed({z1, r1, t1, w1, ramp}, true, o.a, o.b, k); break;
        case 6: add_osc_landed({z1, r1, t1, w1, ramp}, false, o.a, o.b, k); break;
        case 7:
          add_osc_quad(four, false, o.a, o.b, k);
          break;
        case 8:
          add_osc_quad(four, true, o.a, o.b, k);
          break;
        case 9:
        case 10: {
          std::array<OscInput, 4> landing = four;
          for (OscInput& x : landing) x.gains = ramp;
          add_osc_quad(landing, form == 10, o.a, o.b, k);
          break;
        }
      }
      return o;
    };
    for (OscKernel k : vector_kernels()) {
      for (int form = 0; form <= 10; ++form) {
        const Out p = run(OscKernel::kPortable, form);
        const Out v = run(k, form);
        EXPECT_TRUE(same_bits(p.a, v.a)) << "form " << form << " kernel " << int(k);
        EXPECT_TRUE(same_bits(p.b, v.b)) << "form " << form << " kernel " << int(k);
      }
    }
  }
}

TEST(OscKernels, PairEqualsTwoSinglesUpToRounding) {
  const Complex z1{0.5, 0.5}, z2{0.1, -0.7};
  const Complex r1 = step_for(523.3, 2.0), r2 = step_for(1046.5, 3.0);
  const OscWeights w1{0.8f, 0.6f, 0.2f}, w2{0.3f, 0.9f, -0.4f};
  const std::size_t count = 517;
  const StepTable t1{step_pow8(r1), step_pow(r1, count)};
  const StepTable t2{step_pow8(r2), step_pow(r2, count)};
  std::vector<float> g1(count), g2(count);
  for (std::size_t i = 0; i < count; ++i) {
    g1[i] = 0.5f + 0.001f * float(i % 100);
    g2[i] = 1.2f - 0.002f * float(i % 50);
  }
  for (OscKernel k : kernels()) {
    for (bool stereo : {false, true}) {
      std::vector<float> pl(count), pr(count), sl(count), sr(count);
      const auto ends = add_osc_pair({z1, r1, t1, w1, g1}, {z2, r2, t2, w2, g2}, stereo, pl, pr, k);
      const Complex e1 = add_osc_landed({z1, r1, t1, w1, g1}, stereo, sl, sr, k);
      const Complex e2 = add_osc_landed({z2, r2, t2, w2, g2}, stereo, sl, sr, k);
      EXPECT_TRUE(same_bits(ends[0], e1));
      EXPECT_TRUE(same_bits(ends[1], e2));
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_NEAR(pl[i], sl[i], 1e-6f);
        ASSERT_NEAR(pr[i], sr[i], 1e-6f);
      }
      if (!stereo) {
        for (float x : pr) ASSERT_EQ(x, 0.0f);  // mono leaves the right buffer alone
      }
    }
  }
}

// Four in one pass are the two pairs in turn, to the bit: samples, phasors, and a mono pass
// leaves the right buffer alone. Counts cover no whole group, whole groups only, and a tail.
TEST(OscKernels, QuadIsTwoPairsInTurn) {
  std::array<OscInput, 4> in{};
  const Complex z[4] = {{0.4, 0.3}, {-0.1, 0.8}, {0.05, -0.02}, {-0.5, -0.5}};
  const double f[4] = {27.5, 330.0, 2637.0, 12000.0};
  const OscWeights w[4] = {
      {0.9f, 0.4f, -0.3f}, {0.2f, 1.1f, 0.05f}, {1.0f, 0.0f, 0.7f}, {0.3f, 0.6f, -0.6f}};
  for (std::size_t count : {0u, 3u, 8u, 128u, 131u}) {
    for (std::size_t o = 0; o < 4; ++o) {
      const Complex r = step_for(f[o], 2.0 + double(o));
      in[o] = {z[o], r, {step_pow8(r), step_pow(r, count)}, w[o], {}};
    }
    // Gain lists: none, or four different ones (as a landing bank entry and its neighbours).
    std::vector<float> ramps(4 * count);
    for (std::size_t i = 0; i < ramps.size(); ++i) ramps[i] = 1.0f - 0.0009f * float(i % 997);
    for (OscKernel k : kernels()) for (bool gains : {false, true}) {
      for (std::size_t o = 0; o < 4; ++o) {
        in[o].gains = gains ? std::span<const float>(ramps).subspan(o * count, count)
                            : std::span<const float>{};
      }
      for (bool stereo : {false, true}) {
        SCOPED_TRACE(::testing::Message() << count << " samples, kernel " << int(k) << " stereo "
                                          << stereo << " gains " << gains);
        Guarded ql(count, 0.25f), qr(count, -0.5f), pl(count, 0.25f), pr(count, -0.5f);
        const auto quad = add_osc_quad(in, stereo, ql.span(), qr.span(), k);
        const auto first = add_osc_pair(in[0], in[1], stereo, pl.span(), pr.span(), k);
        const auto second = add_osc_pair(in[2], in[3], stereo, pl.span(), pr.span(), k);
        EXPECT_TRUE(same_bits(ql.span(), pl.span()));
        EXPECT_TRUE(same_bits(qr.span(), pr.span()));
        EXPECT_TRUE(ql.tail_intact() && qr.tail_intact());
        const Complex want[4] = {first[0], first[1], second[0], second[1]};
        for (std::size_t o = 0; o < 4; ++o) EXPECT_TRUE(same_bits(quad[o], want[o])) << o;
        if (!stereo) {
          for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(qr.data[i], -0.5f);
        }
      }
    }
  }
}

// A group kept across calls renders, call after call, what add_osc_eight renders from the same
// inputs with the phasors it returned: the same samples and phasors to the bit, through its own
// pass (AVX-512, whole eights) or through add_osc_eight (the other kernels, a count with a tail).
// Its run form (mono, one oscillator after another) likewise renders what add_osc_run renders,
// each phasor then advanced by its step's power.
TEST(OscGroups, KeptGroupGivesTheBitsOfEightAtOnce) {
  const double f[8] = {27.5, 110.0, 330.0, 440.5, 2637.0, 5000.0, 9000.0, 12000.0};
  const OscWeights w[8] = {{0.9f, 0.4f, -0.3f}, {0.2f, 1.1f, 0.05f}, {1.0f, 0.0f, 0.7f},
                           {0.3f, 0.6f, -0.6f}, {0.5f, 0.5f, 0.0f}, {1.4f, 0.0f, 0.0f},
                           {0.0f, 1.4f, 0.0f}, {0.7f, -0.2f, 0.9f}};
  enum class Form { kMono, kStereo, kRun };
  for (std::size_t count : {0u, 5u, 8u, 64u, 128u, 131u, 1024u}) {
    for (OscKernel k : kernels()) for (Form form : {Form::kMono, Form::kStereo, Form::kRun}) {
      const bool stereo = form == Form::kStereo;
      SCOPED_TRACE(::testing::Message() << count << " samples, kernel " << int(k) << " form "
                                        << int(form));
      OscGroup group;
      std::array<OscInput, 8> in{};
      for (std::size_t o = 0; o < 8; ++o) {
        const Complex z = std::polar(0.5 / double(o + 1), 0.7 * double(o));
        const Complex r = step_for(f[o], 1.0 + double(o));
        set_group_slot(group, o, z, r, w[o]);
        in[o] = {z, r, {step_pow8(r), step_pow(r, count)}, w[o], {}};
      }
      Guarded gl(count, 0.25f), gr(count, -0.5f), el(count, 0.25f), er(count, -0.5f);
      for (int call = 0; call < 3; ++call) {
        std::array<Complex, 8> phasors;
        if (form == Form::kRun) {
          add_osc_group_run(group, gl.span(), k);
          add_osc_run(in, el.span(), k);
          for (std::size_t o = 0; o < 8; ++o) phasors[o] = cmul(in[o].phasor, in[o].table.step_n);
        } else {
          add_osc_group(group, stereo, gl.span(), gr.span(), k);
          phasors = add_osc_eight(in, stereo, el.span(), er.span(), k);
        }
        for (std::size_t o = 0; o < 8; ++o) {
          in[o].phasor = phasors[o];
          EXPECT_TRUE(same_bits(group_input(group, o, count).phasor, phasors[o]))
              << "call " << call << " slot " << o;
        }
        EXPECT_TRUE(same_bits(gl.span(), el.span())) << "call " << call;
        EXPECT_TRUE(same_bits(gr.span(), er.span())) << "call " << call;
      }
      EXPECT_TRUE(gl.tail_intact() && gr.tail_intact());
      if (!stereo) {
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(gr.data[i], -0.5f);
      }
    }
  }
}

// A group of four oscillators and four empty slots adds what the four add in a pass of their own.
TEST(OscGroups, EmptySlotsAddNothing) {
  constexpr std::size_t kCount = 128;
  for (OscKernel k : kernels()) for (bool stereo : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "kernel " << int(k) << " stereo " << stereo);
    OscGroup group;
    std::array<OscInput, 4> in{};
    for (std::size_t o = 0; o < 8; ++o) {
      const Complex r = step_for(220.0 * double(o + 1), 3.0);
      const Complex z = o < 4 ? std::polar(0.3, double(o)) : Complex{};
      const OscWeights w{0.8f, 0.5f, 0.25f * float(o)};
      set_group_slot(group, o, z, r, w);
      if (o < 4) in[o] = {z, r, {step_pow8(r), step_pow(r, kCount)}, w, {}};
    }
    Guarded gl(kCount, 0.25f), gr(kCount, -0.5f), ql(kCount, 0.25f), qr(kCount, -0.5f);
    add_osc_group(group, stereo, gl.span(), gr.span(), k);
    add_osc_quad(in, stereo, ql.span(), qr.span(), k);
    EXPECT_TRUE(same_bits(gl.span(), ql.span()));
    EXPECT_TRUE(same_bits(gr.span(), qr.span()));
  }
}

// Two lone oscillators bound for different buffers share a pass; each buffer must get the bits
// of its own single kernel, for every mix of weighted (stereo) and unweighted sides.
TEST(OscKernels, ApartGivesEachBufferItsSingleBits) {
  const Complex z1{0.4, 0.3}, z2{-0.6, 0.1};
  const OscWeights w1{0.9f, 0.4f, -0.3f}, w2{0.2f, 1.1f, 0.05f};
  for (std::size_t count : {0u, 5u, 128u, 131u}) {
    const Complex r1 = step_for(440.0, 2.0), r2 = step_for(3000.0, 7.0);
    const OscInput in1{z1, r1, {step_pow8(r1), step_pow(r1, count)}, w1, {}};
    const OscInput in2{z2, r2, {step_pow8(r2), step_pow(r2, count)}, w2, {}};
    for (OscKernel k : kernels()) {
      for (int mix = 0; mix < 4; ++mix) {
        const bool st1 = mix & 1, st2 = mix & 2;
        SCOPED_TRACE(::testing::Message()
                     << count << " samples, kernel " << int(k) << " mix " << mix);
        Guarded gl1(count, 0.1f), gr1(count, 0.2f), gl2(count, -0.3f), gr2(count, 0.4f);
        Guarded wl1(count, 0.1f), wr1(count, 0.2f), wl2(count, -0.3f), wr2(count, 0.4f);
        const auto ends = add_osc_apart(in1, {st1, gl1.span(), gr1.span()}, in2,
                                        {st2, gl2.span(), gr2.span()}, k);
        const Complex e1 = st1 ? add_osc_stereo(z1, r1, in1.table, w1, wl1.span(), wr1.span(), k)
                               : add_osc(z1, r1, in1.table, wl1.span(), k);
        const Complex e2 = st2 ? add_osc_stereo(z2, r2, in2.table, w2, wl2.span(), wr2.span(), k)
                               : add_osc(z2, r2, in2.table, wl2.span(), k);
        EXPECT_TRUE(same_bits(ends[0], e1));
        EXPECT_TRUE(same_bits(ends[1], e2));
        EXPECT_TRUE(same_bits(gl1.span(), wl1.span()) && same_bits(gr1.span(), wr1.span()));
        EXPECT_TRUE(same_bits(gl2.span(), wl2.span()) && same_bits(gr2.span(), wr2.span()));
        for (const Guarded* g : {&gl1, &gr1, &gl2, &gr2}) EXPECT_TRUE(g->tail_intact());
      }
    }
  }
}

// A run of oscillators into one buffer, four side by side and the rest alone, must give each
// sample the very bits of adding the oscillators one after another, and touch nothing past it.
TEST(OscKernels, RunGivesTheBitsOfSinglesInTurn) {
  for (std::size_t oscs : {0u, 1u, 3u, 4u, 5u, 9u}) {
    std::vector<OscInput> in;
    for (std::size_t o = 0; o < oscs; ++o) {
      const Complex r = step_for(97.0 + 613.3 * double(o), 1.0 + double(o));
      in.push_back({{0.3 - 0.05 * double(o), 0.2 + 0.04 * double(o)}, r, {}, {}, {}});
    }
    for (std::size_t count : {0u, 5u, 128u, 131u}) {
      for (OscInput& o : in) o.table = {step_pow8(o.step), step_pow(o.step, count)};
      for (OscKernel k : kernels()) {
        SCOPED_TRACE(::testing::Message()
                     << oscs << " oscillators, " << count << " samples, kernel " << int(k));
        Guarded got(count, 0.25f), want(count, 0.25f);
        add_osc_run(in, got.span(), k);
        for (const OscInput& o : in) add_osc(o.phasor, o.step, o.table, want.span(), k);
        EXPECT_TRUE(same_bits(got.span(), want.span()));
        EXPECT_TRUE(got.tail_intact());
      }
    }
  }
}

TEST(OscKernels, PairCountZeroReturnsPhasors) {
  const Complex z1{0.5, 0.5}, z2{0.1, -0.7};
  const Complex r = step_for(100.0, 1.0);
  const StepTable t{step_pow8(r), step_pow(r, 0)};
  std::vector<float> none;
  const auto ends = add_osc_pair({z1, r, t, {}, {}}, {z2, r, t, {}, {}}, true, none, none);
  EXPECT_TRUE(same_bits(ends[0], z1));
  EXPECT_TRUE(same_bits(ends[1], z2));
}

TEST(OscKernelsDeathTest, ShortBuffersStopTheProgram) {
  const Complex r = step_for(100.0, 1.0);
  const StepTable t{step_pow8(r), step_pow(r, 16)};
  std::vector<float> left(16), right(15);
  EXPECT_DEATH(add_osc_pair({{1, 0}, r, t, {}, {}}, {{1, 0}, r, t, {}, {}}, true, left, right),
               "shorter");
  Osc osc;
  osc.left = 1.0f;
  osc.right = {1.0f, 0.0f};
  EXPECT_DEATH(run_osc(osc, r, true, left, right, left, left), "shorter");
  // A four-oscillator pass scales all four by gain lists or none.
  std::array<OscInput, 4> four;
  four.fill({{1, 0}, r, t, {}, {}});
  four[2].gains = left;
  EXPECT_DEATH(add_osc_quad(four, false, left, right), "some only");
}

// ---- Routing and feed copies -------------------------------------------------------------------

TEST(OscRouting, ClassesGoToTheirBuffers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float s2 = std::numbers::sqrt2_v<float>;
  struct Case {
    float left, in_phase, quad;
    OscRoute route;
  };
  const Case cases[] = {
      {s2, 0, 0, OscRoute::kLeftOnly},   {0, s2, 0, OscRoute::kRightOnly},
      {1, 1, 0, OscRoute::kBoth},        {0, 0, 0, OscRoute::kLeftOnly},
      {0, 0, 0.5f, OscRoute::kBoth},     {0.5f, 0, 0.3f, OscRoute::kBoth},
      {0, 0, nan, OscRoute::kBoth},      {nan, 1, 0, OscRoute::kBoth},
      {0, nan, 0, OscRoute::kRightOnly}, {nan, 0, 0, OscRoute::kLeftOnly},
      {0, -0.0f, -0.0f, OscRoute::kLeftOnly},
  };
  const Complex r = step_for(300.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << " " << c.in_phase << " " << c.quad);
    Osc osc;
    osc.phasor = {0.2, 0.7};
    osc.left = c.left;
    osc.right = {c.in_phase, c.quad};
    EXPECT_EQ(osc_route(osc), c.route);
    std::vector<float> l(40), rr(40), lo(40), ro(40);
    const auto touched = [](const std::vector<float>& v) {
      for (float x : v)
        if (x != 0.0f) return true;
      return false;
    };
    run_osc(osc, r, true, l, rr, lo, ro);
    EXPECT_EQ(touched(l) || touched(rr), c.route == OscRoute::kBoth);
    EXPECT_EQ(touched(lo), c.route == OscRoute::kLeftOnly);
    EXPECT_EQ(touched(ro), c.route == OscRoute::kRightOnly);

    // Mono ignores the weights altogether.
    std::vector<float> m(40), none;
    run_osc(osc, r, false, m, none, none, none);
    EXPECT_TRUE(touched(m));
  }
}

TEST(OscRouting, OneChannelFoldMatchesTheWeightedPath) {
  const float s2 = std::numbers::sqrt2_v<float>;
  const Complex r = step_for(880.0, 2.0);
  for (bool left_side : {true, false}) {
    Osc osc;
    osc.phasor = {0.4, -0.6};
    osc.left = left_side ? s2 : 0.0f;
    osc.right = {left_side ? 0.0f : s2, 0.0f};
    std::vector<float> l(200), rr(200), lo(200), ro(200);
    run_osc(osc, r, true, l, rr, lo, ro);
    std::vector<float> wl(200), wr(200);
    const StepTable t{step_pow8(r), step_pow(r, 200)};
    add_osc_stereo(osc.phasor, r, t, osc_weights(osc), wl, wr);
    for (std::size_t i = 0; i < 200; ++i) {
      const float folded = (left_side ? lo[i] : ro[i]) * 1.4142135f;
      ASSERT_NEAR(folded, left_side ? wl[i] : wr[i], 1e-6f);
      ASSERT_EQ(left_side ? wr[i] : wl[i], 0.0f);
    }
  }
}

TEST(OscFeed, AddsTheChannelMeanWithoutAdvancing) {
  const float s2 = std::numbers::sqrt2_v<float>;
  struct Case {
    bool stereo;
    float left, in_phase, quad, direct;
    double h, g;  // expected feed = h Im + g Re
  };
  const Case cases[] = {
      {true, 1, 1, 0, 0.5f, 0.5, 0.0},
      {true, s2, 0, 0, 0.5f, 0.5 * 0.70710677, 0.0},
      {true, 0, s2, 0, 0.25f, 0.25 * 0.70710677, 0.0},
      {true, 0.6f, 0.4f, 0.8f, 1.0f, 0.5, 0.4},
      {false, 0.6f, 0.4f, 0.8f, 0.3f, 0.3, 0.0},
  };
  const Complex r = step_for(1500.0, 5.0);
  for (const Case& c : cases) {
    Osc osc;
    osc.phasor = {0.3, 0.9};
    osc.left = c.left;
    osc.right = {c.in_phase, c.quad};
    osc.direct = c.direct;
    const Complex before = osc.phasor;
    std::vector<float> feed(129);
    add_less(osc, r, c.stereo, feed);
    EXPECT_TRUE(same_bits(osc.phasor, before));
    EXPECT_EQ(osc.cached_n, 129u);
    for (std::size_t n = 0; n < feed.size(); ++n) {
      const auto z = closed_form(before, r, n);
      ASSERT_NEAR(feed[n], c.h * double(z.imag()) + c.g * double(z.real()), 2e-6);
    }
  }
}

// ---- Landing gains -----------------------------------------------------------------------------

TEST(OscLanding, RampsFollowTheOnePoleStep) {
  const float c = float(1.0 - std::exp(-1.0 / (0.07 * kSr)));
  const std::array<float, 8> start{1.0f, 0.5f, 0.2f, 0.9f, 0.0f, 2.0f, 0.3f, 0.7f};
  const std::array<float, 8> target{0.1f, 0.5f, 1.0f, 0.0f, 0.6f, 1.0f, 0.25f, 0.05f};
  const std::size_t frames = 37;
  // Room for 3 ramps only (and a bit over): the other lanes still advance.
  for (OscKernel k : kernels()) {
    std::array<float, 8> g = start;
    std::vector<float> table(3 * frames + 5, -1.0f);
    land_gains(g, target, c, table, frames, k);
    for (std::size_t j = 0; j < 8; ++j) {
      float want = start[j];
      for (std::size_t i = 0; i < frames; ++i) {
        want = want + c * (target[j] - want);
        if (j < 3) {
          ASSERT_EQ(table[j * frames + i], want) << j << " " << i;
        }
      }
      EXPECT_EQ(g[j], want) << j;
    }
    for (std::size_t i = 3 * frames; i < table.size(); ++i) EXPECT_EQ(table[i], -1.0f);
  }
}

TEST(OscLanding, PortableAndAvx2Agree) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  const float c = 0.0123f;
  std::array<float, 8> a{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, b = a;
  const std::array<float, 8> t{1, 0, 1, 0, 1, 0, 1, 0};
  std::vector<float> ta(8 * 333), tb(8 * 333);
  land_gains(a, t, c, ta, 333, OscKernel::kPortable);
  land_gains(b, t, c, tb, 333, OscKernel::kAvx2);
  EXPECT_TRUE(same_bits(ta, tb));
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof a), 0);
}

// Lengths around the eight-step turn of the AVX2 form, with all eight ramps and with fewer.
TEST(OscLanding, PortableAndAvx2AgreeAtEveryLength) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  const float c = float(1.0 - std::exp(-1.0 / (0.07 * kSr)));
  const std::array<float, 8> start{1.0f, 0.5f, 0.2f, 0.9f, 0.0f, 2.0f, 0.3f, 0.7f};
  const std::array<float, 8> target{0.1f, 0.5f, 1.0f, 0.0f, 0.6f, 1.0f, 0.25f, 0.05f};
  for (std::size_t frames : {1u, 7u, 8u, 9u, 15u, 16u, 333u, 1024u}) {
    for (std::size_t ramps : {8u, 5u}) {
      SCOPED_TRACE(::testing::Message() << frames << " frames, " << ramps << " ramps");
      std::array<float, 8> a = start, b = start;
      // Room for the ramps and half a ramp more, which stays untouched.
      std::vector<float> ta(ramps * frames + frames / 2, -1.0f), tb = ta;
      land_gains(a, target, c, ta, frames, OscKernel::kPortable);
      land_gains(b, target, c, tb, frames, OscKernel::kAvx2);
      EXPECT_TRUE(same_bits(ta, tb));
      EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof a), 0);
      if (frames > 1) {
        EXPECT_EQ(tb.back(), -1.0f);
      }
    }
  }
}

TEST(OscLanding, GainsLandOnTheirTarget) {
  // Gains gliding in blocks of 1024 frames, as the voices render them, land (and then snap to
  // their target) after about ln(distance / (0.01 % of target)) time constants of 70 ms. Some
  // stall in 32-bit floats before they are within 0.01 %: falling from 1 to 0.5 stops about
  // 1e-4 above, where c * (g - target) is below half a unit in the last place of g.
  const float c = float(1.0 - std::exp(-1.0 / (0.07 * kSr)));
  const std::array<float, 8> start{1.0f, 0.2f, 1.0f, 0.05f, 0.9f, 0.3f, 1.0f, 0.7f};
  const std::array<float, 8> target{0.5f, 1.0f, 0.1f, 0.8f, 0.3f, 0.31f, 0.999f, 0.7f};
  std::array<float, 8> g = start;
  std::array<std::size_t, 8> landed_at{};
  std::vector<float> table(8 * 1024);
  for (std::size_t block = 1; block <= 60; ++block) {
    land_gains(g, target, c, table, 1024);
    for (std::size_t j = 0; j < 8; ++j) {
      if (landed_at[j] == 0 && landed(g[j], target[j], c)) landed_at[j] = block;
    }
  }
  for (std::size_t j = 0; j < 8; ++j) {
    SCOPED_TRACE(j);
    ASSERT_NE(landed_at[j], 0u);
    EXPECT_LT(std::abs(g[j] - target[j]), target[j] * 3e-4f);
    if (start[j] == target[j]) continue;
    const double frames = std::log(std::abs(start[j] - target[j]) / (target[j] * 1e-4)) *
                          (0.07 * kSr);
    EXPECT_LE(landed_at[j], std::size_t(std::ceil(frames / 1024)));
    EXPECT_GE(landed_at[j] + 3, std::size_t(std::ceil(frames / 1024)));
  }
  // The stall of 1 -> 0.5: never within 0.01 %, yet it lands.
  EXPECT_GT(std::abs(g[0] - 0.5f), 0.5f * 1e-4f);
  EXPECT_TRUE(landed(g[0], 0.5f, c));

  EXPECT_FALSE(landed(0.5003f, 0.5f, c));
  EXPECT_FALSE(landed(0.50006f, 0.5f, 0.1f));  // a coarse step still moves it
  EXPECT_TRUE(landed(0.50004f, 0.5f, 0.1f));
  EXPECT_FALSE(landed(1e-3f, 0.0f, c));  // a target of 0 never lands this way
}

// ---- Voice oscillator stepping -----------------------------------------------------------------

Osc make_osc(double freq, double decay, double damper_decay, Complex z, OscWeights w,
             float direct = 0.0f, uint8_t strand = kNoStrand) {
  Osc o;
  o.phasor = z;
  o.step = step_for(freq, decay);
  o.damped_step = step_for(freq, decay + damper_decay);
  o.log_ratio = -damper_decay / kSr;
  o.left = w.left;
  o.right = {w.in_phase, w.quadrature};
  o.direct = direct;
  o.strand = strand;
  return o;
}

TEST(OscStepping, DampedStepBetweenTheTwoDampings) {
  Osc o = make_osc(440.0, 1.0, 60.0, {1, 0}, {});
  EXPECT_TRUE(same_bits(damped_step_at(o, 0.0), o.step));
  EXPECT_TRUE(same_bits(damped_step_at(o, -0.5), o.step));
  EXPECT_TRUE(same_bits(damped_step_at(o, 1.0), o.damped_step));
  EXPECT_TRUE(same_bits(damped_step_at(o, 2.0), o.damped_step));
  EXPECT_TRUE(std::isnan(o.cached_d));  // no exponential taken at the ends

  const Complex s = damped_step_at(o, 0.25);
  EXPECT_EQ(o.cached_d, 0.25);
  // Decay rate moves to decay + 0.25 * damper decay; the angle stays.
  EXPECT_NEAR(std::abs(s), std::exp(-(1.0 + 15.0) / kSr), 1e-15);
  EXPECT_NEAR(std::arg(s), std::arg(o.step), 1e-15);
  o.cached_damped = {5.0, 0.0};  // a second call reads the cache
  EXPECT_EQ(damped_step_at(o, 0.25), Complex(5.0, 0.0));
}

// Expected voice output from the closed form: sum of each oscillator's samples with its weights,
// one-channel oscillators folded at 1.4142135.
struct VoiceOut {
  std::vector<double> left, right, feed;
};

VoiceOut expected(const std::vector<Osc>& oscs, double d, std::size_t n, bool stereo) {
  VoiceOut v{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  for (const Osc& o : oscs) {
    Osc copy = o;
    const Complex s = damped_step_at(copy, d);
    const OscRoute route = osc_route(o);
    for (std::size_t i = 0; i < n; ++i) {
      const auto z = closed_form(o.phasor, s, i);
      const double im = double(z.imag()), re = double(z.real());
      if (!stereo) {
        v.left[i] += im;
        v.feed[i] += o.direct * im;
      } else if (route == OscRoute::kBoth) {
        v.left[i] += o.left * im;
        v.right[i] += o.right[0] * im + o.right[1] * re;
        v.feed[i] += o.direct * (0.5 * (o.left + o.right[0]) * im + 0.5 * o.right[1] * re);
      } else {
        (route == OscRoute::kLeftOnly ? v.left : v.right)[i] += 1.4142135 * im;
        v.feed[i] += o.direct * 0.70710677 * im;
      }
    }
  }
  return v;
}

struct Work {
  std::vector<float> l, r, lo, ro, feed;
  explicit Work(std::size_t n) : l(n), r(n), lo(n), ro(n), feed(n) {}
  OscTargets targets() { return {l, r, lo, ro, feed}; }
  void fold() {
    for (std::size_t i = 0; i < l.size(); ++i) {
      l[i] += lo[i] * 1.4142135f;
      r[i] += ro[i] * 1.4142135f;
    }
  }
};

std::vector<Osc> mixed_voice() {
  const float s2 = std::numbers::sqrt2_v<float>;
  return {
      make_osc(220.0, 1.0, 40.0, {0.0, 0.5}, {s2, 0, 0}, 0.3f),
      make_osc(440.3, 1.5, 45.0, {0.2, 0.3}, {0.9f, 0.7f, 0.4f}),
      make_osc(660.9, 2.0, 50.0, {-0.1, 0.2}, {s2, 0, 0}),
      make_osc(881.1, 2.5, 55.0, {0.1, -0.15}, {0.5f, 0.9f, -0.2f}, 0.6f),
      make_osc(1102.0, 3.0, 60.0, {0.05, 0.1}, {0, s2, 0}),
      make_osc(1323.0, 3.5, 65.0, {0.07, 0.0}, {0, s2, 0}, 0.1f),
      make_osc(1545.0, 4.0, 70.0, {0.0, 0.08}, {0.3f, 0.3f, 0.1f}),
  };
}

TEST(OscStepping, VoiceOutputFollowsClosedForm) {
  for (OscKernel k : kernels()) {
    for (bool stereo : {false, true}) {
      for (double d : {0.0, 0.4, 1.0}) {
        SCOPED_TRACE(::testing::Message() << int(k) << " stereo " << stereo << " d " << d);
        std::vector<Osc> oscs = mixed_voice();
        const std::size_t n = 1000;
        const VoiceOut want = expected(oscs, d, n, stereo);
        Work w(n);
        render_oscs(oscs, OscSet::kAll, d, n, stereo, w.targets(), {}, k);
        if (stereo) w.fold();
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_NEAR(w.l[i], want.left[i], 1e-5) << i;
          if (stereo) {
            ASSERT_NEAR(w.r[i], want.right[i], 1e-5) << i;
          }
          ASSERT_NEAR(w.feed[i], want.feed[i], 1e-5) << i;
        }
        // Phasors advance by exactly n samples in 64-bit, whatever rendered them.
        const std::vector<Osc> fresh = mixed_voice();
        for (std::size_t j = 0; j < oscs.size(); ++j) {
          Osc copy = fresh[j];
          const Complex s = damped_step_at(copy, d);
          EXPECT_TRUE(same_bits(oscs[j].phasor, cmul(fresh[j].phasor, step_pow(s, n)))) << j;
        }
      }
    }
  }
}

TEST(OscStepping, FeedCopyNeverAdvancesThePhasor) {
  std::vector<Osc> with = mixed_voice();
  std::vector<Osc> without = mixed_voice();
  for (Osc& o : without) o.direct = 0.0f;
  Work a(256), b(256);
  render_oscs(with, OscSet::kAll, 0.3, 256, true, a.targets());
  render_oscs(without, OscSet::kAll, 0.3, 256, true, b.targets());
  for (std::size_t j = 0; j < with.size(); ++j) EXPECT_TRUE(same_bits(with[j].phasor, without[j].phasor));
  EXPECT_TRUE(same_bits(a.l, b.l));
  EXPECT_TRUE(same_bits(a.r, b.r));
}

// With AVX2, neighbours of one route class share a pass; others render alone. The rounding of
// the shared pass differs from two single passes, which shows which one ran.
TEST(OscStepping, PairsOnlyNeighboursOfOneClass) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  const float s2 = std::numbers::sqrt2_v<float>;
  const std::size_t n = 777;
  const auto alone = [&](std::vector<Osc> oscs, bool stereo) {
    Work w(n);
    for (Osc& o : oscs) {
      o.phasor = run_osc(o, o.step, stereo, w.l, w.r, w.lo, w.ro);
    }
    return w;
  };
  const auto rendered = [&](std::vector<Osc> oscs, bool stereo, OscKernel k) {
    Work w(n);
    render_oscs(oscs, OscSet::kAll, 0.0, n, stereo, w.targets(), {}, k);
    return w;
  };
  const auto paired = [&](std::vector<Osc> oscs, bool stereo, OscRoute route) {
    Work w(n);
    for (std::size_t i = 0; i + 1 < oscs.size(); i += 2) {
      Osc& a = oscs[i];
      Osc& b = oscs[i + 1];
      const bool both = stereo && route == OscRoute::kBoth;
      const OscInput ia{a.phasor, a.step, refresh_powers(a, a.step, n),
                        both ? osc_weights(a) : OscWeights{}, {}};
      const OscInput ib{b.phasor, b.step, refresh_powers(b, b.step, n),
                        both ? osc_weights(b) : OscWeights{}, {}};
      std::span<float> target = !stereo || both ? std::span<float>(w.l)
                                : route == OscRoute::kLeftOnly ? std::span<float>(w.lo)
                                                               : std::span<float>(w.ro);
      add_osc_pair(ia, ib, both, target, both ? std::span<float>(w.r) : std::span<float>{});
    }
    return w;
  };

  // Alternating left-only and both: nobody pairs.
  std::vector<Osc> alt;
  for (int i = 0; i < 6; ++i) {
    const OscWeights w = i % 2 ? OscWeights{0.7f, 0.6f, 0.2f} : OscWeights{s2, 0, 0};
    alt.push_back(make_osc(100.0 + 37.3 * i, 1.0, 0, {0.3, 0.4 - 0.1 * i}, w));
  }
  {
    const Work got = rendered(alt, true, OscKernel::kAvx2);
    const Work want = alone(alt, true);
    EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                same_bits(got.lo, want.lo));
  }
  // Same class throughout (each class in turn), and a mono voice: neighbours pair.
  for (OscRoute route : {OscRoute::kBoth, OscRoute::kLeftOnly, OscRoute::kRightOnly}) {
    for (bool stereo : {true, false}) {
      std::vector<Osc> same;
      for (int i = 0; i < 6; ++i) {
        const OscWeights w = route == OscRoute::kBoth       ? OscWeights{0.7f, 0.6f, 0.2f + 0.1f * i}
                             : route == OscRoute::kLeftOnly ? OscWeights{s2, 0, 0}
                                                            : OscWeights{0, s2, 0};
        same.push_back(make_osc(100.0 + 37.3 * i, 1.0, 0, {0.3, 0.4 - 0.1 * i}, w));
      }
      SCOPED_TRACE(::testing::Message() << int(route) << " stereo " << stereo);
      const Work got = rendered(same, stereo, OscKernel::kAvx2);
      const Work want = paired(same, stereo, route);
      const Work single = alone(same, stereo);
      EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                  same_bits(got.lo, want.lo) && same_bits(got.ro, want.ro));
      // The test can tell pairs from singles only if their rounding differs somewhere.
      EXPECT_FALSE(same_bits(single.l, want.l) && same_bits(single.lo, want.lo) &&
                   same_bits(single.ro, want.ro));
      // Without AVX2 every oscillator renders alone.
      const Work portable = rendered(same, stereo, OscKernel::kPortable);
      EXPECT_TRUE(same_bits(portable.l, single.l) && same_bits(portable.r, single.r) &&
                  same_bits(portable.lo, single.lo) && same_bits(portable.ro, single.ro));
    }
  }
}

// Pairs bound for the same buffers share a pass of four or eight, whatever other classes come
// between them, and lone oscillators of two classes share a pass; whatever the mix of route
// classes, feed copies and odd ones out, the voice must come out as the pairs and singles would
// give it one by one.
TEST(OscStepping, FourAtOnceGivesThePairsBits) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  const float s2 = std::numbers::sqrt2_v<float>;
  // B: both channels, L / R: one channel; lower case: with a feed copy. The last four interleave
  // the classes in pairs, so each fills its passes while the others wait, with lone ones cutting
  // into a class that waits.
  const char* patterns[] = {"BBBB",     "BBBBBBB",   "bBBbLLLL",   "BBLLBBRRRRR", "LLBBLLBB",
                            "BLBLBBBB", "RRRRRRRRB", "bbbbbbbbbb", "BLRBLRLRB",   "LBBLRRLBLB",
                            "lrLRbBrl", "BRRBBLLB",  "LBBLLRBBR", "BBBBBBBBBBBBBBBBBBB",
                            "LLLLLLLLRRbBBBBBbBBL", "BBBBBBLBBLLLLLL",
                            "BBLLRRBBLLRRBBLLRRBBLLRRBB", "LLBBLLBBLLBBLLBBLL",
                            "BBLLBLLRRBBRBBLLLL", "RRbbLLRRBBRRLLbBRRL"};
  const std::size_t n = 131;
  for (const char* pattern : patterns) {
    std::vector<Osc> oscs;
    for (std::size_t i = 0; pattern[i]; ++i) {
      const char c = pattern[i];
      const char up = char(std::toupper(c));
      const OscWeights w = up == 'B'   ? OscWeights{0.7f, 0.6f, 0.2f + 0.05f * float(i)}
                           : up == 'L' ? OscWeights{s2, 0, 0}
                                       : OscWeights{0, s2, 0};
      oscs.push_back(make_osc(80.0 + 211.7 * double(i), 1.0 + 0.3 * double(i), 30.0,
                              {0.3 - 0.02 * double(i), 0.1 + 0.03 * double(i)}, w,
                              c == up ? 0.0f : 0.4f));
    }
    for (OscKernel kernel : vector_kernels()) for (bool stereo : {false, true}) {
      for (double d : {0.0, 0.5}) {
        SCOPED_TRACE(::testing::Message() << pattern << " kernel " << int(kernel) << " stereo "
                                          << stereo << " d " << d);
        std::vector<Osc> got_oscs = oscs, want_oscs = oscs;
        Work got(n), want(n);
        // Buffers that already hold sound, so that the order of additions shows in the bits.
        for (Work* w : {&got, &want}) {
          for (std::size_t i = 0; i < n; ++i) {
            w->l[i] = w->lo[i] = 0.3f + 0.001f * float(i);
            w->r[i] = w->ro[i] = -0.2f + 0.002f * float(i);
            w->feed[i] = 0.05f - 0.001f * float(i);
          }
        }
        render_oscs(got_oscs, OscSet::kAll, d, n, stereo, got.targets(), {}, kernel);
        // Reference: neighbours of one class in pairs, the rest alone, each rendered in turn.
        for (std::size_t i = 0; i < want_oscs.size();) {
          Osc& a = want_oscs[i];
          const Complex sa = damped_step_at(a, d);
          const bool pair =
              i + 1 < want_oscs.size() && (!stereo || osc_route(a) == osc_route(want_oscs[i + 1]));
          if (!pair) {
            if (a.direct != 0.0f) add_less(a, sa, stereo, want.feed);
            a.phasor = run_osc(a, sa, stereo, want.l, want.r, want.lo, want.ro);
            ++i;
            continue;
          }
          Osc& b = want_oscs[i + 1];
          const Complex sb = damped_step_at(b, d);
          if (a.direct != 0.0f) add_less(a, sa, stereo, want.feed);
          if (b.direct != 0.0f) add_less(b, sb, stereo, want.feed);
          const OscRoute route = osc_route(a);
          const bool both = stereo && route == OscRoute::kBoth;
          const OscInput ia{
              a.phasor, sa, refresh_powers(a, sa, n), both ? osc_weights(a) : OscWeights{}, {}};
          const OscInput ib{
              b.phasor, sb, refresh_powers(b, sb, n), both ? osc_weights(b) : OscWeights{}, {}};
          std::span<float> target = !stereo || both                ? std::span<float>(want.l)
                                    : route == OscRoute::kLeftOnly ? std::span<float>(want.lo)
                                                                   : std::span<float>(want.ro);
          const auto ends = add_osc_pair(ia, ib, both, target,
                                         both ? std::span<float>(want.r) : std::span<float>{});
          a.phasor = ends[0];
          b.phasor = ends[1];
          i += 2;
        }
        EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                    same_bits(got.lo, want.lo) && same_bits(got.ro, want.ro));
        EXPECT_TRUE(same_bits(got.feed, want.feed));
        for (std::size_t j = 0; j < oscs.size(); ++j) {
          EXPECT_TRUE(same_bits(got_oscs[j].phasor, want_oscs[j].phasor)) << j;
        }
      }
    }
  }
}

// A plain voice rendered through its plan of groups must come out to the bits of render_oscs with
// the same kernel, call after call, whatever the mix of route classes, lone oscillators and feed
// copies, also after the list shrinks (a pruned oscillator) and the damper target moves, both of
// which rebuild it. The portable kernel has no plan: the voice then walks its list.
TEST(OscStepping, PlannedVoiceGivesTheBitsOfTheWalk) {
  const float s2 = std::numbers::sqrt2_v<float>;
  // As in FourAtOnceGivesThePairsBits: B both channels, L / R one channel, lower case a feed copy.
  const char* patterns[] = {"B",          "BBBB",     "BBBBBBB",   "bBBbLLLL",
                            "BLBLBBBB",   "RRRRRRRRB", "bbbbbbbbbbb", "BLRBLRLRB",
                            "lrLRbBrl",   "BBBBBBBBBBBBBBBBBBB", "LLLLLLLLRRbBBBBBbBBL",
                            "BBLLRRBBLLRRBBLLRRBBLLRRBB", "RRbbLLRRBBRRLLbBRRL"};
  for (const char* pattern : patterns) {
    std::vector<Osc> oscs;
    for (std::size_t i = 0; pattern[i]; ++i) {
      const char c = pattern[i];
      const char up = char(std::toupper(c));
      const OscWeights w = up == 'B'   ? OscWeights{0.7f, 0.6f, 0.2f + 0.05f * float(i)}
                           : up == 'L' ? OscWeights{s2, 0, 0}
                                       : OscWeights{0, s2, 0};
      oscs.push_back(make_osc(80.0 + 211.7 * double(i), 1.0 + 0.3 * double(i), 30.0,
                              {0.3 - 0.02 * double(i), 0.1 + 0.03 * double(i)}, w,
                              c == up ? 0.0f : 0.4f));
    }
    for (OscKernel k : kernels()) for (bool stereo : {false, true})
      for (std::size_t n : {1u, 8u, 13u, 64u, 128u, 131u, 1024u}) {
      SCOPED_TRACE(::testing::Message() << pattern << " kernel " << int(k) << " stereo " << stereo
                                        << " count " << n);
      std::vector<Osc> got_oscs = oscs, want_oscs = oscs;
      Work got(n), want(n);
      for (Work* w : {&got, &want}) {
        for (std::size_t i = 0; i < n; ++i) {
          w->l[i] = w->lo[i] = 0.3f + 0.001f * float(i);
          w->r[i] = w->ro[i] = -0.2f + 0.002f * float(i);
          w->feed[i] = 0.05f - 0.001f * float(i);
        }
      }
      OscPlan plan;
      plan.reserve(oscs.size());
      // Calls: as built, again, after a prune, after the damper moves, and at the damper's end.
      const double targets[] = {0.0, 0.0, 0.0, 0.5, 1.0};
      for (int call = 0; call < 5; ++call) {
        if (call == 2 && got_oscs.size() > 1) {
          store_phasors(plan, got_oscs);  // as prune_planned does before it removes
          got_oscs.erase(got_oscs.begin() + 1);
          want_oscs.erase(want_oscs.begin() + 1);
        }
        const double d = targets[call];
        const bool planned =
            render_planned(plan, got_oscs, OscSet::kAll, d, n, stereo, got.targets(), {}, k);
        EXPECT_EQ(planned, k != OscKernel::kPortable);
        if (!planned) break;
        render_oscs(want_oscs, OscSet::kAll, d, n, stereo, want.targets(), {}, k);
        EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                    same_bits(got.lo, want.lo) && same_bits(got.ro, want.ro))
            << "call " << call;
        EXPECT_TRUE(same_bits(got.feed, want.feed)) << "call " << call;
        store_phasors(plan, got_oscs);
        for (std::size_t j = 0; j < got_oscs.size(); ++j) {
          ASSERT_TRUE(same_bits(got_oscs[j].phasor, want_oscs[j].phasor))
              << "call " << call << " oscillator " << j;
        }
      }
    }
  }
}

// A plan kept while the piece lengths change (an event cuts a piece short, the next is whole
// again) forms its groups' powers anew for each length, from the steps alone, and its feed
// groups, set afresh from their sources each call, never advance: call after call it must keep
// the bits of render_oscs.
TEST(OscStepping, PlannedVoiceKeepsTheBitsAcrossPieceLengths) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  const std::vector<Osc> oscs = mixed_voice();
  const std::size_t counts[] = {64, 64, 13, 51, 64, 8, 128, 1, 64};
  for (OscKernel k : vector_kernels()) for (bool stereo : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "kernel " << int(k) << " stereo " << stereo);
    std::vector<Osc> got_oscs = oscs, want_oscs = oscs;
    OscPlan plan;
    plan.reserve(oscs.size());
    for (std::size_t call = 0; call < std::size(counts); ++call) {
      const std::size_t n = counts[call];
      Work got(n), want(n);
      ASSERT_TRUE(
          render_planned(plan, got_oscs, OscSet::kAll, 0.25, n, stereo, got.targets(), {}, k));
      render_oscs(want_oscs, OscSet::kAll, 0.25, n, stereo, want.targets(), {}, k);
      EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                  same_bits(got.lo, want.lo) && same_bits(got.ro, want.ro) &&
                  same_bits(got.feed, want.feed))
          << "call " << call;
    }
    store_phasors(plan, got_oscs);
    for (std::size_t j = 0; j < got_oscs.size(); ++j) {
      EXPECT_TRUE(same_bits(got_oscs[j].phasor, want_oscs[j].phasor)) << j;
      // The records' power caches, brought up from the groups, are what the walk left.
      EXPECT_TRUE(same_bits(got_oscs[j].step8, want_oscs[j].step8)) << j;
      EXPECT_TRUE(same_bits(got_oscs[j].step_n, want_oscs[j].step_n)) << j;
    }
  }
}

// A strand voice's two sets through plans of their own: each set's walk skips the other's
// oscillators, and the strand set follows its multipliers, which move at every tick.
TEST(OscStepping, PlannedStrandSetsGiveTheBitsOfTheWalk) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  const float s2 = std::numbers::sqrt2_v<float>;
  const char* patterns[] = {"BBLBbBRRBBLLB", "bLbLbLbLbLbLbL", "RRRRBBBBLLLLbbbb"};
  for (OscKernel k : vector_kernels()) for (const char* pattern : patterns)
    for (bool stereo : {false, true}) {
    SCOPED_TRACE(::testing::Message() << pattern << " kernel " << int(k) << " stereo " << stereo);
    std::vector<Osc> oscs;
    for (std::size_t i = 0; pattern[i]; ++i) {
      const char c = pattern[i];
      const char up = char(std::toupper(c));
      const OscWeights w = up == 'B'   ? OscWeights{0.7f, 0.6f, 0.2f + 0.05f * float(i)}
                           : up == 'L' ? OscWeights{s2, 0, 0}
                                       : OscWeights{0, s2, 0};
      const uint8_t strand = i % 3 == 2 ? kNoStrand : static_cast<uint8_t>(i % 20);
      oscs.push_back(make_osc(80.0 + 211.7 * double(i), 1.0 + 0.3 * double(i), 30.0,
                              {0.3 - 0.02 * double(i), 0.1 + 0.03 * double(i)}, w,
                              c == up ? 0.0f : 0.4f, strand));
    }
    std::vector<Osc> got_oscs = oscs, want_oscs = oscs;
    std::array<Complex, 20> steps;
    for (std::size_t k = 0; k < steps.size(); ++k) steps[k] = std::polar(1.0 - 1e-6 * double(k), 1e-5 * double(k));
    constexpr std::size_t kCount = 64;
    Work got(kCount), want(kCount);
    OscPlan stranded, unattached;
    stranded.reserve(oscs.size());
    unattached.reserve(oscs.size());
    for (int call = 0; call < 4; ++call) {
      if (call == 2) steps[3] = std::polar(1.0 + 2e-6, -3e-5);  // a tick moves one strand
      ASSERT_TRUE(render_planned(stranded, got_oscs, OscSet::kStranded, 0.0, kCount, stereo,
                                 got.targets(), steps, k));
      ASSERT_TRUE(render_planned(unattached, got_oscs, OscSet::kUnattached, 0.0, kCount, stereo,
                                 got.targets(), {}, k));
      render_oscs(want_oscs, OscSet::kStranded, 0.0, kCount, stereo, want.targets(), steps, k);
      render_oscs(want_oscs, OscSet::kUnattached, 0.0, kCount, stereo, want.targets(), {}, k);
      EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                  same_bits(got.lo, want.lo) && same_bits(got.ro, want.ro) &&
                  same_bits(got.feed, want.feed))
          << "call " << call;
      store_phasors(stranded, got_oscs);
      store_phasors(unattached, got_oscs);
      for (std::size_t j = 0; j < got_oscs.size(); ++j) {
        ASSERT_TRUE(same_bits(got_oscs[j].phasor, want_oscs[j].phasor))
            << "call " << call << " oscillator " << j;
      }
    }
  }
}

// Segments cut short by an event or a strand tick (counts that are not whole eights) stay with
// the plan: a voice alternating such counts with whole pieces gets the walk's bits and phasors at
// every call, with and without a damper that moves between them.
TEST(OscStepping, PlanRendersPartialEightsAsTheWalk) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  struct Call {
    std::size_t count;
    double d;
  };
  const Call calls[] = {{64, 0.0}, {13, 0.0}, {51, 0.0}, {64, 0.0}, {7, 0.3}, {1, 0.3}, {64, 0.3}};
  for (OscKernel k : vector_kernels()) {
    SCOPED_TRACE(::testing::Message() << "kernel " << int(k));
    std::vector<Osc> got_oscs = mixed_voice(), want_oscs = mixed_voice();
    OscPlan plan;
    plan.reserve(got_oscs.size());
    for (std::size_t c = 0; c < std::size(calls); ++c) {
      const auto [n, d] = calls[c];
      Work got(n), want(n);
      ASSERT_TRUE(render_planned(plan, got_oscs, OscSet::kAll, d, n, true, got.targets(), {}, k));
      render_oscs(want_oscs, OscSet::kAll, d, n, true, want.targets(), {}, k);
      EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                  same_bits(got.lo, want.lo) && same_bits(got.ro, want.ro) &&
                  same_bits(got.feed, want.feed))
          << "call " << c;
      store_phasors(plan, got_oscs);
      for (std::size_t j = 0; j < got_oscs.size(); ++j) {
        ASSERT_TRUE(same_bits(got_oscs[j].phasor, want_oscs[j].phasor))
            << "call " << c << " " << j;
      }
    }
  }
}

// A plan renders only within the room reserved for the oscillators it is asked to render (the
// room a strand voice's note brings is split between its two sets), so building it never
// allocates: without that room it renders nothing and leaves the call to render_oscs.
TEST(OscStepping, PlanRendersOnlyWithinItsRoom) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<Osc> oscs;
  for (std::size_t i = 0; i < 40; ++i) {
    const uint8_t strand = i % 4 == 0 ? kNoStrand : static_cast<uint8_t>(i % 20);
    oscs.push_back(make_osc(90.0 + 173.1 * double(i), 1.0, 20.0, {0.4, 0.1}, {1, 1, 0},
                            i % 3 == 0 ? 0.3f : 0.0f, strand));
  }
  const std::size_t unattached = 10;  // every fourth
  struct Case {
    OscSet set;
    std::size_t room;
    bool renders;
  } cases[] = {
      {OscSet::kAll, 0, false},
      {OscSet::kAll, 20, false},
      {OscSet::kAll, 40, true},
      {OscSet::kUnattached, unattached / 2, false},
      {OscSet::kUnattached, unattached, true},
      {OscSet::kStranded, (40 - unattached) / 2, false},
      {OscSet::kStranded, 40 - unattached, true},
  };
  std::array<Complex, 20> steps;
  steps.fill(Complex(1.0, 0.0));
  for (OscKernel k : vector_kernels()) for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kernel " << int(k) << " set " << int(c.set) << " room "
                                      << c.room);
    std::vector<Osc> got_oscs = oscs, want_oscs = oscs;
    OscPlan plan;
    plan.reserve(c.room);
    Work got(64), want(64);
    const std::span<const Complex> strand_steps =
        c.set == OscSet::kStranded ? std::span<const Complex>(steps) : std::span<const Complex>{};
    ASSERT_EQ(render_planned(plan, got_oscs, c.set, 0.0, 64, true, got.targets(), strand_steps, k),
              c.renders);
    if (c.renders) {
      render_oscs(want_oscs, c.set, 0.0, 64, true, want.targets(), strand_steps, k);
    }
    EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                same_bits(got.lo, want.lo) && same_bits(got.ro, want.ro) &&
                same_bits(got.feed, want.feed));
    store_phasors(plan, got_oscs);
    for (std::size_t j = 0; j < got_oscs.size(); ++j) {
      ASSERT_TRUE(same_bits(got_oscs[j].phasor, want_oscs[j].phasor)) << j;
    }
  }
}

// Between calls a plan holds the phasors and the records wait: a voice pruned after every call
// through prune_planned keeps the walk's removals, energy and phasors to the bit (whether
// nothing goes, one goes at the floor, or one goes as silent), its records untouched until
// something goes or they are stored; and any later use of the list (a fallback walk, a rebuild
// for a new damper target) starts from the phasors the groups reached.
TEST(OscStepping, PlannedPruneKeepsTheWalksBitsAndLeavesTheRecordsBehind) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  struct Case {
    const char* what;
    Complex quiet;       // oscillator 3's phasor at the start
    double floor_power;  // the voice's floor
    std::size_t removed;
  } cases[] = {
      {"none goes", {0.2, 0.1}, 0.0, 0},
      {"one falls under the floor after a few calls", {1.5e-3, 0.0}, 2.2e-6, 1},
      {"one falls silent in the first call", {1.0000001e-6, 0.0}, 0.0, 1},
  };
  for (OscKernel k : vector_kernels()) for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << ", kernel " << int(k));
    std::vector<Osc> got_oscs = mixed_voice(), want_oscs = mixed_voice();
    got_oscs[3].phasor = want_oscs[3].phasor = c.quiet;
    OscPlan plan;
    plan.reserve(got_oscs.size());
    std::size_t got_removed = 0, want_removed = 0;
    for (int call = 0; call < 12; ++call) {
      const double d = call < 9 ? 0.0 : 0.4;  // the last calls rebuild for a new target
      Work got(64), want(64);
      const std::vector<Osc> before = got_oscs;
      if (call == 6) {
        // A walk in between (a plan without use): it must start from the groups' phasors.
        store_phasors(plan, got_oscs);
        render_oscs(got_oscs, OscSet::kAll, d, 64, true, got.targets(), {}, k);
        plan.phasors_current = false;
      } else {
        ASSERT_TRUE(
            render_planned(plan, got_oscs, OscSet::kAll, d, 64, true, got.targets(), {}, k));
        // (A new damper target rebuilds the plan from the records, which it brings up first.)
        for (std::size_t j = 0; j < got_oscs.size() && call != 9; ++j) {
          ASSERT_TRUE(same_bits(got_oscs[j].phasor, before[j].phasor))
              << "record moved: call " << call << " oscillator " << j;
        }
      }
      render_oscs(want_oscs, OscSet::kAll, d, 64, true, want.targets(), {}, k);
      EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                  same_bits(got.lo, want.lo) && same_bits(got.ro, want.ro) &&
                  same_bits(got.feed, want.feed))
          << "call " << call;
      double got_energy = -1, want_energy = -2;
      got_removed += prune_planned(plan, got_oscs, &got_energy, c.floor_power);
      want_removed += prune_oscs(want_oscs, &want_energy, c.floor_power);
      ASSERT_EQ(got_oscs.size(), want_oscs.size()) << "call " << call;
      EXPECT_EQ(std::bit_cast<uint64_t>(got_energy), std::bit_cast<uint64_t>(want_energy))
          << "call " << call;
    }
    EXPECT_EQ(got_removed, want_removed);
    EXPECT_EQ(want_removed, c.removed);
    store_phasors(plan, got_oscs);
    for (std::size_t j = 0; j < got_oscs.size(); ++j) {
      EXPECT_TRUE(same_bits(got_oscs[j].phasor, want_oscs[j].phasor)) << j;
    }
  }
}

// The pairs group g must render: up to its last slot with an oscillator (`slots`: eight per
// group, -1 empty).
uint32_t reach_of(const std::vector<int32_t>& slots, std::size_t g) {
  uint32_t reach = 0;
  for (std::size_t o = 0; o < 8; ++o) {
    if (slots[8 * g + o] >= 0) reach = uint32_t(o / 2 + 1);
  }
  return reach;
}

// Partials die mostly late in a voice's list: a pruned plan keeps the groups its walk filled before
// the first pair the removal changes and walks only the rest again. Wherever the dead fall (first,
// last, beside their pair's partner, at a group's edge, several, all), and whether they die in the
// call that built the plan or in a later one, the plan must be the one a walk of the pruned list
// builds (groups, slots, feed copies), and the voice must keep the walk's removals, energy and
// bits in the calls that follow, with the damper down or in between.
TEST(OscStepping, PlanPrunedInPlaceIsThePlanOfThePrunedList) {
  if (!osc_has_avx2()) GTEST_SKIP() << "no AVX2";
  const float s2 = std::numbers::sqrt2_v<float>;
  const char* patterns[] = {"BBLLRRBBLLRRBBLLRRBBLLRRBB", "bBBbLLLLBLBLBBBBrRRb",
                            "LLLLLLLLRRbBBBBBbBBL", "BBBBBBBBBBBBBBBBBBB", "lrLRbBrlBLRBLRLRB"};
  const std::vector<std::vector<std::size_t>> deaths = {
      {0}, {1}, {2}, {7}, {8}, {9}, {16}, {5, 6}, {3, 9, 15}, {99}, {98}, {0, 1, 2, 3, 4, 5, 6, 7,
      8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}};
  for (OscKernel k : vector_kernels()) for (const char* pattern : patterns)
    for (const auto& dead : deaths) for (bool stereo : {false, true}) {
    for (double d : {0.0, 0.4}) for (int die_at : {0, 1}) {
      std::vector<Osc> oscs;
      const std::size_t size = std::strlen(pattern);
      for (std::size_t i = 0; i < size; ++i) {
        const char c = pattern[i];
        const char up = char(std::toupper(c));
        const OscWeights w = up == 'B'   ? OscWeights{0.7f, 0.6f, 0.2f + 0.05f * float(i)}
                             : up == 'L' ? OscWeights{s2, 0, 0}
                                         : OscWeights{0, s2, 0};
        oscs.push_back(make_osc(80.0 + 211.7 * double(i), 1.0 + 0.3 * double(i), 30.0,
                                {0.3 - 0.02 * double(i), 0.1 + 0.03 * double(i)}, w,
                                c == up ? 0.0f : 0.4f));
      }
      std::string which;
      for (std::size_t k : dead) {
        // 99 and 98 stand for the last and the one before it.
        const std::size_t i = k == 99 ? size - 1 : k == 98 ? size - 2 : k;
        if (i >= size) continue;
        // |z|^2 = 1e-14, silent at the first prune; or 1e-8, under the floor from the second.
        oscs[i].phasor = {die_at == 0 ? 1e-7 : 1e-4, 0.0};
        which += std::to_string(i) + " ";
      }
      SCOPED_TRACE(::testing::Message() << pattern << " dead " << which << "kernel " << int(k)
                                        << " stereo " << stereo << " d " << d << " at call "
                                        << die_at);
      std::vector<Osc> got_oscs = oscs, want_oscs = oscs;
      OscPlan plan;
      plan.reserve(oscs.size());
      for (int call = 0; call < 3; ++call) {
        Work got(64), want(64);
        ASSERT_TRUE(
            render_planned(plan, got_oscs, OscSet::kAll, d, 64, stereo, got.targets(), {}, k));
        render_oscs(want_oscs, OscSet::kAll, d, 64, stereo, want.targets(), {}, k);
        EXPECT_TRUE(same_bits(got.l, want.l) && same_bits(got.r, want.r) &&
                    same_bits(got.lo, want.lo) && same_bits(got.ro, want.ro) &&
                    same_bits(got.feed, want.feed))
            << "call " << call;
        double got_energy = -1, want_energy = -2;
        const double floor = die_at == 1 && call >= 1 ? 1e-7 : 0.0;
        const std::size_t got_removed = prune_planned(plan, got_oscs, &got_energy, floor);
        const std::size_t want_removed = prune_oscs(want_oscs, &want_energy, floor);
        ASSERT_EQ(got_removed, want_removed) << "call " << call;
        ASSERT_EQ(got_oscs.size(), want_oscs.size());
        EXPECT_EQ(std::bit_cast<uint64_t>(got_energy), std::bit_cast<uint64_t>(want_energy))
            << "call " << call;
        if (call != die_at) continue;
        ASSERT_EQ(got_removed, which.empty() ? 0u : std::count(which.begin(), which.end(), ' '));
        // The plan a walk of the pruned list builds, from records brought up to the groups.
        std::vector<Osc> fresh_oscs = got_oscs;
        OscPlan behind = plan;
        store_phasors(behind, fresh_oscs);
        OscPlan fresh;
        fresh.reserve(oscs.size());
        Work a(8), b(8);
        ASSERT_TRUE(
            render_planned(fresh, fresh_oscs, OscSet::kAll, d, 8, stereo, a.targets(), {}, k));
        ASSERT_TRUE(render_planned(plan, got_oscs, OscSet::kAll, d, 8, stereo, b.targets(), {}, k));
        render_oscs(want_oscs, OscSet::kAll, d, 8, stereo, Work(8).targets(), {}, k);
        EXPECT_EQ(plan.routes, fresh.routes);
        EXPECT_EQ(plan.owners, fresh.owners);
        EXPECT_EQ(plan.slots, fresh.slots);
        EXPECT_EQ(plan.feed_sources, fresh.feed_sources);
        ASSERT_EQ(plan.groups.size(), fresh.groups.size());
        ASSERT_EQ(plan.feeds.size(), fresh.feeds.size());
        EXPECT_EQ(std::memcmp(plan.feed_turns.data(), fresh.feed_turns.data(),
                              plan.feed_turns.size() * sizeof(Complex)), 0);
        // Slot by slot, what a call reads; an empty slot's phasor is a zero of either sign and
        // its powers are any (both leave the samples as they are).
        const auto same_slot = [](const OscGroup& x, const OscGroup& y, std::size_t o,
                                  bool owned) {
          const auto bits = [](double a, double b) {
            return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
          };
          const auto fbits = [](float a, float b) {
            return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
          };
          const bool phasor = owned ? bits(x.phasor_re[o], y.phasor_re[o]) &&
                                          bits(x.phasor_im[o], y.phasor_im[o])
                                    : x.phasor_re[o] == 0 && x.phasor_im[o] == 0 &&
                                          y.phasor_re[o] == 0 && y.phasor_im[o] == 0;
          const bool powers = !owned || (bits(x.step_n_re[o], y.step_n_re[o]) &&
                                         bits(x.step_n_im[o], y.step_n_im[o]));
          return phasor && powers && bits(x.step_re[o], y.step_re[o]) &&
                 bits(x.step_im[o], y.step_im[o]) && fbits(x.step8_re[o], y.step8_re[o]) &&
                 fbits(x.step8_im[o], y.step8_im[o]) && fbits(x.left[o], y.left[o]) &&
                 fbits(x.in_phase[o], y.in_phase[o]) && fbits(x.quadrature[o], y.quadrature[o]);
        };
        for (std::size_t g = 0; g < plan.groups.size(); ++g) {
          for (std::size_t o = 0; o < 8; ++o) {
            EXPECT_TRUE(same_slot(plan.groups[g], fresh.groups[g], o, plan.owners[8 * g + o] >= 0))
                << "group " << g << " slot " << o;
          }
          // The pairs a group renders reach its last oscillator, and no further.
          const uint32_t reach = reach_of(plan.owners, g);
          EXPECT_EQ(plan.groups[g].pairs, reach) << "group " << g;
          EXPECT_EQ(fresh.groups[g].pairs, reach) << "group " << g;
        }
        for (std::size_t f = 0; f < plan.feeds.size(); ++f) {
          for (std::size_t o = 0; o < 8; ++o) {
            // Feed groups are set from their sources each call and never advanced.
            EXPECT_TRUE(same_slot(plan.feeds[f], fresh.feeds[f], o, false) ||
                        same_slot(plan.feeds[f], fresh.feeds[f], o, true))
                << "feed group " << f << " slot " << o;
          }
          const uint32_t reach = reach_of(plan.feed_sources, f);
          EXPECT_EQ(plan.feeds[f].pairs, reach) << "feed group " << f;
          EXPECT_EQ(fresh.feeds[f].pairs, reach) << "feed group " << f;
        }
        EXPECT_TRUE(same_bits(a.l, b.l) && same_bits(a.r, b.r) && same_bits(a.lo, b.lo) &&
                    same_bits(a.ro, b.ro) && same_bits(a.feed, b.feed));
      }
      store_phasors(plan, got_oscs);
      for (std::size_t j = 0; j < got_oscs.size(); ++j) {
        EXPECT_TRUE(same_bits(got_oscs[j].phasor, want_oscs[j].phasor)) << j;
      }
    }
  }
}

TEST(OscStepping, StrandSetsSplitTheList) {
  // Unattached oscillators render with their damped step; strand oscillators with that step times
  // their strand's multiplier. Each walk leaves the other set untouched.
  std::vector<Osc> oscs = {
      make_osc(200.0, 1.0, 30.0, {0.1, 0.2}, {1, 1, 0}, 0.0f, 0),
      make_osc(300.0, 1.0, 30.0, {0.3, 0.1}, {1, 1, 0}),
      make_osc(400.0, 1.0, 30.0, {0.2, 0.2}, {1, 1, 0}, 0.0f, 2),
      make_osc(500.0, 1.0, 30.0, {0.1, 0.1}, {1, 1, 0}),
      make_osc(600.0, 1.0, 30.0, {0.0, 0.3}, {1, 1, 0}, 0.0f, 0),
  };
  std::vector<Complex> w(20, Complex(1.0, 0.0));
  w[0] = std::polar(0.99999, 1e-4);
  w[2] = std::polar(1.00001, -2e-4);
  const std::vector<Osc> before = oscs;
  const double d = 0.5;
  for (OscKernel k : kernels()) {
    oscs = before;
    Work a(300);
    render_oscs(oscs, OscSet::kUnattached, d, 300, true, a.targets(), {}, k);
    for (std::size_t j = 0; j < oscs.size(); ++j) {
      Osc copy = before[j];
      const Complex s = damped_step_at(copy, d);
      const Complex want =
          before[j].strand == kNoStrand ? cmul(before[j].phasor, step_pow(s, 300)) : before[j].phasor;
      EXPECT_TRUE(same_bits(oscs[j].phasor, want)) << j;
    }
    const std::vector<Osc> mid = oscs;
    Work b(128);
    render_oscs(oscs, OscSet::kStranded, d, 128, true, b.targets(), w, k);
    for (std::size_t j = 0; j < oscs.size(); ++j) {
      Osc copy = before[j];
      const Complex s = damped_step_at(copy, d);
      const Complex want = mid[j].strand == kNoStrand
                               ? mid[j].phasor
                               : cmul(mid[j].phasor, step_pow(cmul(s, w[mid[j].strand]), 128));
      EXPECT_TRUE(same_bits(oscs[j].phasor, want)) << j;
    }
  }
}

TEST(OscStepping, PruneRemovesTheDeadAndKeepsOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Complex phasor;
    bool kept;
  };
  const Case cases[] = {
      {{1e-6, 0.0}, true},                   // |z|^2 = 1e-12 exactly
      {{0.0, std::sqrt(1e-13)}, false},      // 1e-13
      {{0.5, -0.5}, true},
      {{nan, 0.0}, false},
      {{0.0, 0.0}, false},
      {{-3e-6, 2e-6}, true},
      {{0.0, nan}, false},
  };
  std::vector<Osc> oscs;
  std::vector<Complex> kept;
  for (const Case& c : cases) {
    Osc o;
    o.phasor = c.phasor;
    oscs.push_back(o);
    if (c.kept) kept.push_back(c.phasor);
  }
  std::vector<Osc> again = oscs;
  EXPECT_EQ(prune_oscs(oscs), std::size(cases) - kept.size());
  ASSERT_EQ(oscs.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(same_bits(oscs[i].phasor, kept[i]));

  // The energy of what stays, summed in list order from the same walk.
  double want = 0;
  for (Complex z : kept) want += std::norm(z);
  double energy = -1;
  EXPECT_EQ(prune_oscs(again, &energy), std::size(cases) - kept.size());
  EXPECT_EQ(std::bit_cast<uint64_t>(energy), std::bit_cast<uint64_t>(want));
  EXPECT_EQ(again.size(), kept.size());
}

TEST(OscStepping, PruneTakesTheHigherOfTheSilenceAndTheNotesFloor) {
  struct Case {
    double floor_power;
    double power;
    bool kept;
  };
  const Case cases[] = {
      {1e-8, 1e-8, true},              // at the floor stays
      {1e-8, 0.99e-8, false},          // under it goes
      {0.0, 1e-12, true},              // no floor: the silence rule alone
      {0.0, 0.99e-12, false},
      {1e-14, 0.99e-12, false},        // a floor under the silence never keeps the silent
      {kSilentPower, 1e-12, true},
  };
  for (const Case& c : cases) {
    std::vector<Osc> oscs(3);
    oscs[0].phasor = {1.0, 0.0};
    oscs[1].phasor = {0.0, std::sqrt(c.power)};
    oscs[2].phasor = {0.0, -0.5};
    double energy = -1;
    EXPECT_EQ(prune_oscs(oscs, &energy, c.floor_power), c.kept ? 0u : 1u)
        << c.floor_power << " " << c.power;
    ASSERT_EQ(oscs.size(), c.kept ? 3u : 2u);
    EXPECT_EQ(oscs.back().phasor, Complex(0.0, -0.5));  // order kept
    EXPECT_DOUBLE_EQ(energy, 1.25 + (c.kept ? std::norm(Complex(0.0, std::sqrt(c.power))) : 0.0));
  }
}

// ---- Runs of kept groups ------------------------------------------------------------------------

// Eight slots of distinct frequencies, decays, phases and weights; `seed` varies them per group.
OscGroup varied_group(std::size_t seed) {
  OscGroup group;
  for (std::size_t o = 0; o < 8; ++o) {
    const double x = double(8 * seed + o);
    const Complex z = std::polar(0.4 / (1.0 + 0.1 * x), 0.37 * x);
    const Complex r = step_for(30.0 + 517.0 * x, 0.5 + 0.3 * x);
    const OscWeights w{0.5f + 0.01f * float(x), 0.3f - 0.02f * float(o), 0.1f * float(o) - 0.4f};
    set_group_slot(group, o, z, r, w);
  }
  return group;
}

// A run renders what one add_osc_group per group renders, in turn into the same buffers: the same
// samples and phasors to the bit, over runs of odd and even lengths (lanes are formed two groups at
// a time) and call lengths that change from call to call (a tail, a piece cut short between whole
// ones, none).
TEST(OscGroups, RunGivesTheBitsOfOneCallPerGroup) {
  const std::vector<std::vector<std::size_t>> call_lengths = {
      {64, 64, 64}, {128, 37, 128}, {5, 1024, 131}, {0, 64, 8}};
  for (std::size_t groups : {1u, 2u, 3u, 4u, 5u, 7u, 12u}) {
    for (const auto& lengths : call_lengths) {
      for (OscKernel k : kernels()) {
        for (bool stereo : {false, true}) {
          SCOPED_TRACE(::testing::Message() << groups << " groups, first call " << lengths[0]
                                            << ", kernel " << int(k) << " stereo " << stereo);
          std::vector<OscGroup> run;
          for (std::size_t g = 0; g < groups; ++g) run.push_back(varied_group(g));
          std::vector<OscGroup> one = run;
          for (std::size_t call = 0; call < lengths.size(); ++call) {
            const std::size_t count = lengths[call];
            Guarded rl(count, 0.25f), rr(count, -0.5f), ol(count, 0.25f), orr(count, -0.5f);
            add_osc_groups(run, stereo, rl.span(), rr.span(), k);
            for (OscGroup& g : one) add_osc_group(g, stereo, ol.span(), orr.span(), k);
            EXPECT_TRUE(same_bits(rl.span(), ol.span())) << "call " << call;
            EXPECT_TRUE(same_bits(rr.span(), orr.span())) << "call " << call;
            EXPECT_TRUE(rl.tail_intact() && rr.tail_intact());
            for (std::size_t g = 0; g < groups; ++g) {
              for (std::size_t o = 0; o < 8; ++o) {
                EXPECT_TRUE(same_bits(Complex(run[g].phasor_re[o], run[g].phasor_im[o]),
                                      Complex(one[g].phasor_re[o], one[g].phasor_im[o])))
                    << "call " << call << " group " << g << " slot " << o;
              }
            }
          }
        }
      }
    }
  }
}

// A heard run renders, group by group, what group_heard and add_osc_group answer and render: it
// stops before the first group not heard, which it leaves as it was, and reads each slot's gain
// `stride` floats after the one before.
TEST(OscGroups, HeardRunStopsBeforeTheFirstGroupNotHeard) {
  constexpr std::size_t kGroups = 5;
  constexpr std::size_t kStride = 3;  // a gain with two other floats after it, as in a record
  struct Case {
    const char* what;
    std::size_t quiet;  // the group with a silent slot (kGroups: none)
    std::size_t count;
  };
  const Case cases[] = {
      {"all heard", kGroups, 64},     {"first not heard", 0, 64},  {"third not heard", 2, 64},
      {"last not heard", 4, 37},      {"all heard, a tail", kGroups, 131},
      {"second not heard, no samples", 1, 0},
  };
  for (const Case& c : cases) {
    for (OscKernel k : kernels()) {
      for (bool stereo : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << c.what << ", kernel " << int(k) << " stereo " << stereo);
        std::vector<OscGroup> run;
        for (std::size_t g = 0; g < kGroups; ++g) run.push_back(varied_group(g));
        std::vector<float> gains(8 * kGroups * kStride, -7.0f);  // the floats between: never read
        for (std::size_t x = 0; x < 8 * kGroups; ++x) gains[x * kStride] = 0.75f;
        if (c.quiet < kGroups) gains[(8 * c.quiet + 5) * kStride] = 0.0f;
        std::vector<OscGroup> one = run;
        Guarded rl(c.count, 0.25f), rr(c.count, -0.5f), ol(c.count, 0.25f), orr(c.count, -0.5f);
        const std::size_t rendered = add_osc_groups_heard(run, gains.data(), kStride, 1e-10,
                                                          stereo, rl.span(), rr.span(), k);
        std::size_t want = 0;
        for (; want < kGroups; ++want) {
          std::array<float, 8> each;
          for (std::size_t o = 0; o < 8; ++o) each[o] = gains[(8 * want + o) * kStride];
          if (!group_heard(one[want], c.count, each, 1e-10, k)) break;
          add_osc_group(one[want], stereo, ol.span(), orr.span(), k);
        }
        EXPECT_EQ(rendered, want);
        EXPECT_EQ(want, c.quiet);  // the case is what it says
        EXPECT_TRUE(same_bits(rl.span(), ol.span()));
        EXPECT_TRUE(same_bits(rr.span(), orr.span()));
        EXPECT_TRUE(rl.tail_intact() && rr.tail_intact());
        for (std::size_t g = 0; g < kGroups; ++g) {
          for (std::size_t o = 0; o < 8; ++o) {
            EXPECT_TRUE(same_bits(Complex(run[g].phasor_re[o], run[g].phasor_im[o]),
                                  Complex(one[g].phasor_re[o], one[g].phasor_im[o])))
                << "group " << g << " slot " << o;
          }
        }
      }
    }
  }
}

// The eight-at-once test answers as a test slot by slot: every slot must be heard; a level exactly
// at the bound is heard; a silent gain, a NaN phasor or a level under the bound is not.
TEST(OscGroups, HeardWhenEverySlotIsAtOrAboveTheBound) {
  constexpr uint64_t kCount = 64;
  const auto level = [](const OscGroup& g, std::size_t o, float gain) {
    const Complex end =
        cmul(Complex(g.phasor_re[o], g.phasor_im[o]), Complex(g.step_n_re[o], g.step_n_im[o]));
    return double(gain) * gain * std::norm(end);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::size_t slot;
    double scale;  // of the slot's phasor (NaN: a NaN phasor)
    float gain;
    bool at_bound;  // the bound is the slot's own level
    bool heard;
  };
  const Case cases[] = {
      {"all loud", 0, 1.0, 1.0f, false, true},
      {"one silent gain", 3, 1.0, 0.0f, false, false},
      {"one NaN phasor", 7, nan, 1.0f, false, false},
      {"one far under the bound", 5, 1e-9, 1.0f, false, false},
      {"one exactly at the bound", 2, 1e-3, 0.5f, true, true},
  };
  for (const Case& c : cases)
    for (OscKernel k : kernels()) {
      SCOPED_TRACE(::testing::Message() << c.what << ", kernel " << int(k));
      OscGroup g = varied_group(1);
      g.phasor_re[c.slot] *= c.scale;
      g.phasor_im[c.slot] *= c.scale;
      std::array<float, 8> gains;
      gains.fill(1.0f);
      gains[c.slot] = c.gain;
      OscGroup probe = g;
      group_input(probe, 0, kCount);  // its powers, to read the levels from
      const double least = c.at_bound ? level(probe, c.slot, c.gain) : 1e-10;
      bool slot_by_slot = true;
      for (std::size_t o = 0; o < 8; ++o) {
        slot_by_slot = slot_by_slot && level(probe, o, gains[o]) >= least;
      }
      ASSERT_EQ(slot_by_slot, c.heard);  // the case is what it says
      EXPECT_EQ(group_heard(g, kCount, gains, least, k), c.heard);
      if (c.at_bound) {
        EXPECT_FALSE(group_heard(g, kCount, gains, std::nextafter(least, 1.0), k));
      }
      // The powers it leaves are group_input's.
      for (std::size_t o = 0; o < 8; ++o) {
        EXPECT_TRUE(same_bits(Complex(g.step_n_re[o], g.step_n_im[o]),
                              Complex(probe.step_n_re[o], probe.step_n_im[o])));
      }
    }
}

}  // namespace
}  // namespace melvark
