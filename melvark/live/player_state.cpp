/*
 * Turns the last marked pull into a live sample position and derives event stamps from it that
 * never step back. Clock and velocity state passes between threads through atomics alone, while
 * the output's problem text is copied under a mutex.
 */
#include "melvark/live/player_state.h"

#include <algorithm>

#include "melvark-core/cast.h"

namespace melvark {

uint64_t Clock::ns_since_start(SteadyTime now) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

void Clock::mark(uint64_t total, SteadyTime now) {
  last_ns.store(ns_since_start(now), std::memory_order_release);
  last_frames.store(total, std::memory_order_release);
}

uint64_t Clock::live(SteadyTime now) const {
  if (host) return frames.load(std::memory_order_acquire);
  // Writers store `last_ns` before `last_frames`: reading the frames first gives a time of
  // that pull or a later one, so a pull in between can only make `d` smaller, never larger.
  const uint64_t base = last_frames.load(std::memory_order_acquire);
  const uint64_t at = last_ns.load(std::memory_order_acquire);
  const uint64_t e = ns_since_start(now);
  // A pull marked after `now` was read would wrap the unsigned difference, so it counts as 0.
  const uint64_t d = e > at ? e - at : 0;
  // At 48000 Hz, a base of 4800 and 2,000,000 ns give 4896.
  return saturate_cast<uint64_t>(static_cast<double>(base) + static_cast<double>(d) * 1e-9 * rate);
}

uint64_t Clock::arrival(SteadyTime at) const {
  const uint64_t now = live(at);
  uint64_t last = last_arrival.load(std::memory_order_relaxed);
  // A failed exchange reloads `last`, so the loop ends once another thread has stored an equal or
  // later time.
  while (now > last && !last_arrival.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
  }
  return std::max(now, last);
}

void Stats::set_output_problem(std::string text) {
  std::lock_guard lock(output_lock);
  output_problem = std::move(text);
}

std::string Stats::output_problem_text() {
  std::lock_guard lock(output_lock);
  return output_problem;
}

uint8_t Velocities::shape(uint8_t played) {
  // The remainder keeps the index inside the table: 200 reads entry 72.
  const uint8_t mapped = table[played % 128].load(std::memory_order_relaxed);
  const uint32_t word = last.load(std::memory_order_relaxed);
  const uint32_t count = ((word >> 16) + 1) & 0xFFFF;
  last.store(mapped | (uint32_t{played} << 8) | (count << 16), std::memory_order_relaxed);
  return mapped;
}

}  // namespace melvark
