// The header pictures without a GPU: the carried pictures decode at their sizes, only 8-bit RGB
// or RGBA is taken, the reduction to the GPU's largest texture, the block average, and the part
// of a picture that covers an area.
#include "melvark/window/gui/header_picture.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <vector>

namespace melvark::gui {
namespace {

// Every sample, alpha included where there is one, gets the same `value`, so a decoded pixel can
// be predicted from the arguments alone.
std::vector<unsigned char> png_of(int w, int h, int channels, unsigned char value) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * channels, value);
  std::vector<unsigned char> out;
  // The PNG is encoded into memory. The callback appends because the writer may hand over its
  // output in several pieces, and `out` reaches it through the context pointer since the lambda
  // captures nothing.
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::vector<unsigned char>*>(context);
        bytes->insert(bytes->end(), static_cast<unsigned char*>(data),
                      static_cast<unsigned char*>(data) + size);
      },
      &out, w, h, channels, pixels.data(), w * channels);
  return out;
}

TEST(HeaderPicture, TheCarriedPicturesDecodeAtTheirSizesAndOpaque) {
  struct Case {
    HeaderView view;
    int width, height;
  };
  for (const Case& c : {Case{HeaderView::Hidden, 2079, 756}, Case{HeaderView::Mix, 2079, 483}}) {
    std::optional<Image> image = decode_rgb_png(header_png(c.view));
    // Stops here on a failed decode, as the lines below dereference the optional.
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    bool opaque = true;
    // Alpha is the fourth byte of each RGBA pixel, hence the start at 3 and the step of 4.
    for (std::size_t i = 3; i < image->rgba.size(); i += 4)
      opaque = opaque && image->rgba[i] == 255;
    EXPECT_TRUE(opaque);
  }
}

TEST(HeaderPicture, OnlyEightBitColourPicturesAreTaken) {
  struct Case {
    int channels;
    bool taken;
  };
  // One channel is grey and two are grey with alpha; both are valid PNGs but are refused.
  for (const Case& c : {Case{1, false}, Case{2, false}, Case{3, true}, Case{4, true}}) {
    const std::vector<unsigned char> png = png_of(4, 2, c.channels, 200);
    EXPECT_EQ(decode_rgb_png(png).has_value(), c.taken) << c.channels << " channels";
  }
  const std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(decode_rgb_png(junk));
  // 8-bit RGB becomes opaque RGBA.
  std::optional<Image> rgb = decode_rgb_png(png_of(1, 1, 3, 7));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->rgba, (std::vector<unsigned char>{7, 7, 7, 255}));
}

TEST(HeaderPicture, ReductionFitsTheLargestTextureSide) {
  struct Case {
    int max_side;
    int factor;
  };
  // The factor is the smallest whole divisor that makes the longer side fit, up to 9. For 1024,
  // 2079 / 2 = 1039 is still too wide, so it takes 3 (693). A limit of 100 would need more than 9
  // and stays at 9, as does 0.
  const Case cases[] = {{16384, 1}, {4096, 1}, {2079, 1}, {2078, 2}, {2048, 2},
                        {1024, 3},  {256, 9},  {100, 9},  {0, 9}};
  for (const Case& c : cases) {
    EXPECT_EQ(reduction_factor(2079, 756, c.max_side), c.factor) << c.max_side;
    EXPECT_EQ(reduction_factor(2079, 483, c.max_side), c.factor) << c.max_side;
  }
  // The sizes a GPU with 2048 and with 1024 gets.
  Image tall{2079, 756, std::vector<unsigned char>(2079u * 756 * 4, 1)};
  // Sides divide rounding down: 2079 / 2 gives 1039, while 2079 / 3 is exactly 693.
  Image half = reduce(tall, 2), third = reduce(tall, 3);
  EXPECT_EQ(std::make_pair(half.width, half.height), std::make_pair(1039, 378));
  EXPECT_EQ(std::make_pair(third.width, third.height), std::make_pair(693, 252));
}

TEST(HeaderPicture, ReducingAveragesEachBlockAndDropsTheRest) {
  // 5 x 2 pixels, reduced by 2: two blocks, the fifth column dropped.
  Image image{5, 2, {}};
  // The 255s in the fifth column would show up in the result if that column leaked into a block.
  // Alpha is averaged like the colours: columns 0 and 50 give 25, 100 and 150 give 125.
  const unsigned char red[2][5] = {{0, 10, 100, 101, 255}, {1, 10, 100, 100, 255}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x)
      image.rgba.insert(image.rgba.end(), {red[y][x], 0, 255, static_cast<unsigned char>(x * 50)});
  const Image out = reduce(image, 2);
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 1);
  // (0 + 10 + 1 + 10) / 4 = 5.25 -> 5; (100 + 101 + 100 + 100) / 4 = 100.25 -> 100.
  EXPECT_EQ(out.rgba, (std::vector<unsigned char>{5, 0, 255, 25, 100, 0, 255, 125}));
}

TEST(HeaderPicture, CoverCutsTheHeightTwentyPercentAtTheTop) {
  struct Case {
    const char* what;
    float area_w, area_h;
    int w, h;
    UvRect uv;
  };
  // In the second case the area's shape is 4:1 and the picture's 2:1, so half the height shows; a
  // fifth of the cut half (0.1) goes at the top. In the third, half the width shows and the cut is
  // split evenly, 0.25 a side. The first has equal shapes, 2.75:1, so nothing is cut.
  const Case cases[] = {
      {"the Hidden view's picture in its area", 1584, 576, 2079, 756, {0, 0, 1, 1}},
      {"an area twice as wide as the picture's shape", 400, 100, 200, 100, {0, 0.1f, 1, 0.6f}},
      {"an area twice as tall", 100, 400, 100, 200, {0.25f, 0, 0.75f, 1}},
  };
  for (const Case& c : cases) {
    const UvRect uv = cover_uv(c.area_w, c.area_h, c.w, c.h);
    EXPECT_NEAR(uv.u0, c.uv.u0, 1e-3) << c.what;
    EXPECT_NEAR(uv.v0, c.uv.v0, 1e-3) << c.what;
    EXPECT_NEAR(uv.u1, c.uv.u1, 1e-3) << c.what;
    EXPECT_NEAR(uv.v1, c.uv.v1, 1e-3) << c.what;
  }
}

}  // namespace
}  // namespace melvark::gui
