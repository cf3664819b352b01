// UTF-8 text and file-system paths. Paths are UTF-8 text inside the program; a path object made
// from a plain `std::string` would take the text in the system's narrow code page on Windows
// (losing é or 漢字), so paths are made and read back through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace melvark::platform {

std::filesystem::path path_of(std::string_view utf8);
std::string text_of(const std::filesystem::path& path);

}  // namespace melvark::platform
