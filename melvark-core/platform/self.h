// Which file the running code came from. Inside a plug-in host the process is the host's
// program, so "the executable" would name the host; what is wanted is the file that holds our
// own code: the program itself, or the shared object a host loaded.
#pragma once

#include <filesystem>
#include <optional>

namespace melvark::platform {

// The executable or shared object that holds this code, as an absolute path for the executable
// and as the loader was given it for a shared object. None when the system cannot tell.
std::optional<std::filesystem::path> own_file();

// The executable or shared object mapped at `address` (of code or data), under the same rules.
// None when nothing loaded is mapped there.
std::optional<std::filesystem::path> file_holding(const void* address);

}  // namespace melvark::platform
