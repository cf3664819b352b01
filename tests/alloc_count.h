// Counts every allocation of the test program, so a test can show that a stretch of real-time
// code allocates nothing. This header replaces the global operator new and delete: include it in
// exactly one source of a test program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace melvark {

inline std::atomic<std::uint64_t> g_allocations{0};  // test programs only

inline std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

// Allocations made (by any thread) since this object was made.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations()) {}
  std::uint64_t count() const { return allocations() - start_; }

 private:
  std::uint64_t start_;
};

}  // namespace melvark

// GCC pairs the replaced operator new with its malloc and warns about the matching free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes) {
  melvark::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
