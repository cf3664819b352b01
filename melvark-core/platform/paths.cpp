#include "melvark-core/platform/paths.h"

namespace melvark::platform {

// char8_t text is UTF-8 on every system: a copy on Linux, UTF-16 on Windows.
std::filesystem::path path_of(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string text_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace melvark::platform
