// The edge between the program's UTF-8 text and Windows' UTF-16: every call of a wide Windows
// function converts here, and only here.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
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

// The kind of link a reparse point's tag names, as a refusal words it ("a symbolic link", "a
// junction or mount point"); none for every other tag: OneDrive's online-only files, deduplicated
// and compressed files are reparse points too, and are files like any other.
std::optional<std::string_view> link_kind_of_tag(DWORD tag);
// The same for the object at `path`, not followed; none when it is no reparse point or is
// missing. A reparse point whose tag cannot be read is "a link (a reparse point)".
std::optional<std::string_view> link_kind(const std::wstring& path);

}  // namespace melvark::platform
