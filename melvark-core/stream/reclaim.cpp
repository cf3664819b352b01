#include "melvark-core/stream/reclaim.h"

#include <algorithm>
#include <bit>

#include "melvark-core/base/fatal.h"
#include "melvark-core/platform/address_wait.h"
#include "melvark-core/platform/thread.h"

namespace melvark {

Reclaimer::Reclaimer(std::size_t capacity)
    : slots_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(slots_.size() - 1) {
  // A slot at position p is free when its sequence is p and published when it is p + 1.
  for (std::size_t i = 0; i < slots_.size(); ++i)
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  thread_ = start_thread([this] { work(); });
}

Reclaimer::~Reclaimer() {
  stop_.store(true, std::memory_order_release);
  posted_.fetch_add(1, std::memory_order_release);
  platform::wake_one(posted_);
  thread_.join();
  drain();
}

std::size_t Reclaimer::pending() const {
  const std::size_t freed = freed_.load(std::memory_order_acquire);
  return retired_.load(std::memory_order_acquire) - freed;
}

Reclaimer::Slot* Reclaimer::claim(std::size_t& position) {
  std::size_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos & mask_];
    const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<std::ptrdiff_t>(sequence - pos);
    if (lag == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        position = pos;
        return &slot;
      }
    } else if (lag < 0) {
      return nullptr;  // the slot still holds an object from one lap ago: full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

void Reclaimer::publish(Slot& slot, std::size_t position) {
  retired_.fetch_add(1, std::memory_order_relaxed);
  slot.sequence.store(position + 1, std::memory_order_release);
  // Without a sleeper this is an add and a wake that finds nobody, without a system call.
  posted_.fetch_add(1, std::memory_order_release);
  platform::wake_one(posted_);
}

bool Reclaimer::drain() {
  bool any = false;
  for (;;) {
    Slot& slot = slots_[head_ & mask_];
    if (slot.sequence.load(std::memory_order_acquire) != head_ + 1) return any;
    void* object = slot.object;
    void (*destroy)(void*) = slot.destroy;
    std::shared_ptr<void> shared = std::move(slot.shared);
    slot.object = nullptr;
    slot.destroy = nullptr;
    slot.sequence.store(head_ + slots_.size(), std::memory_order_release);
    ++head_;
    if (object != nullptr) destroy(object);
    shared.reset();
    freed_.fetch_add(1, std::memory_order_release);
    any = true;
  }
}

void Reclaimer::work() {
  platform::set_thread_name("melvark reclaim");
  // `seen` is read before draining, so an object published during the drain moves `posted_`
  // past it and the wait returns at once: no wake-up is lost.
  while (!stop_.load(std::memory_order_acquire)) {
    const uint32_t seen = posted_.load(std::memory_order_acquire);
    drain();
    platform::wait_while_equal(posted_, seen, std::memory_order_acquire);
  }
}

}  // namespace melvark
