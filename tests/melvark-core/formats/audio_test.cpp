/*
 * Checks how sound files become stereo floats: WAV and FLAC decoding, folding of channels,
 * block-by-block streaming, the exact wording of errors, and resampling on load. WAV files built
 * byte by byte in wav_bytes drive the parser tests, while sox writes the longer files, and the
 * tests that need it are skipped where it is not installed. Several tests damage a good file at
 * fixed offsets, so the layout wav_bytes produces must not change without them. Files go into a
 * TempDir made by each test that needs one, and streamed blocks are compared with the whole-file
 * decode.
 */
#include "melvark-core/formats/audio.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <span>
#include <vector>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "melvark-core/formats/wav.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::TempDir;

// A minimal WAV file: plain 16-byte PCM/float chunk (or 40-byte extensible) and a data chunk.
std::vector<uint8_t> wav_bytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                               uint16_t container_bytes, const std::vector<uint8_t>& data,
                               uint16_t valid_bits = 0, uint16_t sub_tag = 1) {
  // The parts have fixed places: 12 bytes of RIFF header, 12 of LIST chunk, then the fmt header at
  // 24 and its body at 32. With a plain 16-byte fmt body the data header starts at 48 and the
  // samples at 56.
  std::vector<uint8_t> b;
  auto p16 = [&](uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
  };
  auto p32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
  };
  auto tag4 = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
  };
  // 0xFFFE marks the extensible format, whose real sample type is in sub_tag; valid_bits and
  // sub_tag are written only in that case.
  const bool ext = tag == 0xFFFE;
  tag4("RIFF");
  // The RIFF length stays 0 even in the files that must decode, so the reader cannot rely on it.
  p32(0);
  tag4("WAVE");
  tag4("LIST");  // an unknown chunk to skip
  // The odd length is deliberate: chunks are padded to an even size, so four bytes follow a length
  // of 3. A reader that skipped only three would look for the fmt chunk one byte too early.
  p32(3);
  b.insert(b.end(), {'a', 'b', 'c', 0});
  tag4("fmt ");
  p32(ext ? 40 : 16);
  p16(tag);
  p16(channels);
  p32(rate);
  // Bytes per frame come from the container, not from the valid bits: stereo in 4-byte containers
  // gives 8, even with 24 valid bits.
  const uint16_t align = channels * container_bytes;
  p32(rate * align);
  p16(align);
  p16(bits);
  if (ext) {
    // 22 counts the extension bytes that follow: 2 of valid bits, 4 of channel mask and 16 of
    // subformat. With these two length bytes and the plain 16 the chunk reaches its 40.
    p16(22);
    p16(valid_bits);
    p32(3);
    p16(sub_tag);
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 14);
  }
  tag4("data");
  // The data chunk comes last and gets no padding, so a test can find its length field by counting
  // back from the end of the file.
  p32(static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(WavRead, SampleScalingByWidth) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<float> expected;  // interleaved stereo after folding
  };
  // Integers are divided by half their range: 0x7FFF gives 32767 / 32768, and unsigned 8-bit 255
  // gives (255 - 128) / 128 = 0.9921875. In the extensible case the sample is the low three bytes,
  // and the 0x55 above them must have no effect. A mono sample appears twice, once for each side.
  const Case cases[] = {
      {"16-bit extremes (mono doubled)",
       wav_bytes(1, 1, 8000, 16, 2, {0x00, 0x80, 0xFF, 0x7F}),
       {-1.0f, -1.0f, 0.999969482421875f, 0.999969482421875f}},
      {"24-bit max",
       wav_bytes(1, 2, 8000, 24, 3, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}),
       {0.99999988079071044921875f, -1.0f}},
      {"8-bit unsigned centred", wav_bytes(1, 2, 8000, 8, 1, {0, 255}), {-1.0f, 0.9921875f}},
      {"24 valid bits in a 4-byte extensible container",
       wav_bytes(0xFFFE, 2, 8000, 32, 4, {0xFF, 0xFF, 0x7F, 0x55, 0x00, 0x00, 0x80, 0x00}, 24, 1),
       {0.99999988079071044921875f, -1.0f}},
      {"32-bit float taken as is",
       [] {
         std::vector<uint8_t> d(8);
         // 1.5 lies beyond full scale, so it shows that float samples are not clipped.
         float a = 1.5f, b = -0.25f;
         std::memcpy(d.data(), &a, 4);
         std::memcpy(d.data() + 4, &b, 4);
         return wav_bytes(3, 2, 8000, 32, 4, d);
       }(),
       {1.5f, -0.25f}},
      {"chunks after the data chunk are not read as samples",
       [] {
         // The samples are 0x4000 and 0xC000, that is 16384 and -16384 over 32768. Reading on into
         // the LIST chunk would add more values to them.
         auto f = wav_bytes(1, 2, 8000, 16, 2, {0x00, 0x40, 0x00, 0xC0});
         f.insert(f.end(), {'L', 'I', 'S', 'T', 2, 0, 0, 0, 'x', 'y'});
         return f;
       }(),
       {0.5f, -0.5f}},
  };
  for (const Case& c : cases) {
    auto r = audio::wav(c.file);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    // Exact comparison works because the scale factors are powers of two and 24-bit values fit a
    // float's precision.
    EXPECT_EQ(r->samples, c.expected) << c.name;
  }
}

