// Sleeping on an atomic word until another thread changes it, as std::atomic's wait and notify
// do, through each system's own waiting on an address. Where the C++ library has no such call
// (GCC 12's library on Windows) it parks waiters on a pool of condition variables, and there a
// wake-up given while a waiter goes to sleep can be lost: a thread sleeps for ever (this
// module's test, run on std::atomic's wait under Wine, hangs). Windows' WaitOnAddress compares
// and sleeps as one step, as Linux's futex does.
//
// The protocol is std::atomic's: change the word, then wake; a waiter reads the word, looks at
// what it guards, and waits while the word still holds what it read.
#pragma once

#include <atomic>
#include <cstdint>

namespace melvark::platform {

// Returns once `word` is seen to hold a value other than `seen` (loaded with `order`). Wakes
// without a change (spurious ones, or a wake for a word that changed back) sleep again.
void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen,
                      std::memory_order order = std::memory_order_seq_cst);

// Wakes one or every thread waiting on `word`. Neither allocates nor locks a mutex; without a
// waiter each costs no system call, so a real-time thread may wake.
void wake_one(std::atomic<uint32_t>& word);
void wake_all(std::atomic<uint32_t>& word);

}  // namespace melvark::platform
