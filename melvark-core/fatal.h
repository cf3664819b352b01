// The one way out for programming errors: a broken promise between our own modules (a buffer
// shorter than its block, an index past a fixed table, a name missing from a built-in list), never
// a failure the user can cause, which is a `Result` instead. It prints the message on its own line
// to standard error and aborts, so a debugger or a death test stops right there.
#pragma once

#include <string_view>

namespace melvark {

[[noreturn]] void fatal(std::string_view message);

}  // namespace melvark
