/*
 * Writes FLAC, WAV and whole text files into temporary folders and checks them by reading them
 * back, as raw bytes or through the audio reader, and with the flac and sox tools where these are
 * installed. The shared rule under test is that a target holds either its complete old contents or
 * its complete new ones, with no part file left beside it. To show this, writes are made to fail
 * half-way, dropped unfinished, aimed at a folder and run from several threads at once. FIFOs and
 * the in-place WAV writer are the cases where output reaches its target as it is produced.
 */
#include "melvark/files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "melvark-core/formats/audio.h"
#include "melvark-core/platform/replace.h"
#include "melvark-core/formats/wav.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::TempDir;

// The two channels differ in shape and size, so swapped channels would not compare equal. Both
// stay within 0.5 of zero, so integer formats have nothing to clamp unless a test changes a
// sample. Zero frames gives two empty channels.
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

// FLAC stores its header numbers with the high byte first: 0x10 0x00 reads as 4096. The caller
// must make sure that at + 1 is inside the buffer.
uint16_t be16(const std::vector<uint8_t>& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

TEST(WriteFlac, StreamInfoIsTheOnlyBlockAndStatesFixedBlocks) {
  TempDir dir;
  struct Case {
    std::size_t frames;
    std::size_t expected_bytes_at_least;
  };
  // No audio at all, less than one block, and two full blocks of 4096 with a short one of 1808
  // after them.
  for (std::size_t frames : {0u, 100u, 10000u}) {
    std::string path = dir.file("r" + std::to_string(frames) + ".flac");
    ASSERT_TRUE(write_flac(path, make(frames), 24).ok());
    auto b = testing::read_file(path);
    // 42 bytes are the 4 of the marker, 4 of the block header and 34 of STREAMINFO, so the fixed
    // offsets read below are in range.
    ASSERT_GE(b.size(), 42u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "fLaC");
    // The top bit says "last metadata block" and the lower seven give the type, 0 for STREAMINFO.
    EXPECT_EQ(b[4], 0x80) << "STREAMINFO must be the last and only metadata block";
    // The smallest and largest block size are both stated as 4096 even for 100 frames, because a
    // short last block does not count towards the minimum.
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
  // Values past full scale are clamped to the same size on both sides, so -3.0 gives -8388607 and
  // not -8388608. NaN becomes silence.
  const Case cases[] = {
      {1.5f, 24, 8388607.0f / 8388608.0f},
      {-3.0f, 24, -8388607.0f / 8388608.0f},
      {std::nanf(""), 24, 0.0f},
      {0.5f, 24, 4194304.0f / 8388608.0f},
      {-0.5f, 24, -4194304.0f / 8388608.0f},
      {0.5f, 16, 16384.0f / 32768.0f},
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
    // An exact comparison is right here: an integer of at most 24 bits divided by a power of two
    // fits a float without rounding.
    EXPECT_EQ(back->left[0], c.back) << c.x << " at " << c.bits;
  }
}

TEST(WriteFlac, UnequalChannelsAndMissingFolder) {
  TempDir dir;
  Rendered r = make(1000);
  // With 1000 left and 900 right samples the file ends with the shorter channel.
  r.right.resize(900);
  ASSERT_TRUE(write_flac(dir.file("u.flac"), r, 24).ok());
  auto back = audio::read_audio_file(dir.file("u.flac"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->left.size(), 900u);

  // Unlike write_whole below, write_flac does not create missing folders, and it passes on the
  // system's own error text.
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
  // An empty text is a valid write: it must leave an empty file, not the earlier contents.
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
  // Float samples must come back bit for bit the same value, while the integer formats may be off
  // by up to two steps of their scale.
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
      // Only sample 3 reaches the upper clamp, where 1.5 comes back as 1.0 from the integer
      // formats. No sample goes below -1, so there is no lower bound here.
      float want = c.format == wav::SampleFormat::F32 ? r.left[i] : std::fmin(r.left[i], 1.0f);
      ASSERT_NEAR(back->left[i], want, c.tolerance) << c.name << " " << i;
    }
    if (testing::have_tool("soxi")) {
      EXPECT_EQ(testing::run("soxi -s " + path), "2000\n") << c.name;
      EXPECT_EQ(testing::run("soxi -c " + path), "2\n") << c.name;
    }
  }
}

// The names in a folder.
std::set<std::string> listing(const std::filesystem::path& dir) {
  // A set, because the order in which a folder is iterated is unspecified. Subfolders are listed
  // by name but not entered.
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Writes fail with "File too large" beyond `bytes` while this lives (root ignores permissions,
// so this is how a test makes a write fail half-way).
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first, since by default it ends the process; ignored, it lets the write
  // fail with an error instead. Only the soft limit is lowered, so the destructor may raise it
  // again without privileges. Both settings hold for the whole process, threads included.
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back up before the signal does. In the other order a write in between could
  // still end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

TEST(AudioWrites, AFailedWriteKeepsTheOldFileAndLeavesNoPart) {
  TempDir dir;
  // As stereo floats this is 200000 * 2 * 4 = 1600000 bytes, far past the limit of 4096, so the
  // failure comes after writing has begun.
  const Rendered big = make(200000);
  const std::string flac = dir.file("song.flac");
  const std::string wav = dir.file("song.wav");
  const std::string json = dir.file("settings.json");
  ASSERT_TRUE(write_flac(flac, make(100), 24).ok());
  ASSERT_TRUE(
      wav::write_stereo(wav, make(100).left, make(100).right, 48000, wav::SampleFormat::S16).ok());
  ASSERT_TRUE(write_whole(json, std::string("old")).ok());
  const auto flac_before = testing::read_file(flac);
  const auto wav_before = testing::read_file(wav);
  const std::string large_text(100000, 'x');
  {
    FileSizeLimit limit(4096);
    auto f = write_flac(flac, big, 24);
    auto w = wav::write_stereo(wav, big.left, big.right, 48000, wav::SampleFormat::F32);
    auto j = write_whole(json, large_text);
    EXPECT_FALSE(f.ok());
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(j.ok());
    if (!w.ok()) {
      EXPECT_EQ(w.error(), "File too large");
    }
    if (!f.ok()) {
      EXPECT_EQ(f.error(), "File too large");
    }
  }
  EXPECT_EQ(testing::read_file(flac), flac_before);
  EXPECT_EQ(testing::read_file(wav), wav_before);
  auto j = testing::read_file(json);
  EXPECT_EQ(std::string(j.begin(), j.end()), "old");
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"song.flac", "song.wav", "settings.json"}));

  // A writer dropped before it finished leaves nothing; a target that is a folder is refused
  // and its part file removed.
  {
    // The writer goes out of scope without finish(), and the listing further down shows that
    // neither dropped.wav nor a part file remains.
    auto w = wav::Writer::create(dir.file("dropped.wav"), 2, 48000, wav::SampleFormat::F32);
    ASSERT_TRUE(w.ok());
    std::vector<float> frames(64, 0.25f);
    ASSERT_TRUE(w->write(frames).ok());
  }
  std::filesystem::create_directory(dir.path() / "folder.flac");
  auto to_folder = write_flac(dir.file("folder.flac"), make(100), 24);
  ASSERT_FALSE(to_folder.ok());
  EXPECT_EQ(to_folder.error(), "it is a folder");
  auto whole_to_folder = write_whole(dir.file("folder.flac"), std::string("x"));
  ASSERT_FALSE(whole_to_folder.ok());
  EXPECT_EQ(whole_to_folder.error(), "it is a folder");
  // The WAV writer refuses a folder already at create, before it is given any samples.
  auto wav_to_folder =
      wav::Writer::create(dir.file("folder.flac"), 2, 48000, wav::SampleFormat::F32);
  ASSERT_FALSE(wav_to_folder.ok());
  EXPECT_EQ(wav_to_folder.error(), "it is a folder");
  EXPECT_EQ(listing(dir.path()),
            (std::set<std::string>{"song.flac", "song.wav", "settings.json", "folder.flac"}));
}

