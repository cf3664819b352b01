/*
 * Checks the picture and sound steps of video making, from single pixels up to finished MP4 files.
 * The colour and blend tests compare output bytes with formulas written out here, so they need no
 * outside tools. The encoding tests pass a painter callback and a sound through the encoder into a
 * part file, and many then move its index to the front and read the result back with ffprobe and
 * ffmpeg. Their expected numbers share one timing model: 30 pictures a second, 48000 stereo frames
 * a second (1600 for each picture), and one lead picture before the song's time 0.
 */
#include "melvark/video/encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "melvark/platform/file_system.h"
#include "melvark/video/mp4_index.h"
#include "test_util.h"
#include "video_probe.h"

namespace melvark {
namespace {

using make::Encoded;
using testing::probe;
using testing::run;
using testing::TempDir;

// ---- RGB to NV12
// ----------------------------------------------------------------------------------

// BT.709 limited range in floating point: the oracle the integer converter must meet within one
// step.
struct Ycc {
  // Left unrounded, so a comparison within 1 measures the integer converter's own error and not a
  // second rounding made here.
  double y, cb, cr;
};
Ycc bt709(double r, double g, double b) {
  // The three weights add up to 1, so a grey keeps its value as y and both colour differences
  // become 0, which puts Cb and Cr at 128.
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;  // 0..255
  // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), the largest possible differences
  // doubled. Pure blue has b - y = 255 * 0.9278, which gives 0.5 after both divisions, so Cb = 128
  // + 112 = 240, the top of the range.
  return {16 + 219 * y / 255, 128 + 224 * (b - y) / 255 / 1.8556,
          128 + 224 * (r - y) / 255 / 1.5748};
}

TEST(Nv12, KnownColoursMeetTheFloatingPointFormula) {
  struct Case {
    const char* name;
    Rgb colour;
    int y, cb, cr;  // exact where the edge cases name them, else -1: the oracle within 1
  };
  const Case cases[] = {
      {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {255, 0, 0}, -1, -1, -1},
      {"green", {0, 255, 0}, -1, -1, -1},
      {"blue reaches the top of chroma", {0, 0, 255}, -1, 240, -1},
      {"red reaches the top of Cr", {255, 0, 0}, -1, -1, 240},
      {"mid grey", {128, 128, 128}, -1, 128, 128},
      {"a warm tone", {230, 140, 60}, -1, -1, -1},
  };
  for (const Case& c : cases) {
    const Picture p = Picture::make(2, 2, c.colour);
    // A 2 x 2 picture takes six bytes: four of luma, then one Cb and one Cr shared by the whole
    // block.
    std::vector<uint8_t> out(6);
    make::rgb_to_nv12(p, out);
    const Ycc want = bt709(c.colour.r, c.colour.g, c.colour.b);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], out[0]) << c.name;
    EXPECT_NEAR(out[0], want.y, 1.0) << c.name;
    EXPECT_NEAR(out[4], want.cb, 1.0) << c.name;
    EXPECT_NEAR(out[5], want.cr, 1.0) << c.name;
    // The exact checks come on top of the oracle's, because a tolerance of 1 would let white reach
    // 236 or blue's Cb reach 241, outside the limited range.
    if (c.y >= 0) {
      EXPECT_EQ(out[0], c.y) << c.name;
    }
    if (c.cb >= 0) {
      EXPECT_EQ(out[4], c.cb) << c.name;
    }
    if (c.cr >= 0) {
      EXPECT_EQ(out[5], c.cr) << c.name;
    }
  }
}

TEST(Nv12, PlanesAndBlocksAreLaidOutInOrder) {
  // 4 x 4: left half red, right half blue, the bottom-right block mixed half and half.
  Picture p = Picture::make(4, 4, Rgb{255, 0, 0});
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t x = 2; x < 4; ++x) p.set(x, y, Rgb{0, 0, 255});
  // Row 2 turns red again while row 3 stays blue, so the last block holds two red and two blue
  // pixels and its mean is (127.5, 0, 127.5).
  p.set(2, 2, Rgb{255, 0, 0});
  p.set(3, 2, Rgb{255, 0, 0});
  std::vector<uint8_t> out(4 * 4 * 3 / 2);
  make::rgb_to_nv12(p, out);

  const Ycc red = bt709(255, 0, 0), blue = bt709(0, 0, 255);
  EXPECT_NEAR(out[0], red.y, 1) << "luma rows from the top, stride = width";
  EXPECT_NEAR(out[3], blue.y, 1);
  EXPECT_NEAR(out[2 * 4 + 2], red.y, 1) << "row 2, column 2 was painted red";
  // Chroma starts after the 4 * 4 = 16 luma bytes. Its rows are also 4 bytes long, two Cb and Cr
  // pairs each, so the second block of the second row is at 4 + 2.
  const uint8_t* chroma = out.data() + 16;
  EXPECT_NEAR(chroma[0], red.cb, 1) << "Cb before Cr";
  EXPECT_NEAR(chroma[1], red.cr, 1);
  EXPECT_NEAR(chroma[2], blue.cb, 1) << "second block of the first chroma row";
  // The formula is linear, so converting the mean colour gives the same chroma as taking the mean
  // of four converted pixels.
  const Ycc mixed = bt709(127.5, 0, 127.5);
  EXPECT_NEAR(chroma[4 + 2], mixed.cb, 1) << "the block's four pixels are averaged";
  EXPECT_NEAR(chroma[4 + 3], mixed.cr, 1);
}

