// A program's start: its arguments as UTF-8 text, whatever the system hands over, and for the
// console tool a console that shows UTF-8 text as such.
#pragma once

#include <string>
#include <vector>

namespace melvark::platform {

// The program's arguments, its own path first, as UTF-8. On Linux they are `argv` as given; on
// Windows they are read again as UTF-16 from the system (`argv` holds them in the ANSI code page,
// which loses letters such as 漢字) and the console's output is set to UTF-8; from then on Ctrl+C
// and Ctrl+Break end the program with Windows' status for them, STATUS_CONTROL_C_EXIT.
std::vector<std::string> program_arguments(int argc, const char* const* argv);

// The window program's arguments, read as `program_arguments` reads them (as UTF-16 on Windows,
// so a file opened from Explorer with a name outside the ANSI code page arrives as named), without
// the console's settings: it has no console.
std::vector<std::string> window_arguments(int argc, const char* const* argv);

}  // namespace melvark::platform
