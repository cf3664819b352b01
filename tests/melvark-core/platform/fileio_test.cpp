#include "melvark-core/platform/fileio.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark {
namespace {

TEST(Utf8Fault, FindsTheFirstBadByte) {
  struct Case {
    std::string text;
    std::optional<std::size_t> fault;
  };
  const Case cases[] = {
      {"plain ascii", std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", std::nullopt},  // é € 🎹
      {"ab\xC0\xAF", 2},                                            // overlong '/'
      {"\xE0\x80\xAF", 0},                                          // overlong, three bytes
      {"x\xED\xA0\x80", 1},                                         // a surrogate
      {"\xF4\x90\x80\x80", 0},                                      // past U+10FFFF
      {"ok\xE2\x82", 2},                                            // cut short
      {"\x80", 0},                                                  // a lone continuation
      {"a\xC3(", 1},                                                // bad continuation
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_fault(c.text), c.fault) << c.text;
}

TEST(ReadFile, WholeFilesAndSystemErrors) {
  testing::TempDir dir;
  testing::write_file(dir.file("a.bin"), {0, 1, 2, 255});
  auto bytes = read_file_bytes(dir.file("a.bin"));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0, 1, 2, 255}));
  auto text = read_file(dir.file("a.bin"));
  ASSERT_TRUE(text.ok());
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
