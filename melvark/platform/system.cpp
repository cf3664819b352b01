/*
 * Answers questions about the account, the kernel, processor time, the display and the clock from
 * POSIX calls, the environment and the os-release files. The functions do not call one another and
 * share no variables here, so they need no order of calls. An optional comes back empty on
 * failure, without the reason.
 */
#include "melvark/platform/system.h"

#include "melvark-core/platform/env.h"
#include "melvark-core/platform/fileio.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

namespace melvark::platform {

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest; 16384 bytes serve then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user id without an entry gives a return of 0 with `found` null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] == '\0')
    return std::nullopt;
  // `pw_dir` points into `buffer`, which goes away on return, hence the copy.
  return std::string(found->pw_dir);
}

std::optional<KernelName> kernel() {
  struct utsname name {};
  if (::uname(&name) != 0) return std::nullopt;
  return KernelName{name.sysname, name.release, name.machine};
}

std::optional<std::string> os_release_text() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (Result<std::string> text = read_file(path)) return std::move(text).value();
  }
  return std::nullopt;
}

std::optional<double> process_cpu_seconds() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) {
    // 2 s and 500000 microseconds make 2.5.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_stime) + seconds(usage.ru_utime);
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const std::optional<std::string> value = env(name);
    // A variable set to nothing counts as unset.
    if (value && !value->empty()) return true;
  }
  return false;
}

std::optional<LocalDate> local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &parts) == nullptr)
    return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become 2024 and 1.
  return LocalDate{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::optional<LocalTime> local_time(std::int64_t unix_seconds) {
  const auto at = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (::localtime_r(&at, &parts) == nullptr) return std::nullopt;
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

}  // namespace melvark::platform
