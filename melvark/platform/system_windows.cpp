/*
 * Gives the Windows answers to the same questions, from Win32 calls and one ntdll function looked
 * up at run time. The functions work separately and keep nothing between calls. A failed call
 * becomes an empty optional, while the display and os-release answers are fixed.
 */
#include "melvark/platform/system.h"

#include <windows.h>
#include <shlobj.h>

#include "melvark-core/platform/wide_windows.h"

namespace melvark::platform {

std::optional<std::string> account_home() {
  // Null until the call fills it; the memory is the caller's to free even after a failed call, and
  // CoTaskMemFree ignores null.
  wchar_t* folder = nullptr;
  std::optional<std::string> home;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder))) {
    home = utf8_of(folder);
  }
  ::CoTaskMemFree(folder);
  return home;
}

std::optional<KernelName> kernel() {
  // The version the kernel itself reports (GetVersionEx answers what the program's manifest
  // asks for).
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  // RtlGetVersion needs the structure's size filled in before the call.
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0) return std::nullopt;
  return KernelName{"Windows",
                    std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
                        "." + std::to_string(info.dwBuildNumber),
                    "x86_64"};
}

std::optional<std::string> os_release_text() { return std::nullopt; }

std::optional<double> process_cpu_seconds() {
  FILETIME created, exited, kernel_time, user_time;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel_time, &user_time)) {
    return std::nullopt;
  }
  // Joins the two halves into one count of 100 ns; the cast comes first because a 32-bit value
  // cannot be shifted by 32. 25000000 ticks give 2.5 s.
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel_time) + ticks(user_time)) * 1e-7;
}

// A Windows session always has a desktop to show windows on.
bool has_display() { return true; }

std::optional<LocalDate> local_date() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return LocalDate{now.wYear, now.wMonth, now.wDay};
}

std::optional<LocalTime> local_time(std::int64_t unix_seconds) {
  // FILETIME counts 100 ns from 1601-01-01; the Unix epoch is 11644473600 s later.
  const long long ticks = (unix_seconds + 11644473600LL) * 10000000LL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc_time{}, local{};
  // First to UTC calendar fields, then to the machine's current time zone, which the null selects.
  // A moment shortly before 1601 makes the count negative, which the first call refuses.
  if (!::FileTimeToSystemTime(&utc, &utc_time) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc_time, &local)) {
    return std::nullopt;
  }
  return LocalTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

}  // namespace melvark::platform
