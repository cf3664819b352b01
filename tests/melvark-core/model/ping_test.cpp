/*
 * Checks the ping table from its text to its blended bands. The lookup cases ask Ping::at for a
 * key and a velocity and compare the bands with values worked out by hand in linear power from the
 * entries of ping.json. The parse tests pin what is refused and the order in which notes are
 * stored. The loading tests hand an environment and a lambda to expect_in_fresh_process; the
 * lambda compares Ping::c5 with a direct parse of the expected text and returns an empty string
 * when they agree.
 */
#include "melvark-core/model/ping.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "melvark-core/data/builtin_tables.h"

#include "melvark-core/table_fixtures.h"

namespace melvark {
namespace {

// Levels are power decibels, hence the divisor 10: -30 dB gives 0.001. The blending weights below
// apply to these linear powers, not to the decibels.
double power(double db) { return std::pow(10.0, db / 10.0); }

void expect_bands(const std::vector<Ping::Band>& got, const std::vector<Ping::Band>& want,
                  const std::string& what) {
  // A failed ASSERT_EQ leaves only this helper, so the caller goes on to its next case. It also
  // keeps the loop from reading past the end of want.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].low_hz, want[i].low_hz) << what;
    EXPECT_EQ(got[i].high_hz, want[i].high_hz) << what;
    // The tolerance scales with the power because the values span decades: -51 dB is about 8e-6,
    // -12.6 dB about 0.055.
    EXPECT_NEAR(got[i].power, want[i].power, 1e-12 * want[i].power) << what << " band " << i;
    EXPECT_NEAR(got[i].time_s, want[i].time_s, 1e-12) << what << " band " << i;
  }
}

TEST(PingLookup, BlendsMeasuredKeysAndLayers) {
  const Ping ping = parse_ok<Ping>(fixture("ping.json"));
  const Ping::Band key33 = {2500, 4000, power(-51.0), 1.5};
  // Key 34: key 33 weighs 2/3 and key 36 1/3; key 36's time of 0 counts as 1 ms.
  const double a33 = power(-51.0) * 2 / 3, a36 = power(-41.0) / 3;
  // Times blend as a geometric mean weighted by power share. Key 36 is 10 dB louder at half the
  // key weight, so a36 is 5 times a33 and the time comes to about 0.6 s, close to key 36's 0.5 s.
  const Ping::Band key34_band1 = {2500, 4000, a33 + a36,
                                  std::exp((std::log(1.5) * a33 + std::log(0.5) * a36) / (a33 + a36))};
  const Ping::Band key34_band2 = {4000, 6000, power(-30.0) / 3, 0.001};
  const std::vector<Ping::Band> top63 = {{2500, 4000, power(-12.6), 1.5},
                                         {4000, 6000, power(-15.5), 0.488},
                                         {6000, 8500, power(-25.7), 0.391}};
  const double a61 = power(-26.4) / 2, a91 = power(-21.1) / 2;
  const std::vector<Ping::Band> mid63 = {
      {4000, 6000, a61 + a91, std::exp((std::log(0.445) * a61 + std::log(0.511) * a91) / (a61 + a91))},
      {6000, 8500, power(-47.8) / 2, 0.831}};  // one corner measured: its share, its time
  struct Case {
    int key;
    double velocity;
    std::vector<Ping::Band> bands;
  };
  // Outside the measured range the nearest corner is held: key 21 reads as key 33, velocity 20 as
  // 35 and velocity 127 as 124.
  const std::vector<Case> cases = {
      {33, 35, {key33}},
      {21, 35, {key33}},
      {33, 20, {key33}},
      {34, 35, {key34_band1, key34_band2}},
      {63, 124, top63},
      {63, 127, top63},
      {63, 76, mid63},
      {108, 124, {{8500, 11000, 0.1, 0.2}}},
      {90, 20, {}},  // -200 dB is below the power floor
      {33, 124, {}},
  };
  for (const Case& c : cases) {
    expect_bands(ping.at(static_cast<std::uint8_t>(c.key), c.velocity), c.bands,
                 std::to_string(c.key) + " at " + std::to_string(c.velocity));
  }
}

TEST(PingParse, ChecksLayersKeysAndNotes) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An empty velocity list gives the same message as missing notes, even though key 60 is present.
  // In the last case key 60 fits the single band, so the message must name key 61.
  const Case cases[] = {
      {fixture("ping_three_layers.json"), "ping table: key 63 does not have 4 layers of 5 bands"},
      {fixture("ping_key_300.json"), "number too large to fit in target type"},
      {fixture("ping_no_notes.json"), "ping table: no notes"},
      {R"({"velocities": [35], "bands": [], "notes": {"x": [[]]}})", "invalid digit found in string"},
      {R"({"velocities": [35], "bands": [], "notes": {"": [[]]}})",
       "cannot parse integer from empty string"},
      {R"({"velocities": [], "bands": [], "notes": {"60": []}})", "ping table: no notes"},
      {R"({"velocities": [35], "bands": [[1, 2]], "notes": {"60": [[null]], "61": [[null, null]]}})",
       "ping table: key 61 does not have 1 layers of 1 bands"},
  };
  for (const Case& c : cases) {
    Result<Ping> p = Ping::parse(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error(), c.message);
  }
  // Only the refusal is checked here: a band with one edge, a measurement of three numbers, no
  // notes member, and bands given twice.
  for (const char* text : {
           R"({"velocities": [35], "bands": [[1]], "notes": {"60": [[null]]}})",
           R"({"velocities": [35], "bands": [[1, 2]], "notes": {"60": [[[1, 2, 3]]]}})",
           R"({"velocities": [35], "bands": [[1, 2]]})",
           R"({"velocities": [35], "bands": [[1, 2]], "notes": {"60": [[null]]}, "bands": []})",
       }) {
    EXPECT_FALSE(Ping::parse(text).ok()) << text;
  }
}

