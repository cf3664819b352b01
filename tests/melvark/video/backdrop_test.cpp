/*
 * Checks the backdrop picture from its path to finished pixels: where the path lies, whether the
 * file may be used, what its header claims, and how it is decoded, turned upright, scaled,
 * cropped, laid over a colour, blurred and dimmed. Test pictures are made in memory, written to a
 * temporary folder and read back through cover(), small_picture() or load(). Expected pixels come
 * from plain models written here, such as upright() and the blur oracle. The replaced operator new
 * serves the limit tests, which switch its recording on only around the calls they measure.
 */
#include "melvark/video/backdrop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

#include <fmt/format.h>

#include "melvark/video/picture_files.h"
#include "test_util.h"

// The largest single allocation made through operator new while `watching` is set: a refused
// header must not have asked for the memory of the size it claims.
namespace {
// Off except during a measurement, so that test setup and message strings don't count. Atomic
// because operator new can be called from several threads.
std::atomic<bool> watching{false};
// Has to be set back to 0 before each measurement, or a bigger request from an earlier one would
// remain.
std::atomic<std::size_t> largest{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the allocator for the whole test program, not only for this file. The library's default
// new[] calls this function, so plain arrays and vectors are measured too. Nothing in the body may
// itself allocate with new, as that would recurse.
void* operator new(std::size_t size) {
  if (watching.load(std::memory_order_relaxed) && size > largest.load(std::memory_order_relaxed))
    largest.store(size, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must give a usable pointer even for size 0, so at
  // least one byte is requested.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc and so must go back through free. The sized
// form below is replaced as well, because the language may call either one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace melvark::backdrop {
namespace {

using testing::Image;
using testing::PngForm;
using testing::PngOptions;
using testing::Rgba;

// The three channels differ, so a mix-up of red, green and blue would show.
constexpr Rgb kBack{10, 20, 30};

// Given to local_path() in place of its default check, so that a network mount can be tested on a
// machine that has none.
bool network_under_mnt_nfs(const std::string& path) { return path.rfind("/mnt/nfs", 0) == 0; }

TEST(BackdropPlace, PathsAreLocalNetworkOrOther) {
  // Lengths are counted in UTF-16 units, with 1000 as the most allowed. 499 of these characters
  // after the slash make 1 + 998 = 999 units and pass, although they take 1997 bytes; 500 of them
  // make 1001 and are refused.
  const std::string u4 = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  std::string wide_999 = "/", wide_1001 = "/";
  for (int i = 0; i < 499; ++i) wide_999 += u4;
  for (int i = 0; i < 500; ++i) wide_1001 += u4;
  struct Case {
    std::string path;
    Place place;
  };
  // Two leading slashes of either style mean a network share, unless "?" or "." follows as the
  // server part. A path that doesn't start at the root is Other, never Local.
  const Case cases[] = {
      {"//server/share/a.jpg", Place::Network},
      {"\\\\server\\share\\a.jpg", Place::Network},
      {"//", Place::Network},
      {"//?/C:/a.jpg", Place::Other},    // verbatim form
      {"\\\\.\\pipe\\x", Place::Other},  // device form
      {"/mnt/nfs/photos/a.jpg", Place::Network},
      {"/home/me/a.jpg", Place::Local},
      {"/", Place::Local},
      {"a.jpg", Place::Other},
      {"photos/a.jpg", Place::Other},
      {"./a.jpg", Place::Other},
      {"C:\\a.jpg", Place::Other},
      {"", Place::Other},
      {"/" + std::string(999, 'a'), Place::Local},
      {"/" + std::string(1000, 'a'), Place::Other},
      {wide_999, Place::Local},
      {wide_1001, Place::Other},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_path(c.path, network_under_mnt_nfs), c.place) << c.path.substr(0, 40);
}

TEST(BackdropPlace, TheTestFolderIsLocal) {
  testing::TempDir dir;
  // The place can be told for a path that doesn't exist: neither the folders nor the file are
  // there.
  EXPECT_EQ(local_path(dir.file("missing/deeper/a.jpg")), Place::Local);
}

TEST(BackdropMessages, NameThePictureByItsFileName) {
  struct Case {
    std::string path, name;
  };
  // A trailing slash or "/." is dropped before the name is taken. Where no name is left, as with
  // "/" or "..", the whole path stands in for it. The lone byte FF is not valid UTF-8 and is
  // replaced by U+FFFD, whose encoding is EF BF BD.
  const Case cases[] = {
      {"/home/me/Beach.JPG", "Beach.JPG"},
      {"/home/me/pics/", "pics"},
      {"/home/me/pics/.", "pics"},
      {"/", "/"},
      {"/home/..", "/home/.."},
      {"sea.png", "sea.png"},
      {"/x/caf\xC3\xA9.png", "caf\xC3\xA9.png"},
      {std::string("/x/\xFF") + "a.png", std::string("\xEF\xBF\xBD") + "a.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(c.path), c.name) << c.path;
  EXPECT_EQ(gone("/a/b.png"), "The background picture b.png isn't there any more.");
  EXPECT_EQ(
      too_large("/a/b.png"),
      "The background picture b.png is too large. Choose one under 100 megapixels and 50 MB.");
  EXPECT_EQ(unreadable("/a/b.png"),
            "The background picture b.png couldn't be read. Choose a JPEG or PNG photo.");
  EXPECT_EQ(on_network("//s/b.png"),
            "The background picture b.png is on the network. Copy it to this PC first.");
}

TEST(BackdropAllowed, RefusesByPlaceExtensionFileAndSize) {
  testing::TempDir dir;
  // The content is not a picture, and the accepted cases below still pass: allowed() judges by
  // place, extension, kind of file and size, and leaves the content to the decoder.
  const auto touch = [&](const std::string& name, std::uintmax_t size = 10) {
    testing::write_file(dir.file(name), {1, 2, 3});
    std::filesystem::resize_file(dir.file(name), size);
    return dir.file(name);
  };
  const std::string upper = touch("Beach.JPG");
  const std::string jpeg = touch("b.jpeg");
  const std::string png = touch("c.Png");
  // A leading dot starts a hidden file's name, not an extension, so this file counts as having
  // none.
  const std::string hidden = touch(".png");
  const std::string gif = touch("d.gif");
  const std::string bare = touch("e");
  // Exactly 50,000,000 bytes is still accepted; the next file is one byte over.
  const std::string limit = touch("f.jpg", 50'000'000);
  const std::string over = touch("g.jpg", 50'000'001);  // sparse: no disk used
  std::filesystem::create_directory(dir.file("folder.png"));
  std::filesystem::create_symlink(upper, dir.file("link.jpg"));
  std::filesystem::create_symlink(dir.file("nothing.jpg"), dir.file("dangling.jpg"));
  // Opening a pipe for reading normally waits until somebody writes to it, so a check that simply
  // opened the file would hang here.
  ASSERT_EQ(::mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.file("folder.png"), dir.file("link_to_folder.png"));
  std::filesystem::create_symlink(dir.file("pipe.png"), dir.file("link_to_pipe.png"));
  std::filesystem::create_symlink(over, dir.file("link_to_over.jpg"));
  const auto is_a = [](const char* name, const char* what) {
    return fmt::format("The background picture {} {}. Choose a JPEG or PNG photo.", name, what);
  };
  struct Case {
    std::string path;
    std::optional<std::string> answer;
  };
  // For links, the kind and size are those of the target, but the message names the link the user
  // chose. A link that leads nowhere is reported as gone, like a missing file.
  const Case cases[] = {
      {upper, std::nullopt},
      {jpeg, std::nullopt},
      {png, std::nullopt},
      {limit, std::nullopt},
      {dir.file("link.jpg"), std::nullopt},  // the user's own link is followed
      {dir.file("link_to_folder.png"), is_a("link_to_folder.png", "is a folder")},
      {dir.file("link_to_pipe.png"), is_a("link_to_pipe.png", "isn't a file")},
      {dir.file("link_to_over.jpg"), too_large(dir.file("link_to_over.jpg"))},
      {over, too_large(over)},
      {hidden, unreadable(hidden)},
      {gif, unreadable(gif)},
      {bare, unreadable(bare)},
      {"relative.jpg", unreadable("relative.jpg")},
      {"//server/share/a.jpg", on_network("//server/share/a.jpg")},
      {dir.file("folder.png"), is_a("folder.png", "is a folder")},
      {dir.file("pipe.png"), is_a("pipe.png", "isn't a file")},
      {dir.file("missing.png"), gone(dir.file("missing.png"))},
      {dir.file("dangling.jpg"), gone(dir.file("dangling.jpg"))},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.path), c.answer) << c.path;
}

// A photo behind the user's own link (into a synced folder, say) is read; another user's link in
// a folder open to all is not followed, as the system would not follow it either.
TEST(BackdropAllowed, OwnLinksAreFollowedAndAnotherUsersInASharedFolderAreNot) {
  testing::TempDir dir;
  const std::string photo = dir.file("photo.jpg");
  testing::write_file(photo, testing::jpeg_bytes(Image(40, 30, {60, 120, 180, 255})));
  std::filesystem::create_directory(dir.file("synced"));
  std::filesystem::create_symlink(photo, dir.file("synced/photo.jpg"));
  // A relative link to another link: its target is resolved from the folder the link is in, and
  // two steps have to be followed to reach the photo.
  std::filesystem::create_symlink("synced/photo.jpg", dir.file("twice.jpg"));
  for (const std::string& link : {dir.file("synced/photo.jpg"), dir.file("twice.jpg")}) {
    EXPECT_EQ(allowed(link), std::nullopt) << link;
    const Result<Picture> small = small_picture(link);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->pixels, small_picture(photo)->pixels);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to make";
  const std::string shared = dir.file("shared");
  std::filesystem::create_directory(shared);
  // Writable by everyone with the sticky bit set, as /tmp usually is. Both links below are put in
  // this folder, so only their owner differs.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::filesystem::create_symlink(photo, shared + "/planted.jpg");
  // lchown changes the owner of the link itself; chown would follow it and change the photo
  // instead.
  ASSERT_EQ(::lchown((shared + "/planted.jpg").c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(photo, shared + "/mine.jpg");
  EXPECT_EQ(allowed(shared + "/planted.jpg"),
            "The background picture planted.jpg is a link. Choose the picture it leads to.");
  EXPECT_FALSE(small_picture(shared + "/planted.jpg"));
  EXPECT_EQ(allowed(shared + "/mine.jpg"), std::nullopt);
}

TEST(BackdropOrientation, ExifValuesMapToFlags) {
  // Indexed by the EXIF value. 5 and 7 are a mirroring joined with a quarter turn: 8 | 3 = 11 and
  // 8 | 1 = 9. The entries for 0 and 9 lie outside the EXIF range of 1 to 8 and give no flags, so
  // the picture is shown as stored.
  const std::uint8_t flags[] = {0, 0, 8, 2, 16, 11, 1, 9, 3, 0};
  for (int v = 0; v <= 9; ++v) EXPECT_EQ(orientation_flags(v), flags[v]) << v;
  EXPECT_EQ(orientation_flags(-1), 0);
  EXPECT_EQ(orientation_flags(65535), 0);
}

TEST(BackdropOrientation, TiffReaderTakesOnlyAShortTag274FromIfd0) {
  using Bytes = std::vector<std::uint8_t>;
  // clang-format off
  Bytes little = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,
                  0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0,  // Make (ASCII), skipped
                  0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  // clang-format on
  Bytes as_long = testing::exif_tiff(6);
  // exif_tiff() writes big-endian, so a field's low byte comes last: byte 7 ends the offset of the
  // IFD, byte 9 the entry count, byte 11 the tag and byte 13 the type. The changes below each
  // spoil one of these fields.
  as_long[13] = 4;  // LONG, not SHORT
  Bytes cut = testing::exif_tiff(6);
  // Header 8, entry count 2, tag 2, type 2 and value count 4 make 18 bytes, so the cut falls right
  // before the value.
  cut.resize(18);
  Bytes far_ifd = testing::exif_tiff(6);
  far_ifd[7] = 200;
  Bytes many = testing::exif_tiff(6);
  many[9] = 0xFF;  // claims 255 entries, holds one: the one is still read first
  Bytes other_tag = testing::exif_tiff(6);
  other_tag[11] = 0x13;
  struct Case {
    const char* name;
    Bytes tiff;
    std::optional<std::uint16_t> value;
  };
  const Case cases[] = {
      {"big-endian", testing::exif_tiff(8), 8},
      {"little-endian after another tag", little, 6},
      {"not a SHORT", as_long, std::nullopt},
      {"cut inside the entry", cut, std::nullopt},
      {"IFD past the end", far_ifd, std::nullopt},
      {"entry count past the end", many, 6},
      {"no tag 274", other_tag, std::nullopt},
      {"no TIFF header", Bytes{'X', 'X', 0, 42, 0, 0, 0, 8}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tiff_orientation(c.tiff), c.value) << c.name;
}

// Where each stored corner is shown, per EXIF orientation: the shown picture's top-left,
// top-right, bottom-left and bottom-right corners name the stored corner they show.
enum Corner { TL, TR, BL, BR };
// `turned` marks the orientations that swap width and height. The remaining members are indexes
// into kCorner.
struct Shown {
  int orientation;
  bool turned;
  Corner tl, tr, bl, br;
};
constexpr Shown kShown[] = {
    {1, false, TL, TR, BL, BR},  // as stored
    {2, false, TR, TL, BR, BL},  // mirrored left to right
    {3, false, BR, BL, TR, TL},  // upside down
    {4, false, BL, BR, TL, TR},  // mirrored top to bottom
    {5, true, TL, BL, TR, BR},   // mirrored along the main diagonal
    {6, true, BL, TL, BR, TR},   // turned a quarter clockwise
    {7, true, BR, TR, BL, TL},   // mirrored along the other diagonal
    {8, true, TR, BR, TL, BL},   // turned a quarter anticlockwise
};
// Indexed by Corner, so the order has to stay TL, TR, BL, BR.
constexpr Rgba kCorner[] = {
    {220, 30, 30, 255}, {30, 200, 40, 255}, {40, 40, 220, 255}, {240, 240, 240, 255}};

// 48 x 24, a different colour in each quarter.
Image quarters() {
  // The colour index follows the numbering of Corner: 0 or 2 for the upper or lower half, plus 1
  // on the right. Pixel (30, 5) gets 0 + 1, the top-right colour.
  Image img(48, 24);
  for (std::size_t y = 0; y < img.height; ++y)
    for (std::size_t x = 0; x < img.width; ++x)
      img.at(x, y) = kCorner[(y < 12 ? 0 : 2) + (x < 24 ? 0 : 1)];
  return img;
}

// Compares colour only; the alpha of `want` is ignored, because a finished picture has none.
void expect_near(Rgb got, Rgba want, int tolerance, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what;
  EXPECT_NEAR(got.g, want.g, tolerance) << what;
  EXPECT_NEAR(got.b, want.b, tolerance) << what;
}

TEST(BackdropOrientation, CornersLandWhereEachExifOrientationPutsThem) {
  testing::TempDir dir;
  for (const bool png : {false, true}) {
    for (const Shown& s : kShown) {
      const std::string path = dir.file(std::to_string(s.orientation) + (png ? ".png" : ".jpg"));
      testing::write_file(path, png ? testing::png_bytes(quarters(), {PngForm::Rgb8, s.orientation})
                                    : testing::jpeg_bytes(quarters(), s.orientation));
      // The target has the size of the upright picture, so nothing is scaled or cropped and the
      // corner pixels can be compared directly. The tolerance of 12 below leaves room for JPEG
      // losses.
      const std::size_t w = s.turned ? 24 : 48, h = s.turned ? 48 : 24;
      const Result<Picture> shown = cover(path, w, h, 0.5, Look::AsIs, kBack);
      ASSERT_TRUE(shown.ok()) << shown.error();
      const std::string what = (png ? "png " : "jpeg ") + std::to_string(s.orientation);
      expect_near(shown->at(0, 0), kCorner[s.tl], 12, what + " top left");
      expect_near(shown->at(w - 1, 0), kCorner[s.tr], 12, what + " top right");
      expect_near(shown->at(0, h - 1), kCorner[s.bl], 12, what + " bottom left");
      expect_near(shown->at(w - 1, h - 1), kCorner[s.br], 12, what + " bottom right");
      const Result<Picture> small = small_picture(path);
      ASSERT_TRUE(small.ok());
      // Limited by the height of 240: 48 x 24 grows tenfold to 480 x 240, and turned, 24 x 48
      // grows fivefold to 120 x 240.
      EXPECT_EQ(small->width, s.turned ? 120u : 480u) << what;
      EXPECT_EQ(small->height, 240u) << what;
      expect_near(small->at(0, 0), kCorner[s.tl], 12, what + " small, top left");
      expect_near(small->at(small->width - 1, small->height - 1), kCorner[s.br], 12,
                  what + " small, bottom right");
    }
  }
}

// Each pixel says where it is: red = x, green = y.
Image coordinates(std::size_t w, std::size_t h) {
  // Positions are stored in single bytes, so they are unique only up to 256 pixels a side; larger
  // pictures would repeat.
  Image img(w, h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      img.at(x, y) = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255};
  return img;
}

// The stored picture shown upright by plain picture operations, one per EXIF orientation.
Image upright(const Image& in, int orientation) {
  const auto flip_h = [](const Image& a) {
    Image b(a.width, a.height);
    for (std::size_t y = 0; y < a.height; ++y)
      for (std::size_t x = 0; x < a.width; ++x) b.at(a.width - 1 - x, y) = a.at(x, y);
    return b;
  };
  // Pixel (x, y) moves to (height - 1 - y, x). In a picture 60 high, the top-left pixel goes to
  // (59, 0), the top-right corner of the turned one.
  const auto turn_clockwise = [](const Image& a) {
    Image b(a.height, a.width);
    for (std::size_t y = 0; y < a.height; ++y)
      for (std::size_t x = 0; x < a.width; ++x) b.at(a.height - 1 - y, x) = a.at(x, y);
    return b;
  };
  // clang-format off
  switch (orientation) {
    case 2: return flip_h(in);
    case 3: return turn_clockwise(turn_clockwise(in));
    case 4: return flip_h(turn_clockwise(turn_clockwise(in)));
    // The order matters: mirroring after the three turns instead of before them would give the
    // picture of case 7.
    case 5: return turn_clockwise(turn_clockwise(turn_clockwise(flip_h(in))));
    case 6: return turn_clockwise(in);
    case 7: return turn_clockwise(flip_h(in));
    case 8: return turn_clockwise(turn_clockwise(turn_clockwise(in)));
    default: return in;
  }
  // clang-format on
}

TEST(BackdropCover, CropsAtThePositionInEveryOrientation) {
  // At scale 1 the cubic copies pixels exactly, so the crop can be checked pixel by pixel.
  testing::TempDir dir;
  const Image stored = coordinates(100, 60);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string path = dir.file(std::to_string(orientation) + ".png");
    testing::write_file(path, testing::png_bytes(stored, {PngForm::Rgb8, orientation}));
    const Image shown = upright(stored, orientation);
    // Overflow sideways, then downwards, by 20 pixels.
    for (const bool sideways : {true, false}) {
      // The target is 20 pixels short on one side and exact on the other, so the scale needed to
      // cover it is 1 and the overflow is exactly 20.
      const std::size_t tw = shown.width - (sideways ? 20 : 0),
                        th = shown.height - (sideways ? 0 : 20);
      // Positions outside 0 to 1 are included because cover() has to clamp them: -0.5 must act as
      // 0, and 7 as 1.
      for (const double position : {-0.5, 0.0, 0.5, 1.0, 7.0}) {
        const Result<Picture> got = cover(path, tw, th, position, Look::AsIs, kBack);
        ASSERT_TRUE(got.ok()) << got.error();
        // Adding 0.5 before the cut rounds to the nearest pixel: position 0.5 gives 10.5, cut to
        // 10.
        const std::size_t offset =
            static_cast<std::size_t>(std::clamp(position, 0.0, 1.0) * 20 + 0.5);
        const std::size_t ox = sideways ? offset : 0, oy = sideways ? 0 : offset;
        // Mismatches are counted and checked once per crop, so a wrong offset gives one message
        // instead of thousands.
        std::size_t wrong = 0;
        for (std::size_t y = 0; y < th; ++y)
          for (std::size_t x = 0; x < tw; ++x) {
            const Rgba want = shown.at(x + ox, y + oy);
            wrong += got->at(x, y) != Rgb{want.r, want.g, want.b};
          }
        EXPECT_EQ(wrong, 0u) << "orientation " << orientation << (sideways ? " sideways" : " down")
                             << " at " << position;
      }
    }
  }
}

TEST(BackdropCover, ScalesToCoverAndKeepsTheChosenEdge) {
  // A square behind a tall target is scaled by target height / side and cropped sideways.
  testing::TempDir dir;
  Image square(90, 90, {128, 128, 128, 255});
  for (std::size_t y = 0; y < 90; ++y) {
    for (std::size_t x = 0; x < 3; ++x) square.at(x, y) = {250, 0, 0, 255};    // left edge red
    for (std::size_t x = 87; x < 90; ++x) square.at(x, y) = {0, 0, 250, 255};  // right edge blue
  }
  const std::string path = dir.file("square.png");
  testing::write_file(path, testing::png_bytes(square));
  struct Case {
    double position;
    bool left_red, right_blue;
  };
  // The scaled square is 6 pixels too wide. Position 0 cuts all 6 on the right and 1 cuts them on
  // the left, while 0.5 cuts 3 on both sides, more than the 2.2 pixels of a band.
  const Case cases[] = {{0, true, false}, {0.5, false, false}, {1, false, true}};
  for (const Case& c : cases) {
    const Result<Picture> got =
        cover(path, 60, 66, c.position, Look::AsIs, kBack);  // 66 x 66 scaled
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->pixels.size(), 60u * 66 * 3);
    // The 3-pixel bands are 2.2 pixels wide when scaled; the 6 pixels of overflow hide them.
    const int left_r = got->at(0, 33).r, right_b = got->at(59, 33).b;
    EXPECT_TRUE(c.left_red ? left_r > 180 : std::abs(left_r - 128) <= 20)
        << c.position << ": " << left_r;
    EXPECT_TRUE(c.right_blue ? right_b > 180 : std::abs(right_b - 128) <= 20)
        << c.position << ": " << right_b;
    EXPECT_NEAR(got->at(30, 33).g, 128, 2) << c.position;
  }
}

TEST(BackdropCover, ShrinksLargeJpegAndEnlargesSmallPicture) {
  // Both go through the scaler's widened and plain kernels; a uniform picture stays uniform.
  testing::TempDir dir;
  struct Case {
    std::size_t w, h;
  };
  // 1600 x 1200 is shrunk and 7 x 5 and 1 x 1 are enlarged. 3000 x 2 needs a scale of 20 to reach
  // the height of 40, so only a narrow part of its width is shown.
  for (const Case c : {Case{1600, 1200}, Case{7, 5}, Case{1, 1}, Case{3000, 2}}) {
    const std::string path = dir.file(std::to_string(c.w) + ".jpg");
    testing::write_file(path, testing::jpeg_bytes(Image(c.w, c.h, {60, 120, 180, 255})));
    const Result<Picture> got = cover(path, 64, 40, 0.5, Look::AsIs, kBack);
    ASSERT_TRUE(got.ok()) << got.error();
    // The steps are chosen to reach the far edges: 3 * 13 = 39 is the last row and 7 * 9 = 63 the
    // last column.
    for (std::size_t y = 0; y < 40; y += 13)
      for (std::size_t x = 0; x < 64; x += 9)
        expect_near(got->at(x, y), {60, 120, 180, 255}, 3, std::to_string(c.w));
  }
}

TEST(BackdropCover, TransparencyShowsTheBackground) {
  testing::TempDir dir;
  // Three bands of 10 pixels: fully clear, half clear and solid. The clear band is stored as
  // white, which must not leak into the result.
  Image img(30, 10);
  for (std::size_t y = 0; y < 10; ++y)
    for (std::size_t x = 0; x < 30; ++x)
      img.at(x, y) = x < 10   ? Rgba{255, 255, 255, 0}
                     : x < 20 ? Rgba{200, 100, 0, 128}
                              : Rgba{255, 0, 0, 255};
  // Premultiplied (100, 50, 0) at alpha 128, plus (127 * background + 127) div 255.
  const Rgb half{105, 60, 15};
  for (const PngForm form : {PngForm::Rgba8, PngForm::PaletteAlpha}) {
    const std::string path = dir.file("alpha.png");
    testing::write_file(path, testing::png_bytes(img, {form}));
    const Result<Picture> got = cover(path, 30, 10, 0, Look::AsIs, kBack);
    ASSERT_TRUE(got.ok());
    // At a target of 30 x 10 the scale is 1, and the three pixels read here lie well inside their
    // bands.
    EXPECT_EQ(got->at(2, 5), kBack);
    EXPECT_EQ(got->at(15, 5), half);
    EXPECT_EQ(got->at(27, 5), (Rgb{255, 0, 0}));
  }
}

// One decode serves the cover and the small copy with the pixels each would make from the file.
TEST(BackdropDecode, ALoadedPictureGivesWhatItsFileGives) {
  testing::TempDir dir;
  testing::Image image(90, 60, {200, 30, 30, 255});
  // The right half is partly transparent, so blending with the background is compared as well.
  for (std::size_t y = 0; y < 60; ++y)
    for (std::size_t x = 45; x < 90; ++x) image.at(x, y) = {30, 30, 200, 128};
  const std::string path = dir.file("p.png");
  testing::write_file(path, testing::png_bytes(image));
  // load() is told the size of the cover that will be made from it; the cover below uses the same
  // 108 x 119.
  const Result<Source> source = load(path, 108, 119);
  ASSERT_TRUE(source) << source.error();
  const Result<Picture> from_file = cover(path, 108, 119, 0.3, Look::Blurred, Rgb{15, 17, 21});
  const Result<Picture> from_source = cover(*source, 108, 119, 0.3, Look::Blurred, Rgb{15, 17, 21});
  ASSERT_TRUE(from_file && from_source);
  EXPECT_EQ(from_source->pixels, from_file->pixels);
  const Result<Picture> small_file = small_picture(path);
  const Result<Picture> small_source = small_picture(*source);
  ASSERT_TRUE(small_file && small_source);
  EXPECT_EQ(small_source->pixels, small_file->pixels);
  // A missing file gives the same message here as from the other entry points.
  EXPECT_EQ(load(dir.file("none.png"), 10, 10).error(), gone(dir.file("none.png")));
}

// A CMYK JPEG (as print workflows save them) reads as the colours its inks make.
TEST(BackdropDecode, CmykJpegReadsAsItsColours) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> ink;  // cyan, magenta, yellow, black
    Rgb shown;
  };
  // Ink takes light away: cyan removes red, magenta green and yellow blue, and black darkens all
  // three. Black at 128 therefore leaves 255 - 128 = 127 in each channel.
  const Case cases[] = {
      {"no ink: white", {0, 0, 0, 0}, {255, 255, 255}},
      {"magenta and yellow: red", {0, 255, 255, 0}, {255, 0, 0}},
      {"cyan: cyan", {255, 0, 0, 0}, {0, 255, 255}},
      {"half black: grey", {0, 0, 0, 128}, {127, 127, 127}},
      {"black over all: black", {255, 255, 255, 255}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The first four letters of the case names differ, so every case gets a file of its own.
    const std::string path = dir.file(std::string(c.name).substr(0, 4) + ".jpg");
    testing::write_file(path, testing::cmyk_jpeg_bytes(16, 8, c.ink));
    ASSERT_TRUE(allowed(path) == std::nullopt) << c.name;
    const Result<Picture> got = cover(path, 16, 8, 0.5, Look::AsIs, Rgb{1, 2, 3});
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    const Rgb centre = got->at(8, 4);
    EXPECT_NEAR(centre.r, c.shown.r, 3) << c.name;
    EXPECT_NEAR(centre.g, c.shown.g, 3) << c.name;
    EXPECT_NEAR(centre.b, c.shown.b, 3) << c.name;
  }
}

TEST(BackdropDecode, EveryPngFormReadsTheSamePixels) {
  Image img(9, 7);
  for (std::size_t y = 0; y < 7; ++y)
    for (std::size_t x = 0; x < 9; ++x) {
      // The largest value is 8 * 25 + 6 * 3 = 218, which fits a byte. Since y * 3 stays below 25,
      // no two pixels share a value, and a misplaced pixel would be noticed. Opaque greys are used
      // because every form in the list can hold them.
      const auto v = static_cast<std::uint8_t>(x * 25 + y * 3);
      img.at(x, y) = {v, v, v, 255};
    }
  for (const PngForm form : {PngForm::Rgba8, PngForm::Rgb8, PngForm::Grey8, PngForm::GreyAlpha8,
                             PngForm::PaletteAlpha, PngForm::Rgb16}) {
    // Interlaced PNG stores the picture in passes over 8 x 8 tiles. 9 x 7 is no multiple of 8, so
    // the partly filled tiles at the edges are read too.
    for (const bool interlaced : {false, true}) {
      const std::vector<std::uint8_t> bytes = testing::png_bytes(img, {form, 0, interlaced});
      const std::optional<Decoded> got = decode(bytes, Format::Png);
      ASSERT_TRUE(got) << static_cast<int>(form);
      ASSERT_EQ(got->rgba.size(), 9u * 7 * 4);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < img.px.size(); ++i)
        wrong += got->rgba[i * 4] != img.px[i].r || got->rgba[i * 4 + 1] != img.px[i].g ||
                 got->rgba[i * 4 + 2] != img.px[i].b || got->rgba[i * 4 + 3] != 255;
      EXPECT_EQ(wrong, 0u) << "form " << static_cast<int>(form)
                           << (interlaced ? " interlaced" : "");
    }
  }
}

TEST(BackdropLimits, HeadersBeyondTheLimitsAreRefusedBeforeDecoding) {
  struct Case {
    std::uint32_t w, h;
    bool fits;
  };
  // Two limits apply: 20000 pixels a side and 100 megapixels in all. 20000 x 5000 meets both
  // exactly; 20000 x 5001 keeps to the side limit but has 20,000 pixels too many.
  const Case cases[] = {
      {20000, 10, true},   {20001, 10, false},   {10, 20001, false},
      {20000, 5000, true}, {20000, 5001, false}, {30000, 30000, false},
  };
  for (const Case& c : cases) {
    for (const Format format : {Format::Png, Format::Jpeg}) {
      const std::vector<std::uint8_t> bytes =
          format == Format::Png ? testing::png_header_only(c.w, c.h)
                                : testing::jpeg_claiming(static_cast<std::uint16_t>(c.w),
                                                         static_cast<std::uint16_t>(c.h));
      largest = 0;
      watching = true;
      const Probe p = probe(bytes, format);
      // decode() is called only for sizes that must be refused; for those that fit, only the
      // probe's answer is checked.
      const std::optional<Decoded> d = c.fits ? std::nullopt : decode(bytes, format);
      // Switched off before the description is put together, so that its strings are not recorded.
      watching = false;
      const std::string what = std::to_string(c.w) + " x " + std::to_string(c.h) +
                               (format == Format::Png ? " png" : " jpeg");
      EXPECT_EQ(p.header.has_value(), c.fits) << what;
      if (!c.fits) {
        EXPECT_EQ(p.fault, Fault::TooLarge) << what;
        EXPECT_FALSE(d) << what;
        // Four bytes a pixel for 20000 x 5001 would be about 400 MB, so staying under 1 MiB shows
        // that the claimed size was not allocated.
        EXPECT_LT(largest.load(), 1u << 20) << what;
      }
    }
  }
}

TEST(BackdropLimits, ClaimedSizesGiveTheTooLargeMessage) {
  testing::TempDir dir;
  testing::write_file(dir.file("wide.png"), testing::png_header_only(20001, 10));
  testing::write_file(dir.file("huge.jpg"), testing::jpeg_claiming(30000, 30000));
  for (const char* name : {"wide.png", "huge.jpg"}) {
    const Result<Picture> got = cover(dir.file(name), 100, 100, 0, Look::AsIs, kBack);
    ASSERT_FALSE(got.ok());
    // Messages contain only the file name, so the bare name gives the same text as the full path
    // used for reading.
    EXPECT_EQ(got.error(), too_large(name));
    const Result<Header> opened = open(dir.file(name));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), too_large(name));
  }
}

TEST(BackdropOpen, GivesTheStoredSizeAndOrientationWithoutDecoding) {
  testing::TempDir dir;
  testing::write_file(dir.file("a.jpg"), testing::jpeg_bytes(Image(40, 30), 6));
  testing::write_file(dir.file("b.png"), testing::png_bytes(Image(7, 9), {PngForm::Rgb8, 5}));
  testing::write_file(dir.file("c.png"), testing::jpeg_bytes(Image(7, 9)));
  const Result<Header> a = open(dir.file("a.jpg"));
  ASSERT_TRUE(a.ok());
  // Width and height are those stored in the file, even though orientation 6 shows the picture
  // turned; the flags say what is left to do.
  EXPECT_EQ(a->width, 40u);
  EXPECT_EQ(a->height, 30u);
  EXPECT_EQ(a->flags, kRotate90);
  const Result<Header> b = open(dir.file("b.png"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->width, 7u);
  EXPECT_EQ(b->flags, kRotate270 | kFlipH);
  EXPECT_EQ(open(dir.file("c.png")).error(),
            unreadable("c.png"));  // the extension picks the reader
  EXPECT_EQ(open(dir.file("d.png")).error(), gone(dir.file("d.png")));
}

TEST(BackdropDecode, DamagedFilesAreMessagesNeverAborts) {
  testing::TempDir dir;
  const std::vector<std::uint8_t> jpeg = testing::jpeg_bytes(quarters());
  const std::vector<std::uint8_t> png = testing::png_bytes(quarters());
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"empty.png", {}},
      {"empty.jpg", {}},
      {"text.png", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"jpeg-named.png", jpeg},
      {"png-named.jpg", png},
      {"header.png", Bytes(png.begin(), png.begin() + 40)},
      {"half.png", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2))},
      {"header.jpg", Bytes(jpeg.begin(), jpeg.begin() + 30)},
  };
  // A chunk whose length field claims 989 MB in a file of 170 bytes.
  cases.push_back(
      {"claims-989MB.png", testing::read_file(std::string(MELVARK_SOURCE_DIR) +
                                              "/fuzz/corpus/png/chunk-length-989MB.png")});
  Bytes zero = testing::png_header_only(5, 10);
  // The signature takes 8 bytes and the chunk's length and type 8 more, so the width is in bytes
  // 16 to 19, highest first. Byte 19 holds its 5.
  zero[19] = 0;  // width 0
  cases.push_back({"zero.png", zero});
  Bytes bad_crc = png;
  // The file ends with a 12-byte IEND chunk, preceded by the 4-byte CRC of the image data. 20
  // bytes from the end is thus still data, and the CRC no longer matches it.
  bad_crc[png.size() - 20] ^= 0x55;  // inside the image data
  cases.push_back({"crc.png", bad_crc});
  for (const Case& c : cases) {
    testing::write_file(dir.file(c.name), c.bytes);
    const Result<Picture> got = cover(dir.file(c.name), 20, 20, 0, Look::AsIs, kBack);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), unreadable(c.name)) << c.name;
    const Result<Picture> small = small_picture(dir.file(c.name));
    ASSERT_FALSE(small.ok()) << c.name;
    EXPECT_EQ(small.error(), unreadable(c.name)) << c.name;
  }
}