TEST(Nv12, AnyPictureStaysInsideTheLimitedRange) {
  // A fixed seed gives the same bytes on each run, so a failing index can be reproduced.
  std::mt19937 random(7);
  Picture p = Picture::make(64, 32, Rgb{});
  for (uint8_t& b : p.pixels) b = static_cast<uint8_t>(random() & 0xFF);
  std::vector<uint8_t> out(64 * 32 * 3 / 2);
  make::rgb_to_nv12(p, out);
  // Luma and chroma have different upper limits, 235 and 240, so the two planes are walked
  // separately. ASSERT stops at the first bad byte instead of reporting thousands.
  for (std::size_t i = 0; i < 64 * 32; ++i) ASSERT_TRUE(out[i] >= 16 && out[i] <= 235) << i;
  for (std::size_t i = 64 * 32; i < out.size(); ++i)
    ASSERT_TRUE(out[i] >= 16 && out[i] <= 240) << i;
}

TEST(Nv12, VectorisedRowsGiveTheBlockFormulasBytes) {
  // Widths around the kernels' pieces and vector lengths; the formula applied block by block is
  // the definition the row kernels must keep.
  std::mt19937 random(11);
  // The widths are even because a chroma block spans two columns. 254, 256 and 258 sit just below,
  // on and just above a power of two, where a row kernel's remainder handling would show.
  for (std::size_t w : {2u, 30u, 254u, 256u, 258u, 1080u, 1920u}) {
    Picture p = Picture::make(w, 4, Rgb{});
    for (uint8_t& b : p.pixels) b = static_cast<uint8_t>(random() & 0xFF);
    std::vector<uint8_t> out(w * 4 * 3 / 2);
    make::rgb_to_nv12(p, out);
    for (std::size_t y = 0; y < 4; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const Rgb c = p.at(x, y);
        // Fixed point with 16 fraction bits: 1081344 is 16 * 65536 for the offset plus 32768 to
        // round. White gives 56284 * 255 + 1081344 = 15433764, and shifted right by 16 that is
        // 235. The comparison is exact, so a kernel that rounds differently fails even when it is
        // within one step of the oracle.
        ASSERT_EQ(out[y * w + x], (11966 * c.r + 40254 * c.g + 4064 * c.b + 1081344) >> 16)
            << w << " wide, pixel " << x << "," << y;
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t j = 0; j < w / 2; ++j) {
        // Sums are kept undivided, up to 4 * 255 = 1020 for each colour, so the mean is rounded
        // once, together with the conversion.
        int r = 0, g = 0, b = 0;
        for (std::size_t dy = 0; dy < 2; ++dy) {
          for (std::size_t dx = 0; dx < 2; ++dx) {
            const Rgb c = p.at(2 * j + dx, 2 * i + dy);
            r += c.r;
            g += c.g;
            b += c.b;
          }
        }
        // Skips the four luma rows, then i chroma rows of w bytes, then j pairs of two bytes.
        const uint8_t* chroma = out.data() + w * 4 + i * w + 2 * j;
        // The shift is 18 and not 16 because the sums hold four pixels, and two more bits divide
        // by 4. 1 << 25 is the offset 128 and 1 << 17 is one half at that scale. Pure blue gives
        // 28784 * 1020 + 33554432 + 131072 = 63045184, which shifts down to 240. The offset also
        // keeps the value positive, so no negative number is shifted.
        ASSERT_EQ(chroma[0], (-6596 * r - 22189 * g + 28784 * b + (1 << 25) + (1 << 17)) >> 18)
            << w << " wide, block " << j << "," << i;
        ASSERT_EQ(chroma[1], (28784 * r - 26145 * g - 2639 * b + (1 << 25) + (1 << 17)) >> 18)
            << w << " wide, block " << j << "," << i;
      }
    }
  }
}

TEST(Blend, WeightsRoundHalvesAwayFromZero) {
  struct Case {
    uint8_t scene, card;
    double weight;
    uint8_t want;
  };
  // Both directions of the 0 to 255 blend land on 127.5 and must give 128, so the rounding may not
  // depend on which picture is brighter. The last case is 200 - 66.67 = 133.33, which rounds down
  // to 133.
  const Case cases[] = {
      {10, 200, 0.0, 10}, {10, 200, 1.0, 200},  {0, 255, 0.5, 128},
      {255, 0, 0.5, 128}, {100, 101, 0.5, 101}, {200, 0, 1.0 / 3, 133},
  };
  for (const Case& c : cases) {
    const Picture scene = Picture::make(1, 1, Rgb{c.scene, c.scene, c.scene});
    const Picture card = Picture::make(1, 1, Rgb{c.card, c.card, c.card});
    Picture out = Picture::make(1, 1, Rgb{});
    make::blend(scene, card, c.weight, out);
    EXPECT_EQ(out.pixels[0], c.want) << int(c.scene) << " " << int(c.card) << " " << c.weight;
  }
}

