// The system faces read from a fonts folder: each file whole when it can be read, left out
// (empty) otherwise, the other one unaffected.
#include "melvark/window/gui/system_fonts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace melvark::gui {
namespace {

namespace fs = std::filesystem;
using melvark::testing::TempDir;

std::vector<unsigned char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(SystemFaces, EachFaceIsReadWholeOrLeftOut) {
  // What the folder holds under each name: a file's text, a folder (unreadable), or nothing.
  struct Case {
    const char* what;
    const char* words;   // segoeui.ttf: text, "<dir>", or nullptr
    const char* strong;  // seguisb.ttf
  };
  const Case cases[] = {
      {"both faces", "regular face", "semibold face"},
      {"Segoe UI Semibold missing", "regular face", nullptr},
      {"Segoe UI missing", nullptr, "semibold face"},
      {"neither", nullptr, nullptr},
      {"a folder where Segoe UI should be", "<dir>", "semibold face"},
      {"an empty Segoe UI file", "", "semibold face"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto put = [&](const char* name, const char* content) {
      if (content == nullptr) return;
      if (std::string(content) == "<dir>") {
        fs::create_directories(dir.path() / name);
        return;
      }
      std::ofstream(dir.path() / name, std::ios::binary) << content;
    };
    put("segoeui.ttf", c.words);
    put("seguisb.ttf", c.strong);
    const SystemFaces faces = faces_in(dir.path());
    auto want = [](const char* content) {
      return content == nullptr || std::string(content) == "<dir>" ? std::vector<unsigned char>()
                                                                    : bytes_of(content);
    };
    EXPECT_EQ(faces.words, want(c.words));
    EXPECT_EQ(faces.strong, want(c.strong));
  }
}

TEST(SystemFaces, AMissingFolderGivesNone) {
  TempDir dir;
  const SystemFaces faces = faces_in(dir.path() / "no such folder");
  EXPECT_TRUE(faces.words.empty());
  EXPECT_TRUE(faces.strong.empty());
}

}  // namespace
}  // namespace melvark::gui
