#include "melvark/platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>

namespace melvark::platform {

bool raise_this_thread(ThreadPriority priority) {
  const int low = sched_get_priority_min(SCHED_FIFO);
  const int high = sched_get_priority_max(SCHED_FIFO);
  if (low < 0 || high < 0) return false;
  // Leave room above for the system's own real-time threads (interrupt threads, audio servers).
  int level = 0;
  switch (priority) {
    case ThreadPriority::Highest: level = 60; break;
    case ThreadPriority::ProAudio: level = 70; break;
    case ThreadPriority::TimeCritical: level = 75; break;
  }
  sched_param param{};
  param.sched_priority = std::clamp(level, low, high);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

unsigned long long this_thread_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<unsigned long long>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<unsigned long long>(ts.tv_nsec);
}

}  // namespace melvark::platform
