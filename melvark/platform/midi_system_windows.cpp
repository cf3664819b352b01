#include "melvark/platform/midi_system.h"
#include "melvark/platform/midi_ports.h"

#include <windows.h>
#include <mmsystem.h>

namespace melvark::platform {

RtMidi::Api midi_system_api() { return RtMidi::WINDOWS_MM; }

// The multimedia MIDI functions are always there, but the port library complains on standard
// error when it is made on a machine with no port of that direction; with no port at all there
// is nothing to ask it.
bool midi_system_present() { return ::midiInGetNumDevs() + ::midiOutGetNumDevs() > 0; }
const char* midi_system_absent_text() { return "this machine has no MIDI ports"; }

const char* default_output_port() { return "loopbe"; }

}  // namespace melvark::platform
