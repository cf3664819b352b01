// Counts every allocation of the test program, so a test can show that a stretch of real-time
// code allocates nothing. This header replaces the global operator new and delete in all their
// forms (plain, array, nothrow, aligned): include it in exactly one source of a test program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace melvark {

inline std::atomic<std::uint64_t> g_allocations{0};          // test programs only
inline thread_local std::uint64_t t_thread_allocations = 0;  // made by the thread that reads it

inline std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
inline std::uint64_t thread_allocations() { return t_thread_allocations; }

// Allocations made (by any thread) since this object was made.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations()) {}
  std::uint64_t count() const { return allocations() - start_; }

 private:
  std::uint64_t start_;
};

// Allocations made by this thread since this object was made, for code whose own helper threads
// allocate freely while the thread under watch must not.
class ThreadAllocationCount {
 public:
  ThreadAllocationCount() : start_(thread_allocations()) {}
  std::uint64_t count() const { return thread_allocations() - start_; }

 private:
  std::uint64_t start_;
};

namespace alloc_count {

inline void note() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_thread_allocations;
}

inline void* plain(std::size_t bytes) noexcept {
  note();
  return std::malloc(bytes == 0 ? 1 : bytes);
}

// aligned_alloc wants a size that is a whole number of alignments.
inline void* aligned(std::size_t bytes, std::align_val_t alignment) noexcept {
  note();
  const std::size_t a = static_cast<std::size_t>(alignment);
  return std::aligned_alloc(a, bytes == 0 ? a : (bytes + a - 1) / a * a);
}

}  // namespace alloc_count
}  // namespace melvark

// Every form below allocates with malloc or aligned_alloc, so every delete is free.
// GCC pairs the replaced operator new with its malloc and warns about the matching free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes) {
  if (void* p = melvark::alloc_count::plain(bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return melvark::alloc_count::plain(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return melvark::alloc_count::plain(bytes);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  if (void* p = melvark::alloc_count::aligned(bytes, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return operator new(bytes, alignment);
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return melvark::alloc_count::aligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return melvark::alloc_count::aligned(bytes, alignment);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