TEST(WavRead, StructuralFaultsGiveTheReadersReasons) {
  // A stereo 16-bit file with one silent frame. The copies below each break one thing in it; in
  // the fmt body the format tag is at byte 32 and the channel count at 34, and changing the low
  // byte is enough because the high byte is 0.
  auto good = wav_bytes(1, 2, 8000, 16, 2, {0, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* message;
  };
  auto zero_channels = good;
  zero_channels[34] = 0;  // channel count of the fmt chunk
  auto bad_tag = good;
  bad_tag[32] = 2;  // ADPCM
  auto no_wave = good;
  no_wave[8] = 'X';
  std::vector<uint8_t> data_first = {'R', 'I', 'F', 'F', 0,   0,   0, 0, 'W', 'A',
                                     'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0,   0};
  // The cut at 30 bytes falls inside the fmt chunk's length field, bytes 28 to 31. Two data bytes
  // are one 16-bit sample where stereo needs two, and three bytes are one and a half samples.
  const Case cases[] = {
      {"zero channels", zero_channels, "Ill-formed WAVE file: file contains zero channels"},
      {"unsupported tag", bad_tag, "The wave format of the file is not supported."},
      {"not WAVE", no_wave, "Ill-formed WAVE file: no WAVE tag found"},
      {"data before fmt", data_first, "Ill-formed WAVE file: missing fmt chunk"},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + 30),
       "Failed to read enough bytes."},
      {"odd sample count for stereo", wav_bytes(1, 2, 8000, 16, 2, {0, 0}),
       "Ill-formed WAVE file: invalid data chunk length"},
      {"data not whole samples", wav_bytes(1, 1, 8000, 16, 2, {0, 0, 0}),
       "Ill-formed WAVE file: data chunk length is not a multiple of sample size"},
      {"64-bit float inside extensible",
       wav_bytes(0xFFFE, 1, 8000, 64, 8, std::vector<uint8_t>(16, 0), 64, 3),
       "The wave format of the file is not supported."},
      {"data chunk longer than the file",
       [] {
         auto f = wav_bytes(1, 2, 8000, 16, 2, {0x00, 0x40, 0x00, 0xC0, 0x00, 0x40, 0x00, 0xC0});
         // The last 12 bytes are the 4-byte data length and 8 bytes of samples, so this changes
         // the length's low byte from 8 to 240.
         f[f.size() - 12] = 0xF0;  // data length claims far more
         return f;
       }(),
       "Ill-formed WAVE file: the data chunk runs past the end of the file (truncated)"},
  };
  for (const Case& c : cases) {
    auto r = audio::wav(c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

TEST(AudioStereo, FoldsEveryLayout) {
  // No samples and no channels both give an empty result, so a channel count of 0 is accepted and
  // not divided by.
  EXPECT_TRUE(audio::stereo({}, 2).empty());
  EXPECT_TRUE(audio::stereo(std::vector<float>{1, 2}, 0).empty());
  EXPECT_EQ(audio::stereo(std::vector<float>{1, 2}, 1), (std::vector<float>{1, 1, 2, 2}));
  // Only the first two channels are kept: 1, 2, 3 and 4, 5, 6 give 1, 2 and 4, 5. The last frame
  // holds the 7 alone, which cannot make a pair and is dropped.
  EXPECT_EQ(audio::stereo(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, 3),
            (std::vector<float>{1, 2, 4, 5, 7}).size() == 5 ? (std::vector<float>{1, 2, 4, 5})
                                                            : std::vector<float>{});
  // A trailing incomplete frame of two samples still gives its pair.
  EXPECT_EQ(audio::stereo(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, 3),
            (std::vector<float>{1, 2, 4, 5, 7, 8}));
}

TEST(AudioDecode, RecognisesFormatsByTheirFirstBytes) {
  TempDir dir;
  // Three bytes are too few for either format's four-byte mark, so this covers a file that ends
  // before it can be recognised.
  testing::write_file(dir.file("three"), {'R', 'I', 'F'});
  testing::write_file(dir.file("id3.mp3"), {'I', 'D', '3', 4, 0, 0, 0, 0});
  for (const char* name : {"three", "id3.mp3"}) {
    auto r = audio::decode(dir.file(name));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), dir.file(name) + ": neither a FLAC nor a WAV file");
  }
  // A file that cannot be opened is reported with the system's own reason, not as an unknown
  // format.
  auto missing = audio::decode(dir.file("nope.wav"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), dir.file("nope.wav") + ": No such file or directory");
}

TEST(AudioDecode, ReadsWhatSoxWrites) {
  if (!testing::have_tool("sox")) GTEST_SKIP() << "sox not installed";
  TempDir dir;
  struct Case {
    const char* args;
    const char* name;
    int channels;
    double rate;
  };
  const Case cases[] = {
      {"-r 44100 -c 6 -b 16", "six.wav", 6, 44100},
      {"-r 48000 -c 1 -b 24", "mono24.wav", 1, 48000},
      {"-r 22050 -c 2 -e floating-point -b 32", "float.wav", 2, 22050},
      {"-r 44100 -c 2 -b 16", "s16.flac", 2, 44100},
      {"-r 96000 -c 1 -b 24", "mono.flac", 1, 96000},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    // Six tones are listed so that each of up to six channels can have its own; left and right
    // then differ at 1000 and 300 Hz.
    std::string cmd = std::string("sox -n ") + c.args + " " + path +
                      " synth 0.5 sine 1000 sine 300 sine 50 sine 70 sine 90 sine 110 vol 0.5";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto r = audio::read_audio_file(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->sample_rate, c.rate) << c.name;
    ASSERT_EQ(r->left.size(), static_cast<std::size_t>(0.5 * c.rate)) << c.name;
    // The first channel is a 1 kHz sine at half scale; the second differs unless mono.
    double peak = 0;
    for (float x : r->left) peak = std::max(peak, std::fabs(static_cast<double>(x)));
    // The tolerance is needed because samples need not fall on the crest of the sine: at 22050 Hz
    // there are only about 22 in a cycle.
    EXPECT_NEAR(peak, 0.5, 0.05) << c.name;
    // Also checks the reverse: a mono file must give two equal sides, and any other must not.
    EXPECT_EQ(r->left == r->right, c.channels == 1) << c.name;
  }
}

// Where the FLAC stream's frames begin: after the last metadata block.
std::size_t first_frame(const std::vector<uint8_t>& bytes) {
  // Starts after the 4-byte stream mark. Each metadata block has a flag byte, whose top bit marks
  // the last block, and a 3-byte big-endian length. With only the 34-byte STREAMINFO block the
  // result is 4 + 4 + 34 = 42. The stream must be intact, since the walk follows these lengths
  // until it meets that flag.
  std::size_t pos = 4;
  bool last = false;
  while (!last) {
    last = bytes[pos] & 0x80;
    pos += 4 + ((bytes[pos + 1] << 16) | (bytes[pos + 2] << 8) | bytes[pos + 3]);
  }
  return pos;
}

TEST(AudioDecode, DamagedTruncatedAndRatelessFilesFailNamingTheFile) {
  if (!testing::have_tool("sox")) GTEST_SKIP() << "sox not installed";
  TempDir dir;
  const std::string flac_path = dir.file("tone.flac");
  const std::string wav_path = dir.file("tone.wav");
  for (const std::string& p : {flac_path, wav_path}) {
    ASSERT_EQ(
        std::system(("sox -D -n -r 44100 -c 2 -b 16 " + p + " synth 2 sine 440 vol 0.5").c_str()),
        0);
  }
  const auto flac_bytes = testing::read_file(flac_path);
  const auto wav_bytes_ = testing::read_file(wav_path);
  auto whole = audio::flac(flac_bytes);
  ASSERT_TRUE(whole.ok()) << whole.error();
  // 2 s at 44100 Hz is 88200 frames of two interleaved samples.
  EXPECT_EQ(whole->samples.size(), 2u * 88200u);

  const std::size_t frames_at = first_frame(flac_bytes);
  auto damaged_middle = flac_bytes;
  // XOR with a value other than zero changes every byte it touches, whatever the byte was; writing
  // a constant could leave some as they were.
  for (std::size_t i = flac_bytes.size() / 2; i < flac_bytes.size() / 2 + 64; ++i) {
    damaged_middle[i] ^= 0x5A;
  }
  auto damaged_first = flac_bytes;
  // Starting 20 bytes in leaves the frame's header whole, as that takes at most 16 bytes, and hits
  // the coded sound behind it.
  for (std::size_t i = frames_at + 20; i < frames_at + 200; ++i) damaged_first[i] ^= 0x5A;
  // Well formed apart from its rate, so it must be refused by a check on the rate and not by the
  // chunk parser.
  auto rate_zero = wav_bytes(1, 2, 0, 16, 2, {0, 0, 0, 0});

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason_starts;
  };
  const Case cases[] = {
      {"flac cut in the middle of its frames",
       std::vector<uint8_t>(flac_bytes.begin(), flac_bytes.begin() + flac_bytes.size() / 2),
       "Ill-formed FLAC stream: "},
      // Damage reads as a bad frame or as a stream the decoder cannot parse: any reason will do.
      {"flac damaged after its first frames", damaged_middle, ""},
      {"flac damaged in its first frame", damaged_first, ""},
      {"flac without frames",
       std::vector<uint8_t>(flac_bytes.begin(), flac_bytes.begin() + frames_at),
       "Ill-formed FLAC stream: "},
      {"wav cut in its data",
       std::vector<uint8_t>(wav_bytes_.begin(), wav_bytes_.begin() + wav_bytes_.size() / 2),
       "Ill-formed WAVE file: the data chunk runs past the end"},
      {"wav with a sample rate of 0", rate_zero, "the sample rate is 0 Hz"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("case.bin");
    testing::write_file(path, c.bytes);
    // Both ways of loading must report the same failure in the same form; load_audio must not
    // reach resampling with a rate of 0.
    for (int how = 0; how < 2; ++how) {
      Result<audio::Channels> r =
          how == 0 ? audio::read_audio_file(path) : audio::load_audio(path, 48000);
      ASSERT_FALSE(r.ok()) << c.name;
      // The file is named once, at the front.
      EXPECT_EQ(r.error().rfind(path + ": " + c.reason_starts, 0), 0u)
          << c.name << ": " << r.error();
      // The prefix is the path and two characters, so a longer text means that a reason follows.
      // This matters for the damaged files, whose expected start is empty.
      EXPECT_GT(r.error().size(), path.size() + 2) << c.name;
      // Searching from index 1 passes over the path at the front and finds a second one, as would
      // appear if two layers each added it.
      EXPECT_EQ(r.error().find(path, 1), std::string::npos) << r.error();
    }
  }
}

TEST(AudioStream, BlocksMakeTheDecodedSoundAndOnlyRegularFilesAreRead) {
  if (!testing::have_tool("sox")) GTEST_SKIP() << "sox not installed";
  TempDir dir;
  struct Case {
    const char* name;
    const char* args;
  };
  const Case cases[] = {{"mono.flac", "-c 1 -b 16"},
                        {"three.flac", "-c 3 -b 24"},
                        {"stereo.wav", "-c 2 -b 16"},
                        {"float.wav", "-c 2 -e floating-point -b 32"},
                        {"long.wav", "-c 1 -b 24"}};
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    // Long enough for more than one block of each reader.
    const double seconds = std::string(c.name) == "long.wav" ? 4.0 : 2.0;
    ASSERT_EQ(std::system(fmt::format("sox -D -n -r 44100 {} {} synth {} sine 440 vol 0.5", c.args,
                                      path, seconds)
                              .c_str()),
              0);
    // The whole-file decode is the reference that the streamed blocks are compared with.
    Result<audio::Interleaved> whole = audio::decode(path);
    ASSERT_TRUE(whole.ok()) << whole.error();
    std::vector<float> streamed;
    uint32_t rate = 0;
    std::size_t blocks = 0;
    Status s = audio::stream(path, {[&](uint32_t r) { rate = r; },
                                    [&](std::span<const float> l, std::span<const float> r) {
                                      // A failed ASSERT in here leaves only this callback, not the
                                      // test; the failure is still recorded.
                                      ASSERT_EQ(l.size(), r.size());
                                      ++blocks;
                                      for (std::size_t i = 0; i < l.size(); ++i) {
                                        streamed.push_back(l[i]);
                                        streamed.push_back(r[i]);
                                      }
                                    }});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(rate, 44100u) << c.name;
    // Exact equality: where the blocks are cut must not lose, repeat or alter a sample.
    EXPECT_EQ(streamed, whole->samples) << c.name;
    // With a single block the comparison would say nothing about the joins between blocks.
    EXPECT_GT(blocks, 1u) << c.name;
  }

  // A device or a FIFO is refused before a byte is read (/dev/zero would never end).
  const std::string fifo = dir.file("fifo.wav");
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait forever;
  // the file type has to be checked first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    Result<audio::Channels> r = audio::read_audio_file(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), path + ": not a regular file");
  }
}

