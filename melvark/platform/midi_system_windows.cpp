#include "melvark/platform/midi_system.h"
#include "melvark/platform/midi_ports.h"

#include <windows.h>
#include <mmsystem.h>

#include <cctype>

namespace melvark::platform {

RtMidi::Api midi_system_api() { return RtMidi::WINDOWS_MM; }

// The multimedia MIDI functions are always there, but the port library complains on standard
// error when it is made on a machine with no port of that direction; with no port at all there
// is nothing to ask it.
bool midi_system_present() { return ::midiInGetNumDevs() + ::midiOutGetNumDevs() > 0; }
const char* midi_system_absent_text() { return "this machine has no MIDI ports"; }

std::string_view port_base_name(std::string_view name) {
  // The port library makes names unique by adding " N", the port's place in the system's list,
  // which changes when a device is plugged in again.
  std::size_t i = name.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  if (i == name.size() || i < 2 || name[i - 1] != ' ') return name;
  return name.substr(0, i - 1);
}

const char* default_output_port() { return "loopbe"; }
const char* default_output_port_note() {
  return "'loopbe', the default, is the virtual MIDI cable LoopBe1, which is installed apart: "
         "install it, or name one of the ports listed with --port (part of its name)";
}
const char* no_output_port_text() {
  return "No MIDI port to send to on this PC. Connect an instrument or install a virtual MIDI "
         "port, then try again.";
}

}  // namespace melvark::platform