TEST(BackdropBlur, MatchesTheClampedWindowMeanAlongRowsAndColumns) {
  // A fixed seed gives the same pixels on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const std::size_t w = 13, h = 5;
  std::vector<std::uint8_t> image(w * h * 3);
  for (auto& v : image) v = static_cast<std::uint8_t>(random());
  // The mean of the 2r + 1 pixels around j, positions clamped to the line, rounded as (sum + r) div
  // (2r + 1).
  const auto oracle = [](const std::vector<std::uint8_t>& in, std::size_t n, std::size_t lines,
                         std::size_t line_step, std::size_t pixel_step, std::size_t r) {
    // Sums are read from `in` and results go to `out`; working in place would feed pixels already
    // blurred into later sums.
    std::vector<std::uint8_t> out = in;
    for (std::size_t l = 0; l < lines; ++l)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t c = 0; c < 3; ++c) {
          std::uint64_t sum = 0;
          // Signed, because the window starts before the line when j is smaller than r. With r = 1
          // the first pixel becomes (2 * first + second + 1) div 3.
          for (long k = static_cast<long>(j) - static_cast<long>(r); k <= static_cast<long>(j + r);
               ++k) {
            const std::size_t at =
                static_cast<std::size_t>(std::clamp(k, 0L, static_cast<long>(n) - 1));
            sum += in[l * line_step + at * pixel_step + c];
          }
          out[l * line_step + j * pixel_step + c] =
              static_cast<std::uint8_t>((sum + r) / (2 * r + 1));
        }
    return out;
  };
  // Radius 0 must leave the picture unchanged. 6 gives a window of 13, exactly a row and more than
  // a column, and 12 and 40 reach beyond both ends of a line at once.
  for (const std::size_t r : {0u, 1u, 2u, 6u, 12u, 40u}) {
    std::vector<std::uint8_t> rows = image, columns = image;
    blur(rows.data(), w, h, w * 3, 3, r);
    EXPECT_EQ(rows, oracle(image, w, h, w * 3, 3, r)) << "rows, radius " << r;
    // Columns use the same function with the roles exchanged: h pixels to a line, w lines, and the
    // two steps swapped.
    blur(columns.data(), h, w, 3, w * 3, r);
    EXPECT_EQ(columns, oracle(image, h, w, 3, w * 3, r)) << "columns, radius " << r;
  }
  std::vector<std::uint8_t> one = {9, 8, 7};
  // With a single pixel the whole window is clamped onto it: (11 * 9 + 5) div 11 is 9 again.
  blur(one.data(), 1, 1, 3, 3, 5);
  EXPECT_EQ(one, (std::vector<std::uint8_t>{9, 8, 7}));
}

