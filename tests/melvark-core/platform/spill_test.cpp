#include "melvark-core/platform/spill.h"

#include <sys/resource.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark::platform {
namespace {

using testing::TempDir;

std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

// Appended frames read back as they went in, from any frame on; silence past the end; a write
// overwrites in place and never lengthens; a cut drops the end; the file goes with the object.
TEST(SpilledSound, HoldsWhatWasAppendedAndRewritten) {
  TempDir dir;
  const std::string path = dir.file("song.flac.1-0.part");
  {
    Result<SpilledSound> made = SpilledSound::create(path);
    ASSERT_TRUE(made) << made.error();
    SpilledSound spill = std::move(made).value();
    spill.append(ramp(5, 0), ramp(5, 100));
    spill.append(ramp(3, 5), ramp(3, 105));
    EXPECT_EQ(spill.frames(), 8u);
    EXPECT_EQ(std::filesystem::file_size(path), 8u * 2 * sizeof(float));

    std::vector<float> l(6), r(6);
    spill.read(4, l, r);
    EXPECT_EQ(l, (std::vector<float>{4, 5, 6, 7, 0, 0}));
    EXPECT_EQ(r, (std::vector<float>{104, 105, 106, 107, 0, 0}));

    spill.write(6, std::vector<float>{-1, -2, -3}, std::vector<float>{-4, -5, -6});
    EXPECT_EQ(spill.frames(), 8u);
    spill.read(4, l, r);
    EXPECT_EQ(l, (std::vector<float>{4, 5, -1, -2, 0, 0}));
    EXPECT_EQ(r, (std::vector<float>{104, 105, -4, -5, 0, 0}));

    spill.cut(5);
    EXPECT_EQ(spill.frames(), 5u);
    EXPECT_EQ(std::filesystem::file_size(path), 5u * 2 * sizeof(float));
    spill.read(3, l, r);
    EXPECT_EQ(l, (std::vector<float>{3, 4, 0, 0, 0, 0}));
    EXPECT_TRUE(spill.ok());

    // Moved, it is still one file, removed once.
    SpilledSound moved = std::move(spill);
    EXPECT_EQ(moved.frames(), 5u);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SpilledSound, NeverTakesOverAFileAlreadyThere) {
  TempDir dir;
  const std::string path = dir.file("taken");
  testing::write_file(path, std::vector<uint8_t>{1, 2, 3, 4});
  Result<SpilledSound> made = SpilledSound::create(path);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "File exists");
  EXPECT_EQ(testing::read_file(path).size(), 4u);
  EXPECT_FALSE(SpilledSound::create(dir.file("no/such/folder")));
}

// A disk without room (here a file-size limit, which the spill's registration turns from a
// signal into an error) is told apart from other failures; what was written before stays
// readable, nothing more is added, and an abandoned spill takes its file with it.
TEST(SpilledSound, ADiskWithoutRoomIsSaidSo) {
  TempDir dir;
  const std::string path = dir.file("full");
  Result<SpilledSound> made = SpilledSound::create(path);
  ASSERT_TRUE(made) << made.error();
  SpilledSound spill = std::move(made).value();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<float> block = ramp(256, 1);
  spill.append(block, block);  // 2 KiB: within the limit
  spill.append(ramp(1024, 1), ramp(1024, 1));  // 8 KiB more: past it
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_FALSE(spill.ok());
  EXPECT_TRUE(spill.full());
  EXPECT_EQ(spill.error(), "File too large");
  EXPECT_EQ(spill.frames(), 256u);
  spill.append(block, block);  // nothing more after a failure
  EXPECT_EQ(spill.frames(), 256u);
  std::vector<float> l(258, 9.0f), r(258, 9.0f);
  EXPECT_TRUE(spill.read(0, l, r));
  EXPECT_EQ(l[255], 256.0f);
  EXPECT_EQ(l[256], 0.0f);

  spill.abandon();
  EXPECT_TRUE(spill.abandoned());
  EXPECT_EQ(spill.frames(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace melvark::platform