TEST(Blend, WholeFramesGiveEachBytesOwnFormula) {
  // Frame-sized pictures are blended through a table of every pair of bytes: each byte must still
  // be the formula's for its own pair.
  std::mt19937 random(5);
  // 512 * 256 * 3 = 393216 bytes in each picture, about six for each of the 65536 possible pairs
  // of scene and card byte, so random content reaches nearly the whole table.
  Picture scene = Picture::make(512, 256, Rgb{});
  Picture card = Picture::make(512, 256, Rgb{});
  for (uint8_t& b : scene.pixels) b = static_cast<uint8_t>(random() & 0xFF);
  for (uint8_t& b : card.pixels) b = static_cast<uint8_t>(random() & 0xFF);
  for (double weight : {0.0, 0.25, 1.0 / 3, 0.5, 0.999, 1.0}) {
    Picture out = Picture::make(512, 256, Rgb{});
    make::blend(scene, card, weight, out);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      const double f = scene.pixels[i];
      // std::round takes halves away from zero. The expected value stays a double, so a result
      // outside 0..255 would fail the comparison instead of wrapping to a matching byte.
      const double want = std::round((card.pixels[i] - f) * weight + f);
      ASSERT_EQ(out.pixels[i], want) << "weight " << weight << ", byte " << i;
    }
  }
}

TEST(FrameLoop, LengthIsTheSongAndItsTail) {
  // At 30 frames a second, 405 frames are 13.5 s and 360 are 12 s: the tail is 3.5 s with a card
  // and 2 s without. A song end of -5 leaves -3 s, which must become 0 and not wrap round in an
  // unsigned count.
  EXPECT_EQ(make::frame_count(10.0, true), 405u);
  EXPECT_EQ(make::frame_count(10.0, false), 360u);
  EXPECT_EQ(make::frame_count(-5.0, false), 0u);
  EXPECT_EQ(make::frame_count(0.25, false), 68u) << "67.5 frames: halves away from zero";
}

TEST(PartFiles, SweepTakesOnlyOurOwnLeftOvers) {
  TempDir dir;
  // Taken once and handed to the sweep as well, so each age below is exact however slowly the test
  // runs.
  const auto now = std::filesystem::file_time_type::clock::now();
  // A running maker holds its "NAME.mp4.part" for the whole run.
  Result<platform::HeldFile> held = platform::HeldFile::create(dir.file("live.mp4.part"));
  // The handle stays in scope until after the sweep. Letting go of it earlier would turn the live
  // files into ordinary left-overs an hour old.
  ASSERT_TRUE(held) << held.error();
  struct Case {
    const char* name;
    int age_s;
    bool swept;
  };
  // The limit lies between 1 and 2 s: x at 1 s stays and y at 2 s goes. live.mp4.part2 is not held
  // itself but must stay, since the held live.mp4.part shows that its maker is still running. The
  // remaining names differ in ending or letter case and must stay at any age.
  const Case cases[] = {
      {"live.mp4.part", 3600, false},    {"live.mp4.part2", 3600, false},
      {"x.mp4.part", 1, false},          {"y.mp4.part", 2, true},
      {"y.mp4.part2", 2, true},          {"z.mp4.part2", 3600, true},
      {"z.mp4.part2.keep", 3600, false}, {"x.mp4", 3600, false},
      {"notes.part", 3600, false},       {"other.mov.part2", 3600, false},
      {"song.mp4.PART", 3600, false},
  };
  for (const Case& c : cases) {
    // live.mp4.part already exists through the held handle, so it is not written again. The time
    // is set after the write, because writing would make the file new again.
    if (!std::filesystem::exists(dir.file(c.name)))
      testing::write_file(dir.file(c.name), {1, 2, 3});
    std::filesystem::last_write_time(dir.file(c.name), now - std::chrono::seconds(c.age_s));
  }
  std::filesystem::create_directory(dir.file("old.mp4.part"));
  // Made an hour old, so that being a folder, and not being young, is what must save it.
  std::filesystem::last_write_time(dir.file("old.mp4.part"), now - std::chrono::hours(1));

  make::sweep_part_files(dir.path(), now);
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir.file(c.name)), !c.swept)
        << c.name << ", " << c.age_s << " s old";
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("old.mp4.part"))) << "a folder is not a part file";
  make::sweep_part_files(dir.file("no-such-folder"), now);  // nothing to list: nothing happens
}

// ---- Encoding
// ---------------------------------------------------------------------------------------

