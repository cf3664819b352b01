/*
 * Renames and creates files in a fresh temporary directory to pin down what happens when the
 * wanted name is already taken. Each check first sets up what stands at the target, makes the
 * call, then looks at the disk as well as at the returned status. A refusal has to leave the
 * existing file's bytes, and the source of a rename, as they were.
 */
#include "melvark/platform/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_util.h"

namespace melvark::platform {
namespace {

using testing::TempDir;

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  struct Case {
    const char* name;
    const char* at_target;  // what is at the target first: "", "file", "folder" or "link"
    bool moved;
  };
  const Case cases[] = {
      {"a free name", "", true},
      {"a file is there", "file", false},
      {"a folder is there", "folder", false},
      {"a dangling link is there", "link", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string from = dir.file("video.mp4.part2"), to = dir.file("video.mp4");
    testing::write_file(from, {'n', 'e', 'w'});
    const std::string kind = c.at_target;
    if (kind == "file") testing::write_file(to, {'o', 'l', 'd'});
    if (kind == "folder") std::filesystem::create_directory(to);
    // The link points at a name that is not created, so a check that follows links would take the
    // target for free.
    if (kind == "link") std::filesystem::create_symlink(dir.file("nowhere"), to);

    const Status s = rename_no_replace(from, to);
    EXPECT_EQ(s.ok(), c.moved);
    if (c.moved) {
      EXPECT_FALSE(std::filesystem::exists(from));
      EXPECT_EQ(testing::read_file(to), (std::vector<uint8_t>{'n', 'e', 'w'}));
    } else {
      // The same text is expected for a file, a folder and a link at the target.
      EXPECT_EQ(s.error(), "File exists");
      EXPECT_EQ(testing::read_file(from), (std::vector<uint8_t>{'n', 'e', 'w'}));
      if (kind == "file") {
        EXPECT_EQ(testing::read_file(to), (std::vector<uint8_t>{'o', 'l', 'd'}));
      }
      if (kind == "link") {
        // Looks at the link itself; exists() would follow it and give false even with the link
        // still there.
        EXPECT_TRUE(std::filesystem::is_symlink(to));
      }
    }
  }
  TempDir dir;
  const Status missing = rename_no_replace(dir.file("none"), dir.file("target"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(CreateNew, MakesAnEmptyFileOnlyWhereNothingIs) {
  TempDir dir;
  const std::string path = dir.file("take.flac");
  const Result<bool> first = create_new(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // Gives the file content, so that a second call that emptied it would show.
  testing::write_file(path, {'k', 'e', 'p', 't'});
  const Result<bool> again = create_new(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(testing::read_file(path), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
  // A dangling link is taken too: nothing is made where it points.
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("link"));
  // A taken name is a successful result holding false, which is why it can be dereferenced here.
  EXPECT_FALSE(*create_new(dir.file("link")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
  // A missing parent folder is an error, unlike a taken name, which gives false.
  const Result<bool> no_folder = create_new(dir.file("none/take.flac"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "No such file or directory");
}

}  // namespace
}  // namespace melvark::platform