TEST(PingParse, ArrayFormAndKeysThatNameTheSameNumber) {
  const Ping object = parse_ok<Ping>(R"({"velocities": [35], "bands": [[1, 2]],
      "notes": {"7": [[[-1, 1]]], "07": [[[-2, 2]]], "+5": [[null]]}})");
  // The array form gives the members by position: velocities, bands, notes.
  EXPECT_EQ(parse_ok<Ping>(R"([[35], [[1, 2]], {"7": [[[-1, 1]]], "07": [[[-2, 2]]], "+5": [[null]]}])"),
            object);
  // Notes are ordered by parsed number instead of input order, and both spellings of 7 are kept.
  ASSERT_EQ(object.notes.size(), 3u);
  EXPECT_EQ(object.notes[0].first, 5);
  EXPECT_EQ(object.notes[1].first, 7);
  EXPECT_EQ((*object.notes[1].second[0][0])[0], -2.0);  // "07" sorts before "7"
  EXPECT_EQ((*object.notes[2].second[0][0])[0], -1.0);
}

TEST(PingLoading, WithoutTheVariableTheTableIsTheBuiltInText) {
  expect_in_fresh_process({}, [] {
    const Ping* p = Ping::c5();
    return std::string(
        p == nullptr || *p != *Ping::parse(*builtin_table_text(BuiltinTable::Ping)) ? "c5\n"
                                                                                    : "");
  });
}

TEST(PingLoading, OverrideFileReplacesTheTable) {
  expect_in_fresh_process({{"MELVARK_PING", fixture_path("ping.json")}}, [] {
    const Ping* p = Ping::c5();
    return std::string(p == nullptr || *p != *Ping::parse(fixture("ping.json")) ? "c5\n" : "");
  });
}

TEST(PingLoading, BrokenFileLeavesTheTableAbsent) {
  expect_in_fresh_process({{"MELVARK_PING", fixture_path("ping_three_layers.json")}}, [] {
    // A file that fails to parse does not fall back to the built-in text; callers get a null
    // pointer.
    return std::string(Ping::c5() != nullptr ? "present\n" : "");
  });
}

}  // namespace
}  // namespace melvark
