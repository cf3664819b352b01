// Windows: file names beyond the ANSI code page, paths past 260 characters, and replacing a
// target that is open or read-only.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>

#include "melvark-core/platform/cachedir.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/replace.h"
#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// A fresh folder in the temporary folder, removed at the end.
class WindowsPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = cachedir::temp_folder() /
              ("paths-" + std::to_string(::GetCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(system_path(folder_), ec);
  }
  std::string in_folder(std::string_view name) const { return text_of(folder_ / path_of(name)); }

  fs::path folder_;
};

TEST_F(WindowsPaths, NamesBeyondTheCodePageAreWrittenReadAndListed) {
  for (const char* name : {"caf\xC3\xA9.flac", "\xE6\xBC\xA2\xE5\xAD\x97.json",
                           "piano-\xF0\x9F\x8E\xB9.wav"}) {
    SCOPED_TRACE(name);
    const std::string target = in_folder(name);
    ASSERT_TRUE(write_replacing(path_of(target), path_of(part_path(target)), bytes_of("sound"),
                                PartFile::kOrdinary)
                    .ok());
    Result<std::string> back = read_file(target);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, "sound");
    // The system holds the name as written: the wide listing gives it back whole.
    EXPECT_TRUE(fs::exists(fs::path(wide_of(target))));
    std::FILE* stream = open_stream(target, "rb");
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
  }
  std::size_t parts = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    parts += text_of(entry.path()).ends_with(".part");
  }
  EXPECT_EQ(parts, 0u);
}

TEST_F(WindowsPaths, PathsPastTwoHundredSixtyCharactersWork) {
  std::string target = text_of(folder_);
  // Folders of 60 characters until the path is well past the limit.
  while (target.size() < 400) {
    target += "\\" + std::string(60, 'd');
    ASSERT_TRUE(::CreateDirectoryW(system_path(target).c_str(), nullptr) ||
                ::GetLastError() == ERROR_ALREADY_EXISTS)
        << last_error_text();
  }
  target += "\\render-\xC3\xA9.flac";
  ASSERT_GT(target.size(), 260u);
  ASSERT_TRUE(write_replacing(path_of(target), path_of(part_path(target)), bytes_of("first"),
                              PartFile::kExclusive)
                  .ok());
  ASSERT_TRUE(write_replacing(path_of(target), path_of(part_path(target)), bytes_of("second"),
                              PartFile::kOrdinary)
                  .ok());
  Result<std::string> back = read_file(target);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "second");
  std::FILE* stream = open_stream(target, "ab");
  ASSERT_NE(stream, nullptr);
  std::fputs("+", stream);
  std::fclose(stream);
  EXPECT_EQ(read_file(target).value(), "second+");
  EXPECT_FALSE(place_output(target).folder);
  EXPECT_TRUE(place_output(text_of(path_of(target).parent_path())).folder);
}

TEST_F(WindowsPaths, AReadOnlyTargetIsReplacedAsOnLinux) {
  const std::string target = in_folder("kept.json");
  ASSERT_TRUE(write_replacing(path_of(target), path_of(part_path(target)), bytes_of("old"),
                              PartFile::kOrdinary)
                  .ok());
  ASSERT_TRUE(::SetFileAttributesW(system_path(target).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(write_replacing(path_of(target), path_of(part_path(target)), bytes_of("new"),
                              PartFile::kOrdinary)
                  .ok());
  EXPECT_EQ(read_file(target).value(), "new");
}

TEST_F(WindowsPaths, ATargetHeldOpenWithoutDeleteSharingStaysAndThePartGoes) {
  const std::string target = in_folder("held.json");
  ASSERT_TRUE(write_replacing(path_of(target), path_of(part_path(target)), bytes_of("old"),
                              PartFile::kOrdinary)
                  .ok());
  HANDLE held = ::CreateFileW(system_path(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Status replaced = write_replacing(path_of(target), path_of(part_path(target)),
                                          bytes_of("new"), PartFile::kOrdinary);
  ::CloseHandle(held);
  EXPECT_FALSE(replaced.ok());
  EXPECT_FALSE(replaced.ok() ? false : replaced.error().empty());
  EXPECT_EQ(read_file(target).value(), "old");
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_FALSE(text_of(entry.path()).ends_with(".part")) << text_of(entry.path());
  }
}

TEST_F(WindowsPaths, TextConvertsBothWaysAndErrorsReadAsOnLinux) {
  const std::string text = "caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x8E\xB9";
  EXPECT_EQ(utf8_of(wide_of(text)), text);
  EXPECT_EQ(wide_of("\xC3\xA9"), std::wstring(L"\u00E9"));
  EXPECT_EQ(text_of(path_of(text)), text);
  EXPECT_EQ(error_text(ERROR_FILE_NOT_FOUND), "No such file or directory");
  Result<std::string> missing = read_file(in_folder("missing.mid"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  Result<std::string> folder = read_file(text_of(folder_));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST_F(WindowsPaths, StalePartsOfEndedProcessesAreSweptAndOursKept) {
  const std::string target = in_folder("song.flac");
  // Process ids are multiples of four on Windows: 4294967292 is nobody's.
  const std::string stale = target + ".999999996-0.part";
  const std::string ours = part_path(target);
  for (const std::string& part : {stale, ours}) {
    std::FILE* f = open_stream(part, "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  prepare_output(target);
  EXPECT_FALSE(fs::exists(path_of(stale)));
  EXPECT_TRUE(fs::exists(path_of(ours)));
}

}  // namespace
}  // namespace melvark::platform