// FLAC is encoded as it is written, its STREAMINFO completed at the end: a FIFO, which cannot
// be gone back over, gets the same bytes as a file, whole blocks, a short last block or none.
TEST(WriteFlac, AFifoGetsTheBytesAFileGets) {
  TempDir dir;
  // 3 * 4096 ends exactly on a block, while 10000 leaves a short last block of 1808 frames.
  for (std::size_t frames : {0u, 100u, 3u * 4096u, 10000u}) {
    const std::string file = dir.file("f.flac");
    ASSERT_TRUE(write_flac(file, make(frames), 16).ok());
    const std::string fifo = dir.file("pipe.flac");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> piped;
    // Opening a FIFO for writing waits until someone opens it for reading, and a pipe holds only a
    // limited amount, so the reader has to run beside the writer. It must be joined before piped
    // is looked at.
    std::thread reader([&] { piped = testing::read_file(fifo); });
    auto written = write_flac(fifo, make(frames), 16);
    reader.join();
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(piped, testing::read_file(file)) << frames;
    // mkfifo fails on a name that exists, so each round has to clear it for the next.
    std::filesystem::remove(fifo);
  }
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"f.flac"}));
}

TEST(AudioWrites, AnInPlaceWriterIsReadableWhileItGrows) {
  TempDir dir;
  const std::string path = dir.file("tap.wav");
  // Samples are interleaved, left first, so the four floats make two frames. After refresh() the
  // file must read as a complete WAV of the frames so far, and later writes must carry on after
  // them: two frames part-way, four at the end.
  auto w = wav::Writer::create_in_place(path, 2, 48000, wav::SampleFormat::S16);
  ASSERT_TRUE(w.ok());
  const std::vector<float> frames = {0.5f, -0.5f, 0.25f, -0.25f};
  ASSERT_TRUE(w->write(frames).ok());
  ASSERT_TRUE(w->refresh().ok());
  auto partway = audio::read_audio_file(path);
  ASSERT_TRUE(partway.ok()) << partway.error();
  EXPECT_EQ(partway->left, (std::vector<float>{0.5f, 0.25f}));
  ASSERT_TRUE(w->write(frames).ok());
  ASSERT_TRUE(w->finish().ok());
  auto whole = audio::read_audio_file(path);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->right, (std::vector<float>{-0.5f, -0.25f, -0.5f, -0.25f}));
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"tap.wav"}));
}

TEST(AudioWrites, WritesOfOneTargetNeverShareAPartFile) {
  EXPECT_NE(platform::part_path("x.wav"), platform::part_path("x.wav"));
  TempDir dir;
  const std::string target = dir.file("same.json");
  std::vector<std::string> texts;
  // Each text has its own letter and its own length, 50000 to 50003, so a mixture or a cut-off
  // text matches none of them.
  for (int t = 0; t < 4; ++t) texts.push_back(std::string(50000 + t, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!write_whole(target, texts[t]).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Which thread writes last is left open. The file only has to equal one of the four texts
  // completely.
  auto b = testing::read_file(target);
  std::string got(b.begin(), b.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end()) << "a mixed file";
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"same.json"}));
}

}  // namespace
}  // namespace melvark