// A sine of `frames` stereo frames, the right an octave above the left.
DitheredStereo tone(std::size_t frames, double hz = 440) {
  // Each channel peaks at 0.25, well below full scale. Different pitches keep the two channels
  // distinct.
  std::vector<float> l(frames), r(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    l[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
    r[i] = static_cast<float>(0.25 * std::sin(4 * M_PI * hz * static_cast<double>(i) / 48000));
  }
  return DitheredStereo(std::move(l), std::move(r));
}

// Moving bars with the frame's time in their position, darker in the lower half: every frame
// differs. Painted a row at a time and copied down.
void test_frame(double t, Picture& p) {
  const std::size_t w = p.width, h = p.height, row = w * 3;
  // The bars move 200 pixels a second, 6 or 7 for each frame, and the pattern repeats after 4 * 60
  // = 240. At t = 1.0 the shift is 200, so the left edge falls in bar 200 / 60 = 3, the light grey
  // one. t must not be negative, because it is converted to an unsigned type.
  const auto shift = static_cast<std::size_t>(t * 200);
  const Rgb colours[4] = {{230, 60, 40}, {40, 200, 80}, {30, 60, 220}, {240, 240, 240}};
  for (std::size_t x = 0; x < w; ++x) {
    const Rgb c = colours[((x + shift) / 60) % 4];
    p.set(x, 0, c);
    // Row h / 2 + 1 is the pattern for the lower part, with red and green halved and blue kept.
    // The picture must be at least 3 rows high, or this row would lie outside it.
    p.set(x, h / 2 + 1, Rgb{static_cast<uint8_t>(c.r / 2), static_cast<uint8_t>(c.g / 2), c.b});
  }
  for (std::size_t y = 1; y < h; ++y) {
    // This row is itself a source. Copying row 0 over it, or it onto itself, is avoided by leaving
    // it out.
    if (y == h / 2 + 1) continue;
    const std::size_t from = y <= h / 2 ? 0 : h / 2 + 1;
    std::copy_n(p.pixels.begin() + static_cast<std::ptrdiff_t>(from * row), row,
                p.pixels.begin() + static_cast<std::ptrdiff_t>(y * row));
  }
}

// The paths are filled in whatever the outcome, but a file at final_path can be expected only when
// the encoder reports Done.
struct EncodedVideo {
  std::string part, final_path;
  Encoded encoded;
};

// Encodes to the part file, then writes the playable file from it with the index in front. The
// checks in here are EXPECTs because ASSERT cannot be used in a function that returns a value, so
// callers must still assert the outcome before they read final_path.
EncodedVideo encode_into(const TempDir& dir, const FrameSource& frames, DitheredStereo& sound,
                         make::EncodeOptions options, VideoProgress& progress) {
  EncodedVideo m;
  m.part = dir.file("v.mp4.part");
  m.final_path = dir.file("v.mp4");
  m.encoded = make::encode_retrying(frames, sound, m.part, options, progress);
  if (m.encoded.outcome == Encoded::Outcome::Done) {
    // The writer leaves its index last, so the move has work to do.
    Result<std::vector<mp4::Box>> boxes = mp4::walk(testing::read_file(m.part));
    EXPECT_TRUE(boxes);
    if (boxes && boxes->size() >= 2) {
      EXPECT_TRUE(boxes->back().is("moov"));
    }
    const Status moved = mp4::index_first(m.part, m.final_path);
    EXPECT_TRUE(moved) << (moved ? "" : moved.error());
  }
  return m;
}

TEST(Encode, SongVideosMeetTheirFormatInBothLayouts) {
  if (!testing::have_tool("ffprobe") || !testing::have_tool("ffmpeg")) {
    GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  }
  struct Case {
    const char* name;
    std::size_t width, height;
    double song_end_s;
    bool card;
  };
  const Case cases[] = {
      {"portrait without a card", 1080, 1920, 1.0, false},
      {"landscape with a card", 1920, 1080, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Picture card = Picture::make(c.width, c.height, Rgb{20, 30, 90});
    // The source holds a pointer to the card, so the card is declared before it and must outlive
    // the encoding.
    FrameSource frames{c.width, c.height, c.song_end_s, c.card ? &card : nullptr, test_frame};
    const double d = make::video_length(c.song_end_s, c.card);
    DitheredStereo sound = tone(make::sound_frames(d));
    VideoProgress progress;
    make::EncodeOptions options;
    options.hardware_allowed = false;
    const EncodedVideo m = encode_into(dir, frames, sound, options, progress);
    ASSERT_EQ(m.encoded.outcome, Encoded::Outcome::Done) << m.encoded.message;
    // The flag reports a fallback from hardware to software, not which encoder ran: with hardware
    // ruled out from the start there was nothing to fall back from.
    EXPECT_FALSE(m.encoded.software);
    EXPECT_EQ(progress.permille.load(), 1000u);

    auto v = probe(m.final_path, "v:0",
                   "codec_name,profile,width,height,r_frame_rate,avg_frame_rate,color_space,"
                   "color_transfer,color_primaries,color_range,nb_frames,has_b_frames,pix_fmt");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["profile"], "High");
    EXPECT_EQ(v["width"], std::to_string(c.width));
    EXPECT_EQ(v["height"], std::to_string(c.height));
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_EQ(v["avg_frame_rate"], "30/1");
    EXPECT_EQ(v["color_space"], "bt709");
    EXPECT_EQ(v["color_transfer"], "bt709");
    EXPECT_EQ(v["color_primaries"], "bt709");
    EXPECT_EQ(v["color_range"], "tv");
    EXPECT_EQ(v["pix_fmt"], "yuv420p");
    // Without B-frames the packets in the file are in display order, which the key frame count
    // below relies on.
    EXPECT_EQ(v["has_b_frames"], "0");
    // 90 frames for the portrait case (1 s and a 2 s tail) and 105 for the landscape one (0 s and
    // a 3.5 s tail).
    EXPECT_EQ(v["nb_frames"], std::to_string(std::lround(d * 30)));

    auto a = probe(m.final_path, "a:0", "codec_name,profile,sample_rate,channels");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["profile"], "LC");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["channels"], "2");

    // Key frames at 0, 60, 120 ... and nowhere else.
    const std::string flags =
        run("ffprobe -v error -select_streams v:0 -show_entries packet=flags "
            "-of csv=p=0 '" +
            m.final_path + "'");
    std::istringstream lines(flags);
    std::size_t k = 0;
    // One line for each packet, with a K in the flags of a key frame. k goes on counting to the
    // end, so it also gives the number of packets for the check after the loop.
    for (std::string line; std::getline(lines, line); ++k) {
      EXPECT_EQ(line.find('K') != std::string::npos, k % 60 == 0) << "packet " << k;
    }
    EXPECT_EQ(k, static_cast<std::size_t>(std::lround(d * 30)));

    // Our own box walk: the index first, no edit list.
    const std::vector<uint8_t> bytes = testing::read_file(m.final_path);
    Result<std::vector<mp4::Box>> boxes = mp4::walk(bytes);
    ASSERT_TRUE(boxes);
    std::vector<std::string> order;
    // The length is passed because a box type is four characters without a terminating zero.
    for (const mp4::Box& b : *boxes) order.emplace_back(b.type.data(), 4);
    const auto moov = std::find(order.begin(), order.end(), "moov");
    const auto mdat = std::find(order.begin(), order.end(), "mdat");
    ASSERT_NE(moov, order.end());
    ASSERT_NE(mdat, order.end());
    EXPECT_LT(moov, mdat);
    const mp4::Box& index = (*boxes)[static_cast<std::size_t>(moov - order.begin())];
    std::vector<uint8_t> index_bytes(
        bytes.begin() + static_cast<std::ptrdiff_t>(index.offset),
        bytes.begin() + static_cast<std::ptrdiff_t>(index.offset + index.size));
    // A shift by 0 moves no offsets. The call is made for its result, which tells whether the
    // index holds an edit list, and it works on a copy of the moov box alone.
    Result<bool> edit_list = mp4::shift(index_bytes, 0);
    ASSERT_TRUE(edit_list);
    EXPECT_FALSE(*edit_list);

    // Starts at -1 so that a status that was never filled in cannot pass for success.
    int status = -1;
    // With -v error ffmpeg prints nothing but problems, and 2>&1 brings them into the captured
    // text, so a clean decode gives an empty string.
    const std::string errors =
        run("ffmpeg -nostdin -v error -i '" + m.final_path + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
  }
}

