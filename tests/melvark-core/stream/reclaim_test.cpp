#include "melvark-core/stream/reclaim.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_count.h"

namespace melvark {
namespace {

// Records how many probes were destroyed and whether any was destroyed on the given thread. A
// gate, when given, holds the destructor until it opens, so a test can keep the reclaimer busy.
struct Tally {
  std::atomic<int> destroyed{0};
  std::atomic<int> on_watched_thread{0};
  std::thread::id watched = std::this_thread::get_id();
  std::atomic<bool> in_gate{false};
  std::atomic<bool> gate_open{true};
};

struct Probe {
  explicit Probe(Tally& t) : tally(t) {}
  ~Probe() {
    if (std::this_thread::get_id() == tally.watched) tally.on_watched_thread.fetch_add(1);
    tally.in_gate = true;
    while (!tally.gate_open.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    tally.destroyed.fetch_add(1);
  }
  Tally& tally;
};

// Waits until nothing is pending (a guard against a hang, not a timing test).
void wait_drained(const Reclaimer& r) {
  for (int i = 0; i < 200000 && r.pending() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  ASSERT_EQ(r.pending(), 0u);
}

TEST(Reclaimer, DestroysUniqueAndSharedObjectsOnItsOwnThread) {
  Tally tally;
  Reclaimer reclaimer(8);
  auto unique = std::make_unique<Probe>(tally);
  auto shared = std::make_shared<Probe>(tally);
  std::shared_ptr<Probe> kept = std::make_shared<Probe>(tally);
  std::shared_ptr<Probe> other_owner = kept;
  std::unique_ptr<Probe> empty;
  EXPECT_TRUE(reclaimer.retire(unique));
  EXPECT_TRUE(reclaimer.retire(shared));
  EXPECT_TRUE(reclaimer.retire(kept));
  EXPECT_TRUE(reclaimer.retire(empty));
  EXPECT_EQ(unique, nullptr);
  EXPECT_EQ(shared, nullptr);
  EXPECT_EQ(kept, nullptr);
  wait_drained(reclaimer);
  // The reclaimer let go of its reference; a shared object someone else holds lives on.
  EXPECT_EQ(tally.destroyed.load(), 2);
  EXPECT_EQ(other_owner.use_count(), 1);
  other_owner.reset();
  EXPECT_EQ(tally.destroyed.load(), 3);
  EXPECT_EQ(tally.on_watched_thread.load(), 1);  // only the one this thread let go of last
}

TEST(Reclaimer, AFullQueueLeavesTheObjectWithTheCaller) {
  Tally tally;
  Reclaimer reclaimer(4);
  tally.gate_open = false;
  auto first = std::make_unique<Probe>(tally);
  ASSERT_TRUE(reclaimer.retire(first));
  // The thread is now stuck destroying `first`, its slot already free again.
  for (int i = 0; i < 200000 && !tally.in_gate.load(); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  ASSERT_TRUE(tally.in_gate.load());
  std::vector<std::unique_ptr<Probe>> more;
  for (int i = 0; i < 5; ++i) more.push_back(std::make_unique<Probe>(tally));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(reclaimer.retire(more[i])) << i;
  EXPECT_FALSE(reclaimer.retire(more[4]));
  EXPECT_NE(more[4], nullptr);
  EXPECT_EQ(reclaimer.pending(), 5u);
  tally.gate_open = true;
  wait_drained(reclaimer);
  EXPECT_TRUE(reclaimer.retire(more[4]));
  wait_drained(reclaimer);
  EXPECT_EQ(tally.destroyed.load(), 6);
  EXPECT_EQ(tally.on_watched_thread.load(), 0);
}

TEST(Reclaimer, DestructionFreesWhatIsStillQueued) {
  Tally tally;
  {
    Reclaimer reclaimer(64);
    for (int i = 0; i < 50; ++i) {
      auto p = std::make_unique<Probe>(tally);
      ASSERT_TRUE(reclaimer.retire(p));
    }
  }
  EXPECT_EQ(tally.destroyed.load(), 50);
}

TEST(Reclaimer, RetiringAllocatesNothing) {
  Tally tally;
  Reclaimer reclaimer(64);
  std::vector<std::unique_ptr<Probe>> unique;
  std::vector<std::shared_ptr<Probe>> shared;
  for (int i = 0; i < 20; ++i) {
    unique.push_back(std::make_unique<Probe>(tally));
    shared.push_back(std::make_shared<Probe>(tally));
  }
  const AllocationCount count;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(reclaimer.retire(unique[i]));
    ASSERT_TRUE(reclaimer.retire(shared[i]));
  }
  EXPECT_EQ(count.count(), 0u);
  wait_drained(reclaimer);
  EXPECT_EQ(tally.destroyed.load(), 40);
}

// The thread sleeps between hand-overs; each one, one at a time, must still wake it. A lost
// wake-up leaves an object pending, which the bounded wait reports.
TEST(Reclaimer, EveryHandOverWakesTheSleepingThread) {
  Tally tally;
  Reclaimer reclaimer(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // asleep with nothing to do
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    auto p = std::make_unique<Probe>(tally);
    ASSERT_TRUE(reclaimer.retire(p)) << i;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tally.destroyed.load() != i + 1 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    ASSERT_EQ(tally.destroyed.load(), i + 1) << "round " << i;
  }
  EXPECT_EQ(tally.on_watched_thread.load(), 0);
}

TEST(Reclaimer, ManyProducersHandOverEveryObjectOnce) {
  Tally tally;
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  {
    Reclaimer reclaimer(16);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto p = std::make_unique<Probe>(tally);
          while (!reclaimer.retire(p)) std::this_thread::yield();
        }
      });
    }
    for (std::thread& t : producers) t.join();
  }
  // The destructor frees what the thread had not reached yet, so some may die on this thread.
  EXPECT_EQ(tally.destroyed.load(), kThreads * kEach);
}

}  // namespace
}  // namespace melvark
