#include "melvark/platform/midi_system.h"
#include "melvark/platform/midi_ports.h"

#include <unistd.h>

namespace melvark::platform {

namespace {
// Without the sequencer device RtMidi and ALSA would both print their complaints before
// failing; there is simply nothing to list or open.
constexpr const char* kSequencer = "/dev/snd/seq";
}  // namespace

RtMidi::Api midi_system_api() { return RtMidi::LINUX_ALSA; }
bool midi_system_present() { return ::access(kSequencer, F_OK) == 0; }
const char* midi_system_absent_text() {
  return "this machine has no MIDI sequencer (/dev/snd/seq)";
}

const char* default_output_port() { return "Midi Through"; }

}  // namespace melvark::platform
