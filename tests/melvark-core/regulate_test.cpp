/*
 * Checks regulation tables from four sides: looking a value up, parsing JSON, smoothing across the
 * keys, and loading through environment variables. The lookup and parsing tests read fixture files
 * and work on tables in this process. The loading tests hand a check to a child process, since
 * tables load once per process and a table loaded for one test would still be there for the next.
 * In the child the variables are set before the check first asks for a table.
 */
#include "melvark-core/regulate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace melvark {
namespace {

// The loading tests put this path itself into the environment variables, while the parsing tests
// want the contents and go through fixture().
std::string fixture_path(const std::string& name) {
  return std::string(MELVARK_TEST_DATA_DIR) + "/tables/" + name;
}

// Binary mode keeps the bytes as they are on disk, which matters for the fixtures about a leading
// mark or an error position. A file that cannot be opened gives an empty string, not a failure
// here.
std::string fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tables load once per process, so each loading case runs in a fresh copy of this program
// with only the named variables set. The check returns what went wrong, or nothing.
using Variables = std::initializer_list<std::pair<const char*, std::string>>;
// The check runs in the child, where a failed EXPECT would not reach the parent's results. So it
// returns text: an empty string becomes exit code 0, which the parent expects, and anything else
// is printed to stderr and becomes exit code 1.
void expect_in_fresh_process(Variables variables, const std::function<std::string()>& check) {
  // The threadsafe style starts the test program again for the child. A plain fork would copy the
  // parent's memory along with the tables it had already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const char* name : {"MELVARK_STRIKE", "MELVARK_REGULATION", "MELVARK_TOP_LEVEL"}) {
          // The child inherits the environment of whoever runs the tests, so the three names are
          // cleared before the wanted ones are set.
          unsetenv(name);
        }
        for (const auto& [name, value] : variables) setenv(name, value.c_str(), 1);
        const std::string failures = check();
        std::fputs(failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A failed parse is recorded as a test failure and an empty table is returned, so the caller never
// dereferences a result that holds an error.
Regulation parse_ok(const std::string& text) {
  Result<Regulation> r = Regulation::parse(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Regulation{};
}

// Between two columns the value is linear: velocity 68 lies halfway from 62 to 74, so key 60 gives
// (1.33 + 1.81) / 2 = 1.57. Velocities outside 35 to 112 take the nearest end column, and NAN
// takes the first. Keys 10, 0 and 120 lie off the keyboard's 21 to 108 and still get a value.
TEST(RegulationLookup, HoldsKeysAndInterpolatesVelocities) {
  const Regulation strike = parse_ok(fixture("strike.json"));
  struct Case {
    int key;
    double velocity;
    double db;
  };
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
  const Regulation reg = parse_ok(fixture("regulation.json"));
  EXPECT_EQ(reg.db(60, 20), 0.9);
  EXPECT_EQ(reg.db(60, 1), 0.9);
  EXPECT_EQ(reg.db(60, 124), 1.11);
}

// Tables of the wrong shape share one exact message, while the other refusals need no particular
// wording.
TEST(RegulationParse, ChecksTheShape) {
  const std::string shape = "regulation table: 88 keys of one value per velocity expected";
  for (const char* name : {"strike_87_rows.json", "strike_short_row.json", "strike_no_velocities.json"}) {
    Result<Regulation> r = Regulation::parse(fixture(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), shape) << name;
  }
  // Refused here are a byte order mark, a missing db member, a repeated velocities member, an
  // array in place of the object, and text after the closing brace.
  for (const std::string& text :
       {fixture("strike_bom.json"), std::string(R"({"velocities": [35]})"),
        std::string(R"({"velocities": [35], "velocities": [35], "db": []})"),
        std::string(R"([[35]])"), std::string("{\"velocities\": [35], \"db\": [] } x")}) {
    EXPECT_FALSE(Regulation::parse(text).ok()) << text;
  }
  Result<Regulation> syntax = Regulation::parse(fixture("broken.json"));
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().find(" at line 2 column 1"), std::string::npos) << syntax.error();
  // An extra member (a note on the table's origin) is skipped.
  EXPECT_EQ(parse_ok(fixture("strike.json")).velocities,
            (std::vector<double>{35, 50, 62, 74, 86, 98, 112}));
}

// Smoothing runs down the keys, one velocity column at a time. A median over three rows to either
// side comes first, then a mean of three neighbouring medians. At the ends the median's window
// shrinks, but the mean counts the end row twice: row 0 is (7 + 7 + 5) / 3.
TEST(RegulationEvened, RunningMedianThenMean) {
  Regulation strike;
  strike.velocities = {35, 60};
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
  EXPECT_DOUBLE_EQ(e.rows[1][0], (7.0 + 5 + 5) / 3);
  EXPECT_DOUBLE_EQ(e.rows[3][0], (5.0 + 3 + 2) / 3);
  EXPECT_DOUBLE_EQ(e.rows[87][0], (4.0 + 6 + 6) / 3);
  // Row 50 sees zeros alone, so neither end's values may reach it.
  EXPECT_DOUBLE_EQ(e.rows[50][0], 0.0);
  for (const auto& row : e.rows) EXPECT_DOUBLE_EQ(row[1], 4.5);
}

TEST(RegulationLoading, WithoutVariablesEveryTableIsAbsent) {
  expect_in_fresh_process({}, [] {
    std::string failures;
    for (auto get : {&Regulation::strike, &Regulation::strike_evened, &Regulation::built_in,
                     &Regulation::top_level}) {
      if (get() != nullptr) failures += "a regulation table is present\n";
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
                            // The evened table has no variable of its own; it has to equal
                            // evened() applied to the loaded strike table.
                            const Regulation* evened = Regulation::strike_evened();
                            if (evened == nullptr ||
                                *evened != Regulation::evened(*Regulation::strike())) {
                              failures += "strike_evened\n";
                            }
                            return failures;
                          });
}

// The first and third files are ones the parsing test sees refused. The evened table goes missing
// with the strike table it is made from, and the valid regulation file must still load.
TEST(RegulationLoading, BrokenFilesLeaveOnlyTheirTablesAbsent) {
  expect_in_fresh_process({{"MELVARK_STRIKE", fixture_path("strike_bom.json")},
                           {"MELVARK_REGULATION", fixture_path("regulation.json")},
                           {"MELVARK_TOP_LEVEL", fixture_path("strike_87_rows.json")}},
                          [] {
                            std::string failures;
                            if (Regulation::strike() != nullptr) failures += "strike\n";
                            if (Regulation::strike_evened() != nullptr) failures += "evened\n";
                            if (Regulation::top_level() != nullptr) failures += "top_level\n";
                            if (Regulation::built_in() == nullptr) failures += "built_in\n";
                            return failures;
                          });
}

}  // namespace
}  // namespace melvark
