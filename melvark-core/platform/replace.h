// Replacing a file whole. The new content goes to a part file in the target's folder (the same
// file system, so the rename is atomic) and is renamed over the target: a reader sees the old
// file or the new one, never half of either, and a failed write leaves no part file behind.
// Nothing is synced to the disk: the guarantee is against other processes and failed writes,
// not against a power cut.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "melvark-core/result.h"

namespace melvark::platform {

// A part file name beside `target`: "<target>.<pid>-<n>.part", n counting up within the
// process, so neither two processes nor two writes in one process share it.
std::string part_path(const std::string& target);

// How a part file is made.
enum class PartFile {
  // Created, or emptied when it exists, with the modes any new file of the user gets (0666 less
  // the umask): for the user's own folders.
  kOrdinary,
  // Created only when nothing is there (a file or link already there makes the write fail, and
  // is left alone) with mode 0600: for folders others can write into, such as the temporary one.
  kExclusive,
};

// Writes `data` to `part`, then renames it over `target`. On failure the part file is removed
// (unless it could not be made at all) and the error is the system's text alone.
Status write_replacing(const std::filesystem::path& target, const std::filesystem::path& part,
                       std::span<const std::byte> data, PartFile how);

// The last step alone, for writers that fill the part file themselves: renames `part` over
// `target`, and removes `part` when that fails. Errors are the system's text alone.
Status replace_with(const std::filesystem::path& part, const std::filesystem::path& target);

}  // namespace melvark::platform
