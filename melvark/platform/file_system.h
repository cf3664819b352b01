// What kind of file system a path lies on.
#pragma once

#include <string>

namespace melvark::platform {

// True when `path` lies on a network file system (NFS, CIFS/SMB). A path that does not exist
// (yet) is judged by the nearest folder above it that does; when nothing can be asked, the
// answer is false, and opening the file reports the real trouble.
bool on_network_file_system(const std::string& path);

}  // namespace melvark::platform
