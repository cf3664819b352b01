// The part files this process is writing, kept where a handler that runs as the process is being
// ended can read them (a signal handler on Linux, the console's control handler on Windows):
// fixed storage and atomic flags only, so reading them neither allocates nor locks. `Char` is the
// system's character for paths.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace melvark::platform {

template <typename Char>
class PartSlots {
 public:
  // False when the path is too long or every slot is taken: that part file is not covered.
  bool add(std::basic_string_view<Char> path) {
    if (path.size() >= kLongestPath) return false;
    for (int i = 0; i < kSlots; ++i) {
      int expected = kFree;
      if (!state_[i].compare_exchange_strong(expected, kFilling)) continue;
      path.copy(paths_[i], path.size());
      paths_[i][path.size()] = Char{};
      state_[i].store(kLive);
      return true;
    }
    return false;
  }

  void remove(std::basic_string_view<Char> path) {
    for (int i = 0; i < kSlots; ++i) {
      if (state_[i].load() == kLive && path == paths_[i]) {
        state_[i].store(kFree);
        return;
      }
    }
  }

  // Calls `f` with each live part file's path, a terminated text; for the ending handler.
  template <typename F>
  void each_live(F f) const {
    for (int i = 0; i < kSlots; ++i) {
      if (state_[i].load() == kLive) f(paths_[i]);
    }
  }

 private:
  static constexpr int kSlots = 32;
  static constexpr std::size_t kLongestPath = 4096;
  enum : int { kFree = 0, kFilling = 1, kLive = 2 };
  static_assert(std::atomic<int>::is_always_lock_free);

  Char paths_[kSlots][kLongestPath];
  std::atomic<int> state_[kSlots] = {};
};

}  // namespace melvark::platform