TEST(AudioStream, FlacFramesBeyondStreaminfosCountStopTheRead) {
  // A damaged count (or damaged frames) must not decode into more than the stream promises.
  if (!testing::have_tool("sox")) GTEST_SKIP() << "sox not installed";
  TempDir dir;
  const std::string path = dir.file("tone.flac");
  ASSERT_EQ(std::system(("sox -D -n -r 8000 -c 1 -b 16 " + path + " synth 2 sine 440").c_str()), 0);
  std::vector<uint8_t> bytes = testing::read_file(path);
  // The patch reaches byte 25. The high 4 bits of byte 21 belong to the sample width and must
  // survive, hence the mask. The file really holds 2 × 8000 = 16000 samples, so a count of 1000 is
  // passed early in the stream.
  ASSERT_GT(bytes.size(), 26u);
  // STREAMINFO's 36-bit sample count: the low 4 bits of byte 21 and bytes 22 to 25.
  bytes[21] &= 0xF0;
  bytes[22] = 0;
  bytes[23] = 0;
  bytes[24] = 0x03;
  bytes[25] = 0xE8;  // 1000
  std::size_t frames = 0;
  Status s = audio::stream(bytes, {[](uint32_t) {},
                                   [&](std::span<const float> l, std::span<const float>) {
                                     frames += l.size();
                                   }});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "Ill-formed FLAC stream: more than the 1000 samples per channel its STREAMINFO gives");
  // Blocks may have been handed over before the error, but together they must not exceed the
  // promised count.
  EXPECT_LE(frames, 1000u);
}

