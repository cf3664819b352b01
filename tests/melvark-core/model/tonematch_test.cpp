/*
 * Checks how a tone match table is read from JSON, looked up and loaded. A lookup takes two steps:
 * curve(key, velocity) blends rows and columns into one offset per ratio, and at(curve, ratio)
 * reads that curve between ratios; level blends a separate grid in the same way. The loading tests
 * ask for the shared tables c5 and even inside expect_in_fresh_process, which is given the
 * environment variables, and their bodies return the names of the tables that came out wrong.
 */
#include "melvark-core/model/tonematch.h"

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
  // Key 22 adds a third of 10, velocity 76 adds 1.5 and ratio i adds i / 4, so the curve runs
  // 4.8333, 5.0833, 5.3333, 5.5833.
  const std::vector<double> curve = tm.curve(22, 76);
  ASSERT_EQ(curve.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(curve[i], 10.0 / 3 + 1.5 + 0.25 * i, 1e-12);
  EXPECT_EQ(tm.curve(108, 127), (std::vector<double>{33.0, 33.25, 33.5, 33.75}));
}

// The fixture with a column under its 35 one (velocity 15, level and offsets 5 under the 35
// column's) and a line saying so: above 35 every lookup is the four-column table's to the bit,
// under 15 the new column holds, between them the two blend.
TEST(ToneMatchLookup, ASofterColumnChangesOnlyTheVelocitiesUnderTheOld35) {
  const ToneMatch four = parse_ok<ToneMatch>(fixture("tonematch.json"));
  ToneMatch five = four;
  five.velocities.insert(five.velocities.begin(), 15.0);
  for (std::size_t k = 0; k < five.keys.size(); ++k) {
    // Column 0 is copied before the insertion, while it is still the 35 one. velocities, db and
    // level_db must each gain their new entry at the front, or the columns no longer line up.
    std::vector<double> column = five.db[k][0];
    for (double& v : column) v -= 5.0;
    five.db[k].insert(five.db[k].begin(), column);
    five.level_db[k].insert(five.level_db[k].begin(), five.level_db[k][0] - 5.0);
  }
  // The text of it, as the built-in table is written, reads back to the same table.
  std::string text = R"({"about": "velocities: first the softest layer's", "keys": [21, 24, 27, 33],
      "velocities": [15, 35, 61, 91, 124], "ratios": [1, 2, 4, 8], "db": [)";
  for (std::size_t k = 0; k < five.keys.size(); ++k) {
    text += k ? ", [" : "[";
    for (std::size_t v = 0; v < five.velocities.size(); ++v) {
      text += v ? ", [" : "[";
      for (std::size_t r = 0; r < five.ratios.size(); ++r) {
        // std::to_string keeps six decimals, enough here because the values are multiples of 0.25;
        // finer values would come back rounded and fail the equality below.
        text += (r ? ", " : "") + std::to_string(five.db[k][v][r]);
      }
      text += "]";
    }
    text += "]";
  }
  text += R"(], "level": [)";
  for (std::size_t k = 0; k < five.keys.size(); ++k) {
    text += k ? ", [" : "[";
    for (std::size_t v = 0; v < five.velocities.size(); ++v) {
      text += (v ? ", " : "") + std::to_string(five.level_db[k][v]);
    }
    text += "]";
  }
  text += "]}";
  EXPECT_EQ(parse_ok<ToneMatch>(text), five);

  struct Case {
    double velocity;
    double below_35;  // the five-column level less the four-column one, at key 21
  };
  // Velocity 25 is half-way from 15 to 35, where the new column's -5 has shrunk to -2.5. The
  // four-column table holds its 35 column down there, so the difference comes from the new column
  // alone.
  const Case cases[] = {{0, -5.0}, {10, -5.0}, {15, -5.0}, {25, -2.5}, {35, 0.0},
                        {48, 0.0}, {61, 0.0},  {76, 0.0},  {124, 0.0}, {127, 0.0}};
  for (const Case& c : cases) {
    // The new column is 5 lower on each row, so the expected difference is the same for keys on a
    // row, between rows and outside them.
    for (int key : {10, 21, 22, 30, 33, 108}) {
      const auto k = static_cast<std::uint8_t>(key);
      if (c.below_35 == 0.0) {
        EXPECT_EQ(five.level(k, c.velocity), four.level(k, c.velocity)) << key << " " << c.velocity;
        EXPECT_EQ(five.curve(k, c.velocity), four.curve(k, c.velocity)) << key << " " << c.velocity;
      } else {
        EXPECT_NEAR(five.level(k, c.velocity) - four.level(k, c.velocity), c.below_35, 1e-12)
            << key << " " << c.velocity;
        const std::vector<double> a = five.curve(k, c.velocity), b = four.curve(k, c.velocity);
        for (std::size_t i = 0; i < a.size(); ++i) {
          EXPECT_NEAR(a[i] - b[i], c.below_35, 1e-12) << key << " " << c.velocity;
        }
      }
    }
  }
}

