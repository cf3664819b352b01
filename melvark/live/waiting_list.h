// Requests handed from the receive thread to worker threads of their own (the sender check, the
// picture colour workers): a short list in arrival order behind one lock. The receive thread
// never waits on a worker: a full list refuses at once, and the caller counts or answers that.
//
// Lifecycle: push() from the receive thread; take() in each worker's loop until it gives
// nothing; close() from the owner before it joins the workers, dropping what still waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace melvark {

template <typename Item>
class WaitingList {
 public:
  explicit WaitingList(std::size_t limit) : limit_(limit) {}
  WaitingList(const WaitingList&) = delete;
  WaitingList& operator=(const WaitingList&) = delete;

  // False (nothing queued) when `limit` items wait already or the list is closed.
  bool push(Item item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || waiting_.size() >= limit_) return false;
      waiting_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // The oldest item, waiting for one; nothing once the list is closed.
  std::optional<Item> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
    if (closed_) return std::nullopt;
    Item item = std::move(waiting_.front());
    waiting_.pop_front();
    return item;
  }

  // Every take() returns nothing from now on, the waiting ones at once; what waits is dropped.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiting_.clear();
    }
    cv_.notify_all();
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> waiting_;
  bool closed_ = false;
};

}  // namespace melvark
