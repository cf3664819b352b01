// A parallel sum gives the exact total, and slow tasks spread over several worker threads.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/version.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

int main() {
  const std::int64_t n = 2'000'000;
  const std::int64_t sum = oneapi::tbb::parallel_reduce(
      oneapi::tbb::blocked_range<std::int64_t>(0, n), std::int64_t{0},
      [](const oneapi::tbb::blocked_range<std::int64_t>& r, std::int64_t acc) {
        // One body may take several ranges in turn, so it adds to the acc it was given instead of
        // starting again from zero.
        for (std::int64_t i = r.begin(); i != r.end(); ++i) acc += i;
        return acc;
      },
      [](std::int64_t a, std::int64_t b) { return a + b; });
  // The sum is 1,999,999,000,000. Integer addition gives it exactly however the range is split.
  if (sum != n * (n - 1) / 2) return 1;

  std::mutex m;
  std::set<std::thread::id> threads;
  oneapi::tbb::parallel_for(0, 64, [&](int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Locked only after the sleep, so that tasks can sleep side by side and draw in more threads.
    std::lock_guard lock(m);
    threads.insert(std::this_thread::get_id());
  });
  const int slots = oneapi::tbb::this_task_arena::max_concurrency();
  // With a single slot there is no second thread to expect.
  if (slots > 1 && threads.size() < 2) return 1;
  std::printf("oneTBB %s: %d slots, slow tasks on %zu threads\n", TBB_VERSION_STRING, slots, threads.size());
}