TEST(LoadAudio, ResampledLengthsAndIdentity) {
  TempDir dir;
  struct Case {
    uint32_t from, to;
    std::size_t frames, expected;
  };
  // The expected lengths fit floor((frames - 3) × to / from) + 1, and 0 below three frames. For
  // the first row, 44097 × 48000 / 44100 = 47996.7, which gives 47997; three frames give exactly
  // 1.
  const Case cases[] = {
      {44100, 48000, 44100, 48000 - 3},
      {48000, 44100, 48000, 44100 - 2},
      {96000, 48000, 96000, 48000 - 1},
      {44100, 48000, 3, 1},
      {44100, 48000, 2, 0},
      {48000, 44100, 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> left(c.frames), right(c.frames);
    for (std::size_t i = 0; i < c.frames; ++i) {
      // A moving left side against a constant right one would show the two being swapped.
      left[i] = static_cast<float>(std::sin(0.01 * i)) * 0.5f;
      right[i] = 0.25f;
    }
    std::string path = dir.file("f.wav");
    // Written as 32-bit float so that nothing is lost to rounding on disk and the samples can be
    // compared exactly below.
    ASSERT_TRUE(wav::write_stereo(path, left, right, c.from, wav::SampleFormat::F32).ok());
    auto r = audio::load_audio(path, c.to);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->left.size(), c.expected) << c.from << "->" << c.to << " " << c.frames;
    if (c.expected == 1) {
      // The single output frame lies exactly on the first input frame, so it must come through
      // unchanged.
      EXPECT_EQ(r->left[0], left[0]);
    }
    // At the file's own rate nothing may be resampled: the samples return exactly, including the
    // one- and two-frame files that resampling would leave empty.
    auto same = audio::load_audio(path, c.from);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->left, left);
    EXPECT_EQ(same->right, right);
  }
}

}  // namespace
}  // namespace melvark
