// Thread priority for the live player's threads; their names are set through the engine's floor.
#pragma once

#include "melvark-core/platform/thread.h"

namespace melvark::platform {

// Priorities from lowest to highest. Engine workers run at Highest, threads that take live
// events in at Events (brief work per event that must not wait behind a worker's long one), the
// render-ahead thread at ProAudio and an output thread that keeps time at TimeCritical, so the
// output is never starved by the work that feeds it.
enum class ThreadPriority { Highest, Events, ProAudio, TimeCritical };

// Moves the calling thread into the real-time class (SCHED_FIFO) at that level, or as high as
// the user's real-time limit (RLIMIT_RTPRIO) allows; without any, lowers its nice value as far
// as RLIMIT_NICE allows (to -19 at most), so it still runs ahead of ordinary busy programs. The
// answer is false when nothing could be raised; the thread then keeps its priority.
bool raise_this_thread(ThreadPriority priority);

// CPU time the calling thread has used, in nanoseconds (time it was preempted does not count).
unsigned long long this_thread_cpu_ns();

}  // namespace melvark::platform