// A small video decoded back to RGB: what each frame shows.
std::vector<Rgb> decoded_centres(const std::string& path, std::size_t w, std::size_t h) {
  // Passthrough stops ffmpeg from repeating or dropping pictures to even out the rate, so position
  // k in the result is frame k of the file.
  const std::string raw = run("ffmpeg -nostdin -v error -i '" + path +
                              "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
  std::vector<Rgb> centres;
  const std::size_t frame = w * h * 3;
  // An incomplete frame at the end is left out, and empty output gives an empty list, which the
  // callers' size checks then catch.
  for (std::size_t at = 0; at + frame <= raw.size(); at += frame) {
    // For 64 x 32 the centre is pixel (32, 16), at byte (16 * 64 + 32) * 3 = 3168 of the frame.
    const std::size_t i = at + ((h / 2) * w + w / 2) * 3;
    centres.push_back(Rgb{static_cast<uint8_t>(raw[i]), static_cast<uint8_t>(raw[i + 1]),
                          static_cast<uint8_t>(raw[i + 2])});
  }
  return centres;
}

TEST(Encode, EndCardFadesInOverTheFrozenScene) {
  if (!testing::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  TempDir dir;
  constexpr std::size_t kW = 64, kH = 32;
  const Rgb scene_colour{200, 40, 40}, card_colour{40, 40, 200};
  const Picture card = Picture::make(kW, kH, card_colour);
  // Records the song time of each call to the painter, which shows when the scene stops being
  // painted as well as what it was asked for.
  std::vector<double> painted;
  FrameSource frames{kW, kH, 1.0, &card, [&](double t, Picture& p) {
                       painted.push_back(t);
                       p = Picture::make(kW, kH, scene_colour);
                     }};
  DitheredStereo sound = tone(1000);  // far shorter than the video
  VideoProgress progress;
  const EncodedVideo m =
      encode_into(dir, frames, sound, make::EncodeOptions{false, std::nullopt, 0}, progress);
  ASSERT_EQ(m.encoded.outcome, Encoded::Outcome::Done) << m.encoded.message;

  // The scene is painted for every frame before song end + 0.6 s, then once, frozen there.
  const std::size_t before = 48;  // t = k / 30 < 1.6
  // Asserted and not just expected, because the lines below index into the list.
  ASSERT_EQ(painted.size(), before + 1);
  EXPECT_DOUBLE_EQ(painted[before - 1], 47.0 / 30);
  EXPECT_DOUBLE_EQ(painted.back(), 1.6);

  // Frame k shows the song at (k - 1) / 30: the first frame is the lead.
  const std::vector<Rgb> shown = decoded_centres(m.final_path, kW, kH);
  // 1.0 s of song and a 3.5 s tail make 135 pictures, though the painter was called 49 times: the
  // rest come from the frozen scene and the card.
  ASSERT_EQ(shown.size(), make::frame_count(1.0, true));
  const auto near = [](Rgb a, Rgb b) {
    // Coding is lossy and passes through limited-range YCbCr, so colours come back a few steps
    // off. 6 is still far below the 80 steps of red and blue between the scene, the halfway colour
    // and the card.
    return std::abs(a.r - b.r) <= 6 && std::abs(a.g - b.g) <= 6 && std::abs(a.b - b.b) <= 6;
  };
  EXPECT_TRUE(near(shown[48], scene_colour));
  EXPECT_TRUE(near(shown[49], scene_colour)) << "the frame at song end + 0.6 s: weight 0";
  const Rgb half{120, 40, 120};
  // Frame 58 shows (58 - 1) / 30 = 1.9 s, 0.3 s after the fade starts at 1.6 s. Halfway, red is
  // (200 + 40) / 2 = 120 and blue the same. Frame 67 shows 66 / 30 = 2.2 s, where the 0.6 s fade
  // is over.
  EXPECT_TRUE(near(shown[58], half)) << "0.3 s into the fade: halfway";
  EXPECT_TRUE(near(shown[67], card_colour)) << "song end + 1.2 s: the card alone";
  EXPECT_TRUE(near(shown.back(), card_colour));
}

TEST(Encode, SoundIsCutAtTheVideosEndAndMayEndEarly) {
  if (!testing::have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is needed";
  struct Case {
    const char* name;
    std::size_t sound_frames;
    double want_s;  // the sound track's length, AAC's whole frames aside
  };
  // 90 frames of video: the lead frame (priming and silence), then 89 x 1600 = 142400 stereo
  // frames of sound.
  const Case cases[] = {
      {"longer sound is cut", 300000, 3.0},
      {"shorter sound ends early", 48000, 1.0 + 1.0 / 30},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The painter leaves the picture as it is, since this test looks at the sound alone.
    FrameSource frames{32, 16, 1.0, nullptr, [](double, Picture&) {}};
    DitheredStereo sound = tone(c.sound_frames);
    VideoProgress progress;
    const EncodedVideo m =
        encode_into(dir, frames, sound, make::EncodeOptions{false, std::nullopt, 0}, progress);
    ASSERT_EQ(m.encoded.outcome, Encoded::Outcome::Done) << c.name;
    const double got = std::stod(probe(m.final_path, "a:0", "duration")["duration"]);
    // The tolerance is two AAC frames of 1024 samples, about 43 ms, because the track's length is
    // made of whole frames.
    EXPECT_NEAR(got, c.want_s, 2048.0 / 48000) << c.name;
    // taken() counts single samples, two for each stereo frame. The long sound stops at 2 * 142400
    // = 284800 of its 600000, and the short one is used up at 96000.
    EXPECT_EQ(sound.taken(), std::min<std::size_t>(2 * c.sound_frames, 2 * 142400)) << c.name;
  }
}

// Pictures and sound as a player decodes them, without trimming anything: the first picture that
// shows a struck key against the onset of its sound. The priming must not make the sound late.
TEST(Encode, ANotesSoundStartsWithThePictureThatShowsIt) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  struct Case {
    const char* name;
    double strike_s;
  };
  const Case cases[] = {{"struck at 1.0 s", 1.0}, {"struck between frames", 1.51}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    constexpr std::size_t kW = 64, kH = 32;
    FrameSource frames{
        kW, kH, 2.0, nullptr, [&](double t, Picture& p) {
          // The picture changes from dark to bright in one frame, so the first one above the
          // middle value marks the strike.
          p = Picture::make(kW, kH, t >= c.strike_s ? Rgb{250, 250, 250} : Rgb{10, 10, 10});
        }};
    // Silence, then a loud tone from the strike on.
    const std::size_t n = make::sound_frames(make::video_length(2.0, false));
    // Rounded, because 1.51 * 48000 in floating point may fall just below 72480 and would be cut
    // to the sample before.
    const auto strike = static_cast<std::size_t>(std::lround(c.strike_s * 48000));
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    for (std::size_t i = strike; i < n; ++i) {
      // The phase counts from the strike, so the tone begins at a zero crossing there and not with
      // a jump.
      l[i] = r[i] =
          static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * double(i - strike) / 48000));
    }
    DitheredStereo sound(std::move(l), std::move(r));
    VideoProgress progress;
    const EncodedVideo m =
        encode_into(dir, frames, sound, make::EncodeOptions{false, std::nullopt, 0}, progress);
    ASSERT_EQ(m.encoded.outcome, Encoded::Outcome::Done) << m.encoded.message;

    // The first bright picture, at its time stamp.
    std::vector<double> times;
    {
      std::istringstream lines(
          run("ffprobe -v error -select_streams v:0 -show_entries "
              "frame=pts_time -of csv=p=0 '" +
              m.final_path + "'"));
      for (std::string line; std::getline(lines, line);) {
        // Any further field after a comma is dropped. Without a comma find gives npos, and substr
        // then takes the whole line.
        if (!line.empty()) times.push_back(std::stod(line.substr(0, line.find(','))));
      }
    }
    const std::vector<Rgb> shown = decoded_centres(m.final_path, kW, kH);
    // The two lists come from separate tools and are matched by position, so a difference in
    // length would give a picture the wrong time.
    ASSERT_EQ(shown.size(), times.size());
    const auto lit = std::find_if(shown.begin(), shown.end(), [](Rgb p) { return p.r > 128; });
    ASSERT_NE(lit, shown.end());
    const double lit_s = times[static_cast<std::size_t>(lit - shown.begin())];

    // The sound's onset in the decoded samples, from the first packet's time stamp.
    const double audio_start_s = std::stod(
        run("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -read_intervals "
            "%+#1 -of csv=p=0 '" +
            m.final_path + "'"));
    const std::string pcm =
        run("ffmpeg -nostdin -v error -i '" + m.final_path + "' -map 0:a -ac 1 -f s16le -");
    std::vector<int16_t> samples(pcm.size() / 2);
    // Both channels are equal, so mixing to mono keeps the onset. The text holds two bytes a
    // sample, low byte first, and is copied as it is, which expects a little-endian machine.
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    const auto onset =
        std::find_if(samples.begin(), samples.end(), [](int16_t v) { return std::abs(v) > 1600; });
    ASSERT_NE(onset, samples.end());
    const double heard_s = audio_start_s + static_cast<double>(onset - samples.begin()) / 48000.0;

    // The picture can only be as early as its frame; the sound must meet that frame's time.
    const double frame_of_strike_s = std::ceil(c.strike_s * 30 - 1e-9) / 30;
    // The lead picture delays both sides alike and drops out of the difference. The second case
    // expects the sound 1.51 - 1.5333 = -0.0233 s from the picture, that is, ahead of it, within 5
    // ms.
    EXPECT_NEAR(heard_s - lit_s, c.strike_s - frame_of_strike_s, 0.005)
        << "lit at " << lit_s << " s, heard at " << heard_s << " s";
  }
}

