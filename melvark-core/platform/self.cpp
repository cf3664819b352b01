#include "melvark-core/platform/self.h"

#include <dlfcn.h>
#include <link.h>

#include <system_error>

namespace melvark::platform {
namespace {

// Any object of ours will do: it lives in the same file as the rest of our code.
const char kAnchor = 0;

}  // namespace

std::optional<std::filesystem::path> file_holding(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return std::nullopt;
  }
  // The loader names the main program by nothing (dladdr then reports argv[0], which may be a
  // bare name found on PATH), so the program's own file is asked of the kernel.
  if (map->l_name == nullptr || map->l_name[0] == '\0') {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
  }
  return std::filesystem::path(map->l_name);
}

std::optional<std::filesystem::path> own_file() { return file_holding(&kAnchor); }

}  // namespace melvark::platform
