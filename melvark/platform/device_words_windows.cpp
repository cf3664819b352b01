#include "melvark/platform/device_words.h"

#include <fmt/format.h>

namespace melvark::platform {

const char* exclusive_mode_words() { return "Windows' exclusive mode"; }

const char* mixer_words() { return "Windows' mixer"; }

// A shared stream is refused only while another program holds the device in exclusive mode.
std::string device_busy_text(const std::string& name) {
  return fmt::format("{}: in use by another program in exclusive mode", name);
}

std::string device_denied_text(const std::string& name) {
  return fmt::format(
      "{}: Windows does not let programs take this device for themselves (its Advanced settings)",
      name);
}

}  // namespace melvark::platform
