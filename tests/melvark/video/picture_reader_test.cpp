#include "melvark/video/picture_reader.h"

#include <gtest/gtest.h>

#include "melvark/video/backdrop.h"
#include "melvark/video/picture_colour.h"
#include "melvark/video/picture_files.h"
#include "test_util.h"

namespace melvark {
namespace {

// The reader the programs hand to the OSC link: a small PNG's and JPEG's colours, and the
// picture check's message for a file that is not there.
TEST(PictureReader, ColoursOfAPngAndAJpegAndAMissingFile) {
  testing::TempDir dir;
  const std::string png = dir.file("orange.png"), jpeg = dir.file("blue.jpg"),
                    missing = dir.file("missing.png");
  testing::write_file(png, testing::png_bytes(testing::Image(40, 24, {255, 128, 0, 255})));
  testing::write_file(jpeg, testing::jpeg_bytes(testing::Image(40, 24, {0, 64, 255, 255})));
  std::shared_ptr<PictureReader> reader = make::picture_reader();
  struct Case {
    std::string path;
    Result<Rgb> answer;
  };
  const Case cases[] = {
      {png, palette::picture_colour(png)},
      {jpeg, palette::picture_colour(jpeg)},
      {missing, fail(backdrop::gone(missing))},
  };
  for (const Case& c : cases) {
    const Result<std::array<uint8_t, 3>> got = reader->vivid_colour(c.path);
    ASSERT_EQ(got.ok(), c.answer.ok()) << c.path;
    if (got.ok()) {
      EXPECT_EQ((Rgb{(*got)[0], (*got)[1], (*got)[2]}), *c.answer) << c.path;
    } else {
      EXPECT_EQ(got.error(), c.answer.error());
    }
  }
  // An orange picture reads as orange, a blue one as blue (red and blue channels lead).
  const auto orange = reader->vivid_colour(png), blue = reader->vivid_colour(jpeg);
  ASSERT_TRUE(orange.ok() && blue.ok());
  EXPECT_GT((*orange)[0], (*orange)[2]);
  EXPECT_GT((*blue)[2], (*blue)[0]);
}

}  // namespace
}  // namespace melvark
