// The console tool's `video` command end to end: real videos of an example song, checked with
// ffprobe. Slow (tens of seconds of encoding), so it runs with the slow tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "console.h"
#include "melvark/video/video_probe.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::cli;
using testing::TempDir;

const std::string kScale = std::string(MELVARK_SOURCE_DIR) + "/examples/scale.mid";

TEST(VideoCommand, MakesVideosThatPassTheProbeAndSaysSo) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  TempDir dir;
  const std::string picture = dir.file("picture.png");
  testing::run("ffmpeg -nostdin -v error -f lavfi -i color=c=0x3060c0:s=96x64 -frames:v 1 '" +
               picture + "'");
  ASSERT_TRUE(std::filesystem::exists(picture));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string width, height;
  };
  const std::string out = dir.file("song.mp4");
  const Case cases[] = {
      {"tall, the defaults", {}, "1080", "1920"},
      {"wide, with a picture and a theme, over the first",
       {"--landscape", "--picture", picture, "--theme", "Warm", "--picture-look", "Blurred and Dimmed"},
       "1920", "1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"video", kScale, "-o", out, "-q", "draft"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const bool existed = std::filesystem::exists(out);
    const testing::Console got = cli(words);
    ASSERT_EQ(got.code, 0) << got.err;
    // "{output} ({length} s, made in {seconds} s): {level report}"
    EXPECT_EQ(got.out.rfind(out + " (", 0), 0u) << got.out;
    EXPECT_NE(got.out.find(" s, made in "), std::string::npos) << got.out;
    EXPECT_NE(got.out.find(" s): -14.0 LUFS"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.back(), '\n');
    EXPECT_EQ(got.err.find("replaced") != std::string::npos, existed)
        << "replacing a file is said, never silent: " << got.err;
    auto v = testing::probe(out, "v:0", "codec_name,width,height,r_frame_rate");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["width"], c.width);
    EXPECT_EQ(v["height"], c.height);
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    auto a = testing::probe(out, "a:0", "codec_name,sample_rate,channels");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["channels"], "2");
  }
  // Only the video and the picture: the maker's file took the output's name.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"picture.png", "song.mp4"}));
}

}  // namespace
}  // namespace melvark
