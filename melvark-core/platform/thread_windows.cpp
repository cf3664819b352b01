#include "melvark-core/platform/thread.h"

#include <algorithm>

#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {

void set_thread_name(std::string_view name) {
  // SetThreadDescription came with Windows 10 1607; looked up so that older systems start too.
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (describe == nullptr) return;
  wchar_t cut[16] = {};
  const std::size_t n = std::min<std::size_t>(name.size(), 15);
  for (std::size_t i = 0; i < n; ++i) cut[i] = static_cast<unsigned char>(name[i]);
  describe(::GetCurrentThread(), cut);
}

// The Windows heap has no per-thread arenas to cap.
void limit_heap_arenas() {}

}  // namespace melvark::platform