TEST(BackdropLooks, DimHalvesTheDistanceToTheBackground) {
  testing::TempDir dir;
  const std::string path = dir.file("flat.png");
  struct Case {
    Rgba picture;
    Rgb background, dimmed;
  };
  const Case cases[] = {
      {{0, 0, 0, 255}, {255, 255, 255}, {128, 128, 128}},  // 127.5 rounds up
      {{255, 255, 255, 255}, {0, 0, 0}, {128, 128, 128}},  // 127.5 rounds away from zero
      {{100, 30, 201}, {10, 20, 30}, {55, 25, 116}},       // 115.5 -> 116
  };
  for (const Case& c : cases) {
    testing::write_file(path, testing::png_bytes(Image(16, 16, c.picture)));
    // Blurring a flat picture changes nothing, so both looks must give the same colour. This also
    // shows that Blurred includes the dimming.
    for (const Look look : {Look::Dimmed, Look::Blurred}) {
      const Result<Picture> got = cover(path, 16, 16, 0, look, c.background);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->at(3, 3), c.dimmed) << static_cast<int>(look);
      EXPECT_EQ(got->at(15, 15), c.dimmed) << static_cast<int>(look);
    }
  }
}

TEST(BackdropLooks, BlurRadiusFollowsTheLongerTargetSide) {
  // A black-to-white edge down the middle: every column is uniform, so the column passes change
  // nothing and each row must be three row passes of radius max(longer side div 64, 2), then dimmed
  // towards black: 18 for 1080 x 1188, 30 for 1920 x 560, 2 for small targets.
  testing::TempDir dir;
  struct Case {
    std::size_t w, h, r;
  };
  // 1188 div 64 is 18 and 1920 div 64 is 30, while 100 div 64 is only 1 and is raised to the
  // minimum of 2. The target has the picture's own size, so no scaling softens the edge.
  for (const Case c : {Case{1080, 1188, 18}, Case{1920, 560, 30}, Case{100, 60, 2}}) {
    Image img(c.w, c.h, {0, 0, 0, 255});
    for (std::size_t y = 0; y < c.h; ++y)
      for (std::size_t x = c.w / 2; x < c.w; ++x) img.at(x, y) = {255, 255, 255, 255};
    const std::string path = dir.file("edge.png");
    testing::write_file(path, testing::png_bytes(img, {PngForm::Rgb8}));
    const Result<Picture> got = cover(path, c.w, c.h, 0, Look::Blurred, Rgb{0, 0, 0});
    ASSERT_TRUE(got.ok());
    // The neighbouring radii are tried as well and must not match, which pins the radius down
    // exactly.
    for (const std::size_t r : {c.r - 1, c.r, c.r + 1}) {
      std::vector<std::uint8_t> row(c.w * 3, 0);
      std::fill(row.begin() + static_cast<long>(c.w / 2 * 3), row.end(), 255);
      // One row is enough for the model, so the step between lines is never used and can be 0.
      for (int pass = 0; pass < 3; ++pass) blur(row.data(), c.w, 1, 0, 3, r);
      std::size_t wrong = 0;
      // Dimming towards black halves the value, with halves rounded up: 255 becomes (255 + 1) / 2
      // = 128.
      for (std::size_t x = 0; x < c.w; ++x)
        wrong += got->at(x, c.h / 2).r != static_cast<std::uint8_t>((row[x * 3] + 1) / 2);
      EXPECT_EQ(wrong == 0, r == c.r) << c.w << " x " << c.h << ", radius " << r;
    }
  }
}

