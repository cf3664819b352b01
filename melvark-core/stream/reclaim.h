// The reclaimer: objects that leave the sound thread (retired engines, rooms, closures) are handed
// to it and destroyed on a thread of its own, so that a destructor that frees large buffers or
// joins threads never runs inside a block.
//
// Lifecycle: construct (starts the thread), `retire` from any number of threads, destroy (frees
// what is still queued and joins the thread).
//
// The queue is a bounded multi-producer ring of slots, each with a sequence number, all made at
// construction: `retire` claims a slot with one compare-and-swap, moves the object in and
// publishes it. It neither allocates nor takes a lock. The thread sleeps until something is
// retired and destroys what it finds, oldest first: an idle reclaimer costs nothing. The wake-up
// (platform/address_wait.h) is a system call only while the thread sleeps; a `retire` meeting a
// working thread makes none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace melvark {

// Frees objects handed over by a real-time thread, on a thread of its own.
class Reclaimer {
 public:
  // `capacity` is rounded up to a power of two (at least 2).
  explicit Reclaimer(std::size_t capacity = 256);
  ~Reclaimer();  // frees what is still queued, joins its thread
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  // Real-time safe: no allocation, no lock. On success the pointer is moved out; when the queue is
  // full it stays with the caller, who tries again later. An empty pointer succeeds at once.
  template <class T>
  bool retire(std::unique_ptr<T>& object);
  template <class T>
  bool retire(std::shared_ptr<T>& object);

  // Objects handed over and not yet destroyed (or, for shared objects, not yet let go of).
  std::size_t pending() const;

 private:
  struct Slot {
    std::atomic<std::size_t> sequence{0};
    void* object = nullptr;
    void (*destroy)(void*) = nullptr;
    std::shared_ptr<void> shared;
  };

  // A free slot claimed for the caller, or null when the ring is full.
  Slot* claim(std::size_t& position);
  // Hands the filled slot to the thread and wakes it.
  void publish(Slot& slot, std::size_t position);
  // Destroys every published object; answers whether there was any.
  bool drain();
  void work();

  std::vector<Slot> slots_;
  std::size_t mask_;
  std::atomic<std::size_t> tail_{0};  // next position to claim
  std::size_t head_ = 0;              // next position to drain (the draining thread's own)
  std::atomic<std::size_t> retired_{0};
  std::atomic<std::size_t> freed_{0};

  // Bumped by every publish and by the destructor; the thread sleeps until it moves.
  std::atomic<uint32_t> posted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class T>
bool Reclaimer::retire(std::unique_ptr<T>& object) {
  if (!object) return true;
  std::size_t position = 0;
  Slot* slot = claim(position);
  if (slot == nullptr) return false;
  slot->object = object.release();
  slot->destroy = [](void* p) { delete static_cast<T*>(p); };
  publish(*slot, position);
  return true;
}

template <class T>
bool Reclaimer::retire(std::shared_ptr<T>& object) {
  if (!object) return true;
  std::size_t position = 0;
  Slot* slot = claim(position);
  if (slot == nullptr) return false;
  slot->shared = std::move(object);
  publish(*slot, position);
  return true;
}

}  // namespace melvark
