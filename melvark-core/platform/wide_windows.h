// The edge between the program's UTF-8 text and Windows' UTF-16: every call of a wide Windows
// function converts here, and only here.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace melvark::platform {

// UTF-8 to UTF-16 and back; broken sequences become U+FFFD.
std::wstring wide_of(std::string_view utf8);
std::string utf8_of(std::wstring_view wide);

// A path for the wide file functions: absolute, and given the \\?\ prefix when it is longer than
// the 260 characters plain paths are held to, so long paths work without the system's opt-in.
std::wstring system_path(std::string_view utf8);
inline std::wstring system_path(const std::string& utf8) {
  return system_path(std::string_view(utf8));
}
std::wstring system_path(const std::filesystem::path& path);

// The system's message for an error code (GetLastError), without the trailing line break.
std::string error_text(DWORD code);
inline std::string last_error_text() { return error_text(::GetLastError()); }

// True when the file system object at `path` is a reparse point (a symbolic link, a junction or
// a mount point), which is not followed where a link is refused.
bool is_reparse_point(const std::wstring& path);

}  // namespace melvark::platform
