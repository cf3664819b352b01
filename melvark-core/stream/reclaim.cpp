#include "melvark-core/stream/reclaim.h"

#include <bit>
#include <chrono>

namespace melvark {

namespace {
// How often the thread looks for work: frees lag behind by at most this much, and an idle
// reclaimer costs a few hundred wake-ups a second at most.
constexpr auto kPollPeriod = std::chrono::milliseconds(5);

void free_item(void* raw, void (*free)(void*)) {
  if (raw && free) free(raw);
}
}  // namespace

Reclaimer::Reclaimer(std::size_t capacity)
    : cells_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(cells_.size() - 1) {
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].turn.store(i, std::memory_order_relaxed);
  thread_ = std::thread([this] { run(); });
}

Reclaimer::~Reclaimer() {
  stop_.store(true, std::memory_order_release);
  thread_.join();
  Item item;
  while (pop(item)) {
    free_item(item.raw, item.free);
    item = Item{};
  }
}

bool Reclaimer::push(Item& item) {
  std::size_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & mask_];
    const std::size_t turn = cell.turn.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(turn) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.item = std::move(item);
        cell.turn.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

bool Reclaimer::pop(Item& item) {
  std::size_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & mask_];
    const std::size_t turn = cell.turn.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(turn) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        item = std::move(cell.item);
        cell.item = Item{};
        cell.turn.store(pos + mask_ + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // empty
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

std::size_t Reclaimer::pending() const {
  const std::size_t head = head_.load(std::memory_order_acquire);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  return head > tail ? head - tail : 0;
}

void Reclaimer::run() {
  Item item;
  while (!stop_.load(std::memory_order_acquire)) {
    while (pop(item)) {
      free_item(item.raw, item.free);
      item = Item{};  // drops a shared holder here, on this thread
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
}

}  // namespace melvark
