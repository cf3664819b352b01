// The system's side of a SpilledSound (spill.h): its one file, held open by a C runtime file
// descriptor. spilled_sound.cpp keeps the frames' bookkeeping for every system; spill.cpp and
// spill_windows.cpp make these few calls.
#pragma once

#include <cstddef>
#include <string>

#include "melvark-core/result.h"

namespace melvark::platform::spill_file {

// Creates `path` exclusively (an existing file or link there makes it fail), for this user
// alone, registered as a part file (replace.h); its descriptor, or the system's text.
Result<int> create(const std::string& path);

// Closes `fd`, removes the file `path` and takes it off the part files.
void remove(int fd, const std::string& path);

// All `n` bytes at `offset`, through interruptions and short transfers: 0, or the system's code
// of the failure (a read that meets the end of the file fails too). On Windows a write may wait
// in memory for the ones after it (reads see it), and its failure then comes with a later write
// or cut; what waited stays readable.
int write_at(int fd, const char* bytes, std::size_t n, std::size_t offset);
int read_at(int fd, char* bytes, std::size_t n, std::size_t offset);

// Cuts the file to `bytes`: 0 or the system's code of the failure.
int cut(int fd, std::size_t bytes);

// The system's text for a failure's code (0: a failed write of no code), and whether it says the
// disk, or a limit on a file's size, had no more room.
std::string error_text(int code);
bool no_room(int code);

}  // namespace melvark::platform::spill_file
