/*
 * Checks how a residual table is read from JSON, how its four-number envelopes blend across
 * velocity and key, and how they become one or two signals of seeded noise. Small helpers build
 * tables in memory so that expected power, silence and gains can be worked out by hand, while a
 * JSON fixture supplies a table with gaps. plain_render recomputes a strike frame by frame, and
 * expect_plain compares the two within a tolerance. Other tests render into used storage, on
 * several threads and after threads have ended, and require the output to depend on the arguments
 * alone.
 */
#include "melvark-core/model/residual.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/data/builtin_tables.h"
#include "melvark-core/signal/fft.h"
#include "melvark-core/rng.h"

#include "melvark-core/table_fixtures.h"

namespace melvark {
namespace {

// 25 edges bound 24 bands: band b runs from kEdges[b] up to, but not including, kEdges[b + 1]. The
// fixture test compares these values exactly, so they must change together with residual.json.
const std::vector<double> kEdges = {40.0,   93.0,   156.5,  232.5,  323.5,   432.5,   562.9,
                                    719.1,  906.1,  1130.0, 1398.0, 1718.9,  2103.2,  2563.2,
                                    3113.9, 3773.3, 4562.7, 5507.9, 6639.5,  7994.3,  9616.3,
                                    11558.3, 13883.4, 16667.2, 20000.0};

using Envelope = Residual::Envelope;

// A table of measured keys, each with one layer (velocity 60) whose bands are given by `band`.
Residual table(const std::vector<std::pair<int, std::function<std::optional<Envelope>(int)>>>& keys) {
  // Keys must be passed in ascending order, since they are stored as given and the key lookup in
  // plain_render walks them upwards. With a single velocity in the table, a velocity of 60 in the
  // tests picks that one layer unblended.
  Residual r;
  r.band_edges_hz = kEdges;
  r.velocities = {60};
  for (const auto& [key, band] : keys) {
    std::vector<std::optional<Envelope>> layer(24);
    for (int b = 0; b < 24; ++b) layer[b] = band(b);
    r.notes.emplace_back(static_cast<std::uint8_t>(key), Residual::Layers{layer});
  }
  return r;
}

// Both ends are included, so only(0, 5, e) fills six bands. The envelope is captured by value
// because the returned function outlives this call.
std::function<std::optional<Envelope>(int)> only(int first, int last, Envelope e) {
  return [=](int b) -> std::optional<Envelope> {
    if (b < first || b > last) return std::nullopt;
    return e;
  };
}

// Covers the half-open range [from, to), which must be non-empty and lie inside x. Summing in
// double keeps thousands of small float squares from losing precision.
double mean_square(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / static_cast<double>(to - from);
}

// An empty signal also counts as all zero, so tests that care about the length check the size
// separately.
bool all_zero(const std::vector<float>& x) {
  for (float v : x) {
    if (v != 0.0f) return false;
  }
  return true;
}

// Normalised by both energies, so the result runs from -1 to 1 whatever the loudness. b must be at
// least as long as a; a silent signal gives 0/0, a NaN that fails both comparisons made with it
// below.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// ---------------------------------------------------------------------------------------------

TEST(ResidualParse, ReadsTheFixtureDroppingUnreadableKeys) {
  Result<Residual> r = Residual::parse(fixture("residual.json"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->band_edges_hz, kEdges);
  // Stops the test before the indexed reads below could run past the end. The checks on the notes
  // also pin their ascending order, which finding the neighbours of a key depends on.
  ASSERT_EQ(r->notes.size(), 3u);
  EXPECT_EQ(r->notes[0].first, 21);
  EXPECT_EQ(r->notes[1].first, 24);
  EXPECT_EQ(r->notes[2].first, 105);
  EXPECT_EQ(r->notes[0].second[7][4], std::nullopt);
  EXPECT_EQ(r->notes[0].second[7][5], (Envelope{-15.0, 0.0225, -7.2, -9.2}));
}

TEST(ResidualParse, RefusesBrokenTexts) {
  const std::string edges = "[40, 93, 156.5, 232.5, 323.5, 432.5, 562.9, 719.1, 906.1, 1130, 1398, "
                            "1718.9, 2103.2, 2563.2, 3113.9, 3773.3, 4562.7, 5507.9, 6639.5, "
                            "7994.3, 9616.3, 11558.3, 13883.4, 16667.2, 20000]";
  auto text = [&](const std::string& e, const std::string& notes) {
    return R"({"band_edges_hz": )" + e + R"(, "velocities": [60], "notes": )" + notes + "}";
  };
  // A null band is an accepted gap, and a layer may list fewer than 24 bands, here two.
  EXPECT_TRUE(Residual::parse(text(edges, R"({"60": [[null, [1, 2, 3, 4]]]})")).ok());
  EXPECT_TRUE(Residual::parse(text(edges, R"({"60": [], "+61": [[]]})")).ok());
  // 256 is one more than the std::uint8_t key of a note can hold, so that text is left without a
  // usable key, just as if its notes were empty.
  for (const std::string& bad : {
           text("[40, 93]", R"({"60": []})"),                     // not 25 edges
           text(edges, R"({})"),                                  // no notes
           text(edges, R"({"x": [], "256": []})"),                // no readable key
           text(edges, R"({"60": [[[1, 2, 3]]]})"),               // an envelope of three
           text(edges, R"({"60": [[[1, 2, 3, 4, 5]]]})"),
           text(edges, R"({"60": [], "60": []})"),                // a key given twice
           std::string(R"({"band_edges_hz": [], "notes": {}})"),  // a key missing
           "\xEF\xBB\xBF" + text(edges, R"({"60": []})"),
           fixture("broken.json"),
       }) {
    EXPECT_FALSE(Residual::parse(bad).ok()) << bad;
  }
}

TEST(ResidualEnvelope, BlendsLayersAndHoldsTheEnds) {
  const Residual r = *Residual::parse(fixture("residual.json"));
  const Residual::Layers& key24 = r.notes[1].second;  // layer l: [-20 + l, 0.03, -60, -20]
  struct Case {
    double velocity;
    std::optional<double> peak;
  };
  // Layer l peaks at -20 + l dB, so the expected peak tells which layers were mixed: 34.5 gives
  // -19.5, half way between layers 0 and 1, and 75 gives layer 4's -16. Velocities 20 and 29 both
  // give layer 0, and 124 and 127 both give layer 7, which shows the ends held, not extrapolated.
  const Case cases[] = {{20, -20.0}, {29, -20.0}, {34.5, -19.5}, {124, -13.0}, {127, -13.0}, {75, -16.0}};
  for (const Case& c : cases) {
    const auto e = Residual::env_at(key24, r.velocities, c.velocity, 3);
    ASSERT_TRUE(e) << c.velocity;
    EXPECT_NEAR((*e)[0], *c.peak, 1e-12) << c.velocity;
    EXPECT_NEAR((*e)[1], 0.03, 1e-15);
  }
  EXPECT_EQ(Residual::env_at(key24, r.velocities, 60, 24), std::nullopt);  // no band 24
  // One side null: the other unchanged; both null or missing: none.
  Residual::Layers layers = {{std::nullopt}, {Envelope{1, 2, 3, 4}}};
  // Three velocities for two layers leave the third without data. Velocity 5 is held at the null
  // first layer and 40 at the missing third, so neither yields an envelope, while 15 and 25 each
  // have the measured second layer on one side.
  const std::vector<double> vel = {10, 20, 30};
  EXPECT_EQ(Residual::env_at(layers, vel, 15, 0), (Envelope{1, 2, 3, 4}));
  EXPECT_EQ(Residual::env_at(layers, vel, 5, 0), std::nullopt);
  EXPECT_EQ(Residual::env_at(layers, vel, 25, 0), (Envelope{1, 2, 3, 4}));  // layer 2 missing
  EXPECT_EQ(Residual::env_at(layers, vel, 40, 0), std::nullopt);
  EXPECT_EQ(Residual::env_at(layers, {}, 40, 0), std::nullopt);
}

TEST(ResidualRender, LengthsAndFade) {
  const Residual r = *Residual::parse(fixture("residual.json"));
  struct Case {
    double rate;
    std::size_t samples;
  };
  // A strike lasts 0.4 s: 0.4 * 48000 = 19200 samples and 0.4 * 44100 = 17640. The closing fade
  // has to reach exactly zero on the last sample, or the strike would end in a click.
  for (const Case& c : {Case{48000, 19200}, Case{44100, 17640}}) {
    const Residual::Signals s = r.render(24, 80, 1.0, 1.0, 1.0, c.rate, 7, 1.0);
    ASSERT_EQ(s.first.size(), c.samples);
    ASSERT_EQ(s.second.size(), c.samples);
    EXPECT_EQ(s.first.back(), 0.0f);
    EXPECT_EQ(s.second.back(), 0.0f);
    EXPECT_GT(mean_square(s.first, 0, c.samples / 2), 0.0);
  }
  const Residual::Signals mono = r.render(24, 80, 1.0, 1.0, 1.0, 48000, 7, 0.0);
  EXPECT_EQ(mono.first.size(), 19200u);
  EXPECT_TRUE(mono.second.empty());
  // A rate that is zero, negative, not finite or absurdly large must give empty signals, not a
  // huge allocation or a meaningless length.
  for (double rate : {0.0, -48000.0, std::nan(""), HUGE_VAL, 1e12}) {
    const Residual::Signals none = r.render(24, 80, 1.0, 1.0, 1.0, rate, 7, 1.0);
    EXPECT_TRUE(none.first.empty()) << rate;
    EXPECT_TRUE(none.second.empty()) << rate;
  }
}

TEST(ResidualRender, PowerFollowsTheEnvelope) {
  // Every band held at 0 dB: each band that holds a bin (23 of 24 at 48 kHz) adds a mean
  // power of 10^(0/10) * level^2 * gain^2 / 3.
  const Residual flat = table({{60, only(0, 23, {0.0, 0.0, 0.0, 0.0})}});
  const double rate = 48000;
  for (double level : {1.0, 0.25}) {
    const Residual::Signals s = flat.render(60, 60, level, 2.0, 2.0, rate, 11, 1.0);
    // At level 1 this is 23 * 4 / 3, about 30.7, and at level 0.25 a sixteenth of that. The window
    // from 2000 to 16000 avoids the onset, where fewer frames overlap, and the fade, which begins
    // at sample 16800. Random phases make the measured power scatter, hence the 10 % tolerance.
    const double expected = 23 * level * level * 4.0 / 3.0;
    EXPECT_NEAR(mean_square(s.first, 2000, 16000) / expected, 1.0, 0.1) << level;
    EXPECT_NEAR(mean_square(s.second, 2000, 16000) / expected, 1.0, 0.1) << level;
  }
  // 10 dB lower peak, 10 times less power.
  const Residual lower = table({{60, only(0, 23, {-10.0, 0.0, 0.0, 0.0})}});
  // Both renders use seed 11 and so draw the same phases. The scatter cancels in the ratio, which
  // is why the tolerance can be as tight as 1e-9.
  const double ratio = mean_square(lower.render(60, 60, 1, 1, 1, rate, 11, 0).first, 2000, 16000) /
                       mean_square(flat.render(60, 60, 1, 1, 1, rate, 11, 0).first, 2000, 16000);
  EXPECT_NEAR(ratio, 0.1, 1e-9);
}

TEST(ResidualRender, GainsAndSilentBands) {
  const Envelope steady = {0.0, 0.0, 0.0, 0.0};
  // Bands 0 to 5 follow the low gain and 6 to 23 the high gain, split at a geometric centre of 500
  // Hz: band 5 centres at sqrt(432.5 * 562.9), about 493 Hz, and band 6 at about 636 Hz.
  const Residual low = table({{60, only(0, 5, steady)}});
  const Residual high = table({{60, only(6, 23, steady)}});
  // Bins lie rate / 512 apart. At 48 kHz the first is at 93.75 Hz, just past this band's upper
  // edge of 93, so the band is measured but has nothing to sound in.
  const Residual band0 = table({{60, only(0, 0, steady)}});
  const double rate = 48000;
  EXPECT_TRUE(all_zero(low.render(60, 60, 1, 0.0, 1, rate, 1, 1).first));
  EXPECT_FALSE(all_zero(low.render(60, 60, 1, 1, 0.0, rate, 1, 1).first));
  EXPECT_TRUE(all_zero(high.render(60, 60, 1, 1, 0.0, rate, 1, 1).first));
  EXPECT_FALSE(all_zero(high.render(60, 60, 1, 0.0, 1, rate, 1, 1).first));
  const Residual::Signals quiet = high.render(60, 60, 0.0, 1, 1, rate, 1, 1);
  EXPECT_TRUE(all_zero(quiet.first));
  EXPECT_TRUE(all_zero(quiet.second));
  // Band 0 (40 to 93 Hz) holds no bin at 48 kHz; at 44.1 kHz it holds 86.13 Hz.
  EXPECT_TRUE(all_zero(band0.render(60, 60, 1, 1, 1, 48000, 1, 1).first));
  EXPECT_FALSE(all_zero(band0.render(60, 60, 1, 1, 1, 44100, 1, 1).first));
  // A level at or below -100 dB is silent.
  const Residual at_floor = table({{60, only(0, 23, {-100.0, 0.0, 0.0, 0.0})}});
  const Residual above_floor = table({{60, only(0, 23, {-99.9, 0.0, 0.0, 0.0})}});
  EXPECT_TRUE(all_zero(at_floor.render(60, 60, 1, 1, 1, rate, 1, 1).first));
  EXPECT_FALSE(all_zero(above_floor.render(60, 60, 1, 1, 1, rate, 1, 1).first));
  // Unmeasured everywhere: zeros of the full length.
  const Residual::Signals nothing =
      table({{60, [](int) { return std::optional<Envelope>(); }}}).render(60, 60, 1, 1, 1, rate, 1, 1);
  EXPECT_EQ(nothing.first.size(), 19200u);
  EXPECT_TRUE(all_zero(nothing.first));
}

TEST(ResidualRender, KeysBlendAndHoldAtTheEnds) {
  const Residual r = *Residual::parse(fixture("residual.json"));
  // The seed stays at 5 for each key, so two keys compare equal only if the key affects nothing
  // but the envelopes and does not enter the phases.
  auto first = [&](int key) { return r.render(static_cast<std::uint8_t>(key), 80, 1, 1, 1, 48000, 5, 0.5).first; };
  EXPECT_EQ(first(108), first(105));
  EXPECT_EQ(first(20), first(0));
  // Key 21 itself blends with key 24 at weight 0, so where key 21 has no measurement (its
  // first five bands) it takes key 24's; below it, key 21 stands alone.
  EXPECT_NE(first(20), first(21));
  EXPECT_NE(first(22), first(21));
  // Key 22 a quarter of the way from key 21 to key 25 renders as a key measured with the
  // blended envelope.
  const Residual two = table({{21, only(3, 20, {-20.0, 0.02, -40.0, -10.0})},
                              {25, only(3, 20, {-16.0, 0.04, -80.0, -30.0})}});
  // Key 22 has weight (22 - 21) / (25 - 21) = 0.25, and each of the four numbers blends linearly:
  // -20 + 0.25 * 4 = -19, 0.02 + 0.25 * 0.02 = 0.025, -40 - 0.25 * 40 = -50 and -10 - 0.25 * 20 =
  // -15.
  const Residual blended = table({{22, only(3, 20, {-19.0, 0.025, -50.0, -15.0})}});
  const Residual::Signals a = two.render(22, 60, 1, 1, 1, 48000, 9, 1);
  const Residual::Signals b = blended.render(22, 60, 1, 1, 1, 48000, 9, 1);
  ASSERT_EQ(a.first.size(), b.first.size());
  for (std::size_t i = 0; i < a.first.size(); ++i) {
    ASSERT_NEAR(a.first[i], b.first[i], 1e-6f) << i;
    ASSERT_NEAR(a.second[i], b.second[i], 1e-6f) << i;
  }
}

TEST(ResidualRender, SeedsAndSpread) {
  const Residual r = *Residual::parse(fixture("residual.json"));
  const Residual::Signals a = r.render(60, 90, 1, 1, 1, 48000, 3, 1.0);
  const Residual::Signals again = r.render(60, 90, 1, 1, 1, 48000, 3, 1.0);
  EXPECT_EQ(a.first, again.first);
  EXPECT_EQ(a.second, again.second);
  // Compares only the first signal, which is enough to show that the seed reaches its phases.
  EXPECT_NE(r.render(60, 90, 1, 1, 1, 48000, 4, 1.0).first, a.first);
  // The first signal does not depend on the spread.
  EXPECT_EQ(r.render(60, 90, 1, 1, 1, 48000, 3, 0.0).first, a.first);
  EXPECT_EQ(r.render(60, 90, 1, 1, 1, 48000, 3, 0.3).first, a.first);
  // Full spread above 290 Hz: unrelated phases. Almost no spread: the second follows the first.
  const Residual high = table({{60, only(8, 23, {0.0, 0.0, 0.0, 0.0})}});
  const Residual::Signals apart = high.render(60, 60, 1, 1, 1, 48000, 3, 1.0);
  EXPECT_LT(std::abs(correlation(apart.first, apart.second)), 0.1);
  // With a spread of 1e-6 the second signal's phases are almost wholly the first's. A spread of
  // exactly 0 would not do here, because it leaves the second signal empty.
  const Residual::Signals close = high.render(60, 60, 1, 1, 1, 48000, 3, 1e-6);
  EXPECT_GT(correlation(close.first, close.second), 0.999);
}

TEST(ResidualRender, ThreadsRenderAlike) {
  const Residual r = *Residual::parse(fixture("residual.json"));
  const Residual::Signals want = r.render(50, 70, 1, 1, 1, 48000, 99, 0.8);
  std::vector<Residual::Signals> got(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and got is not resized until the threads are joined,
  // so the captured references stay valid. The table itself is shared and only read.
  for (auto& g : got) {
    threads.emplace_back([&r, &g] {
      for (int i = 0; i < 3; ++i) g = r.render(50, 70, 1, 1, 1, 48000, 99, 0.8);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.first, want.first);
    EXPECT_EQ(g.second, want.second);
  }
}

TEST(ResidualRender, ReusedStorageRendersAsFresh) {
  // Storage left by earlier strikes (longer, shorter, stereo under a mono render) must leave no
  // trace: every sample is written and the sizes follow the new render alone.
  const Residual r = *Residual::parse(fixture("residual.json"));
  struct Case {
    const char* name;
    double rate;
    double spread;
  };
  // At 0.4 s these hold 8820 and 38400 samples, one below and one above each non-empty length
  // rendered in the cases, so storage has to both grow and shrink.
  const Residual::Signals shorter = r.render(30, 40, 1, 1, 1, 22050, 5, 1.0);
  const Residual::Signals longer = r.render(90, 120, 1, 1, 1, 96000, 6, 1.0);
  for (const Case& c : {Case{"stereo", 48000, 1.0}, Case{"mono", 48000, 0.0},
                        Case{"other rate", 44100, 0.7}, Case{"no samples", 0.0, 1.0}}) {
    const Residual::Signals want = r.render(60, 90, 0.5, 1, 1, c.rate, 3, c.spread);
    for (const Residual::Signals& earlier : {shorter, longer}) {
      // A fresh copy for each pair of case and storage, so that render_into meets the stale
      // samples and not the result of the previous case. The case at rate 0 must empty both
      // signals.
      Residual::Signals got = earlier;
      r.render_into(got, 60, 90, 0.5, 1, 1, c.rate, 3, c.spread);
      EXPECT_EQ(got.first, want.first) << c.name;
      EXPECT_EQ(got.second, want.second) << c.name;
    }
  }
}

// The render written plainly, frame by frame with a real inverse transform of each signal, as
// an oracle for however the render groups its transforms.
Residual::Signals plain_render(const Residual& r, std::uint8_t key, double velocity, double level,
                               double low_gain, double high_gain, double sr, std::uint64_t seed,
                               double spread) {
  // 512-sample frames start every 128 samples, so four overlap at any point once the onset is
  // past. The 257 bins include 0 Hz and half the sample rate.
  constexpr std::size_t n = 512, bins = n / 2 + 1, hop = 128;
  std::size_t lower = 0, upper = 0;
  double h = 0;
  // j ends at the first measured key above the wanted one. With keys 21, 24 and 105, key 22 gives
  // j = 1 and blends 21 and 24 at h = 1/3; key 24 gives j = 2 and h = 0 towards 105. Needs at
  // least one note, in ascending order.
  std::size_t j = 0;
  while (j < r.notes.size() && r.notes[j].first <= key) ++j;
  if (j > 0 && j < r.notes.size()) {
    lower = j - 1;
    upper = j;
    const double below = r.notes[lower].first, above = r.notes[upper].first;
    h = (key - below) / (above - below);
  } else {
    // Outside the measured range the nearest end key serves as both neighbours, so the blend below
    // changes nothing.
    lower = upper = j == 0 ? 0 : r.notes.size() - 1;
  }
  std::vector<std::optional<Envelope>> env(24);
  std::vector<int> bins_in(24, 0);
  std::vector<int> band_of(bins, -1);
  for (std::size_t b = 0; b < 24; ++b) {
    const auto lo = Residual::env_at(r.notes[lower].second, r.velocities, velocity, b);
    const auto up = Residual::env_at(r.notes[upper].second, r.velocities, velocity, b);
    // Blends only where both keys are measured. Otherwise the measured side is taken whole,
    // whatever h is, so even at h = 0 a gap in the lower key is filled from the upper one.
    if (lo && up) {
      Envelope e;
      for (std::size_t q = 0; q < 4; ++q) e[q] = (*lo)[q] + ((*up)[q] - (*lo)[q]) * h;
      env[b] = e;
    } else {
      env[b] = lo ? lo : up;
    }
  }
  // Bin 0 is left out, and bins outside the edges keep -1 and stay silent. At low rates the upper
  // bands hold no bin; the bins_in test further down keeps those from dividing by zero.
  for (std::size_t k = 1; k < bins; ++k) {
    const double f = static_cast<double>(k) * sr / n;
    for (std::size_t b = 0; b < 24; ++b) {
      if (r.band_edges_hz[b] <= f && f < r.band_edges_hz[b + 1]) {
        band_of[k] = static_cast<int>(b);
        ++bins_in[b];
        break;
      }
    }
  }
  const std::size_t m = static_cast<std::size_t>(std::floor(0.4 * sr));
  // 19200 samples give 150 + 4 = 154 frames. The last starts at 19584 and would end at 20096, past
  // the 19712 slots of the accumulator, so the overlap-add has to stop at the accumulator's end.
  const std::size_t frames = m / hop + 4;
  std::vector<double> first(m + n, 0.0), second(spread > 0 ? m + n : 0, 0.0);
  // Each signal has its own generator derived from the seed. Drawing for the second signal
  // therefore never shifts the first one's sequence, and the first is the same at any spread.
  Rng s1 = Rng::from_state(seed ^ 0x9e3779b931177604ULL);
  Rng s2 = Rng::from_state(seed ^ 0x9e3779b92e947c16ULL);
  // The top 12 bits of a draw choose one of 4096 equal steps around the circle, giving a complex
  // number of length 1.
  const auto phase = [](std::uint64_t draw) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(draw >> 52) / 4096.0;
    return std::complex<double>(std::cos(angle), std::sin(angle));
  };
  const RealFft<double> fft(n);
  AlignedVec<std::complex<double>> x(bins), y(bins);
  AlignedVec<double> out(n);
  for (std::size_t f = 0; f < frames; ++f) {
    // The envelope is read at the centre of the frame: at 48 kHz frame 0 sits at 256 / 48000,
    // about 5.3 ms, and each later frame 2.7 ms further on.
    const double t = static_cast<double>(hop * f) / sr + (n / 2) / sr;
    std::vector<double> amp(24, 0.0);
    bool sounding = false;
    for (std::size_t b = 0; b < 24; ++b) {
      if (!env[b]) continue;
      const auto [p, tp, s_early, s_late] = *env[b];
      // The level climbs 30 dB in a straight line to the peak p at time tp, then changes by
      // s_early dB per second for 0.1 s and by s_late after that. For p = -72, tp = 0.25 and
      // s_early = -400 it starts at -102 and stands at -112 by 0.35 s. With tp = 0 there is no
      // climb.
      const double l = t < tp         ? p - 30.0 * (1.0 - t / std::max(tp, 0.0001))
                       : t < tp + 0.1 ? p + s_early * (t - tp)
                                      : p + s_early * 0.1 + s_late * (t - tp - 0.1);
      const double g =
          std::sqrt(r.band_edges_hz[b] * r.band_edges_hz[b + 1]) < 500 ? low_gain : high_gain;
      if (l > -100 && g > 0 && bins_in[b] > 0) {
        // In an inverse transform without 1/n scaling, a bin of amplitude a has mean power 2a².
        // Four overlapping squared Hann windows sum to 1.5, making 3a² per bin. Dividing by 3 *
        // bins_in therefore gives the whole band its target power, however many bins share it.
        amp[b] = std::sqrt(std::pow(10.0, l / 10) / 3 * level * level * g * g / (3.0 * bins_in[b]));
        sounding = true;
      }
    }
    // A silent frame leaves before any phase is drawn, and bins of silent bands are skipped
    // likewise below. The order matters: a draw made for a silent bin would shift every later
    // phase and the two renders would no longer match.
    if (!sounding) continue;
    std::fill(x.begin(), x.end(), 0.0);
    std::fill(y.begin(), y.end(), 0.0);
    for (std::size_t k = 1; k < bins; ++k) {
      if (band_of[k] < 0 || !(amp[band_of[k]] > 0)) continue;
      const double a = amp[band_of[k]];
      const std::complex<double> u1 = phase(s1.next());
      x[k] = a * u1;
      if (spread > 0) {
        const std::complex<double> u2 = phase(s2.next());
        const double q = std::clamp((static_cast<double>(k) * sr / n - 110.0) / 180.0, 0.0, 1.0);
        // The spread grows with frequency: 0.35 of the full value up to 110 Hz, all of it from 290
        // Hz, with a smooth curve between. At 200 Hz q is 0.5 and the factor is 0.65 * 0.5 + 0.35
        // = 0.675.
        const double w = ((3 - 2 * q) * (0.65 * q * q) + 0.35) * spread;
        const std::complex<double> v = w == 1.0 ? u2 : w * u2 + (1 - w) * u1;
        // Mixing two unit phases shortens the result, so it is scaled back to amplitude a and both
        // signals carry equal power in each bin. The floor of 1e-9 avoids dividing by zero when
        // the phases cancel.
        y[k] = a * v / std::max(std::abs(v), 1e-9);
      }
    }
    // The spectrum of a real signal has no imaginary part at 0 Hz or at half the rate. The last
    // bin can be filled: at 22.05 kHz it lies at 11025 Hz, inside band 20.
    for (auto* spectrum : {&x, &y}) {
      (*spectrum)[0].imag(0.0);
      (*spectrum)[bins - 1].imag(0.0);
    }
    const auto add = [&](AlignedVec<std::complex<double>>& spectrum, std::vector<double>& acc) {
      fft.inverse(spectrum.data(), out.data());
      for (std::size_t i = 0; i < n && hop * f + i < acc.size(); ++i) {
        acc[hop * f + i] += out[i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
      }
    };
    add(x, first);
    if (spread > 0) add(y, second);
  }
  // The last 0.05 s, 2400 samples at 48 kHz, ramp down linearly. from_end is 0 on the final
  // sample, which makes it exactly zero. Whatever the frames added beyond m is dropped.
  const std::size_t fade = static_cast<std::size_t>(std::floor(0.05 * sr));
  const auto finish = [&](const std::vector<double>& acc) {
    std::vector<float> signal;
    if (acc.empty()) return signal;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t from_end = m - 1 - i;
      const double g = from_end < fade ? static_cast<double>(from_end) / fade : 1.0;
      signal.push_back(static_cast<float>(acc[i] * g));
    }
    return signal;
  };
  return {finish(first), finish(second)};
}

// The render against the plain one: the same lengths, within 1e-5 of the peak.
void expect_plain(const Residual::Signals& got, const Residual::Signals& want, const char* name) {
  ASSERT_EQ(got.first.size(), want.first.size()) << name;
  ASSERT_EQ(got.second.size(), want.second.size()) << name;
  // Guards against an empty comparison: with a silent reference the peak is 0 and the tolerance
  // with it, so the case would say nothing about the sound.
  ASSERT_FALSE(all_zero(want.first)) << name;
  // The tolerance is relative to each signal's own peak, because grouping transforms differently
  // changes the rounding. A mono render has two empty second signals, for which peak and worst
  // both stay 0 and the check passes.
  for (const auto& [g, w] : {std::pair{&got.first, &want.first}, {&got.second, &want.second}}) {
    float peak = 0, worst = 0;
    for (std::size_t i = 0; i < w->size(); ++i) {
      peak = std::max(peak, std::abs((*w)[i]));
      worst = std::max(worst, std::abs((*g)[i] - (*w)[i]));
    }
    EXPECT_LE(worst, 1e-5f * peak) << name;
  }
}

TEST(ResidualRender, MatchesThePlainFrameByFrameRender) {
  // Frame counts odd and even, mono and stereo, and frames that fall silent and sound again
  // between sounding ones, so that any grouping of frames or signals shows.
  const Residual built = *Residual::parse(fixture("residual.json"));
  const Residual gaps = table({{60, [](int b) -> std::optional<Envelope> {
                                  // Band 3 fades past -100 dB at about 0.067 s, band 12 sounds
                                  // from about 0.017 to 0.32 s and band 20 ends near 0.243 s. The
                                  // number of phases drawn per frame thus changes during the
                                  // strike, and the last frames are silent.
                                  if (b == 3) return Envelope{-90.0, 0.0, -150.0, -150.0};
                                  if (b == 12) return Envelope{-72.0, 0.25, -400.0, 0.0};
                                  if (b == 20) return Envelope{-60.0, 0.01, 0.0, -300.0};
                                  return std::nullopt;
                                }}});
  // Silent at first, sounding from an odd frame on (the 5th at 48 kHz, the 1st at 22.05 kHz).
  const Residual late = table({{60, only(12, 12, {-72.0, 0.25, -400.0, 0.0})}});
  struct Case {
    const char* name;
    const Residual& table;
    double rate;
    double spread;
  };
  for (const Case& c :
       {Case{"stereo", built, 48000, 1.0}, Case{"odd frames", built, 22050, 0.7},
        Case{"mono", built, 44100, 0.0}, Case{"gaps stereo", gaps, 48000, 1.0},
        Case{"gaps odd mono", gaps, 22050, 0.0}, Case{"late start", late, 48000, 1.0},
        Case{"late start odd", late, 22050, 0.5}}) {
    const Residual::Signals got = c.table.render(60, 60, 0.5, 1.2, 0.8, c.rate, 17, c.spread);
    expect_plain(got, plain_render(c.table, 60, 60, 0.5, 1.2, 0.8, c.rate, 17, c.spread), c.name);
  }
}

// A transform used before, with the fade it kept for another length, renders on another thread
// as the plain render does.
TEST(ResidualRender, ATransformHandedOnRendersAsFresh) {
  const Residual r = *Residual::parse(fixture("residual.json"));
  // The reference comes from plain_render, which builds its own transform for each call, so it
  // cannot share any state left over from an earlier render.
  const Residual::Signals want = plain_render(r, 60, 90, 0.5, 1, 1, 48000, 3, 1.0);
  for (const double earlier_rate : {22050.0, 96000.0}) {
    // Joined at once, so this thread has ended before the next one starts and anything it hands on
    // at its end is there to be picked up.
    std::thread([&] { r.render(30, 40, 1, 1, 1, earlier_rate, 5, 1.0); }).join();
    Residual::Signals got;
    std::thread([&] { got = r.render(60, 90, 0.5, 1, 1, 48000, 3, 1.0); }).join();
    expect_plain(got, want, earlier_rate == 22050.0 ? "after 22.05 kHz" : "after 96 kHz");
  }
}

// Threads that render and end, round after round (as the pool's workers and the window's
// builders do), leave nothing behind that a later render reads: every render, on the next
// round's threads and on the main thread, is the main thread's first. Several threads at once
// also take several transforms, so those are handed on as well.
TEST(ResidualRender, RendersAfterThreadsEndMatchTheMainThread) {
  const Residual r = *Residual::parse(fixture("residual.json"));
  const Residual::Signals want = r.render(60, 90, 0.5, 1, 1, 48000, 3, 1.0);
  for (int round = 0; round < 40; ++round) {
    std::vector<Residual::Signals> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got) {
      threads.emplace_back([&r, &g] { g = r.render(60, 90, 0.5, 1, 1, 48000, 3, 1.0); });
    }
    for (auto& t : threads) t.join();
    // Added only after the joins: push_back may move the elements, which would leave a running
    // thread writing through a dangling reference.
    got.push_back(r.render(60, 90, 0.5, 1, 1, 48000, 3, 1.0));
    for (const auto& g : got) {
      ASSERT_EQ(g.first, want.first) << "round " << round;
      ASSERT_EQ(g.second, want.second) << "round " << round;
    }
  }
}

TEST(ResidualLoading, OnlyTheBuiltInTextIsRead) {
  // No variable can stand in for the built-in measurement.
  setenv("MELVARK_RESIDUAL", fixture_path("residual.json").c_str(), 1);
  const Residual* table = Residual::c5();
  ASSERT_NE(table, nullptr);
  // Comparing with a fresh parse of the built-in text shows where the table came from. The check
  // after it makes sure the fixture differs from that text; if they were equal, this one could not
  // tell the two sources apart.
  EXPECT_EQ(*table, *Residual::parse(*builtin_table_text(BuiltinTable::Residual)));
  EXPECT_NE(*table, *Residual::parse(fixture("residual.json")));
  unsetenv("MELVARK_RESIDUAL");
}

}  // namespace
}  // namespace melvark
