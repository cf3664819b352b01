/*
 * Checks a measured table in three stages: looking values up, parsing the JSON text, and loading
 * once per process. A look-up takes two steps: curve() blends the db rows around a key and a
 * velocity into one value per ratio, and at() then reads that curve at a ratio, while level() is a
 * separate look-up that needs no curve. The parsing tests tell shape errors from other bad input
 * by the error text. The loading tests run in child processes and hand their failures back as
 * text.
 */
#include "melvark-core/tonematch.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "melvark-core/data/builtin_tables.h"

#include "melvark-core/table_fixtures.h"

namespace melvark {
namespace {

// The fixture: keys 21, 24, 27, 33 (rows k = 0..3), velocities 35, 61, 91, 124 (columns
// v = 0..3), ratios 1, 2, 4, 8; level = 10 k + v and offset = 10 k + v + ratio index / 4.
TEST(ToneMatchLookup, LevelIsBilinearInKeyAndVelocity) {
  const ToneMatch tm = parse_ok<ToneMatch>(fixture("tonematch.json"));
  struct Case {
    int key;
    double velocity;
    double level;
  };
  // Key and velocity are placed separately: key 30 gives k = 2.5 and velocity 76 gives v = 1.5, so
  // the level is 10 * 2.5 + 1.5 = 26.5. Beyond the table's ends the nearest edge holds; nothing is
  // extrapolated.
  const Case cases[] = {
      {22, 35, 10.0 / 3},  // a third of the way from key 21 to key 24
      {30, 35, 25.0},      // half-way from 27 to 33
      {108, 35, 30.0},     // key 33 alone
      {10, 35, 0.0},       // key 21 alone
      {21, 20, 0.0},       {21, 127, 3.0}, {21, 124, 3.0},
      {21, 76, 1.5},       // half-way from 61 to 91
      {30, 76, 26.5},      {24, 61, 11.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(tm.level(static_cast<std::uint8_t>(c.key), c.velocity), c.level, 1e-12)
        << c.key << " at " << c.velocity;
  }
  // The curve carries the offsets without the level. Both grids hold 10 k + v, so a curve that
  // took the level in as well would start at twice 10 / 3 + 1.5.
  const std::vector<double> curve = tm.curve(22, 76);
  ASSERT_EQ(curve.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(curve[i], 10.0 / 3 + 1.5 + 0.25 * i, 1e-12);
  EXPECT_EQ(tm.curve(108, 127), (std::vector<double>{33.0, 33.25, 33.5, 33.75}));
}

TEST(ToneMatchLookup, AtIsLinearInTheLogOfTheRatio) {
  const ToneMatch tm = parse_ok<ToneMatch>(fixture("tonematch.json"));
  const std::vector<double> curve = {0.0, 6.0, -3.0, 12.0};
  // sqrt(2) is half-way from 1 to 2 in the log and gives (0 + 6) / 2 = 3; interpolating in the
  // plain ratio would give about 2.49. Ratios outside 1 to 8 take the end values.
  const std::pair<double, double> cases[] = {
      {0.5, 0.0},  {1.0, 0.0},   {std::sqrt(2.0), 3.0}, {2.0, 6.0},
      {4.0, -3.0}, {2 * std::sqrt(2.0), 1.5}, {8.0, 12.0}, {200.0, 12.0},
  };
  for (const auto& [ratio, db] : cases) EXPECT_NEAR(tm.at(curve, ratio), db, 1e-12) << ratio;
}

TEST(ToneMatchParse, LevelMayBeLeftOut) {
  const ToneMatch even = parse_ok<ToneMatch>(fixture("tonematch_even.json"));
  EXPECT_TRUE(even.level_db.empty());
  EXPECT_EQ(even.level(60, 80), 0.0);
  EXPECT_NEAR(even.at(even.curve(108, 50), 2.0), 6.0, 1e-12);
  // The same table as an array in field order, with and without levels.
  EXPECT_EQ(parse_ok<ToneMatch>(R"([[21, 108], [35], [1, 2], [[[0, -6]], [[0, 6]]]])"), even);
  // The fifth element is the level. It differs from the db value, 2 against 1, so mixing up the
  // two would show.
  EXPECT_EQ(parse_ok<ToneMatch>(R"([[21], [35], [1], [[[1]]], [[2]]])").level(21, 35), 2.0);
}

TEST(ToneMatchParse, RefusesInconsistentTables) {
  const std::string shape = "tone match table: empty or inconsistent";
  // db nests as key, velocity, ratio and level as key, velocity. In order: a key without its db
  // row, a curve shorter than the ratios, no keys, a level row too long, a level row too short.
  const char* inconsistent[] = {
      R"({"keys": [21, 24], "velocities": [35], "ratios": [1], "db": [[[0]]]})",
      R"({"keys": [21], "velocities": [35], "ratios": [1, 2], "db": [[[0]]]})",
      R"({"keys": [], "velocities": [35], "ratios": [1], "db": []})",
      R"({"keys": [21], "velocities": [35], "ratios": [1], "db": [[[0]]], "level": [[1, 2]]})",
      R"({"keys": [21], "velocities": [35, 61], "ratios": [1], "db": [[[0], [0]]], "level": [[1]]})",
  };
  for (const char* text : inconsistent) {
    Result<ToneMatch> t = ToneMatch::parse(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error(), shape) << text;
  }
  Result<ToneMatch> short_db = ToneMatch::parse(fixture("tonematch_short_db.json"));
  ASSERT_FALSE(short_db.ok());
  EXPECT_EQ(short_db.error(), shape);
  // Here the fields themselves are wrong, not their sizes: one missing, one repeated, too few
  // array elements, too many. The error must therefore not be the shape message.
  for (const char* text : {
           R"({"keys": [21], "velocities": [35], "db": [[[0]]]})",  // no ratios
           R"({"keys": [21], "keys": [21], "velocities": [35], "ratios": [1], "db": [[[0]]]})",
           R"([[21], [35], [1]])",
           R"([[21], [35], [1], [[[0]]], [[0]], 5])",
       }) {
    Result<ToneMatch> t = ToneMatch::parse(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_NE(t.error(), shape) << text;
  }
}

TEST(ToneMatchLoading, WithoutVariablesBothTablesAreTheBuiltInTexts) {
  expect_in_fresh_process({}, [] {
    auto differs = [](const ToneMatch* got, BuiltinTable table) {
      return got == nullptr || *got != *ToneMatch::parse(*builtin_table_text(table));
    };
    return std::string(differs(ToneMatch::c5(), BuiltinTable::ToneMatch) ? "c5\n" : "") +
           (differs(ToneMatch::even(), BuiltinTable::ToneEven) ? "even\n" : "");
  });
}

TEST(ToneMatchLoading, OverrideFilesReplaceTheTables) {
  expect_in_fresh_process({{"MELVARK_TONE_MATCH", fixture_path("tonematch.json")},
                           {"MELVARK_TONE_EVEN", fixture_path("tonematch_even.json")}},
                          [] {
                            // This runs in the child process, where a failed EXPECT would not
                            // reach the parent. The returned names are printed, and an empty
                            // string means success.
                            std::string failures;
                            const ToneMatch* c5 = ToneMatch::c5();
                            if (c5 == nullptr || *c5 != *ToneMatch::parse(fixture("tonematch.json"))) {
                              failures += "c5\n";
                            }
                            const ToneMatch* even = ToneMatch::even();
                            if (even == nullptr ||
                                *even != *ToneMatch::parse(fixture("tonematch_even.json"))) {
                              failures += "even\n";
                            }
                            return failures;
                          });
}

TEST(ToneMatchLoading, BrokenFileLeavesItsTableAbsent) {
  expect_in_fresh_process({{"MELVARK_TONE_MATCH", fixture_path("tonematch_short_db.json")},
                           {"MELVARK_TONE_EVEN", fixture_path("tonematch_even.json")}},
                          [] {
                            // A file that does not parse leaves a null table instead of falling
                            // back to the built-in one, and the other table still loads.
                            return std::string(ToneMatch::c5() != nullptr ? "c5\n" : "") +
                                   (ToneMatch::even() == nullptr ? "even\n" : "");
                          });
}

}  // namespace
}  // namespace melvark
