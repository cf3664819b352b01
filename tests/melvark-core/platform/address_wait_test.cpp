#include "melvark-core/platform/address_wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace melvark::platform {
namespace {

using namespace std::chrono_literals;

// Ends the test program with a failure when a scenario has not finished in time: a lost wake-up
// leaves a thread asleep for ever, and the test must fail rather than hang.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "address_wait: '%s' still waiting after %llds: a wake-up was lost\n",
                         what.c_str(), static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

constexpr auto kLimit = 120s;

// Threads take turns in a ring: thread k moves the word on when it holds k modulo their number,
// and wakes the others. Every turn needs its wake-up.
void ring_of_turns(int threads, uint32_t turns) {
  std::atomic<uint32_t> turn{0};
  std::vector<std::thread> ring;
  for (int k = 0; k < threads; ++k) {
    ring.emplace_back([&, k] {
      for (;;) {
        uint32_t t = turn.load(std::memory_order_acquire);
        while (t < turns && t % threads != static_cast<uint32_t>(k)) {
          wait_while_equal(turn, t, std::memory_order_acquire);
          t = turn.load(std::memory_order_acquire);
        }
        if (t >= turns) return;
        turn.store(t + 1, std::memory_order_release);
        wake_all(turn);
      }
    });
  }
  for (std::thread& t : ring) t.join();
  EXPECT_EQ(turn.load(), turns);
}

// A leader opens a round by moving a generation on and waking every worker; each worker counts
// itself in, and the last one wakes the leader, who waits for the count before the next round.
void rounds_of_gathering(int workers, uint32_t rounds) {
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> arrived{0};
  std::vector<std::thread> crew;
  for (int k = 0; k < workers; ++k) {
    crew.emplace_back([&] {
      uint32_t seen = 0;
      while (seen < rounds) {
        wait_while_equal(generation, seen);
        seen = generation.load();
        if (arrived.fetch_add(1) + 1 == static_cast<uint32_t>(workers)) wake_one(arrived);
      }
    });
  }
  for (uint32_t r = 1; r <= rounds; ++r) {
    arrived.store(0);
    generation.store(r);
    wake_all(generation);
    uint32_t now;
    while ((now = arrived.load(std::memory_order_acquire)) != static_cast<uint32_t>(workers))
      wait_while_equal(arrived, now, std::memory_order_acquire);
  }
  for (std::thread& t : crew) t.join();
  EXPECT_EQ(arrived.load(), static_cast<uint32_t>(workers));
}

// Many posters count what they post on one word and wake its single sleeper, which reads the word,
// takes what was posted, and sleeps while nothing new came.
void posters_and_a_sleeper(int posters, uint32_t posts_each) {
  std::atomic<uint32_t> posted{0};
  std::atomic<uint32_t> items{0};
  const uint32_t total = static_cast<uint32_t>(posters) * posts_each;
  uint32_t taken = 0;
  std::thread sleeper([&] {
    for (;;) {
      const uint32_t seen = posted.load(std::memory_order_acquire);
      taken = items.load(std::memory_order_acquire);
      if (taken == total) return;
      wait_while_equal(posted, seen, std::memory_order_acquire);
    }
  });
  std::vector<std::thread> senders;
  for (int k = 0; k < posters; ++k) {
    senders.emplace_back([&] {
      for (uint32_t i = 0; i < posts_each; ++i) {
        items.fetch_add(1, std::memory_order_release);
        posted.fetch_add(1, std::memory_order_release);
        wake_one(posted);
        // Now and then the sleeper catches up and sleeps, so that most posts find it asleep
        // or falling asleep.
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : senders) t.join();
  sleeper.join();
  EXPECT_EQ(taken, total);
}

TEST(AddressWait, NoWakeUpIsLostUnderManyThreadsAndRounds) {
  struct Case {
    const char* name;
    void (*run)(int, uint32_t);
    int threads;
    uint32_t rounds;
  };
  const Case cases[] = {
      {"two threads handing the word back and forth", ring_of_turns, 2, 20000},
      {"six threads in a ring", ring_of_turns, 6, 12000},
      {"a leader gathering six workers", rounds_of_gathering, 6, 5000},
      {"a leader gathering one worker", rounds_of_gathering, 1, 20000},
      {"four posters and one sleeper", posters_and_a_sleeper, 4, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Watchdog dog(c.name, kLimit);
    c.run(c.threads, c.rounds);
  }
}

TEST(AddressWait, OnlyAChangeEndsAWait) {
  const Watchdog dog("only a change ends a wait", kLimit);
  // A word that already differs does not wait at all.
  std::atomic<uint32_t> word{7};
  wait_while_equal(word, 6);

  // Wakes without a change put the waiter back to sleep; the change, then a wake, ends it.
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    wait_while_equal(word, 7);
    returned.store(true);
  });
  for (int i = 0; i < 20; ++i) {
    wake_all(word);
    wake_one(word);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(returned.load());
  word.store(8);
  wake_one(word);
  waiter.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace melvark::platform
