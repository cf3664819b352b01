// oneTBB's scalable allocator, linked into the program: blocks taken on several threads are
// written whole and freed on another, as the programs' C++ allocations are.
#include <oneapi/tbb/scalable_allocator.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

int main() {
  constexpr int kBlocks = 256, kThreads = 4;
  std::vector<void*> blocks(kBlocks);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kBlocks; i += kThreads) {
        const std::size_t size = 16 + 97 * static_cast<std::size_t>(i);
        blocks[i] = scalable_malloc(size);
        if (blocks[i] != nullptr) std::memset(blocks[i], i, size);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (void* p : blocks) {
    if (p == nullptr) return 1;
  }
  for (void* p : blocks) scalable_free(p);
  std::printf("tbbmalloc: %d blocks from %d threads, freed on another\n", kBlocks, kThreads);
}