TEST(Encode, OutcomesOfCancelTestStopAndRetry) {
  struct Case {
    const char* name;
    bool cancel;
    bool hardware;
    std::optional<uint64_t> test_frame;
    Encoded::Outcome outcome;
    std::string message;
    bool software;
  };
  // A song end of 0.5 s gives 75 frames, so test frame 40 stops the hardware run midway, after
  // sound has been taken. The retry therefore has to go back to the sound's start.
  const Case cases[] = {
      {"cancelled before the first frame: no retry", true, true, std::nullopt,
       Encoded::Outcome::Failed, std::string(kVideoCancelled), false},
      {"hardware stopped by the test frame: the software encoder makes it", false, true, 40,
       Encoded::Outcome::Done, "", true},
      {"the test frame means nothing without hardware", false, false, 40, Encoded::Outcome::Done,
       "", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FrameSource frames{32, 16, 0.5, nullptr, test_frame};
    DitheredStereo sound = tone(48000 * 3);
    VideoProgress progress;
    // Set before the encoder starts, so the outcome does not depend on the timing of another
    // thread.
    progress.cancel = c.cancel;
    make::EncodeOptions options{c.hardware, c.test_frame, 0};
    const std::string part = dir.file("v.mp4.part");
    const Encoded e = make::encode_retrying(frames, sound, part, options, progress);
    EXPECT_EQ(e.outcome, c.outcome) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.software, c.software) << c.name;
    if (e.outcome == Encoded::Outcome::Done) {
      EXPECT_EQ(progress.permille.load(), 1000u) << c.name;
      EXPECT_NE(progress.seconds_left.load(), VideoProgress::kNoEstimate)
          << c.name << ": set once a second of video was made";
      // With 75 pictures less the lead one, that is 2 * 1600 * 74 = 236800 samples.
      EXPECT_EQ(sound.taken(), 2u * 1600 * (make::frame_count(0.5, false) - 1))
          << c.name << ": the retry wrote the sound from its start (after the lead frame)";
    } else {
      EXPECT_LE(progress.permille.load(), 250u) << c.name;
    }
  }
}

