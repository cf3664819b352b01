#include "melvark/platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace melvark::platform {

namespace {

// The real-time level of each priority. Room is left above for the system's own real-time
// threads (interrupt threads); a sound server's threads sit lower (PulseAudio's at 5, PipeWire's
// at 20 or what its limit allows), and ours only ever run for a short while per period.
int realtime_level(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::Highest: return 60;
    case ThreadPriority::Events: return 65;
    case ThreadPriority::ProAudio: return 70;
    case ThreadPriority::TimeCritical: return 75;
  }
  return 60;
}

// Without the real-time class, the nice value that still puts the thread ahead of ordinary
// programs (a sound server's own main thread runs at -11).
int nice_level(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::Highest: return -11;
    case ThreadPriority::Events: return -13;
    case ThreadPriority::ProAudio: return -15;
    case ThreadPriority::TimeCritical: return -19;
  }
  return -11;
}

bool set_fifo(int level) {
  const int low = sched_get_priority_min(SCHED_FIFO);
  const int high = sched_get_priority_max(SCHED_FIFO);
  if (low < 0 || high < 0) return false;
  sched_param param{};
  param.sched_priority = std::clamp(level, low, high);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace

bool raise_this_thread(ThreadPriority priority) {
  // Allowed outright with the right to set any priority (CAP_SYS_NICE, root).
  if (set_fifo(realtime_level(priority))) return true;
  // A user given a real-time limit (the `audio` group's `rtprio` in limits.conf) gets the class
  // at the highest level the limit allows.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 && limit.rlim_cur != RLIM_INFINITY &&
      set_fifo(std::min(realtime_level(priority), static_cast<int>(limit.rlim_cur)))) {
    return true;
  }
  // Otherwise the lowest nice value the limit allows (RLIMIT_NICE holds 20 - nice), for this
  // thread alone (Linux gives each thread its own nice value), when that raises it at all.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  const int now = getpriority(PRIO_PROCESS, tid);
  int floor = 0;
  if (getrlimit(RLIMIT_NICE, &limit) == 0) {
    floor = limit.rlim_cur == RLIM_INFINITY ? -20 : 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
  }
  const int wanted = std::max(nice_level(priority), floor);
  return wanted < now && setpriority(PRIO_PROCESS, tid, wanted) == 0;
}

unsigned long long this_thread_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<unsigned long long>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<unsigned long long>(ts.tv_nsec);
}

}  // namespace melvark::platform
