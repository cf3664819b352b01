// Windows: the known folders the files live in, and the Windows version of the details report.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "melvark-core/platform/cachedir.h"
#include "melvark-core/platform/paths.h"
#include "melvark/desktop.h"
#include "melvark/platform/windows_version.h"

namespace melvark {
namespace {

namespace fs = std::filesystem;

TEST(DesktopWindows, UserFilesLiveInDocumentsAndSettingsInRoamingAppData) {
  const std::optional<fs::path> documents = desktop::known_folder(desktop::KnownFolder::Documents);
  ASSERT_TRUE(documents);
  EXPECT_EQ(desktop::user_folder(), *documents / "Corvane");
  const char* appdata = std::getenv("APPDATA");
  ASSERT_NE(appdata, nullptr);
  const std::optional<fs::path> quorline = desktop::app_data_folder();
  ASSERT_TRUE(quorline);
  EXPECT_EQ(quorline->filename(), "Quorline");
  // Compares the folders themselves rather than their spelling, so a difference in case or
  // separators does not matter. Both must exist, or the call throws.
  EXPECT_TRUE(fs::equivalent(quorline->parent_path(), platform::path_of(appdata)));
  EXPECT_EQ(desktop::fallback_note(desktop::user_folder()), std::nullopt);
}

TEST(DesktopWindows, TheFallbackIsLocalAppDataQuorlineCorvane) {
  ASSERT_EQ(::_wputenv(L"LOCALAPPDATA=C:\\Users\\\u00E9l\u00E8ve\\AppData\\Local"), 0);
  EXPECT_EQ(platform::text_of(desktop::fallback_folder()),
            "C:\\Users\\\xC3\xA9l\xC3\xA8ve\\AppData\\Local\\Quorline\\Corvane");
}

TEST(DesktopWindows, TheCachesLiveInTheUsersTemporaryFolder) {
  const fs::path temp = cachedir::temp_folder();
  EXPECT_TRUE(fs::is_directory(temp));
  // The folder must be there once this returns, not merely be named.
  const std::optional<fs::path> cache = cachedir::private_folder("melvark_ir_cache");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->parent_path(), temp);
  EXPECT_TRUE(fs::is_directory(*cache));
}

TEST(DesktopWindows, TheVersionLineFollowsTheRegistryValues) {
  struct Case {
    std::optional<std::string> product, build, display;
    std::optional<uint32_t> update;
    std::string line;
  };
  // The build decides between 10 and 11, not the product name: 22631 and 22000 turn "Windows 10"
  // into "Windows 11", 19045 leaves it. A leading plus is accepted, but "22x" is no number and
  // counts as build 0, so the name stays. A missing display version or update number drops out
  // together with its space or dot.
  const Case cases[] = {
      {"Windows 10 Pro", "22631", "23H2", 2861, "Windows 11 Pro 23H2, build 22631.2861"},
      {"Windows 10 Pro", "22631", std::nullopt, std::nullopt, "Windows 11 Pro, build 22631"},
      {"Windows 10 Pro", "19045", "22H2", 3803, "Windows 10 Pro 22H2, build 19045.3803"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Windows, build 0"},
      {"Windows 10 Home", "+22000", std::nullopt, 1, "Windows 11 Home, build 22000.1"},
      {"Windows 10 Home", "22x", std::nullopt, std::nullopt, "Windows 10 Home, build 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::windows_version_text(c.product, c.build, c.display, c.update), c.line);
  }
  // This machine's (Wine's) answer has the same form.
  EXPECT_NE(desktop::system_version().find(", build "), std::string::npos);
}

}  // namespace
}  // namespace melvark
