// Windows: file names beyond the ANSI code page, paths past 260 characters, replacing a target
// that is open or read-only, and which reparse points an output refuses.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>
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

// Only links are refused, each by its kind; every other reparse point (a OneDrive file kept
// online only, a deduplicated or compressed file) is a file like any other. Tags as Windows
// defines them (winnt.h).
TEST(OutputLinks, OnlyLinkTagsAreRefusedAndNamed) {
  struct Case {
    DWORD tag;
    std::optional<std::string_view> kind;
  };
  const Case cases[] = {
      {0xA000000C, "a symbolic link"},            // IO_REPARSE_TAG_SYMLINK
      {0xA0000003, "a junction or mount point"},  // IO_REPARSE_TAG_MOUNT_POINT
      {0xA000001D, "a symbolic link"},            // IO_REPARSE_TAG_LX_SYMLINK
      {0x9000001A, std::nullopt},                 // IO_REPARSE_TAG_CLOUD (OneDrive)
      {0x9000601A, std::nullopt},                 // IO_REPARSE_TAG_CLOUD_6
      {0x9000F01A, std::nullopt},                 // IO_REPARSE_TAG_CLOUD_F
      {0x80000013, std::nullopt},                 // IO_REPARSE_TAG_DEDUP
      {0x80000017, std::nullopt},                 // IO_REPARSE_TAG_WOF (compressed)
      {0x8000001B, std::nullopt},                 // IO_REPARSE_TAG_APPEXECLINK
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_kind_of_tag(c.tag), c.kind) << std::hex << c.tag;
  }
}

// A junction to a folder, made as Windows' own mklink /J makes it: a mount-point reparse buffer
// set on an empty folder. False where the system cannot make one.
bool make_junction(const fs::path& at, const fs::path& to) {
  if (!::CreateDirectoryW(at.c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + to.wstring();
  const std::wstring print = to.wstring();
  // ReparseTag, ReparseDataLength, Reserved; then the mount point's four name offsets and
  // lengths, and the two names, each ending in a null character.
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> buffer(8 + 8 + names);
  const auto put16 = [&](std::size_t at_byte, std::size_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    std::memcpy(buffer.data() + at_byte, &u, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  put16(4, 8 + names);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  const HANDLE h = ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const bool made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned,
                                      nullptr) != 0;
  ::CloseHandle(h);
  return made;
}

// Links made on this system are refused with their kind named; a plain file and a folder are
// not links. Each kind is tried where the system (or Wine) can make it, and skipped where not.
TEST_F(WindowsPaths, AnOutputThatIsALinkIsRefusedByItsKind) {
  const std::string file = in_folder("take.flac");
  ASSERT_TRUE(write_replacing(path_of(file), path_of(part_path(file)), bytes_of("sound"),
                              PartFile::kOrdinary)
                  .ok());
  EXPECT_EQ(place_output(file).refused, "");
  EXPECT_EQ(link_kind(system_path(file)), std::nullopt);

  // A link counts where the system keeps it as a reparse point; Wine makes a symbolic link as a
  // link of the Linux file system underneath, which it then follows as Linux does.
  const auto reparse_point = [](const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  int made = 0;
  const std::string symlink = in_folder("symlink.flac");
  if (::CreateSymbolicLinkW(system_path(symlink).c_str(), system_path(file).c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
      reparse_point(symlink)) {
    ++made;
    EXPECT_EQ(place_output(symlink).refused,
              symlink + " is a symbolic link; it is not followed: name the file it leads to");
  }
  const std::string junction = in_folder("junction");
  if (make_junction(system_path(junction), system_path(text_of(folder_))) &&
      reparse_point(junction)) {
    ++made;
    EXPECT_EQ(place_output(junction).refused,
              junction +
                  " is a junction or mount point; it is not followed: name the file it leads to");
  }
  if (made == 0) GTEST_SKIP() << "this system keeps neither links nor junctions as reparse points";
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
