// Threads as the operating system shows them.
#pragma once

#include <string_view>

namespace melvark::platform {

// Names the calling thread for debuggers and `top -H`. The system keeps 15 bytes, so a longer
// name is cut to its first 15 bytes. Where threads cannot be named this does nothing. Does not
// allocate.
void set_thread_name(std::string_view name);

// Caps the C library's heap arenas at two for the whole process. Otherwise each thread that
// allocates gets an arena of its own, and the engine's look-ahead workers keep theirs filled with
// spent notes (about 10 MB in a long render). For a program's own start, never for a library
// loaded into a host. Where the C library has no arenas this does nothing.
void limit_heap_arenas();

}  // namespace melvark::platform
