/*
 * Checks how decay slopes stored per key, velocity layer and partial turn into decay rates and
 * level offsets, and how their tables load. The lookup tests parse a JSON fixture and run a list
 * of cases through sigma, after_db or at. The parse tests build small JSON texts around 88 empty
 * rows and ask whether they are accepted. The loading tests hand variables and a callback to
 * expect_in_fresh_process, and the callback returns the names of the tables that came out wrong.
 * Keys run from 21 to 108, so key 21 reads the first row.
 */
#include "melvark-core/model/ring.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "melvark-core/data/builtin_tables.h"

#include "melvark-core/table_fixtures.h"

namespace melvark {
namespace {

// Decibels per neper, written independently of the code's constant.
const double kDbPerNeper = 20.0 / std::log(10.0);

// The table holds slopes in dB while sigma is a rate for exp(-sigma t), so each expected value is
// the slope's size divided by about 8.686. Partials count from 1: n = 0 has no rate, and neither
// has n = 13.
TEST(RingTableLookup, SigmaTurnsSlopesIntoRates) {
  const RingTable ring = parse_ok<RingTable>(fixture("ring.json"));
  struct Case {
    int key;
    double velocity;
    std::uint32_t n;
    std::optional<double> sigma;
  };
  // Key 61 shows the null rule: at velocity 60 the upper layer answers alone with 5.0, at 40 the
  // null lower layer is the one consulted and there is no rate.
  const Case cases[] = {
      {21, 40, 1, 0.481 / kDbPerNeper},   {21, 127, 1, 0.481 / kDbPerNeper},
      {21, 70.5, 4, 0.914 / kDbPerNeper}, {81, 91, 9, 33.8 / kDbPerNeper},
      {81, 70, 10, std::nullopt},         {21, 60, 0, std::nullopt},
      {21, 60, 13, std::nullopt},         {61, 60, 1, 5.0 / kDbPerNeper},  // lower layer null
      {61, 40, 1, std::nullopt},          {61, 100, 1, 5.0 / kDbPerNeper},
      {62, 60, 1, 0.01 / kDbPerNeper},    // a rising slope gives the floor rate
      {20, 60, 1, std::nullopt},          {109, 60, 1, std::nullopt},
      {108, 60, 1, 1.0 / kDbPerNeper},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = ring.sigma(static_cast<std::uint8_t>(c.key), c.velocity, c.n);
    // Stops the test on a mismatch, so the dereference of c.sigma below happens only when both
    // sides hold a value.
    ASSERT_EQ(got.has_value(), c.sigma.has_value()) << c.key << " n=" << c.n;
    if (got) {
      EXPECT_NEAR(*got, *c.sigma, 1e-12) << c.key << " n=" << c.n;
    }
  }
  // Literal results that do not pass through kDbPerNeper, so a mistake in that constant cannot
  // hide: 0.481 / 8.685890 = 0.0553772.
  EXPECT_NEAR(*ring.sigma(21, 60, 1), 0.0553772, 1e-7);
  EXPECT_NEAR(*ring.sigma(61, 60, 1), 0.5756463, 1e-7);
  EXPECT_NEAR(*ring.sigma(62, 60, 1), 0.0011513, 1e-7);
}

TEST(RingTableLookup, AfterDbBlendsTheLayers) {
  const RingTable grands = parse_ok<RingTable>(fixture("ring.json"));
  const RingTable grands_b = parse_ok<RingTable>(fixture("ring_b.json"));  // array form
  struct Case {
    const RingTable* table;
    int key;
    double velocity;
    double db;
  };
  // For key 81 grands_b gives -7.74 at velocity 40 and -11.6 at 91 and 100, so velocities outside
  // the layers hold the end value. 70.5 gives the mean, (-7.74 - 11.6) / 2 = -9.67.
  const Case cases[] = {
      {&grands, 81, 70.5, -6.635},  {&grands_b, 81, 70.5, -9.67}, {&grands_b, 81, 40, -7.74},
      {&grands_b, 81, 100, -11.6},  {&grands_b, 81, 91, -11.6},   {&grands, 21, 40, 10.0},
      {&grands_b, 21, 50, 1.98},    {&grands, 20, 60, 0.0},       {&grands, 109, 60, 0.0},
      {&grands, 60, 60, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(c.table->after_db(static_cast<std::uint8_t>(c.key), c.velocity), c.db, 1e-12)
        << c.key << " at " << c.velocity;
  }
  EXPECT_EQ(grands_b.late, grands.late);
  // "after" may be shorter than the keyboard; missing rows and layers read 0.
  std::string rows;
  for (int i = 0; i < 88; ++i) rows += i == 0 ? "[]" : ",[]";
  const RingTable short_after = parse_ok<RingTable>(R"({"velocities": [50, 91], "late": [)" +
                                                    rows + R"(], "after": [[1.5]]})");
  // Velocity 40 lies below the first layer, so the 50 layer's value is used unchanged.
  EXPECT_EQ(short_after.after_db(21, 40), 1.5);
  EXPECT_EQ(short_after.after_db(21, 70), 1.5);  // the 91 layer is missing: the 50 layer alone
  // Above 91 just the missing 91 layer counts, so the result is 0 and not the 1.5 of the layer
  // below.
  EXPECT_EQ(short_after.after_db(21, 100), 0.0);
  EXPECT_EQ(short_after.after_db(22, 100), 0.0);
  EXPECT_EQ(short_after.sigma(21, 60, 1), std::nullopt);
}

TEST(RingTableParse, NeedsEightyEightRowsAndVelocities) {
  EXPECT_FALSE(RingTable::parse(fixture("ring_87_rows.json")).ok());
  std::string rows;
  for (int i = 0; i < 88; ++i) rows += i == 0 ? "[]" : ",[]";
  // An empty "after" is accepted, whereas leaving the member out, two checks further down, is
  // refused.
  EXPECT_TRUE(RingTable::parse(R"({"velocities": [50], "late": [)" + rows + R"(], "after": []})").ok());
  EXPECT_FALSE(RingTable::parse(R"({"velocities": [], "late": [)" + rows + R"(], "after": []})").ok());
  EXPECT_FALSE(RingTable::parse(R"({"velocities": [50], "late": [)" + rows + R"(]})").ok());
  // null is allowed only among the slopes.
  EXPECT_FALSE(
      RingTable::parse(R"({"velocities": [50], "late": [)" + rows + R"(], "after": [[null]]})").ok());
  EXPECT_FALSE(RingTone::parse(R"({"partials": [[0]]})").ok());
  EXPECT_TRUE(RingTone::parse(R"({"partials": [)" + rows + "]}").ok());
  // The bare form wraps the 88 rows in one more array, in the place where the object form has
  // "partials".
  EXPECT_TRUE(RingTone::parse("[[" + rows + "]]").ok());
}

// Position 0 is the fundamental and reads 0. Positions past the stored values and keys outside the
// keyboard also read 0, so a caller can add the result without a range check.
TEST(RingToneLookup, OnlyFallsBelowTheFundamentalCount) {
  const RingTone tone = parse_ok<RingTone>(fixture("ring_tone.json"));
  const std::tuple<int, std::size_t, double> cases[] = {
      {81, 0, 0.0},  {81, 1, -7.49}, {81, 5, -13.87}, {81, 11, 0.0}, {81, 12, 0.0},
      {82, 1, 0.0},  // +2.5 has the effect of 0
      {82, 2, -1.0}, {82, 3, 0.0},   {20, 1, 0.0},    {109, 1, 0.0},
  };
  for (const auto& [key, position, db] : cases) {
    EXPECT_EQ(tone.at(static_cast<std::uint8_t>(key), position), db) << key << " p=" << position;
  }
}

TEST(RingLoading, WithoutVariablesEveryTableIsTheBuiltInText) {
  expect_in_fresh_process({}, [] {
    // A null table counts as different, and testing it first keeps the comparison from
    // dereferencing it. The lambda is generic because RingTable and RingTone have separate parse
    // functions.
    auto differs = [](const auto* got, BuiltinTable table, auto parse) {
      return got == nullptr || *got != *parse(*builtin_table_text(table));
    };
    return std::string(differs(RingTable::grands(), BuiltinTable::Ring, RingTable::parse)
                           ? "grands\n"
                           : "") +
           (differs(RingTable::grands_b(), BuiltinTable::RingB, RingTable::parse) ? "grands_b\n"
                                                                                 : "") +
           (differs(RingTone::table(), BuiltinTable::RingTone, RingTone::parse) ? "tone\n" : "");
  });
}

TEST(RingLoading, OverrideFilesReplaceTheTables) {
  expect_in_fresh_process({{"MELVARK_RING", fixture_path("ring.json")},
                           {"MELVARK_RING_B", fixture_path("ring_b.json")},
                           {"MELVARK_RING_TONE", fixture_path("ring_tone.json")}},
                          [] {
                            std::string failures;
                            const RingTable* g = RingTable::grands();
                            const RingTable* b = RingTable::grands_b();
                            const RingTone* t = RingTone::table();
                            if (g == nullptr || *g != *RingTable::parse(fixture("ring.json"))) {
                              failures += "grands\n";
                            }
                            // The two ring fixtures hold different "after" values, so reading the
                            // wrong variable for either table would show up here.
                            if (b == nullptr || *b != *RingTable::parse(fixture("ring_b.json"))) {
                              failures += "grands_b\n";
                            }
                            if (t == nullptr || *t != *RingTone::parse(fixture("ring_tone.json"))) {
                              failures += "tone\n";
                            }
                            return failures;
                          });
}

// Each table fails by itself: a refused file leaves a null pointer instead of the built-in text,
// while the good MELVARK_RING file must still load.
TEST(RingLoading, BrokenFileLeavesItsTableAbsent) {
  expect_in_fresh_process({{"MELVARK_RING", fixture_path("ring.json")},
                           {"MELVARK_RING_B", fixture_path("ring_87_rows.json")},
                           {"MELVARK_RING_TONE", fixture_path("broken.json")}},
                          [] {
                            // The condition is reversed for the last two tables, where a non-null
                            // pointer is the failure.
                            return std::string(RingTable::grands() == nullptr ? "grands\n" : "") +
                                   (RingTable::grands_b() != nullptr ? "grands_b\n" : "") +
                                   (RingTone::table() != nullptr ? "tone\n" : "");
                          });
}

}  // namespace
}  // namespace melvark
