#include "alloc_count.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace melvark {
namespace {

// Over-aligned, so that new picks the aligned forms.
struct alignas(64) Wide {
  float lanes[16];
};

// Hides the pointer from the optimiser, which may otherwise drop a new paired with its delete.
template <typename T>
T* kept(T* p) {
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

// A form missing from the counter would let a test pass over code that does allocate.
TEST(AllocationCount, CountsEveryFormOfNewOnce) {
  struct Case {
    const char* form;
    std::function<void()> allocate_and_free;
  };
  const Case cases[] = {
      {"new", [] { delete kept(new int(1)); }},
      {"new[]", [] { delete[] kept(new int[7]); }},
      {"nothrow new", [] { delete kept(new (std::nothrow) int(1)); }},
      {"nothrow new[]", [] { delete[] kept(new (std::nothrow) int[7]); }},
      {"aligned new", [] { delete kept(new Wide{}); }},
      {"aligned new[]", [] { delete[] kept(new Wide[3]); }},
      {"aligned nothrow new", [] { delete kept(new (std::nothrow) Wide{}); }},
      {"aligned nothrow new[]", [] { delete[] kept(new (std::nothrow) Wide[3]); }},
  };
  for (const Case& c : cases) {
    AllocationCount all;
    ThreadAllocationCount mine;
    c.allocate_and_free();
    EXPECT_EQ(all.count(), 1u) << c.form;
    EXPECT_EQ(mine.count(), 1u) << c.form;
  }
}

TEST(AllocationCount, AlignedNewHonoursTheAlignment) {
  for (int i = 0; i < 8; ++i) {
    std::vector<Wide> v(static_cast<std::size_t>(i) + 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % alignof(Wide), 0u) << i;
  }
}

TEST(AllocationCount, ThreadCountLeavesOutOtherThreads) {
  std::atomic<bool> go{false};
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    delete kept(new int(2));
  });
  AllocationCount all;
  ThreadAllocationCount mine;
  go = true;
  other.join();
  EXPECT_EQ(all.count(), 1u);
  EXPECT_EQ(mine.count(), 0u);
}

}  // namespace
}  // namespace melvark
