// The live player's lock-free queues, all sized when they are made:
// - `Channel`: many senders, one receiver, of whole values (events, commands, key entries);
// - `SampleRing`: one writer, one reader, of interleaved samples (the output ring).
// Neither allocates nor locks after construction, so both ends may sit on a real-time thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "melvark-core/platform/address_wait.h"

namespace melvark {

// Counts what is sent through the channels that ring it, so that a thread can sleep until
// something comes: read `rings`, look, and `wait` for a count other than the one read (a ring in
// between ends the wait at once). Ringing costs an atomic add, and a system call only while
// someone waits.
class Doorbell {
 public:
  uint32_t rings() const { return rings_.load(std::memory_order_acquire); }
  void ring() {
    rings_.fetch_add(1, std::memory_order_acq_rel);
    platform::wake_all(rings_);
  }
  void wait(uint32_t seen) const {
    platform::wait_while_equal(rings_, seen, std::memory_order_acquire);
  }

 private:
  std::atomic<uint32_t> rings_{0};
};

// A bounded queue after D. Vyukov: each cell's `turn` says whether it waits for a sender (turn ==
// position) or for the receiver (turn == position + 1), so ends meet only through that word.
// Senders on any threads; one receiver at a time. The capacity is rounded up to a power of two.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity)
      : cells_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(cells_.size() - 1) {
    for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].turn.store(i, std::memory_order_relaxed);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return cells_.size(); }

  // Every value sent from now on rings `bell` once it can be received. Set before any sender
  // has the channel.
  void ring_on_send(std::shared_ptr<Doorbell> bell) { bell_ = std::move(bell); }

  // False when the queue is full or closed; the value is then dropped on the sender's thread.
  bool send(T value) { return try_send(value); }

  // Moves `value` in only when it fits, so a real-time sender keeps what was refused (and frees
  // nothing).
  bool try_send(T& value) {
    if (closed_.load(std::memory_order_acquire)) return false;
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const std::size_t turn = cell.turn.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(turn - pos);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = std::move(value);
          cell.turn.store(pos + 1, std::memory_order_release);
          if (bell_) bell_->ring();
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Moves the oldest value out; false when empty.
  bool receive(T& out) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const std::size_t turn = cell.turn.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(turn - (pos + 1));
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(cell.value);
          cell.turn.store(pos + mask_ + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // The receiver has gone: later sends fail at once. Values already queued are freed with the
  // channel, by its last holder.
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<std::size_t> turn{0};
    T value{};
  };
  std::vector<Cell> cells_;
  std::size_t mask_;
  std::shared_ptr<Doorbell> bell_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::atomic<bool> closed_{false};
};

// A single-writer single-reader ring of floats. Positions only grow; the difference is the fill.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : data_(std::max<std::size_t>(capacity, 1)) {}
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  std::size_t capacity() const { return data_.size(); }
  // Writer side: places free now.
  std::size_t free() const {
    return data_.size() - (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
  }
  // Reader side: samples waiting now.
  std::size_t available() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
  }
  // Writes all of `samples` or nothing.
  bool write(std::span<const float> samples) {
    if (samples.size() > free()) return false;
    std::size_t pos = write_.load(std::memory_order_relaxed);
    for (float s : samples) data_[pos++ % data_.size()] = s;
    write_.store(pos, std::memory_order_release);
    return true;
  }
  // Reads up to out.size() samples; answers how many.
  std::size_t read(std::span<float> out) {
    const std::size_t n = std::min(out.size(), available());
    std::size_t pos = read_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) out[i] = data_[pos++ % data_.size()];
    read_.store(pos, std::memory_order_release);
    return n;
  }

 private:
  std::vector<float> data_;
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace melvark
