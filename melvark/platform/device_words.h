// How this system words the two refusals of a sound device that a user acts on: another program
// holds the device, or the system keeps it from programs that would take it for themselves.
// Windows names its own reasons (exclusive use by another program, the device's Advanced
// settings); Linux says it in the sound system's terms.
#pragma once

#include <string>

namespace melvark::platform {

std::string device_busy_text(const std::string& name);
std::string device_denied_text(const std::string& name);

// What taking the sound card alone is called here, for the programs' --exclusive help:
// "Windows' exclusive mode"; "ALSA's direct hw: device, bypassing the system's mixer".
const char* exclusive_mode_words();
// What the shared output plays through, for help texts and messages: "Windows' mixer"; "the
// system's mixer".
const char* mixer_words();

}  // namespace melvark::platform
