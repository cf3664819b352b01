/*
 * Puts TMPDIR through unset, empty and set, checks the folder temp_folder() gives for each, then
 * restores the variable.
 */
#include "melvark-core/platform/cachedir.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace melvark::cachedir {
namespace {

TEST(TempFolder, TmpdirWhenSetAndNotEmpty) {
  const char* old = std::getenv("TMPDIR");
  // Copied into a string before the loop, because setenv and unsetenv may invalidate the pointer
  // getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* tmpdir;  // nullptr: not set
    const char* folder;
  };
  // An empty value counts as unset: both give /tmp.
  const Case cases[] = {{nullptr, "/tmp"}, {"", "/tmp"}, {"/var/tmp/x", "/var/tmp/x"}};
  for (const Case& c : cases) {
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(temp_folder(), std::filesystem::path(c.folder)) << (c.tmpdir ? c.tmpdir : "unset");
  }
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace melvark::cachedir
