#include "melvark/platform/file_system.h"

#include <sys/vfs.h>

namespace melvark::platform {
namespace {

// Superblock magic numbers from linux/magic.h and the CIFS/SMB client's own headers.
constexpr unsigned long kNfs = 0x6969;
constexpr unsigned long kSmb = 0x517B;
constexpr unsigned long kCifs = 0xFF534D42;
constexpr unsigned long kSmb2 = 0xFE534D42;

}  // namespace

bool on_network_file_system(const std::string& path) {
  std::string probe = path;
  while (!probe.empty()) {
    struct statfs info {};
    if (::statfs(probe.c_str(), &info) == 0) {
      const auto magic = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul;
      return magic == kNfs || magic == kSmb || magic == kCifs || magic == kSmb2;
    }
    // Up one folder: "/a/b/c.jpg" -> "/a/b" -> "/a" -> "/".
    const std::size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos) return false;
    const std::string up = slash == 0 ? "/" : probe.substr(0, slash);
    if (up == probe) return false;
    probe = up;
  }
  return false;
}

}  // namespace melvark::platform
