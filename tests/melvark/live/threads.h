// The process's own threads, as /proc/self/task lists them: for tests that check that whatever a
// part of the live player starts is joined again.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace melvark::testing {

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Whether the count comes back to `count` within `timeout`. A joined thread has finished, but the
// kernel wakes the joiner before it takes the thread's entry out of /proc/self/task, so a count
// read at once can still include it; a thread left running never leaves the list.
inline bool threads_back_to(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (thread_count() != count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace melvark::testing
