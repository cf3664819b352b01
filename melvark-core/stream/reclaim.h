// Frees objects that a real-time thread lets go of (engines, closures, layer mixes), on a thread
// of its own, so that no destructor runs on the sound thread.
//
// Lifecycle: construct (starts the thread) → retire, from any number of threads → destroy
// (stops the thread, frees what is still queued, joins).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace melvark {

class Reclaimer {
 public:
  explicit Reclaimer(std::size_t capacity = 256);
  ~Reclaimer();  // frees what is still queued, joins its thread
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  // Real-time safe: no allocation, no lock, no system call (the thread polls every few ms).
  // On success the pointer is moved out; when the queue is full it stays with the caller, who
  // tries again later.
  template <class T>
  bool retire(std::unique_ptr<T>& object) {
    if (!object) return true;
    Item item;
    item.raw = object.get();
    item.free = [](void* p) { delete static_cast<T*>(p); };
    if (!push(item)) return false;
    (void)object.release();
    return true;
  }
  template <class T>
  bool retire(std::shared_ptr<T>& object) {
    if (!object) return true;
    Item item;
    item.shared = object;  // a reference count, no allocation
    if (!push(item)) return false;
    object.reset();  // the queue's copy may now be the last holder
    return true;
  }

  std::size_t pending() const;

 private:
  struct Item {
    void* raw = nullptr;
    void (*free)(void*) = nullptr;
    std::shared_ptr<void> shared;
  };
  // One cell of a bounded multi-producer multi-consumer queue (D. Vyukov's): `turn` tells whose
  // move it is at this cell, so producers and the consumer never touch a cell at the same time.
  struct Cell {
    std::atomic<std::size_t> turn{0};
    Item item;
  };

  bool push(Item& item);
  bool pop(Item& item);
  void run();

  std::vector<Cell> cells_;
  std::size_t mask_;
  std::atomic<std::size_t> head_{0};  // next cell to write
  std::atomic<std::size_t> tail_{0};  // next cell to read
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace melvark
