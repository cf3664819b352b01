/*
 * Checks two things: regulation tables and the body response. The table tests parse JSON fixtures,
 * look up decibels by key and velocity, verify the evening of a strike table, and load tables
 * under different environments. The body tests mostly feed in single impulses, whose spectra are
 * known in closed form, so that build, at and delayed give an exact expectation for each bin. On
 * those responses they check feed_share, which limits how much of a partial goes through the body,
 * and early_energy, which integrates partials over a time window.
 */
#include "melvark-core/model/regulate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <numbers>
#include <optional>
#include <vector>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "melvark-core/base/portable_math.h"
#include "melvark-core/data/builtin_tables.h"

#include "melvark-core/signal/dsp.h"
#include "melvark-core/rng.h"

#include "melvark-core/table_fixtures.h"

#include "alloc_count.h"

namespace melvark {
namespace {

TEST(RegulationLookup, HoldsKeysAndInterpolatesVelocities) {
  const Regulation strike = parse_ok<Regulation>(fixture("strike.json"));
  struct Case {
    int key;
    double velocity;
    double db;
  };
  // Columns lie at velocities 35, 50, 62, 74, 86, 98 and 112, so 68 is half-way between 62 and 74
  // and gives 1.57 dB. Velocities outside the columns take the end column, NaN takes the first
  // one, and keys outside 21 to 108 take the nearest end row.
  const Case cases[] = {
      {60, 68, (1.33 + 1.81) / 2}, {60, 74, 1.81},  {60, 20, 0.85}, {60, 127, 1.0},
      {60, 112, 1.0},              {60, NAN, 0.85}, {10, 35, 5.87}, {21, 50, 4.42},
      {120, 112, 15.3},            {108, 86, 7.13}, {0, 1000, 2.95},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(strike.db(static_cast<std::uint8_t>(c.key), c.velocity), c.db, 1e-12)
        << c.key << " at " << c.velocity;
  }
  // The array form of the same record; velocities below the first column take it.
  const Regulation reg = parse_ok<Regulation>(fixture("regulation.json"));
  EXPECT_EQ(reg.db(60, 20), 0.9);
  EXPECT_EQ(reg.db(60, 1), 0.9);
  EXPECT_EQ(reg.db(60, 124), 1.11);
}

TEST(RegulationParse, ChecksTheShape) {
  const std::string shape = "regulation table: 88 keys of one value per velocity expected";
  // A wrong row count, a short row and a missing velocity list all end in the same message.
  for (const char* name : {"strike_87_rows.json", "strike_short_row.json", "strike_no_velocities.json"}) {
    Result<Regulation> r = Regulation::parse(fixture(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), shape) << name;
  }
  // These texts must fail, whatever the message: a byte order mark, a missing member, a repeated
  // member, an array that is too short, and text after the closing brace.
  for (const std::string& text :
       {fixture("strike_bom.json"), std::string(R"({"velocities": [35]})"),
        std::string(R"({"velocities": [35], "velocities": [35], "db": []})"),
        std::string(R"([[35]])"), std::string("{\"velocities\": [35], \"db\": [] } x")}) {
    EXPECT_FALSE(Regulation::parse(text).ok()) << text;
  }
  Result<Regulation> syntax = Regulation::parse(fixture("broken.json"));
  ASSERT_FALSE(syntax.ok());
  // Only the position is pinned, so the wording in front of it may change.
  EXPECT_NE(syntax.error().find(" at line 2 column 1"), std::string::npos) << syntax.error();
  // An extra member (a note on the table's origin) is skipped.
  EXPECT_EQ(parse_ok<Regulation>(fixture("strike.json")).velocities,
            (std::vector<double>{35, 50, 62, 74, 86, 98, 112}));
}

TEST(RegulationEvened, RunningMedianThenMean) {
  Regulation strike;
  strike.velocities = {35, 60};
  // Rows stand for keys 21 to 108, so row 84 is key 105. Column 0 stays zero between head and
  // tail; the constant column 1 would show any mixing between columns.
  strike.rows.assign(88, {0.0, 4.5});  // column 1 constant
  const double head[] = {9, 1, 7, 3, 5, 0, 2};
  for (int i = 0; i < 7; ++i) strike.rows[i][0] = head[i];
  const double tail[] = {4, 8, 6, 2};  // keys 105 to 108
  for (int i = 0; i < 4; ++i) strike.rows[84 + i][0] = tail[i];

  const Regulation e = Regulation::evened(strike);
  EXPECT_EQ(e.velocities, strike.velocities);
  // Medians of the windows: row 0 {9,1,7,3} -> 7 (upper middle), row 1 {9,1,7,3,5} -> 5,
  // row 2 {9,1,7,3,5,0} -> 5, row 3 {9,1,7,3,5,0,2} -> 3, row 4 {1,7,3,5,0,2,0} -> 2;
  // row 86 {0,4,8,6,2} -> 4, row 87 {4,8,6,2} -> 6.
  EXPECT_DOUBLE_EQ(e.rows[0][0], (7.0 + 7 + 5) / 3);
  // The two passes treat the ends differently. The median window reaches three rows to each side
  // and shrinks at the ends, while the mean is always over three values and repeats the end row's
  // median, as in (7 + 7 + 5) / 3 for row 0 and (4 + 6 + 6) / 3 for row 87.
  EXPECT_DOUBLE_EQ(e.rows[1][0], (7.0 + 5 + 5) / 3);
  EXPECT_DOUBLE_EQ(e.rows[3][0], (5.0 + 3 + 2) / 3);
  EXPECT_DOUBLE_EQ(e.rows[87][0], (4.0 + 6 + 6) / 3);
  EXPECT_DOUBLE_EQ(e.rows[50][0], 0.0);
  for (const auto& row : e.rows) EXPECT_DOUBLE_EQ(row[1], 4.5);
}

TEST(RegulationLoading, WithoutVariablesEveryTableIsTheBuiltInText) {
  // The program carries no strike table (so no evened one either), but the other two.
  expect_in_fresh_process({}, [] {
    // Names of failing tables are collected in the returned string, so one run reports each
    // mismatch instead of stopping at the first.
    std::string failures;
    if (Regulation::strike() != nullptr) failures += "strike\n";
    if (Regulation::strike_evened() != nullptr) failures += "strike_evened\n";
    const Regulation* built_in = Regulation::built_in();
    if (built_in == nullptr ||
        *built_in != *Regulation::parse(*builtin_table_text(BuiltinTable::Regulation))) {
      failures += "built_in\n";
    }
    const Regulation* top = Regulation::top_level();
    if (top == nullptr || *top != *Regulation::parse(*builtin_table_text(BuiltinTable::TopLevel))) {
      failures += "top_level\n";
    }
    return failures;
  });
}

TEST(RegulationLoading, OverrideFilesMakeEveryTable) {
  expect_in_fresh_process({{"MELVARK_STRIKE", fixture_path("strike.json")},
                           {"MELVARK_REGULATION", fixture_path("regulation.json")},
                           {"MELVARK_TOP_LEVEL", fixture_path("top_level.json")}},
                          [] {
                            std::string failures;
                            auto same = [&](const Regulation* got, const std::string& text,
                                            const char* name) {
                              if (got == nullptr || *got != *Regulation::parse(text)) {
                                failures += std::string(name) + "\n";
                              }
                            };
                            same(Regulation::strike(), fixture("strike.json"), "strike");
                            same(Regulation::built_in(), fixture("regulation.json"), "built_in");
                            same(Regulation::top_level(), fixture("top_level.json"), "top_level");
                            const Regulation* evened = Regulation::strike_evened();
                            // The evened table is compared with an evening of the loaded strike
                            // table. The null test comes first, so nothing is dereferenced when
                            // there is no table.
                            if (evened == nullptr ||
                                *evened != Regulation::evened(*Regulation::strike())) {
                              failures += "strike_evened\n";
                            }
                            return failures;
                          });
}

TEST(RegulationLoading, BrokenFilesLeaveOnlyTheirTablesAbsent) {
  expect_in_fresh_process({{"MELVARK_STRIKE", fixture_path("strike_bom.json")},
                           {"MELVARK_REGULATION", fixture_path("regulation.json")},
                           {"MELVARK_TOP_LEVEL", fixture_path("strike_87_rows.json")}},
                          [] {
                            std::string failures;
                            if (Regulation::strike() != nullptr) failures += "strike\n";
                            // The evened table is made from the strike table, so one bad strike
                            // file removes both, while the regulation table with its good file
                            // must still load.
                            if (Regulation::strike_evened() != nullptr) failures += "evened\n";
                            if (Regulation::top_level() != nullptr) failures += "top_level\n";
                            if (Regulation::built_in() == nullptr) failures += "built_in\n";
                            return failures;
                          });
}

// ---------------------------------------------------------------------------------------------
// Body response

using Cx = std::complex<double>;
// An amplitude ratio, 10^(1.5/20), not a power ratio; feed_share is tested against levels, which
// are square roots of energies.
constexpr float kLimit = 1.1885022f;  // 1.5 dB

// An impulse has the same magnitude amp in each bin and only its phase turns with the position,
// which makes expected spectra easy to write down. The position must be below len.
std::vector<float> impulse(std::size_t len, std::size_t at, float amp = 1.0f) {
  std::vector<float> x(len, 0.0f);
  x[at] = amp;
  return x;
}

// At a sample rate of 65536 Hz and the smallest transform, bins are exactly 1 Hz apart.
constexpr double kUnitBinRate = 65536.0;

BodyResponse build(const std::vector<float>& left, const std::vector<float>& right,
                   double sample_rate = kUnitBinRate, BodySend send = {}) {
  std::optional<BodyResponse> r = BodyResponse::with_send(left, right, sample_rate, send);
  if (!r) {
    // A function that returns a value cannot use ASSERT, so the failure is recorded and a response
    // built from empty channels is returned. This avoids dereferencing the empty optional and lets
    // the test run on.
    ADD_FAILURE() << "no body response";
    return *BodyResponse::with_send({}, {}, kUnitBinRate, {});
  }
  return *r;
}

// Widens to double, so that the comparison adds no float rounding of its own.
Cx at(std::span<const std::complex<float>> x, std::size_t j) { return {x[j].real(), x[j].imag()}; }

// The transform of a scaled unit impulse at sample d, bin j of an n-point transform.
Cx delayed(double amp, double d, double j, double n) {
  return std::polar(amp, -2 * kPi * j * d / n);
}

TEST(BodyResponseBuild, TransformSizeFollowsTheLongerResponse) {
  struct Case {
    std::size_t left, right, n;
  };
  // The size is the smallest power of two that holds the longer channel, but at least 65536: 65536
  // samples still fit, 65537 need 131072. Either channel may be the longer one, and both may be
  // empty.
  const Case cases[] = {{100000, 10, 131072}, {4000, 4000, 65536}, {0, 0, 65536},
                        {65536, 1, 65536},    {3, 65537, 131072}};
  for (const Case& c : cases) {
    EXPECT_EQ(BodyResponse::transform_size(c.left, c.right), c.n) << c.left << ", " << c.right;
  }
  const BodyResponse big = build(impulse(100000, 0), impulse(4000, 0), 48000);
  // A real signal needs only n/2 + 1 bins, from 0 Hz up to half the sample rate: 131072 / 2 + 1 =
  // 65537.
  EXPECT_EQ(big.bins(), 65537u);
  EXPECT_EQ(big.bin_hz(), 48000.0 / 131072);
  const BodyResponse small = build(impulse(4000, 0), impulse(4000, 0), 48000);
  EXPECT_EQ(small.bins(), 32769u);
  EXPECT_EQ(small.body_energy().size(), 32769u);
  EXPECT_EQ(small.send().size(), 32769u);
  // No frequency axis, no response.
  for (double rate : {0.0, -48000.0, double(NAN), double(INFINITY)}) {
    EXPECT_FALSE(BodyResponse::with_send(impulse(10, 0), impulse(10, 0), rate, {})) << rate;
  }
}

TEST(BodyResponseBuild, SpectraAreTheResponsesTransformsWithoutSend) {
  const double n = 65536;
  const BodyResponse r = build(impulse(20, 3, 0.5f), impulse(20, 10, -1.0f));
  // The bins include both ends of the spectrum, 0 and 32768, where packing mistakes of a real
  // transform tend to show.
  for (std::size_t j : {0u, 1u, 1000u, 16384u, 32767u, 32768u}) {
    EXPECT_NEAR(std::abs(at(r.left(), j) - delayed(0.5, 3, j, n)), 0.0, 1e-6) << j;
    EXPECT_NEAR(std::abs(at(r.right(), j) - delayed(-1.0, 10, j, n)), 0.0, 1e-6) << j;
  }
  // A disabled send must leave exact zeros, not just small values. ASSERT stops at the first bad
  // bin instead of reporting thousands.
  for (std::complex<float> q : r.send()) ASSERT_EQ(q, std::complex<float>(0, 0));
}

TEST(BodyResponseBuild, BodyEnergyIsTheThirdOctaveMeanOfBothChannels) {
  // Noise gives uneven spectra, so a window that is off by one bin changes the mean; with an
  // impulse any window would give the same value.
  Rng rng(11);
  std::vector<float> left(3000), right(5000);
  for (float& x : left) x = static_cast<float>(rng.normal());
  for (float& x : right) x = static_cast<float>(rng.normal());
  const BodyResponse r = build(left, right);
  // Both end bins belong to the window, hence the + 1 in the divisor; the factor 0.5 averages the
  // two channels.
  auto mean = [&](std::size_t first, std::size_t last) {
    double sum = 0;
    for (std::size_t j = first; j <= last; ++j) {
      sum += 0.5 * (std::norm(at(r.left(), j)) + std::norm(at(r.right(), j)));
    }
    return sum / static_cast<double>(last - first + 1);
  };
  struct Case {
    std::size_t bin, first, last;
  };
  // Windows run from bin / 2^(1/3) to bin * 2^(1/3), rounded down: 1000 gives 793 to 1259. Low
  // bins get at least 8 bins to each side, so 5 gives 0 to 13, and both ends are cut to the
  // spectrum, as for 32768.
  const Case cases[] = {{0, 0, 8}, {5, 0, 13}, {100, 79, 125}, {1000, 793, 1259},
                        {32768, 26007, 32768}};
  for (const Case& c : cases) {
    const double want = mean(c.first, c.last);
    EXPECT_NEAR(r.body_energy()[c.bin], want, 1e-6 * want) << c.bin;
  }
}

TEST(BodyResponseBuild, SendCarriesTheLowsAroundTheBody) {
  // The high-pass at 300 Hz with Q = 1/sqrt 2: at its corner it passes i/sqrt 2 exactly.
  const double rate = kUnitBinRate;
  // With bins 1 Hz apart the corner falls exactly on bin 300, so no interpolation blurs the
  // comparison there.
  const double w = 2 * kPi * 300 / rate;
  const double alpha = std::sin(w) / std::sqrt(2.0);
  const double a0 = 1 + alpha;
  BodySend send;
  send.enabled = true;
  // All coefficients are divided by a0, which leaves 1 as the leading denominator term. As b1 is
  // -2 b0 and b2 equals b0, the numerator vanishes at 0 Hz; that is why the send has its full gain
  // there.
  send.b0 = static_cast<float>((1 + std::cos(w)) / 2 / a0);
  send.b1 = static_cast<float>(-(1 + std::cos(w)) / a0);
  send.b2 = send.b0;
  send.a1 = static_cast<float>(-2 * std::cos(w) / a0);
  send.a2 = static_cast<float>((1 - alpha) / a0);
  send.gain = 0.6f;
  send.direct = 0.5f;
  const BodyResponse r = build(impulse(10, 0), impulse(10, 5), rate, send);

  // Send = (1 - H) g c0: all of g at 0 Hz, nothing at the top.
  EXPECT_NEAR(std::abs(at(r.send(), 0) - Cx(0.3, 0)), 0, 1e-6);
  // At 0 Hz the send is gain times direct, 0.6 * 0.5 = 0.3. At the corner 1 - H is 1 - i/sqrt 2,
  // which scales the same 0.3.
  EXPECT_NEAR(std::abs(at(r.send(), 300) - 0.3 * Cx(1, -1 / std::sqrt(2.0))), 0, 1e-5);
  EXPECT_NEAR(std::abs(at(r.send(), 32768)), 0, 1e-6);
  // Channel = s c0 + (1 - s) X, with s = (1 - H) g.
  const Cx s300 = 0.6 * Cx(1, -1 / std::sqrt(2.0));
  // The left impulse sits at sample 0, so its X is 1 in each bin and drops out of the formula: 0.3
  // + 0.4 = 0.7. The right one, at sample 5, also tests the phase.
  EXPECT_NEAR(std::abs(at(r.left(), 0) - Cx(0.6 * 0.5 + 0.4, 0)), 0, 1e-6);
  EXPECT_NEAR(std::abs(at(r.left(), 300) - (s300 * 0.5 + (1.0 - s300))), 0, 1e-5);
  EXPECT_NEAR(std::abs(at(r.right(), 300) -
                       (s300 * 0.5 + (1.0 - s300) * delayed(1, 5, 300, 65536))),
              0, 1e-5);
  EXPECT_NEAR(std::abs(at(r.right(), 32768) - delayed(1, 5, 32768, 65536)), 0, 1e-6);
  // What really passes the body is (1 - s) X, |X| = 1: (1 - 0.6)^2 near 0 Hz, all at the top.
  EXPECT_NEAR(r.body_energy()[0], 0.16, 1e-3);
  // Body energy is averaged over neighbouring bins, 0 to 8 for the first value and 26007 to 32768
  // for this one, so the filter's limits are met only to about 1e-3.
  EXPECT_NEAR(r.body_energy()[32768], 1.0, 1e-3);
}

TEST(BodyResponseFeedShare, KeepsPartialsNearTheExpectedLevel) {
  const BodyResponse flat = build(impulse(10, 0), impulse(10, 0));
  // At bin 16384, a quarter of the transform size, one sample of delay turns the phase by -90
  // degrees and two samples by 180. So X is -i for late and -2 for loud_late.
  const BodyResponse late = build(impulse(10, 1), impulse(10, 1));
  const BodyResponse loud_late = build(impulse(10, 2, 2.0f), impulse(10, 2, 2.0f));
  struct Case {
    const BodyResponse* body;
    double freq_hz;
    float w0, w1, w2;
    float share;
  };
  // With weights (1, 1, 0) the feed W is 1/2. For late each channel is 1 - i/2, whose energy 1.25
  // equals the expected 1 + 1/4, so the whole share stays. For loud_late it is 1 - 2 * 1/2 = 0,
  // and any feed only moves the level further below the expected one. Where there is no usable bin
  // pair or no feed, the share is 1.
  const Case cases[] = {
      {&flat, 1000, 0, 0, 0, 1.0f},        // no feed, no expectation
      {&flat, 1000, 1, -1, 0, 1.0f},       // weights that cancel in the feed
      {&flat, 32768, 1, 1, 0, 1.0f},       // the last bin has no neighbour above
      {&flat, 1e9, 1, 1, 0, 1.0f},         {&flat, -5, 1, 1, 0, 1.0f},
      {&flat, NAN, 1, 1, 0, 1.0f},
      {&late, 16384, 1, 1, 0, 1.0f},       // the body answers in quadrature: level as expected
      {&loud_late, 16384, 1, 1, 0, 0.0f},  // the body cancels: nearest the expectation is no feed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.body->feed_share(c.freq_hz, c.w0, c.w1, c.w2, kLimit), c.share)
        << c.freq_hz << " Hz, weights " << c.w0 << ", " << c.w1 << ", " << c.w2;
  }

  // Flat body, weights (1, 1, 0): W = 1/2, expected energy 1/4 + 1, level (1 + x/2)/sqrt(1.25)
  // rises with the share x and meets the limit at x = 2 (limit sqrt(1.25) - 1).
  const double edge = 2 * (static_cast<double>(kLimit) * std::sqrt(1.25) - 1);
  for (double f : {1000.0, 1000.25, 20000.0}) {
    const float share = flat.feed_share(f, 1, 1, 0, kLimit);
    EXPECT_LE(share, edge) << f;
    EXPECT_GT(share, edge - 1.0 / 32 / 4096) << f;
  }
  // A looser limit accepts the whole partial.
  EXPECT_EQ(flat.feed_share(1000, 1, 1, 0, 1.5f), 1.0f);
}

// One steady partial with amplitude 1 and phase 0: its early energy over T.
double steady_energy(const BodyResponse& r, double f, float w0, float w1, float w2, float share,
                     double window_s) {
  const BodyPartial p{
      .re = 1, .freq_hz = f, .right_in = w1, .right_quad = w2, .left = w0, .share = share};
  // The partial is wrapped as a span of one, so no neighbour can interfere and the result is that
  // partial's own energy.
  return r.early_energy(std::span<const BodyPartial>(&p, 1), window_s);
}

TEST(BodyResponseEarlyEnergy, OnePartialThroughTheBody) {
  const BodyResponse late = build(impulse(10, 1), impulse(10, 3));
  // No partials give exactly zero energy.
  EXPECT_EQ(late.early_energy({}, 0.5), 0.0);
  // At or beyond the last bin only the direct weights count: 1/2 T.
  for (double f : {32768.0, 40000.0, double(INFINITY)}) {
    // One channel of weight 1 over T = 0.5 gives 0.5 * 0.5 * 1 = 0.25. An infinite frequency takes
    // this same path, without reading a bin.
    EXPECT_NEAR(steady_energy(late, f, 1, 0, 0, 1, 0.5), 0.25, 1e-15) << f;
    EXPECT_NEAR(steady_energy(late, f, 1, 0, 0, 1, 2.0), 1.0, 1e-15) << f;
  }

  const float w0 = 0.8f, w1 = 1.1f, w2 = -0.3f;
  // The feed into the body is the sum of both channels' weights divided by 4, and it is shared by
  // both channels. The left weight is real; the right one has a quadrature part.
  const Cx w = Cx(w0 + w1, w2) / 4.0;
  auto expected = [&](Cx x1, Cx x2, double window_s) {
    // Direct sound and body are added as complex values before the energy is taken, so their phase
    // matters. The factor 0.5 averages the two channels.
    return 0.5 * window_s * (std::norm(double(w0) + x1 * w) + std::norm(Cx(w1, w2) + x2 * w));
  };
  const double n = 65536;
  // On a bin, that bin alone; half-way, the mean of the two complex values; share scales the body.
  struct Case {
    double f;
    float share;
    Cx x1, x2;
  };
  // Impulses at samples 1 and 3 give the channels different phases, so swapped channels would be
  // noticed.
  const Case cases[] = {
      {5000, 1, delayed(1, 1, 5000, n), delayed(1, 3, 5000, n)},
      {5000.5, 1, (delayed(1, 1, 5000, n) + delayed(1, 1, 5001, n)) / 2.0,
       (delayed(1, 3, 5000, n) + delayed(1, 3, 5001, n)) / 2.0},
      {5000, 0, 0, 0},
      {5000, 0.25f, 0.25 * delayed(1, 1, 5000, n), 0.25 * delayed(1, 3, 5000, n)},
  };
  for (const Case& c : cases) {
    const double want = expected(c.x1, c.x2, 0.5);
    EXPECT_NEAR(steady_energy(late, c.f, w0, w1, w2, c.share, 0.5), want, 1e-6 * want)
        << c.f << " share " << c.share;
  }

  // A decaying partial: the integral of exp(-2 d t).
  const BodyPartial p{.re = 0.6, .im = 0.8, .freq_hz = 32768, .decay = 3, .right_in = 0, .left = 1};
  EXPECT_NEAR(late.early_energy(std::span<const BodyPartial>(&p, 1), 0.5),
              0.5 * (1 - std::exp(-2 * 3 * 0.5)) / (2 * 3), 1e-15);
}

// Half the energy over [0, T] of the partials' complex sum in both channels, by Simpson's rule,
// on a flat body (X = 1, no send).
double integrated_energy(const std::vector<BodyPartial>& ps, double window_s) {
  auto power = [&](double t) {
    Cx c1 = 0, c2 = 0;
    for (const BodyPartial& p : ps) {
      const Cx w = Cx(p.left + p.right_in, p.right_quad) / 4.0;
      const Cx e = Cx(p.re, p.im) * std::exp(Cx(-p.decay, 2 * kPi * p.freq_hz) * t);
      c1 += e * (double(p.left) + w);
      c2 += e * (Cx(p.right_in, p.right_quad) + w);
    }
    return 0.5 * (std::norm(c1) + std::norm(c2));
  };
  // Simpson's rule needs an even number of steps. With a window of 0.5 s each step is 2.5
  // microseconds, far finer than the beat between partials 30 Hz apart.
  const int steps = 200000;
  const double h = window_s / steps;
  double sum = power(0) + power(window_s);
  for (int i = 1; i < steps; ++i) sum += (i % 2 ? 4 : 2) * power(i * h);
  return sum * h / 3;
}

TEST(BodyResponseEarlyEnergy, NeighboursWithin40HzInterfere) {
  const BodyResponse flat = build(impulse(10, 0), impulse(10, 0));
  const BodyPartial a{
      .re = 0.7, .im = 0.2, .freq_hz = 1000, .decay = 1, .right_in = 0.9f, .right_quad = 0.2f};
  for (double apart : {30.0, 50.0}) {
    const BodyPartial b{.re = -0.3,
                        .im = 0.6,
                        .freq_hz = 1000 + apart,
                        .decay = 3,
                        .right_in = 1.2f,
                        .right_quad = -0.4f,
                        .left = 0.7f};
    // The higher partial goes first, so the pair has to be found whatever the input order.
    const std::vector<BodyPartial> both = {b, a};
    const double alone = flat.early_energy(std::span(&a, 1), 0.5) +
                         flat.early_energy(std::span(&b, 1), 0.5);
    const double got = flat.early_energy(both, 0.5);
    if (apart > 40) {
      // 50 Hz apart, the energies simply add and the cross term is left out; the exact integral
      // would still contain a small one.
      EXPECT_NEAR(got, alone, 1e-12 * alone);
    } else {
      const double want = integrated_energy(both, 0.5);
      EXPECT_NEAR(got, want, 1e-6 * want);
      // Makes sure the cross term is large enough to matter; otherwise plain addition would pass
      // the check above as well.
      EXPECT_GT(std::abs(got - alone), 1e-3 * alone);
    }
  }
}

TEST(BodyResponseEarlyEnergy, DoesNotDependOnTheOrderOfThePartials) {
  const BodyResponse r = build(impulse(10, 1), impulse(10, 2));
  Rng rng(5);
  std::vector<BodyPartial> ps(60);
  for (BodyPartial& p : ps) {
    p.re = rng.normal();
    p.im = rng.normal();
    // Sixty partials over 2000 Hz lie about 33 Hz apart on average, so many pairs fall within the
    // 40 Hz range and add cross terms.
    p.freq_hz = 100 + 2000 * rng.uniform();
    p.decay = 5 * rng.uniform();
    p.left = static_cast<float>(rng.uniform());
    p.right_in = static_cast<float>(rng.uniform());
    p.right_quad = static_cast<float>(rng.uniform() - 0.5);
    p.share = static_cast<float>(rng.uniform());
  }
  const double first = r.early_energy(ps, 0.5);
  std::reverse(ps.begin(), ps.end());
  std::rotate(ps.begin(), ps.begin() + 17, ps.end());
  // Exact equality is intended. Floating-point sums depend on the order of their terms, so the
  // partials must be added in an order that does not come from the input.
  EXPECT_EQ(r.early_energy(ps, 0.5), first);
  EXPECT_GT(first, 0.0);
}

TEST(BodyResponseEarlyEnergy, SharesAndEnergyWithScratchAllocateNothing) {
  const BodyResponse r = build(impulse(10, 1), impulse(10, 2));
  std::vector<BodyPartial> ps(200);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    ps[i].re = 1.0 / static_cast<double>(i + 1);
    // Integer division makes pairs: 55 and 55.3 Hz, then 110 and 110.3 Hz. The two of a pair
    // interfere, while the next pair is 54.7 Hz away and does not.
    ps[i].freq_hz = 55.0 * static_cast<double>(i / 2 + 1) + 0.3 * static_cast<double>(i % 2);
    ps[i].decay = 2;
  }
  BodyResponse::Scratch scratch;
  const double plain = r.early_energy(ps, 0.5);
  // This call comes before the counter is created, so scratch can get its storage for 200 partials
  // first. The counted call below uses the same number of partials and must reuse that storage.
  EXPECT_EQ(r.early_energy(ps, 0.5, scratch), plain);
  AllocationCount allocations;
  for (BodyPartial& p : ps) p.share = r.feed_share(p.freq_hz, 1, 1, 0, kLimit);
  const double shared = r.early_energy(ps, 0.5, scratch);
  EXPECT_EQ(allocations.count(), 0u);
  // The new shares must change the energy; otherwise the counted calls could pass without doing
  // the work.
  EXPECT_NE(shared, plain);
}

TEST(BodyResponseBuild, SeededBodiesGiveRepeatableUnitEnergySpectra) {
  const double rate = 48000;
  auto body = [&](uint64_t seed, uint32_t side) {
    const std::vector<double> ir = dsp::body_ir_side(rate, 80, 1.0, 0.4, 1.0, seed, side, 0.5);
    return std::vector<float>(ir.begin(), ir.end());
  };
  const BodyResponse a = build(body(7, 0), body(7, 1), rate);
  const BodyResponse b = build(body(7, 0), body(7, 1), rate);
  const BodyResponse c = build(body(8, 0), body(8, 1), rate);
  // Giving both end iterators makes std::equal compare the lengths too, so a shorter spectrum does
  // not count as equal.
  auto same = [](auto x, auto y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
  EXPECT_TRUE(same(a.left(), b.left()));
  EXPECT_TRUE(same(a.right(), b.right()));
  EXPECT_TRUE(same(a.body_energy(), b.body_energy()));
  // Another seed must give another body, or the equalities above would prove nothing.
  EXPECT_FALSE(same(a.left(), c.left()));
  for (double f : {80.0, 440.0, 3000.0}) {
    EXPECT_EQ(a.feed_share(f, 1, 0.8f, 0.3f, kLimit), b.feed_share(f, 1, 0.8f, 0.3f, kLimit));
  }

  // Parseval: a unit-energy response keeps N times its energy over the whole spectrum.
  const double n = 65536;
  for (auto spectrum : {a.left(), a.right()}) {
    double sum = 0;
    for (std::size_t j = 0; j < spectrum.size(); ++j) {
      // Only half the spectrum is stored. Each inner bin also stands for its mirror image and
      // counts twice, while 0 Hz and the top bin have none: 2 * 32767 + 2 = 65536.
      const bool edge = j == 0 || j + 1 == spectrum.size();
      sum += (edge ? 1 : 2) * std::norm(at(spectrum, j));
    }
    EXPECT_NEAR(sum / n, 1.0, 1e-5);
  }
}

}  // namespace
}  // namespace melvark
