// The one way out for programming errors: a broken promise between our own modules (a buffer
// shorter than its block, an index past a fixed table, a name missing from a built-in list), never
// a failure the user can cause, which is a `Result` instead. It prints the message on its own line
// to standard error and aborts, so a debugger or a death test stops right there.
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace melvark {

[[noreturn]] void fatal(std::string_view message);

// Starts a thread (std::thread or std::jthread) or stops the program: every thread we start is
// part of what the caller is built of, and none can run without it.
template <class Thread = std::thread, class... Args>
Thread start_thread(Args&&... args) {
  try {
    return Thread(std::forward<Args>(args)...);
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace melvark
