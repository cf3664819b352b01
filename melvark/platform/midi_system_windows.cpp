#include "melvark/platform/midi_system.h"

namespace melvark::platform {

// The Windows multimedia MIDI functions are always there; a machine without MIDI devices simply
// lists no ports.
RtMidi::Api midi_system_api() { return RtMidi::WINDOWS_MM; }
bool midi_system_present() { return true; }
const char* midi_system_absent_text() { return "this machine has no MIDI service"; }

}  // namespace melvark::platform
