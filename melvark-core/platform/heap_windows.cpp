// On Windows the programs' C++ allocations go to oneTBB's scalable allocator instead of the C
// runtime's heap. That heap has one lock: a sound's build runs on many threads at once (the
// pool's workers, a measurement's keys), each allocating as it goes, and they queued on it; under
// Wine every wait on that lock is also a round trip to its server, and a sound that builds in a
// second on Linux took half a minute, the window's own thread starved beside it. The scalable
// allocator keeps a heap per thread. Linked into every program (melvark-core's CMakeLists names
// `melvark_scalable_heap`); Linux keeps its C library's allocator, which already has per-thread
// arenas.
#include <windows.h>

#include <cstddef>
#include <new>

#include <oneapi/tbb/scalable_allocator.h>

// The allocator's own notice of a thread's end, which hands the thread's heap back for others to
// use. A DLL build of the allocator gets it from its DllMain; linked into a program, it gets it
// from the callback below.
extern "C" void __TBB_mallocThreadShutdownNotification();

extern "C" const char melvark_scalable_heap = 0;

namespace {

void* allocate(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = scalable_malloc(n)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = scalable_aligned_malloc(n, static_cast<std::size_t>(align))) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void NTAPI thread_end(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH) __TBB_mallocThreadShutdownNotification();
}

}  // namespace

// Run at every thread's end, after the C runtime's and the threads library's own callbacks (the
// sections run in name order), so after the thread's last thread-local destructor.
extern "C" {
extern const PIMAGE_TLS_CALLBACK melvark_heap_thread_end;
[[gnu::section(".CRT$XLY"), gnu::used]] const PIMAGE_TLS_CALLBACK melvark_heap_thread_end =
    thread_end;
}

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept { scalable_free(p); }
void operator delete[](void* p) noexcept { scalable_free(p); }
void operator delete(void* p, std::size_t) noexcept { scalable_free(p); }
void operator delete[](void* p, std::size_t) noexcept { scalable_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { scalable_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { scalable_free(p); }

void* operator new(std::size_t n, std::align_val_t align) { return allocate_aligned(n, align); }
void* operator new[](std::size_t n, std::align_val_t align) { return allocate_aligned(n, align); }
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return operator new(n, align, std::nothrow);
}
void operator delete(void* p, std::align_val_t) noexcept { scalable_aligned_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { scalable_aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { scalable_aligned_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  scalable_aligned_free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  scalable_aligned_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  scalable_aligned_free(p);
}
