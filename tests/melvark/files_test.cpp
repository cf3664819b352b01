#include "melvark/files.h"

#include <sys/wait.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "melvark-core/audio.h"
#include "melvark-core/wav.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::TempDir;

Rendered make(std::size_t frames, uint32_t rate = 48000) {
  Rendered r;
  r.sample_rate = rate;
  r.left.resize(frames);
  r.right.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    r.left[i] = static_cast<float>(0.5 * std::sin(0.05 * i));
    r.right[i] = static_cast<float>(0.25 * std::cos(0.03 * i));
  }
  return r;
}

uint16_t be16(const std::vector<uint8_t>& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

TEST(WriteFlac, StreamInfoIsTheOnlyBlockAndStatesFixedBlocks) {
  TempDir dir;
  struct Case {
    std::size_t frames;
    std::size_t expected_bytes_at_least;
  };
  for (std::size_t frames : {0u, 100u, 10000u}) {
    std::string path = dir.file("r" + std::to_string(frames) + ".flac");
    ASSERT_TRUE(write_flac(path, make(frames), 24).ok());
    auto b = testing::read_file(path);
    ASSERT_GE(b.size(), 42u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "fLaC");
    EXPECT_EQ(b[4], 0x80) << "STREAMINFO must be the last and only metadata block";
    EXPECT_EQ(be16(b, 8), 4096);
    EXPECT_EQ(be16(b, 10), 4096);
    if (frames == 0) {
      EXPECT_EQ(b.size(), 42u);
    }
    auto back = audio::read_audio_file(path);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->left.size(), frames);
    if (testing::have_tool("flac")) {
      int status = 0;
      testing::run("flac -t -s " + path + " 2>&1", &status);
      EXPECT_EQ(status, 0) << "flac -t refuses " << path;
    }
    if (frames == 10000 && testing::have_tool("metaflac")) {
      std::string list = testing::run("metaflac --list " + path);
      EXPECT_EQ(list.find("VORBIS_COMMENT"), std::string::npos);
      EXPECT_NE(list.find("total samples: 10000"), std::string::npos) << list;
    }
  }
}

TEST(WriteFlac, SampleCodes) {
  TempDir dir;
  struct Case {
    float x;
    unsigned bits;
    float back;  // decoded value, integer / 2^(bits-1)
  };
  const Case cases[] = {
      {1.5f, 24, 8388607.0f / 8388608.0f},  {-3.0f, 24, -8388607.0f / 8388608.0f},
      {std::nanf(""), 24, 0.0f},            {0.5f, 24, 4194304.0f / 8388608.0f},
      {-0.5f, 24, -4194304.0f / 8388608.0f}, {0.5f, 16, 16384.0f / 32768.0f},
      {-0.5f, 16, -16384.0f / 32768.0f},
  };
  for (const Case& c : cases) {
    Rendered r;
    r.sample_rate = 44100;
    r.left = {c.x};
    r.right = {0.0f};
    std::string path = dir.file("s.flac");
    ASSERT_TRUE(write_flac(path, r, c.bits).ok());
    auto back = audio::read_audio_file(path);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->left.size(), 1u);
    EXPECT_EQ(back->left[0], c.back) << c.x << " at " << c.bits;
  }
}

TEST(WriteFlac, UnequalChannelsAndMissingFolder) {
  TempDir dir;
  Rendered r = make(1000);
  r.right.resize(900);
  ASSERT_TRUE(write_flac(dir.file("u.flac"), r, 24).ok());
  auto back = audio::read_audio_file(dir.file("u.flac"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->left.size(), 900u);

  auto missing = write_flac(dir.file("no/such/folder/x.flac"), r, 24);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(WriteWhole, CreatesFoldersAndReplacesAtomically) {
  TempDir dir;
  std::string target = dir.file("a/b/c.json");
  std::string first = "{\"v\": 1}";
  ASSERT_TRUE(write_whole(target, first).ok());
  auto b = testing::read_file(target);
  EXPECT_EQ(std::string(b.begin(), b.end()), first);
  ASSERT_TRUE(write_whole(target, std::string("")).ok());
  EXPECT_TRUE(testing::read_file(target).empty());
  // No part file is left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path() / "a/b")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(WavWriter, RoundTripsEachFormatAndReadsInSox) {
  TempDir dir;
  Rendered r = make(2000, 44100);
  r.left[3] = 1.5f;  // over full scale: kept in float, clamped in integers
  struct Case {
    wav::SampleFormat format;
    const char* name;
    float tolerance;
  };
  const Case cases[] = {{wav::SampleFormat::F32, "f.wav", 0.0f},
                        {wav::SampleFormat::S24, "s24.wav", 2.0f / 8388607.0f},
                        {wav::SampleFormat::S16, "s16.wav", 2.0f / 32767.0f}};
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    ASSERT_TRUE(wav::write_stereo(path, r.left, r.right, 44100, c.format).ok());
    auto back = audio::read_audio_file(path);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->left.size(), 2000u);
    EXPECT_EQ(back->sample_rate, 44100.0);
    for (std::size_t i = 0; i < 2000; ++i) {
      float want = c.format == wav::SampleFormat::F32 ? r.left[i] : std::fmin(r.left[i], 1.0f);
      ASSERT_NEAR(back->left[i], want, c.tolerance) << c.name << " " << i;
    }
    if (testing::have_tool("soxi")) {
      EXPECT_EQ(testing::run("soxi -s " + path), "2000\n") << c.name;
      EXPECT_EQ(testing::run("soxi -c " + path), "2\n") << c.name;
    }
  }
}

}  // namespace
}  // namespace melvark
