// Every thread computes the C runtime's x87 mathematics at the main thread's precision: the
// pool's workers and std::thread's alike, whatever started them.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

uint16_t x87_control_word() {
  uint16_t word = 0;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}

// pow at 53-bit x87 precision differs from its 64-bit result for about half of all inputs; a
// few hundred of them show the precision a thread computes at.
std::vector<uint64_t> pow_bits() {
  std::vector<uint64_t> bits;
  for (int i = 1; i <= 400; ++i) {
    const double r = std::pow(0.05 * i + 0.013, 2.71 - 0.013 * i);
    uint64_t b = 0;
    std::memcpy(&b, &r, sizeof b);
    bits.push_back(b);
  }
  return bits;
}

TEST(X87Precision, EveryThreadAsTheMainThread) {
  const uint16_t main_word = x87_control_word();
  const std::vector<uint64_t> main_bits = pow_bits();

  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<int> differing_words{0}, differing_pow{0}, off_main{0};
  const auto check = [&] {
    if (std::this_thread::get_id() != main_thread) off_main.fetch_add(1);
    if (x87_control_word() != main_word) differing_words.fetch_add(1);
    if (pow_bits() != main_bits) differing_pow.fetch_add(1);
  };
  // Round after round until the pool's workers have taken tasks: the main thread alone can
  // finish a round while they wake.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: no workers";
  tbb::task_arena(8).execute([&] {
    for (int round = 0; round < 1000 && off_main.load() < 16; ++round) {
      tbb::parallel_for(0, 64, [&](int) { check(); }, tbb::simple_partitioner());
    }
  });
  ASSERT_GE(off_main.load(), 16) << "the pool's workers took no tasks";
  const int workers_tasks = off_main.load();
  std::thread([&] { check(); }).join();
  EXPECT_EQ(off_main.load(), workers_tasks + 1);
  EXPECT_EQ(differing_words.load(), 0) << "main thread's x87 control word " << main_word;
  EXPECT_EQ(differing_pow.load(), 0);
}

}  // namespace
