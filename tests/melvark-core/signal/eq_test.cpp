#include "melvark-core/signal/eq.h"

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/base/params.h"

namespace melvark {
namespace {

using Gains = std::array<double, eq::kBands>;

// Gain in dB that the equaliser gives a steady sine, found by running one through it and fitting
// the settled output over whole periods (1 s at 48 kHz holds a whole number of periods of every
// measuring frequency).
double measured_gain_db(const Eq& proto, double freq_hz, double sample_rate) {
  Eq eq = proto;
  const std::size_t settle = static_cast<std::size_t>(sample_rate);
  const std::size_t window = static_cast<std::size_t>(sample_rate);
  const double amp = 0.1;
  std::vector<float> l(settle + window), r(settle + window);
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = r[i] = static_cast<float>(
        amp * std::sin(2 * std::numbers::pi * freq_hz * static_cast<double>(i) / sample_rate));
  }
  // Uneven blocks: the states must carry over between calls.
  for (std::size_t at = 0; at < l.size();) {
    const std::size_t n = std::min<std::size_t>(777, l.size() - at);
    eq.process(std::span(l).subspan(at, n), std::span(r).subspan(at, n));
    at += n;
  }
  double s = 0, c = 0;
  for (std::size_t i = settle; i < l.size(); ++i) {
    const double ph = 2 * std::numbers::pi * freq_hz * static_cast<double>(i) / sample_rate;
    s += l[i] * std::sin(ph);
    c += l[i] * std::cos(ph);
  }
  const double out_amp = 2.0 * std::hypot(s, c) / static_cast<double>(window);
  return 20.0 * std::log10(out_amp / amp);
}

TEST(Eq, OneBandAtTwelveDbMeetsEveryTargetAndCorrectsItsNeighbours) {
  Gains targets{};
  targets[4] = 12.0;  // eq_1k
  std::optional<Eq> eq = Eq::with_gains(targets, 48000);
  ASSERT_TRUE(eq);
  // Twelve correction passes leave about 0.01 dB (11.989 dB at 1 kHz, 0.010 dB at 500 Hz).
  for (std::size_t j = 0; j < eq::kBands; ++j) {
    SCOPED_TRACE(eq::kMeasureHz[j]);
    EXPECT_NEAR(measured_gain_db(*eq, eq::kMeasureHz[j], 48000), targets[j], 0.015);
  }
  const Gains& g = eq->section_gains_db();
  EXPECT_NEAR(g[4], 16.0, 0.3);
  EXPECT_NEAR(g[3], -5.8, 0.1);
  EXPECT_NEAR(g[5], -5.8, 0.1);
}

TEST(Eq, EachBandAloneReadsItsGainAtItsMeasuringFrequency) {
  for (std::size_t band = 0; band < eq::kBands; ++band) {
    for (double gain : {-9.0, 6.0}) {
      SCOPED_TRACE(testing::Message() << "band " << band << " gain " << gain);
      Gains targets{};
      targets[band] = gain;
      std::optional<Eq> eq = Eq::with_gains(targets, 48000);
      ASSERT_TRUE(eq);
      EXPECT_NEAR(measured_gain_db(*eq, eq::kMeasureHz[band], 48000), gain, 0.02);
    }
  }
}

TEST(Eq, SmoothSettingsAreMetAtEveryBand) {
  const Gains targets{4, -3, 2.5, 0, -6, 3, 8, -2};
  std::optional<Eq> eq = Eq::with_gains(targets, 48000);
  ASSERT_TRUE(eq);
  for (std::size_t j = 0; j < eq::kBands; ++j) {
    SCOPED_TRACE(eq::kMeasureHz[j]);
    EXPECT_NEAR(measured_gain_db(*eq, eq::kMeasureHz[j], 48000), targets[j], 0.05);
  }
}

TEST(Eq, FlatSettingsBuildNoEqualiser) {
  struct Case {
    double gain_db;
    bool builds;
  } cases[] = {{0.0, false}, {0.0000005, false}, {-0.0000005, false}, {0.001, true},
               {-0.001, true}};
  for (const Case& c : cases) {
    for (std::size_t band : {0u, 4u, 7u}) {
      SCOPED_TRACE(testing::Message() << c.gain_db << " on band " << band);
      Gains targets{};
      targets[band] = c.gain_db;
      EXPECT_EQ(Eq::with_gains(targets, 48000).has_value(), c.builds);
    }
  }
}

TEST(Eq, ParametersSetTheBands) {
  Params flat;
  EXPECT_FALSE(Eq::from_params(flat, 48000).has_value());

  Params p;
  ASSERT_TRUE(p.set("eq_1k", 12.0));
  ASSERT_TRUE(p.set("eq_63", -12.0));
  std::optional<Eq> from_params = Eq::from_params(p, 48000);
  std::optional<Eq> direct = Eq::with_gains({-12, 0, 0, 0, 12, 0, 0, 0}, 48000);
  ASSERT_TRUE(from_params && direct);
  EXPECT_EQ(from_params->section_gains_db(), direct->section_gains_db());
}

TEST(Eq, AlternatingExtremesPushSectionsAgainstTheirLimit) {
  const Gains targets{12, -12, 12, -12, 12, -12, 12, -12};
  std::optional<Eq> eq = Eq::with_gains(targets, 48000);
  ASSERT_TRUE(eq);
  double largest = 0;
  for (double g : eq->section_gains_db()) {
    EXPECT_LE(std::abs(g), 24.0);
    largest = std::max(largest, std::abs(g));
  }
  EXPECT_EQ(largest, 24.0);
}

// Properties of the cookbook forms that do not depend on how they are coded: a peaking section
// reads its gain at its centre, a shelf its full gain at the far end and half of it at its corner.
TEST(EqSection, CookbookShapesHoldTheirGainsWhereTheyShould) {
  const double sr = 48000;
  for (double gain : {-12.0, 5.0, 18.0}) {
    SCOPED_TRACE(gain);
    for (std::size_t band = 1; band <= 6; ++band) {
      eq::Section s(band, gain, sr);
      EXPECT_NEAR(s.response_db(eq::kSectionHz[band], sr), gain, 1e-9);
      EXPECT_NEAR(s.response_db(0.0, sr), 0.0, 1e-9);
    }
    eq::Section low(0, gain, sr);
    EXPECT_NEAR(low.response_db(0.0, sr), gain, 1e-9);
    EXPECT_NEAR(low.response_db(eq::kSectionHz[0], sr), gain / 2, 1e-9);
    EXPECT_NEAR(low.response_db(sr / 2, sr), 0.0, 1e-6);
    eq::Section high(7, gain, sr);
    EXPECT_NEAR(high.response_db(sr / 2, sr), gain, 1e-9);
    EXPECT_NEAR(high.response_db(eq::kSectionHz[7], sr), gain / 2, 1e-9);
    EXPECT_NEAR(high.response_db(0.0, sr), 0.0, 1e-9);
  }
}

TEST(EqSection, FrequenciesAboveTheUsableRangeMoveDown) {
  // At 8 kHz the 4 kHz band and the high shelf (5657 Hz) both sit at 3.6 kHz.
  const double sr = 8000;
  eq::Section peak(6, 6.0, sr);
  EXPECT_NEAR(peak.response_db(3600, sr), 6.0, 1e-9);
  eq::Section high(7, 6.0, sr);
  EXPECT_NEAR(high.response_db(3600, sr), 3.0, 1e-9);
  // A band below the limit stays where it is.
  eq::Section mid(5, 6.0, sr);
  EXPECT_NEAR(mid.response_db(2000, sr), 6.0, 1e-9);
}

TEST(Eq, MeasuringPointsAboveTheUsableRangeMoveDown) {
  // At 16 kHz the high shelf is read at 7.2 kHz instead of 12 kHz.
  Gains targets{};
  targets[7] = 6.0;
  std::optional<Eq> eq = Eq::with_gains(targets, 16000);
  ASSERT_TRUE(eq);
  double at_limit = 0;
  for (const eq::Section& s : eq->sections()) at_limit += s.response_db(7200, 16000);
  EXPECT_NEAR(at_limit, 6.0, 0.02);
}

TEST(Eq, SilenceIntoRestingFiltersStaysSilentAndSoundRingsOut) {
  Gains targets{};
  targets[1] = 12.0;
  std::optional<Eq> eq = Eq::with_gains(targets, 48000);
  ASSERT_TRUE(eq);
  Eq fresh = *eq;

  std::vector<float> l(512, 0.0f), r(512, 0.0f);
  eq->process(l, r);
  for (float v : l) ASSERT_EQ(v, 0.0f);
  for (float v : r) ASSERT_EQ(v, 0.0f);

  // An impulse after silence rings exactly as in an equaliser that never saw the silence.
  std::vector<float> l1(512, 0.0f), r1(512, 0.0f), l2(512, 0.0f), r2(512, 0.0f);
  l1[0] = l2[0] = 1.0f;
  eq->process(l1, r1);
  fresh.process(l2, r2);
  EXPECT_EQ(l1, l2);
  for (float v : r1) ASSERT_EQ(v, 0.0f);  // the right channel was silent throughout

  // The block of silence after it still carries the ringing.
  std::vector<float> tail_l(512, 0.0f), tail_r(512, 0.0f);
  eq->process(tail_l, tail_r);
  double energy = 0;
  for (float v : tail_l) energy += double(v) * v;
  EXPECT_GT(energy, 0.0);
}

TEST(Eq, BlockSizesDoNotChangeTheOutput) {
  const Gains targets{3, -2, 0, 5, -4, 1, 0, 6};
  std::optional<Eq> a = Eq::with_gains(targets, 44100);
  ASSERT_TRUE(a);
  Eq b = *a;
  std::vector<float> l(5000), r(5000);
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = static_cast<float>(std::sin(0.01 * double(i) * double(i % 97)));
    r[i] = static_cast<float>(std::cos(0.003 * double(i)));
  }
  std::vector<float> l2 = l, r2 = r;
  a->process(l, r);
  for (std::size_t at = 0, n = 1; at < l2.size(); at += n, n = n * 2 + 1) {
    n = std::min(n, l2.size() - at);
    b.process(std::span(l2).subspan(at, n), std::span(r2).subspan(at, n));
  }
  EXPECT_EQ(l, l2);
  EXPECT_EQ(r, r2);
}

}  // namespace
}  // namespace melvark
