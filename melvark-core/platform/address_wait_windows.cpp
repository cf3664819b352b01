#include "melvark-core/platform/address_wait.h"

#include <windows.h>

namespace melvark::platform {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "an atomic word is the plain word in memory, as WaitOnAddress reads it");

volatile void* address_of(const std::atomic<uint32_t>& word) {
  return const_cast<std::atomic<uint32_t>*>(&word);
}

}  // namespace

void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen, std::memory_order order) {
  // WaitOnAddress sleeps only while the word still holds `seen`, compared after the waiter is
  // registered, so a change and its wake between the load here and the sleep end it at once.
  while (word.load(order) == seen) ::WaitOnAddress(address_of(word), &seen, sizeof seen, INFINITE);
}

void wake_one(std::atomic<uint32_t>& word) { ::WakeByAddressSingle(const_cast<void*>(address_of(word))); }

void wake_all(std::atomic<uint32_t>& word) { ::WakeByAddressAll(const_cast<void*>(address_of(word))); }

}  // namespace melvark::platform
