#include "melvark-core/platform/address_wait.h"

namespace melvark::platform {

// Linux: the C++ library's own wait and notify sit on a futex, which compares and sleeps as
// one step.
void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen, std::memory_order order) {
  word.wait(seen, order);
}

void wake_one(std::atomic<uint32_t>& word) { word.notify_one(); }

void wake_all(std::atomic<uint32_t>& word) { word.notify_all(); }

}  // namespace melvark::platform
