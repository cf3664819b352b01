/*
 * Keeps a process-wide start hook and timing switch in atomics, and sets the calling thread's
 * denormal mode for a scope.
 */
#include "melvark-core/stream/sound_thread.h"

#include <xmmintrin.h>

#include <atomic>

namespace melvark {

namespace {
std::atomic<void (*)()> g_sound_thread_start{nullptr};
std::atomic<bool> g_measuring{false};
}  // namespace

void on_sound_thread_start(void (*hook)()) {
  void (*expected)() = nullptr;
  // Swaps only while the slot is null, so the first hook stays.
  g_sound_thread_start.compare_exchange_strong(expected, hook);
}

bool run_sound_thread_start() {
  auto hook = g_sound_thread_start.load(std::memory_order_acquire);
  if (hook) hook();
  return hook != nullptr;
}

// Relaxed is enough: the flag publishes no other data.
void set_measuring(bool on) { g_measuring.store(on, std::memory_order_relaxed); }
bool measuring() { return g_measuring.load(std::memory_order_relaxed); }

// Bits 15 (flush-to-zero) and 6 (denormals-are-zero) of MXCSR.
DenormalsOff::DenormalsOff() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
DenormalsOff::~DenormalsOff() { _mm_setcsr(saved_); }

}  // namespace melvark