TEST(BackdropSmall, FitsInside560By240) {
  testing::TempDir dir;
  struct Case {
    std::size_t w, h;
    int orientation;
    std::size_t small_w, small_h;
  };
  // The scale is the smaller of 560 / width and 240 / height. For 400 x 300 that is 0.8, giving
  // 320 x 240; for 100 x 50 it is 4.8, giving 480 x 240. 2000 x 1 would come out 0.28 pixels high
  // and is raised to 1.
  const Case cases[] = {
      {400, 300, 1, 320, 240},  // a 4:3 photograph
      {300, 400, 1, 180, 240},  // upright 3:4
      {400, 300, 6, 180, 240},  // 4:3 taken turned: measured as shown
      {100, 50, 1, 480, 240},   // enlarged
      {2000, 1, 1, 560, 1},     // each side at least 1
      {1, 2000, 1, 1, 240},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("small.jpg");
    testing::write_file(path,
                        testing::jpeg_bytes(Image(c.w, c.h, {200, 100, 50, 255}), c.orientation));
    const Result<Picture> got = small_picture(path);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->width, c.small_w) << c.w << " x " << c.h;
    EXPECT_EQ(got->height, c.small_h) << c.w << " x " << c.h;
    EXPECT_EQ(got->pixels.size(), c.small_w * c.small_h * 3);
  }
  // Transparency over (15, 17, 21).
  const std::string path = dir.file("clear.png");
  testing::write_file(path, testing::png_bytes(Image(20, 10, {255, 255, 255, 0})));
  const Result<Picture> clear = small_picture(path);
  ASSERT_TRUE(clear.ok());
  // small_picture() takes no background from its caller; clear areas get this fixed colour.
  EXPECT_EQ(clear->at(100, 100), (Rgb{15, 17, 21}));
  EXPECT_EQ(small_picture("//server/a.png").error(), on_network("//server/a.png"));
}

}  // namespace
}  // namespace melvark::backdrop
