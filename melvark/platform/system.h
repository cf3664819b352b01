// What the operating system says about the user and the machine. The environment is read
// through melvark-core/platform/env.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace melvark::platform {

// The home folder of the account running the process, from the password database.
std::optional<std::string> account_home();

// The running kernel, as `uname` gives it.
struct KernelName {
  std::string sysname;  // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};
std::optional<KernelName> kernel();

// The text of the os-release file (/etc/os-release, else /usr/lib/os-release), when readable.
std::optional<std::string> os_release_text();

// The processor time the whole process has used so far, kernel plus user, in seconds; none when
// the system does not say.
std::optional<double> process_cpu_seconds();

// True when a graphical session can be reached (DISPLAY or WAYLAND_DISPLAY is set and not empty).
bool has_display();

// Today's date in the local time zone (the TZ variable, else /etc/localtime).
struct LocalDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};
// None only when the clock or the time zone cannot be read.
std::optional<LocalDate> local_date();

// The local date and time of a moment, in whole seconds, in the local time zone.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;  // 0..60, a leap second included
};
// None only when the time zone cannot be read for that moment.
std::optional<LocalTime> local_time(std::int64_t unix_seconds);

}  // namespace melvark::platform
