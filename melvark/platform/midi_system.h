// Which of the port library's backends serves the system's MIDI, and whether it can be reached:
// one small file per system (midi_system.cpp, midi_system_windows.cpp) under midi_ports.cpp.
#pragma once

#include <RtMidi.h>

namespace melvark::platform {

RtMidi::Api midi_system_api();
// False when the system has no MIDI service at all; there are then simply no ports, and opening
// one fails with `midi_system_absent_text()`.
bool midi_system_present();
const char* midi_system_absent_text();

}  // namespace melvark::platform
