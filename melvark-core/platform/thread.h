// Threads as the operating system shows them.
#pragma once

#include <string_view>

namespace melvark::platform {

// Names the calling thread for debuggers and `top -H`. The system keeps 15 bytes, so a longer
// name is cut to its first 15 bytes. Where threads cannot be named this does nothing. Does not
// allocate.
void set_thread_name(std::string_view name);

}  // namespace melvark::platform
