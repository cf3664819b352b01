// What each system's replace file (replace.cpp on Linux, replace_windows.cpp on Windows) gives
// parts.cpp, which keeps the part files' bookkeeping for both: writing a part file whole, then
// renaming it or removing it, and clearing away the part files of processes that are gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "melvark-core/platform/replace.h"
#include "melvark-core/result.h"

namespace melvark::platform::part_file {

// A file open for writing: a descriptor on Linux, a handle on Windows.
using Handle = std::intptr_t;

// This process's id, as part files' names carry it.
uint32_t this_process();
// Whether `c` ends a folder's name in a path (the name of the file follows it).
bool is_separator(char c);

// Creates the part file `part` as `how` says; its handle, or the system's text.
Result<Handle> create(const std::filesystem::path& part, PartFile how);
// Opens the existing `target` to be written in place; its handle, or the system's text.
Result<Handle> open_in_place(const std::filesystem::path& target);
// All of `data`: 0, or the system's code of the failure.
int write_all(Handle h, std::span<const std::byte> data);
// Closes `h`: 0, or the system's code of a failure it reported (a failed write of its own).
int close(Handle h);
// The system's text for a failure's code.
std::string error_text(int code);
// Removes the part file `part` we made, whatever it holds.
void remove(const std::filesystem::path& part);

// The folder's path as the system lists it.
std::filesystem::path listable(const std::filesystem::path& folder);
// Whether the process `pid`, not this one, is known to have ended (one of another user may
// still run).
bool ended(uint32_t pid);
// Removes `entry` when it is a plain file (never a folder, nor a link).
void remove_if_plain(const std::filesystem::path& entry);

}  // namespace melvark::platform::part_file
