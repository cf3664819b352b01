#include "melvark-core/platform/wide_windows.h"

#include <cerrno>
#include <cstring>

namespace melvark::platform {

std::wstring wide_of(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8_of(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

// Plain paths are held to MAX_PATH (260) characters with the terminating NUL, folders to 248.
constexpr std::size_t kLongestPlainPath = 247;

}  // namespace

std::wstring system_path(std::string_view utf8) {
  std::wstring path = wide_of(utf8);
  if (path.size() <= kLongestPlainPath || path.starts_with(L"\\\\?\\")) return path;
  // The prefix turns off the system's own clean-up of the path, so it is made absolute and
  // normalised ("." and "..", forward slashes) first.
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return path;
  full.resize(got);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

std::wstring system_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return system_path(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::string error_text(DWORD code) {
  // The common failures in the C library's words, as on Linux ("No such file or directory").
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
      return std::strerror(EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::strerror(EEXIST);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::strerror(ENOSPC);
    case ERROR_DIRECTORY:
      return std::strerror(ENOTDIR);
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  // In English where the system has it, as the program's own texts are; else in its language.
  DWORD n = 0;
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n > 0) break;
  }
  std::string text;
  if (n > 0 && buffer != nullptr) text = utf8_of(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

// The tag of the links the Linux subsystem makes (IO_REPARSE_TAG_LX_SYMLINK, which mingw-w64's
// headers lack).
constexpr DWORD kLinuxSymlinkTag = 0xA000001D;

std::optional<std::string_view> link_kind_of_tag(DWORD tag) {
  switch (tag) {
    case IO_REPARSE_TAG_SYMLINK: return "a symbolic link";
    // A junction and a volume mounted on a folder share one tag.
    case IO_REPARSE_TAG_MOUNT_POINT: return "a junction or mount point";
    case kLinuxSymlinkTag: return "a symbolic link";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> link_kind(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return std::nullopt;
  }
  // Opened as the reparse point itself, with no access to its data: an online-only file is not
  // fetched for this.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FILE_ATTRIBUTE_TAG_INFO info{};
  const bool read = h != INVALID_HANDLE_VALUE &&
                    ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (!read) return "a link (a reparse point)";
  return link_kind_of_tag(info.ReparseTag);
}

}  // namespace melvark::platform