// What a file holds as a player reads it: its packets in file order (stream, time and length),
// the sound's packets byte for byte, and every picture decoded without a complaint. Not the
// pictures' bytes: x264 does not always give the same bytes for pictures this small, even from
// the same frames in the same order.
std::string streams_of(const std::string& path) {
  // Copying the sound stream makes framemd5 hash the coded packets. For the pictures, cut keeps
  // the first five fields (stream, dts, pts, duration, size) and drops the hash. Decoder
  // complaints are merged into the text, so they too would make two files differ.
  return run("ffprobe -v error -show_entries packet=stream_index,dts,duration -of csv=p=0 '" +
             path + "'") +
         run("ffmpeg -v error -i '" + path + "' -map 0:a -c copy -f framemd5 -") +
         run("ffmpeg -v error -i '" + path + "' -map 0:v -f framemd5 - 2>&1 | cut -d, -f1-5");
}

// The sound made on another thread while the pictures are encoded: whenever it comes, the file
// holds what the one made with the sound at hand holds, interleaved the same way; the pictures
// coded before it waited in the spill file, which is left empty.
TEST(Encode, ASoundThatComesLateGivesTheSameFile) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  constexpr double kSongEndS = 2.0;  // 120 frames of video
  const uint64_t n = make::frame_count(kSongEndS, false);
  struct Case {
    const char* name;
    std::optional<double> given_at_s;  // when the painter reaches this time; none: after the end
  };
  const Case cases[] = {
      {"before the first picture", 0.0},
      {"while the pictures are encoded", 1.5},
      {"after the last picture", std::nullopt},
  };
  VideoProgress progress;
  DitheredStereo heard = tone(make::sound_frames(make::video_length(kSongEndS, false)));
  make::CodedSound coded;
  // The sound is coded once and each run gets a copy, so a difference between files can come only
  // from the pictures or the time of the hand-over.
  ASSERT_EQ(make::sound_as_decoded(heard, n, progress, &coded).outcome, Encoded::Outcome::Done);
  TempDir dir;
  const std::string ready_part = dir.file("ready.mp4.part");
  {
    make::SoundHandOff ready(make::CodedSound{coded});
    FrameSource frames{64, 32, kSongEndS, nullptr, test_frame};
    const Encoded e = make::encode(frames, ready, ready_part, dir.file("ready.spill"),
                                   make::EncodeOptions{false, std::nullopt, 0}, progress);
    ASSERT_EQ(e.outcome, Encoded::Outcome::Done) << e.message;
    EXPECT_EQ(e.decoded_true_peak_db, coded.decoded_true_peak_db);
  }
  const std::string want = streams_of(ready_part);
  // If the tools printed nothing, the comparisons below would match empty text with empty text and
  // pass.
  ASSERT_FALSE(want.empty());

  for (const Case& c : cases) {
    make::SoundHandOff late;
    // From its time on, the painter calls give for each further picture. exchange lets the first
    // call through and makes the later ones do nothing, even if they come from different threads.
    std::atomic<bool> given{false};
    const auto give = [&] {
      if (!given.exchange(true)) late.give(make::CodedSound{coded});
    };
    FrameSource frames{64, 32, kSongEndS, nullptr, [&](double t, Picture& p) {
                         // At 1.5 s the pictures for frames 0 to 44 have already been painted
                         // without the sound, so there is something to set aside.
                         if (c.given_at_s && t >= *c.given_at_s) give();
                         test_frame(t, p);
                       }};
    VideoProgress shown;
    // After the last picture the encoder waits, with 750 permille shown.
    std::thread after_the_end([&] {
      if (c.given_at_s) return;
      // Waits at most 6000 * 5 ms, about 30 s, then gives the sound anyway, so an encoder that
      // never shows 750 cannot block the test for good.
      for (int i = 0; i < 6000 && shown.permille.load() < 750; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      give();
    });
    const std::string part = dir.file("late.mp4.part");
    const std::string spill = dir.file("late.mp4.part2");
    const Encoded e =
        make::encode(frames, late, part, spill, make::EncodeOptions{false, std::nullopt, 0}, shown);
    // Joined before the first ASSERT: leaving the loop body with a running thread object would end
    // the whole program, and the thread uses this body's variables by reference.
    after_the_end.join();
    ASSERT_EQ(e.outcome, Encoded::Outcome::Done) << c.name << ": " << e.message;
    EXPECT_EQ(shown.permille.load(), 1000u) << c.name;
    EXPECT_EQ(streams_of(part), want) << c.name;
    std::error_code ec;
    // With the sound there before the first picture the spill file need not exist. If reading its
    // size fails, the call returns the largest value and not 0, so the check fails.
    if (std::filesystem::exists(spill)) {
      EXPECT_EQ(std::filesystem::file_size(spill, ec), 0u) << c.name;
    }
    if (c.given_at_s && *c.given_at_s > 0) {
      EXPECT_TRUE(std::filesystem::exists(spill)) << c.name << ": pictures were set aside";
    }
  }
}

