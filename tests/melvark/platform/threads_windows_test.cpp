// Windows: the render-ahead thread's "Pro Audio" level. The multimedia class scheduler takes the
// thread (under Wine its avrt.dll answers with a task of its own), or else the thread runs at
// time-critical priority; either way the level counts as raised, on a thread of its own each time.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "melvark/platform/threads.h"
#include "melvark/platform/threads_windows.h"

namespace melvark::platform {
namespace {

TEST(ProAudioThread, JoinsTheSchedulerOrRunsTimeCritical) {
  for (int round = 0; round < 3; ++round) {
    ProAudioJoin joined = ProAudioJoin::None;
    int before = 0, after = 0;
    bool raised = false;
    std::thread([&] {
      before = ::GetThreadPriority(::GetCurrentThread());
      joined = join_pro_audio();
      after = ::GetThreadPriority(::GetCurrentThread());
      raised = raise_this_thread(ThreadPriority::ProAudio);
    }).join();
    EXPECT_NE(joined, ProAudioJoin::None) << round;
    EXPECT_TRUE(raised) << round;
    // Without the scheduler the thread is set time-critical itself; with it, the scheduler
    // decides, and the thread's own priority is left alone.
    if (joined == ProAudioJoin::TimeCritical) {
      EXPECT_EQ(after, THREAD_PRIORITY_TIME_CRITICAL) << round;
    } else {
      EXPECT_EQ(after, before) << round;
    }
    if (round == 0) {
      std::printf("Pro Audio: %s\n",
                  joined == ProAudioJoin::Scheduler ? "the scheduler took the thread"
                                                    : "time-critical priority");
    }
  }
}

}  // namespace
}  // namespace melvark::platform
