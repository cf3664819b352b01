#include "melvark/platform/threads.h"
#include "melvark/platform/threads_windows.h"

#include <windows.h>

namespace melvark::platform {

ProAudioJoin join_pro_audio() {
  // The multimedia class scheduler's "Pro Audio" task (avrt.dll, looked up so that a system
  // without the service still starts); time-critical priority when it will not take us.
  using Join = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
  static const auto join = [] {
    HMODULE avrt = ::LoadLibraryExW(L"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return avrt ? reinterpret_cast<Join>(reinterpret_cast<void*>(
                      ::GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")))
                : nullptr;
  }();
  DWORD task = 0;
  if (join != nullptr && join(L"Pro Audio", &task) != nullptr) return ProAudioJoin::Scheduler;
  if (::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0) {
    return ProAudioJoin::TimeCritical;
  }
  return ProAudioJoin::None;
}

bool raise_this_thread(ThreadPriority priority) {
  if (priority == ThreadPriority::ProAudio) return join_pro_audio() != ProAudioJoin::None;
  // Windows shares time among threads of one priority, so event threads need no level of their own.
  const int level = priority == ThreadPriority::Highest || priority == ThreadPriority::Events
                        ? THREAD_PRIORITY_HIGHEST
                        : THREAD_PRIORITY_TIME_CRITICAL;
  return ::SetThreadPriority(::GetCurrentThread(), level) != 0;
}

unsigned long long this_thread_cpu_ns() {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
}

}  // namespace melvark::platform
