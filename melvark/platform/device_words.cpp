/*
 * Supplies the wording for a sound device in ALSA's terms: two fixed phrases, and two refusal
 * messages that put the device's name before a colon and the reason.
 */
#include "melvark/platform/device_words.h"

#include <fmt/format.h>

namespace melvark::platform {

const char* exclusive_mode_words() {
  return "ALSA's direct hw: device, bypassing the system's mixer";
}

const char* mixer_words() { return "the system's mixer"; }

std::string device_busy_text(const std::string& name) {
  return fmt::format("{}: in use by another program", name);
}

std::string device_denied_text(const std::string& name) {
  return fmt::format("{}: the system does not let this program take the device for itself "
                     "(no permission to open it)", name);
}

}  // namespace melvark::platform
