/*
 * Tests the hammer strike, which turns a string's partials and a hammer's speed into an amplitude
 * and a phase for each partial, with optional figures about the contact. Most inputs come from one
 * builder that imitates a piano string, and the tests then change single fields of it. Exact
 * comparisons cover the two kernels, repeated strikes and threads; closed forms cover the bounce
 * off a string that cannot move; the others check limits and the direction in which results
 * change. Contact times are measured in steps of a quarter sample.
 */
#include "melvark-core/model/hammer.h"

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/base/portable_math.h"

namespace melvark::hammer {
namespace {

constexpr double kSr = 48000;

// Keys are counted from 0, with key 48 at 440 Hz; key 60 is an octave higher at 880 Hz.
double fundamental_of(int key) { return 440.0 * std::pow(2.0, (key - 48) / 12.0); }

// A string as the note model describes one: stretched partials up to 0.45 * sr (or 20 kHz) and
// `max_partials`, with a loss rising with frequency.
StrikeInput string_strike(int key, int velocity, std::size_t max_partials) {
  StrikeInput in;
  const double f0 = fundamental_of(key);
  // The stretch is smallest around key 24 and grows toward both ends, faster toward the treble. At
  // key 48 the exponent is 24 * 0.037 - 4.06 = -3.172, so b is about 0.00067.
  const double b = std::pow(10.0, (key > 23 ? (key - 24) * 0.037 : (24 - key) * 0.0166) - 4.06);
  const double fmax = std::min(0.45 * kSr, 20000.0);
  for (std::size_t n = 1; n <= max_partials; ++n) {
    const double dn = static_cast<double>(n);
    const double f = dn * f0 * std::sqrt(1 + b * dn * dn);
    // Partials rise with n, so the first one past the limit ends the list, which may be shorter
    // than asked for. Key 87 keeps four: the fourth lies near 19.1 kHz and the fifth above 20 kHz.
    if (f > fmax) break;
    in.freqs.push_back(f);
    in.decays.push_back(0.4 + 4.5e-7 * f * f);
  }
  in.fundamental = f0;
  in.key = static_cast<uint64_t>(key);
  in.strings = key < 8 ? 1 : key < 28 ? 2 : 3;
  // Speed grows geometrically with velocity, from 0.4 m/s at 0 to 4.8 m/s at 127.
  in.speed = 0.4 * std::pow(12.0, velocity / 127.0);
  return in;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // Comparing bytes tells 0.0 from -0.0, which == would not. The empty case is settled first
  // because data() of an empty vector may be null, which memcmp must not be given.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Energy-weighted mean mode number: where the strike puts its energy.
double centroid(const StrikeResult& r) {
  double num = 0, den = 0;
  for (std::size_t i = 0; i < r.amplitudes.size(); ++i) {
    const double e = r.amplitudes[i] * r.amplitudes[i];
    num += static_cast<double>(i + 1) * e;
    den += e;
  }
  // Amplitudes 2 and 1 give (1 * 4 + 2 * 1) / 5 = 1.2. At least one amplitude must be nonzero, or
  // this divides zero by zero.
  return num / den;
}

double energy(const StrikeResult& r) {
  double e = 0;
  for (double a : r.amplitudes) e += a * a;
  return e;
}

StrikeStats stats_of(const StrikeInput& in, double sr = kSr) {
  // The portable kernel is named outright so that the figures do not depend on the processor
  // running the test.
  StrikeStats st;
  (void)strike_with(in, sr, ModeKernel::Portable, &st);
  return st;
}

double contact_time(const StrikeStats& st, double sr = kSr) {
  // Both times mark steps in which the felt touches, so one step is added: a touch seen in a
  // single step lasts one step, not zero. If the hammer bounces, the gaps between contacts are
  // included.
  return st.last_contact_s - st.first_contact_s + 1 / (4 * sr);
}

TEST(HammerStrike, Avx2AndPortableKernelsAgreeBitForBit) {
  if (!avx2_supported()) GTEST_SKIP() << "processor has no AVX2";
  struct Case {
    int key, velocity;
    std::size_t partials;
    double exponent_add, stiffness;
    uint64_t strings;
  };
  // The keys include both sides of each change in string count (7 and 8, 27 and 28). Lists of 1,
  // 2, 3 and 5 partials do not fill whole AVX2 registers of four doubles; longer requests may
  // still be cut by the frequency limit.
  std::vector<Case> cases;
  for (int key : {0, 7, 8, 27, 28, 48, 70, 87})
    for (int velocity : {1, 40, 90, 127})
      for (std::size_t partials : {1, 2, 3, 5, 24, 160})
        cases.push_back({key, velocity, partials, 0.0, 1.0, 0});
  cases.push_back({20, 100, 160, -0.6, 0.4, 1});  // several separate contacts
  cases.push_back({60, 127, 160, 0.9, 10.0, 2});
  for (const Case& c : cases) {
    StrikeInput in = string_strike(c.key, c.velocity, c.partials);
    in.exponent_add = c.exponent_add;
    in.stiffness = c.stiffness;
    // Zero keeps the count that the builder chose for the key.
    if (c.strings) in.strings = c.strings;
    StrikeStats sp, sv;
    const StrikeResult portable = strike_with(in, kSr, ModeKernel::Portable, &sp);
    const StrikeResult avx2 = strike_with(in, kSr, ModeKernel::Avx2, &sv);
    SCOPED_TRACE(testing::Message() << "key " << c.key << " velocity " << c.velocity << " modes "
                                    << in.freqs.size());
    EXPECT_TRUE(same_bits(portable.amplitudes, avx2.amplitudes));
    EXPECT_TRUE(same_bits(portable.phases, avx2.phases));
    EXPECT_EQ(sp.steps, sv.steps);
    // The call that leaves the kernel open must also return the portable numbers.
    EXPECT_EQ(strike(in, kSr).amplitudes, portable.amplitudes);
  }
}

TEST(HammerStrike, ContactIntegralMatchesBetaFunction) {
  // The integral of 1/sqrt(1 - x^q) over [0, 1] is B(1/q, 1/2) / q.
  for (double p : {2.3, 2.65, 3.0, 1.7}) {
    const double q = 1 + p;
    EXPECT_NEAR(contact_integral(p), std::beta(1 / q, 0.5) / q, 2e-4) << p;
  }
  // Written-out values for the exponents of the lowest and highest key, so the check does not rest
  // on the beta formula alone.
  EXPECT_NEAR(contact_integral(2.3), 1.3696, 1e-4);
  EXPECT_NEAR(contact_integral(3.0), 1.3110, 1e-4);
}

// On a string that does not move (no modes) the strike is a mass bouncing off a nonlinear spring,
// whose contact time and peak force have closed forms. The felt is calibrated so that the
// reference hammer at 1.5 m/s reaches the reference compression under a sixth of its stiffness,
// so its contact lasts T_ref * 6^(-1/(1+p)).
TEST(HammerStrike, RigidStringBounceMatchesClosedForm) {
  for (int key : {0, 30, 60, 87}) {
    const double k = key;
    const double p = 2.3 + 0.7 * k / 87;
    // The reference time falls from 4 ms at key 0 to 0.7 ms at key 87. For key 0, with p = 2.3,
    // the factor 6^(-1/3.3) is about 0.58, so the expected contact lasts about 2.3 ms.
    const double t_ref = 0.004 * std::pow(0.175, k / 87);
    StrikeInput in;
    in.key = static_cast<uint64_t>(key);
    in.fundamental = fundamental_of(key);
    in.speed = 1.5;
    const StrikeStats base = stats_of(in);
    const double dt = 1 / (4 * kSr);
    EXPECT_EQ(base.first_contact_s, dt) << "the felt only touches at the first step";
    EXPECT_EQ(base.contacts, 1);
    EXPECT_NEAR(contact_time(base), t_ref * std::pow(6.0, -1 / (1 + p)), 2 * dt) << key;
    // Energy balance at full compression: F_peak = (p + 1) * m v^2 / (2 d_max) and
    // T = 2 d_max I / v, so F_peak = (p + 1) m v I / T.
    const double mass = 0.011 - 0.0055 * k / 87;
    // Worked out from the beta function instead of contact_integral, so an error there cannot
    // cancel itself out here.
    const double integral = std::beta(1 / (1 + p), 0.5) / (1 + p);
    const double t_exact = t_ref * std::pow(6.0, -1 / (1 + p));
    EXPECT_NEAR(base.peak_force_n, (p + 1) * mass * 1.5 * integral / t_exact,
                0.01 * base.peak_force_n);

    // Scaling laws of the bounce: T ~ m^(1/q) v^(2/q - 1) K^(-1/q) with q = p + 1.
    struct Scale {
      double speed, mass_scale, stiffness, factor;
    };
    const double q = p + 1;
    // Each factor is relative to the 1.5 m/s bounce. A speed of 0.6 is 0.4 times that; at key 0, q
    // is 3.3 and 0.4^(2/3.3 - 1) is about 1.43, so the slower blow stays on longer.
    for (Scale sc : {Scale{0.6, 1, 1, std::pow(0.4, 2 / q - 1)}, Scale{4.8, 1, 1, std::pow(3.2, 2 / q - 1)},
                     Scale{1.5, 2, 1, std::pow(2.0, 1 / q)}, Scale{1.5, 1, 10, std::pow(10.0, -1 / q)}}) {
      StrikeInput scaled = in;
      scaled.speed = sc.speed;
      scaled.mass_scale = sc.mass_scale;
      scaled.stiffness = sc.stiffness;
      EXPECT_NEAR(contact_time(stats_of(scaled)), t_exact * sc.factor, 3 * dt)
          << "key " << key << " speed " << sc.speed << " mass " << sc.mass_scale;
    }
  }
}

TEST(HammerStrike, EdgeCases) {
  StrikeInput none = string_strike(40, 80, 0);
  ASSERT_TRUE(none.freqs.empty());
  const StrikeResult empty = strike(none, kSr);
  EXPECT_TRUE(empty.amplitudes.empty());
  EXPECT_TRUE(empty.phases.empty());

  // Missing decay rates are 1.0 per second.
  StrikeInput full = string_strike(40, 80, 24);
  // From the eleventh mode on, one input spells out the rate that the other leaves out, so both
  // describe the same string.
  for (std::size_t i = 10; i < full.decays.size(); ++i) full.decays[i] = 1.0;
  StrikeInput shortened = full;
  shortened.decays.resize(10);
  EXPECT_TRUE(same_bits(strike(full, kSr).amplitudes, strike(shortened, kSr).amplitudes));
  EXPECT_TRUE(same_bits(strike(full, kSr).phases, strike(shortened, kSr).phases));

  // No strings counts as one.
  StrikeInput zero = full, one = full;
  zero.strings = 0;
  one.strings = 1;
  EXPECT_TRUE(same_bits(strike(zero, kSr).amplitudes, strike(one, kSr).amplitudes));

  // A node under the strike point leaves its mode all but silent.
  StrikeInput node = string_strike(30, 90, 24);
  // At an eighth of the length, modes 8 and 16 have a node under the hammer; these are indices 7
  // and 15. Mode 7, at index 6, does not and must stay audible.
  node.position = 0.125;
  const StrikeResult r = strike(node, kSr);
  ASSERT_GE(r.amplitudes.size(), 16u);
  const double loudest = *std::max_element(r.amplitudes.begin(), r.amplitudes.end());
  EXPECT_LT(r.amplitudes[7], 1e-9 * loudest);
  EXPECT_LT(r.amplitudes[15], 1e-9 * loudest);
  EXPECT_GT(r.amplitudes[6], 1e-3 * loudest);

  for (double ph : r.phases) {
    EXPECT_GE(ph, 0.0);
    EXPECT_LT(ph, 2 * kPi);
  }
}

TEST(HammerStrike, NeverSimulatesMoreThanThirtyMilliseconds) {
  // A very heavy, slow hammer stays on the string far longer than the window.
  for (double sr : {44100.0, 48000.0, 96000.0}) {
    StrikeInput in = string_strike(10, 20, 24);
    in.mass_scale = 200;
    StrikeStats st;
    (void)strike_with(in, sr, default_kernel(), &st);
    // At 48 kHz the window is 0.03 * 4 * 48000 = 5760 steps, with one more allowed for the step
    // that reaches its end.
    EXPECT_LE(st.steps, static_cast<std::size_t>(0.03 * 4 * sr) + 1) << sr;
    // The run must also reach the end of the window, or the step limit would hold trivially for a
    // strike that stopped early.
    EXPECT_GE(st.end_s, 0.03);
    EXPECT_GT(st.last_contact_s, 0.025) << "still touching near the end";
  }
}

TEST(HammerStrike, HarderBlowsAreLouderShorterAndBrighter) {
  for (int key : {5, 20, 40, 60}) {
    // Starting values that the softest blow must already beat: one second is far beyond the 30 ms
    // window, and the other figures only need to be positive.
    double prev_force = 0, prev_contact = 1, prev_centroid = 0, prev_energy = 0;
    for (int velocity : {20, 50, 80, 110, 127}) {
      const StrikeInput in = string_strike(key, velocity, 160);
      StrikeStats st;
      const StrikeResult r = strike_with(in, kSr, default_kernel(), &st);
      SCOPED_TRACE(testing::Message() << "key " << key << " velocity " << velocity);
      EXPECT_GT(st.peak_force_n, prev_force);
      EXPECT_LT(contact_time(st), prev_contact);
      EXPECT_GT(centroid(r), prev_centroid);
      EXPECT_GT(energy(r), prev_energy);
      prev_force = st.peak_force_n;
      prev_contact = contact_time(st);
      prev_centroid = centroid(r);
      prev_energy = energy(r);
    }
  }
}

TEST(HammerStrike, HeavierHammerAndSofterFeltStayLonger) {
  for (int key : {10, 45, 75}) {
    const StrikeInput base = string_strike(key, 80, 24);
    StrikeInput heavy = base, soft = base;
    heavy.mass_scale = 2;
    // Raising the exponent stands for softer felt, and lowering it, as the next test does, for
    // harder.
    soft.exponent_add = 0.5;
    const double t = contact_time(stats_of(base));
    EXPECT_GT(contact_time(stats_of(heavy)), t) << key;
    EXPECT_GT(contact_time(stats_of(soft)), t) << key;
  }
}

TEST(HammerStrike, HardestExponentCanBounceSeveralTimes) {
  int most = 0;
  for (int key = 0; key < 88; key += 3)
    for (int velocity : {30, 64, 100, 127}) {
      StrikeInput in = string_strike(key, velocity, 24);
      in.exponent_add = -0.6;
      // Only the largest count matters: a single strike that touches twice, at whichever key and
      // velocity, is enough.
      most = std::max(most, stats_of(in).contacts);
    }
  EXPECT_GE(most, 2);
}

TEST(HammerStrike, SameInputSameNumbersOnAnyThread) {
  const StrikeInput in = string_strike(33, 96, 160);
  const StrikeResult ref = strike(in, kSr);
  // Sized before the threads start, so the references they hold stay valid. Each thread writes its
  // own element and only reads the shared input.
  std::vector<StrikeResult> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g, &in] { g = strike(in, kSr); });
  // Results may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (const auto& g : got) {
    EXPECT_TRUE(same_bits(g.amplitudes, ref.amplitudes));
    EXPECT_TRUE(same_bits(g.phases, ref.phases));
  }
}

}  // namespace
}  // namespace melvark::hammer
