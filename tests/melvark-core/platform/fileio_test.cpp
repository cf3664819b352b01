/*
 * Writes a small binary file, reads it back as bytes and as text, and checks the error texts for a
 * missing file and for a folder.
 */
#include "melvark-core/platform/fileio.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark {
namespace {

TEST(ReadFile, WholeFilesAndSystemErrors) {
  testing::TempDir dir;
  testing::write_file(dir.file("a.bin"), {0, 1, 2, 255});
  auto bytes = read_file_bytes(dir.file("a.bin"));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0, 1, 2, 255}));
  auto text = read_file(dir.file("a.bin"));
  ASSERT_TRUE(text.ok());
  // The zero byte at the start must not end the text: all 4 bytes count.
  EXPECT_EQ(text->size(), 4u);

  auto missing = read_file(dir.file("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto folder = read_file_bytes(dir.path().string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");
}

}  // namespace
}  // namespace melvark