// A sound that fails stops the pictures with the text that hands the video its sound's message,
// and is not retried on the software encoder; a cancel while the encoder waits for the sound
// ends the wait.
TEST(Encode, NoSoundOrACancelWhileWaitingEndsTheVideo) {
  struct Case {
    const char* name;
    bool sound_fails;  // else the sound never comes and the owner cancels
    std::string message;
  };
  const Case cases[] = {
      {"the sound failed", true, std::string(make::kNoSoundText)},
      {"cancelled while waiting", false, std::string(kVideoCancelled)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make::SoundHandOff never;
    VideoProgress progress;
    std::thread owner([&] {
      // 700 is below the 750 shown while the encoder waits for the sound, so this goes on late in
      // the encoding or during the wait. The same 30 s limit applies.
      for (int i = 0; i < 6000 && progress.permille.load() < 700; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (c.sound_fails) {
        // An empty value tells the encoder that no sound will come, unlike silence, which would
        // leave it waiting.
        never.give(std::nullopt);
      } else {
        progress.cancel = true;
      }
    });
    FrameSource frames{32, 16, 0.5, nullptr, test_frame};
    // Hardware is allowed here on purpose: with it ruled out there could be no fallback, and the
    // check of the software flag would prove nothing.
    const Encoded e = make::encode_retrying(frames, never, dir.file("v.mp4.part"),
                                            dir.file("v.mp4.part2"),
                                            make::EncodeOptions{true, std::nullopt, 0}, progress);
    owner.join();
    EXPECT_EQ(e.outcome, Encoded::Outcome::Failed) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_FALSE(e.software) << c.name;
  }
}

TEST(Encode, AnUnwritableFileIsAFailureNamingTheStep) {
  FrameSource frames{32, 16, 0.0, nullptr, test_frame};
  DitheredStereo sound = tone(100);
  VideoProgress progress;
  const Encoded e = make::encode(frames, sound, "/nonexistent-folder/v.mp4.part",
                                 make::EncodeOptions{false, std::nullopt, 0}, progress);
  EXPECT_EQ(e.outcome, Encoded::Outcome::Failed);
  // rfind from position 0 can match only at the start, so this tests the prefix that names the
  // step and leaves the reason after it free.
  EXPECT_EQ(e.message.rfind("the video file could not be made: ", 0), 0u) << e.message;
}

}  // namespace
}  // namespace melvark
