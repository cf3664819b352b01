// How a thread reaches the "Pro Audio" level on Windows (threads.h's ProAudio), for its tests.
#pragma once

namespace melvark::platform {

// The multimedia class scheduler's "Pro Audio" task took the calling thread; else the thread was
// set to time-critical priority (the scheduler absent, or refusing); else neither could be done.
enum class ProAudioJoin { Scheduler, TimeCritical, None };
ProAudioJoin join_pro_audio();

}  // namespace melvark::platform
