/*
 * Checks that env() tells an unset variable from an empty one and reads a name only as far as its
 * view reaches, on variables the tests set and remove themselves.
 */
#include "melvark-core/platform/env.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace melvark::platform {
namespace {

TEST(Env, SetEmptyAndUnsetAreThreeAnswers) {
  struct Case {
    const char* value;  // nullptr: not set
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::string()},
      {"a b=c", std::string("a b=c")},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("MELVARK_ENV_TEST", c.value, 1);
    } else {
      ::unsetenv("MELVARK_ENV_TEST");
    }
    EXPECT_EQ(env("MELVARK_ENV_TEST"), c.read) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("MELVARK_ENV_TEST");
}

TEST(Env, TheNameEndsWhereTheViewEnds) {
  // A view into a longer text is not zero-terminated where it ends.
  ::setenv("MELVARK_ENV_TEST", "short", 1);
  ::setenv("MELVARK_ENV_TEST_LONGER", "long", 1);
  const std::string text = "MELVARK_ENV_TEST_LONGER";
  // The first 16 characters spell MELVARK_ENV_TEST; reading on to the terminating zero would look
  // up the longer name and give "long".
  EXPECT_EQ(env(std::string_view(text).substr(0, 16)), "short");
  EXPECT_EQ(env(text), "long");
  ::unsetenv("MELVARK_ENV_TEST");
  ::unsetenv("MELVARK_ENV_TEST_LONGER");
}

}  // namespace
}  // namespace melvark::platform