// Ratios are spaced by their logarithm: sqrt(2) is half-way from 1 to 2 and reads (0 + 6) / 2 = 3,
// and 2 sqrt(2) is half-way from 2 to 4 and reads (6 - 3) / 2 = 1.5. Outside 1 to 8 the end values
// hold, 0 at 0.5 and 12 at 200.
TEST(ToneMatchLookup, AtIsLinearInTheLogOfTheRatio) {
  const ToneMatch tm = parse_ok<ToneMatch>(fixture("tonematch.json"));
  const std::vector<double> curve = {0.0, 6.0, -3.0, 12.0};
  const std::pair<double, double> cases[] = {
      {0.5, 0.0},  {1.0, 0.0},   {std::sqrt(2.0), 3.0}, {2.0, 6.0},
      {4.0, -3.0}, {2 * std::sqrt(2.0), 1.5}, {8.0, 12.0}, {200.0, 12.0},
  };
  for (const auto& [ratio, db] : cases) EXPECT_NEAR(tm.at(curve, ratio), db, 1e-12) << ratio;
}

// A table without levels is valid, and level then reads 0. In the array form the fields stand in
// the order keys, velocities, ratios, db and an optional fifth, level, which is how the last line
// gets 2.
TEST(ToneMatchParse, LevelMayBeLeftOut) {
  const ToneMatch even = parse_ok<ToneMatch>(fixture("tonematch_even.json"));
  EXPECT_TRUE(even.level_db.empty());
  EXPECT_EQ(even.level(60, 80), 0.0);
  EXPECT_NEAR(even.at(even.curve(108, 50), 2.0), 6.0, 1e-12);
  // The same table as an array in field order, with and without levels.
  EXPECT_EQ(parse_ok<ToneMatch>(R"([[21, 108], [35], [1, 2], [[[0, -6]], [[0, 6]]]])"), even);
  EXPECT_EQ(parse_ok<ToneMatch>(R"([[21], [35], [1], [[[1]]], [[2]]])").level(21, 35), 2.0);
}

TEST(ToneMatchParse, RefusesInconsistentTables) {
  const std::string shape = "tone match table: empty or inconsistent";
  // One fault each: two keys but one row, two ratios but one offset, no keys, a level row longer
  // than the velocities, a level row shorter than them.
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
  // These are faults of form, not of size, so the message must be another one: a missing field, a
  // repeated one, and arrays of three and six elements where four or five are accepted.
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

// A file that is read but does not parse gives no table: c5 is null instead of falling back to the
// built-in text, and even still loads from its own file. The two conditions are opposite, so the
// body names c5 when it is present and even when it is absent.
TEST(ToneMatchLoading, BrokenFileLeavesItsTableAbsent) {
  expect_in_fresh_process({{"MELVARK_TONE_MATCH", fixture_path("tonematch_short_db.json")},
                           {"MELVARK_TONE_EVEN", fixture_path("tonematch_even.json")}},
                          [] {
                            return std::string(ToneMatch::c5() != nullptr ? "c5\n" : "") +
                                   (ToneMatch::even() == nullptr ? "even\n" : "");
                          });
}

}  // namespace
}  // namespace melvark
