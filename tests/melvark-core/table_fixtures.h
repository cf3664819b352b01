// Helpers shared by the measured-table tests: the fixture files under tests/data/tables, a fresh
// process for each loading case (a table settles once per process), and reading a fixture that
// must parse.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "melvark-core/result.h"

namespace melvark {

inline std::string fixture_path(const std::string& name) {
  return std::string(MELVARK_TEST_DATA_DIR) + "/tables/" + name;
}

inline std::string fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `check` in a fresh copy of this test program in which no table variable is set but the
// named ones. The check returns what went wrong, or nothing.
using Variables = std::initializer_list<std::pair<const char*, std::string>>;
inline void expect_in_fresh_process(Variables variables,
                                    const std::function<std::string()>& check) {
  static const char* const kTableVariables[] = {
      "MELVARK_VOICING",    "MELVARK_VOICING_TOP", "MELVARK_VOICING_TOP_B",
      "MELVARK_VOICING_EVERY", "MELVARK_TOUCH",    "MELVARK_STRIKE",
      "MELVARK_REGULATION", "MELVARK_TOP_LEVEL",   "MELVARK_TONE_MATCH",
      "MELVARK_TONE_EVEN",  "MELVARK_RING_TONE",   "MELVARK_RING",
      "MELVARK_RING_B",     "MELVARK_PING"};
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const char* name : kTableVariables) unsetenv(name);
        for (const auto& [name, value] : variables) setenv(name, value.c_str(), 1);
        const std::string failures = check();
        std::fputs(failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A table read with its own reader, T::parse; a failure fails the test and gives an empty table.
template <typename T>
T parse_ok(const std::string& text) {
  Result<T> t = T::parse(text);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : T{};
}

}  // namespace melvark
