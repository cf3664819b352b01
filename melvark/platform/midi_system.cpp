#include "melvark/platform/midi_system.h"
#include "melvark/platform/midi_ports.h"

#include <unistd.h>

#include <cctype>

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

std::string_view port_base_name(std::string_view name) {
  // " N:M" at the very end, both numbers of one or more digits.
  std::size_t end = name.size();
  std::size_t i = end;
  auto digits_back = [&](std::size_t& at) {
    const std::size_t from = at;
    while (at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1]))) --at;
    return at < from;
  };
  if (!digits_back(i) || i == 0 || name[i - 1] != ':') return name;
  --i;
  if (!digits_back(i) || i == 0 || name[i - 1] != ' ') return name;
  --i;
  return name.substr(0, i);
}

const char* default_output_port() { return "Midi Through"; }
const char* default_output_port_note() { return ""; }
const char* no_output_port_text() {
  return "No MIDI port to send to on this computer. Connect an instrument or start a software "
         "synthesizer (or load ALSA's virtual MIDI ports: sudo modprobe snd-virmidi), then try "
         "again.";
}

}  // namespace melvark::platform
