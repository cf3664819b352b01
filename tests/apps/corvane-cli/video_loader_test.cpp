// The console program starts without the video maker's libraries and loads them from its module
// when a video is asked for.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark {
namespace {

std::filesystem::path built_folder() {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return std::filesystem::path(self).parent_path().parent_path() / "apps" / "corvane-cli";
}

TEST(VideoModule, TheProgramNeedsNoEncoderUntilAVideoIsMade) {
  const std::filesystem::path folder = built_folder();
  const std::string tool = (folder / "corvane-cli").string();
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "corvane-cli not built in this folder";
  // What the loader maps at start, as ldd lists it.
  const std::string at_start = testing::run("LD_TRACE_LOADED_OBJECTS=1 " + tool);
  EXPECT_NE(at_start.find("libc.so"), std::string::npos) << at_start;
  for (const char* encoder : {"libavcodec", "libavformat", "libx264", "libswscale"}) {
    EXPECT_EQ(at_start.find(encoder), std::string::npos) << encoder << " in\n" << at_start;
  }
  // The module itself carries them, and a video command reaches its run there: the MIDI check
  // is the run's first step.
  const std::string module = (folder / "corvane-cli-video.so").string();
  ASSERT_TRUE(std::filesystem::exists(module));
  EXPECT_NE(testing::run("ldd " + module).find("libavcodec"), std::string::npos);
  int status = 0;
  const std::string said =
      testing::run(tool + " video /no/such/song.mid -o /no/such/video.mp4 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2) << said;
  EXPECT_NE(said.find("/no/such/song.mid"), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot load"), std::string::npos) << said;
}

// Without its module beside it, the program still runs every other command, and a video
// command says which file it could not load.
TEST(VideoModule, AMissingModuleIsNamed) {
  const std::filesystem::path folder = built_folder();
  if (!std::filesystem::exists(folder / "corvane-cli")) GTEST_SKIP() << "corvane-cli not built";
  testing::TempDir dir;
  const std::filesystem::path copy = dir.path() / "corvane-cli";
  std::filesystem::copy_file(folder / "corvane-cli", copy);
  int status = 0;
  testing::run(copy.string() + " presets >/dev/null 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string said =
      testing::run(copy.string() + " video song.mid -o video.mp4 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2) << said;
  EXPECT_EQ(said.rfind("error: cannot load " + (dir.path() / "corvane-cli-video.so").string() + ": ",
                       0),
            0u)
      << said;
}

}  // namespace
}  // namespace melvark
