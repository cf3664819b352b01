/*
 * Gives the cache its folder, its exact-size reads and its replacing writes through Win32 calls.
 * private_folder builds on temp_folder and accepts the result only if is_plain_dir finds a real
 * directory; unlike the POSIX version it has no second name to try. read_exact judges the file
 * through the open handle, then fills the caller's buffer. Paths go through platform::system_path
 * before they reach the system.
 */
#include "melvark-core/platform/cachedir.h"

#include <algorithm>
#include <string>

#include "melvark-core/platform/replace.h"
#include "melvark-core/platform/wide_windows.h"

namespace melvark::cachedir {
namespace {

// A real directory: not a link or junction that could lead elsewhere.
bool is_plain_dir(const std::filesystem::path& dir) {
  const DWORD attributes = ::GetFileAttributesW(platform::system_path(dir).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

// The user's own temporary folder (TMP, else TEMP, else the profile's), which other users cannot
// write into: the caches need no folder per user of their own beyond it.
std::filesystem::path temp_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  // GetTempPathW returns the size it needs when the buffer is too small, so a count above MAX_PATH
  // means the buffer holds no usable path.
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
  // Trailing separators go, but "C:\" keeps its own because it is three characters long: "C:"
  // alone would mean the current directory on that drive.
  std::wstring folder(buffer, n);
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> private_folder(std::string_view name) {
  const std::filesystem::path base = temp_folder();
  std::error_code ec;
  std::filesystem::create_directories(base, ec);  // failures show up below
  const std::filesystem::path folder =
      base / std::filesystem::path(platform::wide_of(name));
  ::CreateDirectoryW(platform::system_path(folder).c_str(), nullptr);
  if (is_plain_dir(folder)) return folder;
  return std::nullopt;
}

bool read_exact(const std::filesystem::path& file, std::span<std::byte> out) {
  // A link is opened as itself, not followed, so its reparse attribute shows below and it is
  // refused. Sharing delete lets others remove or rename the file during the read.
  HANDLE h = ::CreateFileW(platform::system_path(file).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool whole = false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      ((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) ==
          out.size()) {
    std::size_t done = 0;
    whole = true;
    while (done < out.size()) {
      DWORD got = 0;
      // ReadFile counts in a DWORD, so large buffers are read in steps of at most 1 GiB: 2.5 GiB
      // takes at least three calls.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
      if (!::ReadFile(h, out.data() + done, chunk, &got, nullptr) || got == 0) {
        whole = false;  // an error, or the file shrank under us
        break;
      }
      done += got;
    }
  }
  ::CloseHandle(h);
  // On false, `out` may already be partly overwritten.
  return whole;
}

std::filesystem::path temp_name(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp" + std::to_string(::GetCurrentProcessId()));
  return temp;
}

bool write_replace(const std::filesystem::path& target, std::span<const std::byte> data) {
  return platform::write_replacing(target, temp_name(target), data, platform::PartFile::kExclusive)
      .ok();
}

}  // namespace melvark::cachedir
