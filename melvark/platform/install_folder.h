// The folder the installer put the window program in, as the system records it. Only the
// Windows installer records one: the registry value `Path` under Software\Quorline\Corvane,
// read under the local machine and then under the current user. Linux keeps no such record
// (the plug-in finds its guide inside its own bundle there).
#pragma once

#include <filesystem>
#include <optional>

namespace melvark::platform {

// The recorded folder, or none when nothing (or an empty text) is recorded.
std::optional<std::filesystem::path> installed_folder();

}  // namespace melvark::platform
